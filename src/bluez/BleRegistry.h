#pragma once

// What the Low Energy system hands out and must find again: one platform
// object per BlueZ object path (peripheral, service, characteristic) for as
// long as anything holds it, the centrals made, and the peripherals with a
// connection attempt or a link (so that an adapter going away or BlueZ
// vanishing ends them). The peripherals are handed this registry, not the
// system: it is all of the system's state they need.
//
// Threads: any. One small lock (mutex(), which the centrals share for their
// delegate), never held while a peripheral, a central, sd-bus or a delegate
// is called.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bluez/BusRole.h"

namespace corvel::bluez {

class BluezCentral;
class BluezPeripheral;
class BluezService;
class BluezCharacteristic;

class BleRegistry {
public:
    explicit BleRegistry(const BusRole& role) : role_(role) {}
    BleRegistry(const BleRegistry&) = delete;
    BleRegistry& operator=(const BleRegistry&) = delete;

    // The Low Energy connection in use (never opens one).
    std::shared_ptr<BusConnection> connection() const { return role_.current(); }
    // Runs `task` on the role's bus thread (BusRole::post).
    void post(BusRole::Task task) const { role_.post(std::move(task)); }
    // The same, waiting until it has run (BusRole::run).
    void run(const BusRole::Task& task) const { role_.run(task); }
    // Whether this thread owns the role's bus-thread state now (BusRole::owns).
    bool owns() const { return role_.owns(); }

    // One object per path for as long as anything holds it; made, with what
    // the cache holds for it, when none is held.
    std::shared_ptr<BluezPeripheral> peripheralFor(std::string_view path);
    std::shared_ptr<BluezService> serviceFor(std::string_view path);
    std::shared_ptr<BluezCharacteristic> characteristicFor(std::string_view path);

    void addCentral(const std::shared_ptr<BluezCentral>& central);
    // The centrals still held by someone.
    std::vector<std::shared_ptr<BluezCentral>> liveCentrals();

    // A peripheral with a connection attempt or a link.
    void addLink(const std::shared_ptr<BluezPeripheral>& peripheral);
    // The peripherals with a link under `prefix` (all when empty).
    std::vector<std::shared_ptr<BluezPeripheral>> linksUnder(std::string_view prefix);

    // The one lock of the Low Energy role's bookkeeping. The centrals take it
    // for their delegate too: they hold it only to set or read that, never
    // while anything is called, so it is never taken twice.
    std::mutex& mutex() const { return mutex_; }

    // Whether `path` is `prefix` + "/" + more (every path when `prefix` is empty).
    static bool under(std::string_view path, std::string_view prefix);

private:
    std::shared_ptr<BluezPeripheral> peripheralLocked(std::string_view path);
    std::shared_ptr<BluezService> serviceLocked(std::string_view path);

    const BusRole& role_;
    // Lock: objects, links, centrals and their delegates are used by seam calls, the bus thread and the main queue.
    mutable std::mutex mutex_;
    PathMap<std::weak_ptr<BluezPeripheral>> peripherals_;
    PathMap<std::weak_ptr<BluezService>> services_;
    PathMap<std::weak_ptr<BluezCharacteristic>> characteristics_;
    std::size_t peripheralsSweepAt_ = 64;
    std::size_t servicesSweepAt_ = 64;
    std::size_t characteristicsSweepAt_ = 64;
    std::vector<std::weak_ptr<BluezCentral>> centrals_;
    std::vector<std::weak_ptr<BluezPeripheral>> links_;
};

}  // namespace corvel::bluez
