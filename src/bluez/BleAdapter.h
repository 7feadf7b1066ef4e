#pragma once

// The Low Energy use of the chosen adapter: its power as the central state,
// and the one discovery every central shares (the `le` filter with
// DuplicateData, then StartDiscovery; every advertisement is reported, so
// duplicates are always allowed). The centrals are handed this, not the
// system: it is all of the system's state they need.
//
// Threads: start(), stop() and the state from any thread; heard() on the bus
// thread, which alone keeps the set of devices heard in the running scan.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "bluez/BusRole.h"

namespace corvel::bluez {

class BleAdapter {
public:
    explicit BleAdapter(BusRole& role) : role_(role) {}
    BleAdapter(const BleAdapter&) = delete;
    BleAdapter& operator=(const BleAdapter&) = delete;

    // ble::kStatePoweredOn / kStatePoweredOff / kStateUnsupported, from the
    // chosen adapter's Powered; unsupported without bus, org.bluez or adapter.
    // Reads only: the observers' calls on the bus threads use it.
    int state() const;
    // state(), once a connection whose bus broke has been replaced (at most
    // once a second, see BusRole): what a host's call sees. Not on a bus thread.
    int stateNow();

    void startDiscovery();
    void stopDiscovery();
    // Bus thread: whether the advertisement of the device at `path` (with
    // its RSSI) is to be reported: a scan runs, the device is under the
    // adapter in use and, with `onlyIfHeard`, was heard in this scan before.
    bool heard(std::string_view path, const BluezObject& object, bool onlyIfHeard);

private:
    BusRole& role_;
    // The scan asked for: bit 0 while scanning, above it the number of the
    // scan, so that the bus thread, which alone keeps the heard set, sees a
    // new scan begin without a lock.
    std::atomic<std::uint64_t> scan_{0};
    // Bus thread only: the devices heard in scan number heardIn_.
    std::unordered_set<std::string> heard_;
    std::uint64_t heardIn_ = 0;
};

}  // namespace corvel::bluez
