#include "bluez/BluezBleSystem.h"

#include <algorithm>
#include <utility>

#include "bluez/BluezCentral.h"
#include "bluez/BluezCharacteristic.h"
#include "bluez/BluezPeripheral.h"
#include "bluez/BluezService.h"
#include "bluez/BluezText.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {
namespace {

bool under(std::string_view path, std::string_view prefix) {
    return prefix.empty() ||
           (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/');
}

// The identifier of a device whose object is no longer cached: BlueZ names
// device objects dev_AA_BB_CC_DD_EE_FF.
std::string addressFromPath(std::string_view path) {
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
    const auto slot = table.find(path);
    if (slot != table.end()) {
        slot->second = made;
        return;
    }
    if (table.size() >= sweepAt) {
        std::erase_if(table, [](const auto& entry) { return entry.second.expired(); });
        sweepAt = std::max<std::size_t>(64, 2 * table.size());
    }
    table.emplace(std::string(path), made);
}

void appendDiscoveryFilter(sd_bus_message* message, bool& ok) {
    ok = sd_bus_message_append(message, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1) >= 0;
}

}  // namespace

BluezBleSystem& BluezBleSystem::instance() {
    static std::shared_ptr<BluezBleSystem>* const holder =
        BusRole::keepForever(new BluezBleSystem(), &BluezBleSystem::role_);
    return **holder;
}

BluezBleSystem::BluezBleSystem() : role_("ble") {}

std::shared_ptr<BluezCentral> BluezBleSystem::makeCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    return std::make_shared<BluezCentral>(*this, std::move(delegate));
}

std::shared_ptr<ble::Central> BluezBleSystem::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    role_.firstUse();
    auto central = makeCentral(std::move(delegate));
    {
        std::lock_guard lock(centralsMutex_);
        centrals_.push_back(central);
    }
    mainQueue().async([weak = std::weak_ptr<BluezCentral>(central)] {
        if (const auto target = weak.lock()) target->deliverState();
    });
    return central;
}

std::shared_ptr<ble::Central> BluezBleSystem::createPlainCentral() {
    role_.firstUse();
    return makeCentral(std::weak_ptr<ble::CentralDelegate>());
}

std::shared_ptr<BusConnection> BluezBleSystem::inUse() {
    auto connection = role_.current();
    if (connection && !connection->ended()) return connection;
    return role_.firstUse();
}

int BluezBleSystem::stateNow() {
    inUse();
    return state();
}

bool BluezBleSystem::reachable() { return stateNow() != ble::kStateUnsupported; }

int BluezBleSystem::state() const {
    const auto connection = role_.current();
    if (!connection) return ble::kStateUnsupported;
    const auto lock = connection->cache().lockForReading();
    const std::optional<bool> powered = connection->adapterPowered();
    if (!powered) return ble::kStateUnsupported;
    return *powered ? ble::kStatePoweredOn : ble::kStatePoweredOff;
}

std::vector<std::shared_ptr<BluezCentral>> BluezBleSystem::liveCentrals() {
    std::vector<std::shared_ptr<BluezCentral>> live;
    std::lock_guard lock(centralsMutex_);
    std::erase_if(centrals_, [&](const std::weak_ptr<BluezCentral>& weak) {
        auto central = weak.lock();
        if (!central) return true;
        live.push_back(std::move(central));
        return false;
    });
    return live;
}

void BluezBleSystem::stateMayHaveChanged() {
    const int now = state();
    if (lastState_.exchange(now) == now) return;
    for (const auto& central : liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central)] {
            if (const auto target = weak.lock()) target->deliverState();
        });
    }
}

// ---- discovery ----

void BluezBleSystem::startDiscovery() {
    {
        std::lock_guard lock(scanMutex_);
        heard_.clear();
    }
    scanning_.store(true);
    const auto connection = inUse();
    const auto adapter = connection ? connection->currentAdapterPath() : std::nullopt;
    if (!adapter) return;
    // Both go out at once: BlueZ takes one client's calls in order, and
    // neither answer changes what comes next (InProgress counts as started;
    // any other failure just finds nothing before the scan's end).
    connection->send(*adapter, kAdapterInterface, "SetDiscoveryFilter", [](sd_bus_message* message) {
        bool ok = false;
        appendDiscoveryFilter(message, ok);
        return ok;
    });
    connection->send(*adapter, kAdapterInterface, "StartDiscovery", BusConnection::appendNothing);
}

void BluezBleSystem::stopDiscovery() {
    scanning_.store(false);
    const auto connection = role_.current();
    const auto adapter = connection ? connection->currentAdapterPath() : std::nullopt;
    if (adapter) connection->send(*adapter, kAdapterInterface, "StopDiscovery", BusConnection::appendNothing);
}

