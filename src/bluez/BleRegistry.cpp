/*
 * Keeps one shared object per BlueZ path for peripherals, services and characteristics, along with
 * lists of the centrals and the linked peripherals. The tables hold weak references, so an object
 * lives as long as its users hold it, and a later lookup of the same path makes a new one. A
 * lookup returns the living object or builds one from the object cache, falling back on what the
 * path itself tells; a characteristic brings its service, and a service its peripheral. One mutex
 * guards it all, and the cache's reading lock is taken inside it, in that order.
 */
#include "bluez/BleRegistry.h"

#include <algorithm>
#include <utility>

#include "bluez/BluezCentral.h"
#include "bluez/BluezCharacteristic.h"
#include "bluez/BluezPeripheral.h"
#include "bluez/BluezService.h"
#include "bluez/BluezText.h"

namespace corvel::bluez {
namespace {

// The identifier of a device whose object is no longer cached: BlueZ names
// device objects dev_AA_BB_CC_DD_EE_FF.
std::string addressFromPath(std::string_view path) {
    // For example, /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF is cut to AA_BB_CC_DD_EE_FF and becomes
    // AA:BB:CC:DD:EE:FF. A path without a slash is taken whole as the name.
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.substr(0, 4) == "dev_") name.remove_prefix(4);
    std::string address(name);
    for (char& c : address) {
        if (c == '_') c = ':';
    }
    return BluezText::address(address);
}

// Remembers `made` for `path`. Entries whose object has gone are dropped
// whenever the table has doubled since the last sweep, so that remembering
// costs constant time on average however many objects come and go.
template <typename Object>
void remember(PathMap<std::weak_ptr<Object>>& table, std::size_t& sweepAt, std::string_view path,
              const std::shared_ptr<Object>& made) {
    // A path already in the table has its expired entry replaced in place; the table does not
    // grow, so no sweep is due.
    const auto slot = table.find(path);
    if (slot != table.end()) {
        slot->second = made;
        return;
    }
    if (table.size() >= sweepAt) {
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        // The next sweep comes at twice what survived, but not below 64: 100 survivors put it at
        // 200, 10 put it at 64.
        sweepAt = std::max<std::size_t>(64, 2 * table.size());
    }
    table.emplace(std::string(path), made);
}

}  // namespace

