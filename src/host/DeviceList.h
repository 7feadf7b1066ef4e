#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/BluetoothDevice.h"
#include "host/TextSlot.h"

namespace corvel {

// A device list handed to the host. Each instance owns one per kind (nearby,
// paired) and refills it on every request, so polling never allocates a new
// list. Entries are read and replaced under the list's own lock; the lock is
// never held while anything outside the list is called. The texts returned
// are copies in the calling thread's slot, so a refill on another thread
// never rewrites a text this thread is still reading.
class DeviceList {
public:
    // Replaces the entries, reusing their storage where it suffices.
    void replace(const std::vector<BluetoothDevice>& devices);

    std::uint64_t length() const;
    // Null outside the list.
    const char* nameAt(std::int64_t index) const;
    const char* addressAt(std::int64_t index) const;
    std::optional<std::int8_t> rssiAt(std::int64_t index) const;

private:
    struct Entry {
        std::string name;
        std::string address;
        std::int8_t rssi = 0;
    };

    const Entry* entryAt(std::int64_t index) const;

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    mutable TextSlot nameSlot_;
    mutable TextSlot addressSlot_;
};

}  // namespace corvel
