#include "bluez/BluezCentral.h"

#include <utility>

#include "bluez/BluezBleSystem.h"
#include "bluez/BluezPeripheral.h"

namespace corvel::bluez {

BluezCentral::BluezCentral(BluezBleSystem& system, std::weak_ptr<ble::CentralDelegate> delegate)
    : system_(system), delegate_(std::move(delegate)) {}

int BluezCentral::state() const { return system_.stateNow(); }

void BluezCentral::setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ble::CentralDelegate> BluezCentral::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void BluezCentral::scanForPeripherals(bool) { system_.startDiscovery(); }

void BluezCentral::stopScan() { system_.stopDiscovery(); }

void BluezCentral::connect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (const auto own = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) own->connect(shared_from_this());
}

void BluezCentral::cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (const auto own = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) own->cancel();
}

void BluezCentral::deliverState() {
    if (const auto target = delegate()) target->centralDidUpdateState();
}

void BluezCentral::deliverDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi) {
    if (const auto target = delegate()) target->centralDidDiscover(peripheral, rssi);
}

void BluezCentral::deliverConnect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (const auto target = delegate()) target->centralDidConnect(peripheral);
}

void BluezCentral::deliverDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const std::optional<std::string>& error) {
    if (const auto target = delegate()) target->centralDidDisconnect(peripheral, error);
}

void BluezCentral::deliverFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral, const std::string& error) {
    if (const auto target = delegate()) target->centralDidFailToConnect(peripheral, error);
}

}  // namespace corvel::bluez