// The slash after the prefix is required, so /org/bluez/hci1 does not cover
// /org/bluez/hci10/dev_X. A path is not under itself, and an empty prefix covers all paths.
bool BleRegistry::under(std::string_view path, std::string_view prefix) {
    return prefix.empty() ||
           (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/');
}

// ---- centrals and links ----

void BleRegistry::addCentral(const std::shared_ptr<BluezCentral>& central) {
    std::lock_guard lock(mutex_);
    centrals_.push_back(central);
}

std::vector<std::shared_ptr<BluezCentral>> BleRegistry::liveCentrals() {
    std::vector<std::shared_ptr<BluezCentral>> live;
    std::lock_guard lock(mutex_);
    // One pass both prunes and collects. The strong reference moves into the result, so no central
    // is let go under the lock.
    std::erase_if(centrals_, [&](const std::weak_ptr<BluezCentral>& weak) {
        auto central = weak.lock();
        if (!central) return true;
        live.push_back(std::move(central));
        return false;
    });
    return live;
}

void BleRegistry::addLink(const std::shared_ptr<BluezPeripheral>& peripheral) {
    std::lock_guard lock(mutex_);
    std::erase_if(links_, [](const std::weak_ptr<BluezPeripheral>& weak) { return weak.expired(); });
    // Compared by owner, without taking a reference: no peripheral is let go under the lock.
    for (const auto& weak : links_) {
        // When neither orders before the other, both share one owner: the peripheral is already
        // listed, and adding it again changes nothing.
        if (!weak.owner_before(peripheral) && !peripheral.owner_before(weak)) return;
    }
    links_.push_back(peripheral);
}

std::vector<std::shared_ptr<BluezPeripheral>> BleRegistry::linksUnder(std::string_view prefix) {
    std::vector<std::shared_ptr<BluezPeripheral>> linked;
    {
        std::lock_guard lock(mutex_);
        for (const auto& weak : links_) {
            if (auto peripheral = weak.lock()) linked.push_back(std::move(peripheral));
        }
    }
    // Filtered after the lock: a peripheral let go here may be the last reference.
    std::erase_if(linked, [&](const std::shared_ptr<BluezPeripheral>& peripheral) {
        return !under(peripheral->path(), prefix);
    });
    return linked;
}

// ---- objects by path ----

std::shared_ptr<BluezPeripheral> BleRegistry::peripheralFor(std::string_view path) {
    // The Locked forms expect mutex_ to be held, so that one can call another without taking it
    // again.
    std::lock_guard lock(mutex_);
    return peripheralLocked(path);
}

std::shared_ptr<BluezService> BleRegistry::serviceFor(std::string_view path) {
    std::lock_guard lock(mutex_);
    return serviceLocked(path);
}

std::shared_ptr<BluezPeripheral> BleRegistry::peripheralLocked(std::string_view path) {
    auto slot = peripherals_.find(path);
    if (slot != peripherals_.end()) {
        // An expired entry falls through and is overwritten by remember() below.
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string identifier;
    if (const auto connection = role_.current()) {
        // The object pointer belongs to the cache, so it is used only while this lock is held; the
        // address is turned into a string of our own.
        const auto lock = connection->cache().lockForReading();
        const BluezObject* object = connection->cache().find(path);
        if (object && (object->interfaces & kDevice) != 0 && !object->device.address.empty()) {
            identifier = BluezText::address(object->device.address);
        }
    }
    if (identifier.empty()) identifier = addressFromPath(path);
    auto made = std::make_shared<BluezPeripheral>(*this, std::string(path), std::move(identifier));
    remember(peripherals_, peripheralsSweepAt_, path, made);
    return made;
}

std::shared_ptr<BluezService> BleRegistry::serviceLocked(std::string_view path) {
    auto slot = services_.find(path);
    if (slot != services_.end()) {
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string uuid;
    // The parent path stands in for the device unless the cache names one.
    std::string device(ObjectCache::parentOf(path));
    if (const auto connection = role_.current()) {
        const auto lock = connection->cache().lockForReading();
        const BluezObject* object = connection->cache().find(path);
        if (object && (object->interfaces & kGattService) != 0) {
            // Read once, when the object is made: a living service is returned as it is, and one
            // made while the cache lacks the path has an empty UUID.
            uuid = BluezText::uuid(object->service.uuid);
            if (!object->service.device.empty()) device = object->service.device;
        }
    }
    // The reading lock above has been released by now; peripheralLocked() takes it anew for the
    // device.
    auto made = std::make_shared<BluezService>(peripheralLocked(device), std::string(path), std::move(uuid));
    remember(services_, servicesSweepAt_, path, made);
    return made;
}

std::shared_ptr<BluezCharacteristic> BleRegistry::characteristicFor(std::string_view path) {
    // Held to the end, so two threads asking for the same path get the same characteristic,
    // service and peripheral instead of making rival copies.
    std::lock_guard lock(mutex_);
    auto slot = characteristics_.find(path);
    if (slot != characteristics_.end()) {
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string uuid;
    // No properties and an empty UUID remain when the path is not cached as a characteristic.
    unsigned properties = 0;
    std::string service(ObjectCache::parentOf(path));
    if (const auto connection = role_.current()) {
        const auto cacheLock = connection->cache().lockForReading();
        const BluezObject* object = connection->cache().find(path);
        if (object && (object->interfaces & kGattCharacteristic) != 0) {
            uuid = BluezText::uuid(object->characteristic.uuid);
            properties = BluezText::properties(object->characteristic.flags);
            if (!object->characteristic.service.empty()) service = object->characteristic.service;
        }
    }
    auto made = std::make_shared<BluezCharacteristic>(serviceLocked(service), std::string(path), std::move(uuid),
                                                      properties);
    remember(characteristics_, characteristicsSweepAt_, path, made);
    return made;
}

}  // namespace corvel::bluez
