#include "bluez/BleAdapter.h"

#include <cassert>

#include "ble/BlePlatform.h"
#include "bluez/BleRegistry.h"

namespace corvel::bluez {
namespace {

void appendDiscoveryFilter(sd_bus_message* message, bool& ok) {
    ok = sd_bus_message_append(message, "a{sv}", 2, "Transport", "s", "le", "DuplicateData", "b", 1) >= 0;
}

}  // namespace

int BleAdapter::stateNow() {
    role_.inUse();
    return state();
}

int BleAdapter::state() const {
    const auto connection = role_.current();
    if (!connection) return ble::kStateUnsupported;
    const auto lock = connection->cache().lockForReading();
    const std::optional<bool> powered = connection->adapterPowered();
    if (!powered) return ble::kStateUnsupported;
    return *powered ? ble::kStatePoweredOn : ble::kStatePoweredOff;
}

void BleAdapter::startDiscovery() {
    // A new number, then scanning: the heard set of the scan before is
    // emptied by the bus thread when it first sees the new number.
    scan_.fetch_add(2);
    scan_.fetch_or(1);
    const auto connection = role_.inUse();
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

void BleAdapter::stopDiscovery() {
    scan_.fetch_and(~std::uint64_t{1});
    const auto connection = role_.current();
    const auto adapter = connection ? connection->currentAdapterPath() : std::nullopt;
    if (adapter) connection->send(*adapter, kAdapterInterface, "StopDiscovery", BusConnection::appendNothing);
}

bool BleAdapter::heard(std::string_view path, const BluezObject& object, bool onlyIfHeard) {
    assert(BusConnection::onABusThread());
    const std::uint64_t scan = scan_.load();
    if ((scan & 1) == 0 || !object.device.rssi) return false;
    const auto connection = role_.current();
    if (!connection) return false;
    const auto adapter = connection->currentAdapterPath();
    if (!adapter || !BleRegistry::under(path, *adapter)) return false;
    const std::uint64_t number = scan >> 1;
    if (heardIn_ != number) {
        heard_.clear();
        heardIn_ = number;
    }
    if (onlyIfHeard) return heard_.count(std::string(path)) != 0;
    heard_.emplace(path);
    return true;
}

}  // namespace corvel::bluez