void BluezBleSystem::advertisement(std::string_view path, const BluezObject& object, bool onlyIfHeard) {
    if (!scanning_.load() || !object.device.rssi) return;
    const auto connection = role_.current();
    if (!connection) return;
    const auto adapter = connection->currentAdapterPath();
    if (!adapter || !under(path, *adapter)) return;
    {
        std::lock_guard lock(scanMutex_);
        if (onlyIfHeard) {
            if (heard_.count(std::string(path)) == 0) return;
        } else {
            heard_.emplace(path);
        }
    }
    const auto peripheral = peripheralFor(path);
    const int rssi = *object.device.rssi;
    for (const auto& central : liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central), peripheral, rssi] {
            if (const auto target = weak.lock()) target->deliverDiscover(peripheral, rssi);
        });
    }
}

// ---- links ----

void BluezBleSystem::addLink(const std::shared_ptr<BluezPeripheral>& peripheral) {
    std::lock_guard lock(linksMutex_);
    std::erase_if(links_, [](const std::weak_ptr<BluezPeripheral>& weak) { return weak.expired(); });
    for (const auto& weak : links_) {
        if (weak.lock() == peripheral) return;
    }
    links_.push_back(peripheral);
}

void BluezBleSystem::endLinks(std::string_view prefix, const std::string& reason) {
    std::vector<std::shared_ptr<BluezPeripheral>> affected;
    {
        std::lock_guard lock(linksMutex_);
        for (const auto& weak : links_) {
            auto peripheral = weak.lock();
            if (peripheral && under(peripheral->path(), prefix)) affected.push_back(std::move(peripheral));
        }
    }
    for (const auto& peripheral : affected) peripheral->linkLost(reason);
}

// ---- observer ----

void BluezBleSystem::cacheLoaded() { stateMayHaveChanged(); }

void BluezBleSystem::bluezVanished() {
    endLinks({}, "org.freedesktop.DBus.Error.ServiceUnknown: org.bluez has gone");
    stateMayHaveChanged();
}

void BluezBleSystem::interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
    if ((added & kAdapter) != 0) stateMayHaveChanged();
    if ((added & kDevice) != 0) advertisement(path, object, false);
}

void BluezBleSystem::interfacesRemoved(std::string_view path, unsigned removed, const BluezObject&) {
    if ((removed & kAdapter) != 0) {
        endLinks(path, "org.bluez.Error.DoesNotExist: adapter removed");
        stateMayHaveChanged();
    }
}

void BluezBleSystem::propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                       const BluezObject& object) {
    if (interface == kAdapter && (changed & kPowered) != 0) {
        if (!object.adapter.powered) endLinks(path, "org.bluez.Error.NotReady: adapter powered off");
        stateMayHaveChanged();
    } else if (interface == kDevice) {
        // BlueZ signals RSSI only when it changes, but repeats the data of
        // every advertisement while DuplicateData is set.
        if ((changed & kRssi) != 0) {
            advertisement(path, object, false);
        } else if ((changed & (kManufacturerData | kServiceData)) != 0) {
            advertisement(path, object, true);
        }
    }
}

// ---- registry ----

std::shared_ptr<BluezPeripheral> BluezBleSystem::peripheralFor(std::string_view path) {
    std::lock_guard lock(registryMutex_);
    return peripheralLocked(path);
}

std::shared_ptr<BluezService> BluezBleSystem::serviceFor(std::string_view path) {
    std::lock_guard lock(registryMutex_);
    return serviceLocked(path);
}

std::shared_ptr<BluezPeripheral> BluezBleSystem::peripheralLocked(std::string_view path) {
    auto slot = peripherals_.find(path);
    if (slot != peripherals_.end()) {
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string identifier;
    if (const auto connection = role_.current()) {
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

std::shared_ptr<BluezService> BluezBleSystem::serviceLocked(std::string_view path) {
    auto slot = services_.find(path);
    if (slot != services_.end()) {
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string uuid;
    std::string device(ObjectCache::parentOf(path));
    if (const auto connection = role_.current()) {
        const auto lock = connection->cache().lockForReading();
        const BluezObject* object = connection->cache().find(path);
        if (object && (object->interfaces & kGattService) != 0) {
            uuid = BluezText::uuid(object->service.uuid);
            if (!object->service.device.empty()) device = object->service.device;
        }
    }
    auto made = std::make_shared<BluezService>(peripheralLocked(device), std::string(path), std::move(uuid));
    remember(services_, servicesSweepAt_, path, made);
    return made;
}

std::shared_ptr<BluezCharacteristic> BluezBleSystem::characteristicFor(std::string_view path) {
    std::lock_guard lock(registryMutex_);
    auto slot = characteristics_.find(path);
    if (slot != characteristics_.end()) {
        if (auto existing = slot->second.lock()) return existing;
    }
    std::string uuid;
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

namespace corvel::ble {

BleSystem& bleSystem() { return bluez::BluezBleSystem::instance(); }

}  // namespace corvel::ble
