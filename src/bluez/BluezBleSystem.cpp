#include "bluez/BluezBleSystem.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezCentral.h"
#include "bluez/BluezPeripheral.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {
namespace {

void appendDiscoveryFilter(sd_bus_message* message, bool& ok) {
    ok = sd_bus_message_append(message, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1) >= 0;
}

}  // namespace

BluezBleSystem& BluezBleSystem::instance() {
    static std::shared_ptr<BluezBleSystem>* const holder =
        BusRole::keepForever(new BluezBleSystem(), &BluezBleSystem::role_);
    return **holder;
}

BluezBleSystem::BluezBleSystem() : role_("ble"), registry_(role_) {}

std::shared_ptr<BluezCentral> BluezBleSystem::makeCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    return std::make_shared<BluezCentral>(*this, std::move(delegate));
}

std::shared_ptr<ble::Central> BluezBleSystem::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    role_.firstUse();
    auto central = makeCentral(std::move(delegate));
    registry_.addCentral(central);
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

void BluezBleSystem::stateMayHaveChanged() {
    const int now = state();
    if (lastState_.exchange(now) == now) return;
    for (const auto& central : registry_.liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central)] {
            if (const auto target = weak.lock()) target->deliverState();
        });
    }
}

// ---- discovery ----

void BluezBleSystem::startDiscovery() {
    // A new number, then scanning: the heard set of the scan before is
    // emptied by the bus thread when it first sees the new number.
    scan_.fetch_add(2);
    scan_.fetch_or(1);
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
    scan_.fetch_and(~std::uint64_t{1});
    const auto connection = role_.current();
    const auto adapter = connection ? connection->currentAdapterPath() : std::nullopt;
    if (adapter) connection->send(*adapter, kAdapterInterface, "StopDiscovery", BusConnection::appendNothing);
}

void BluezBleSystem::advertisement(std::string_view path, const BluezObject& object, bool onlyIfHeard) {
    assert(BusConnection::onABusThread());
    const std::uint64_t scan = scan_.load();
    if ((scan & 1) == 0 || !object.device.rssi) return;
    const auto connection = role_.current();
    if (!connection) return;
    const auto adapter = connection->currentAdapterPath();
    if (!adapter || !BleRegistry::under(path, *adapter)) return;
    const std::uint64_t number = scan >> 1;
    if (heardIn_ != number) {
        heard_.clear();
        heardIn_ = number;
    }
    if (onlyIfHeard) {
        if (heard_.count(std::string(path)) == 0) return;
    } else {
        heard_.emplace(path);
    }
    const auto peripheral = registry_.peripheralFor(path);
    const int rssi = *object.device.rssi;
    for (const auto& central : registry_.liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central), peripheral, rssi] {
            if (const auto target = weak.lock()) target->deliverDiscover(peripheral, rssi);
        });
    }
}

// ---- links ----

void BluezBleSystem::endLinks(std::string_view prefix, const std::string& reason) {
    for (const auto& peripheral : registry_.linksUnder(prefix)) peripheral->linkLost(reason);
}

// ---- observer ----

void BluezBleSystem::cacheLoaded() { stateMayHaveChanged(); }

void BluezBleSystem::bluezVanished() {
    assert(BusConnection::onABusThread());
    endLinks({}, "org.freedesktop.DBus.Error.ServiceUnknown: org.bluez has gone");
    stateMayHaveChanged();
}

void BluezBleSystem::interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if ((added & kAdapter) != 0) stateMayHaveChanged();
    if ((added & kDevice) != 0) advertisement(path, object, false);
}

void BluezBleSystem::interfacesRemoved(std::string_view path, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kAdapter) != 0) {
        endLinks(path, "org.bluez.Error.DoesNotExist: adapter removed");
        stateMayHaveChanged();
    }
}

void BluezBleSystem::propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                       const BluezObject& object) {
    assert(BusConnection::onABusThread());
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

}  // namespace corvel::bluez

namespace corvel::ble {

BleSystem& bleSystem() { return bluez::BluezBleSystem::instance(); }

}  // namespace corvel::ble
