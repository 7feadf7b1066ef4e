/*
 * Connects the platform's central interface to the shared adapter and to the peripherals. Scans
 * are forwarded to the adapter, connects and cancels to the peripheral concerned. In the other
 * direction, tasks on the main queue end in the deliver functions, which look up the delegate and
 * call it if it is still alive.
 */
#include "bluez/BluezCentral.h"

#include <cassert>
#include <utility>

#include "bluez/BleAdapter.h"
#include "bluez/BleRegistry.h"
#include "bluez/BluezPeripheral.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {

BluezCentral::BluezCentral(BleAdapter& adapter, BleRegistry& registry, std::weak_ptr<ble::CentralDelegate> delegate)
    : adapter_(adapter), registry_(registry), delegate_(std::move(delegate)) {}

int BluezCentral::state() const { return adapter_.stateNow(); }

void BluezCentral::setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) {
    // Only a weak pointer is replaced under the lock, so no delegate's destructor can run while it
    // is held.
    std::lock_guard lock(registry_.mutex());
    delegate_ = std::move(delegate);
}

std::shared_ptr<ble::CentralDelegate> BluezCentral::delegate() const {
    // The lock ends with this function, before the caller uses the result, so a delegate may call
    // setDelegate() from inside its callback without a deadlock.
    std::lock_guard lock(registry_.mutex());
    return delegate_.lock();
}

void BluezCentral::scanForPeripherals(bool) { adapter_.startDiscovery(); }

void BluezCentral::stopScan() { adapter_.stopDiscovery(); }

void BluezCentral::connect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    // A null pointer or another implementation's peripheral fails the cast and is ignored without
    // a callback. shared_from_this() needs a central owned by a shared_ptr, as makeCentral()
    // provides.
    if (const auto own = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) own->connect(shared_from_this());
}

void BluezCentral::cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (const auto own = std::dynamic_pointer_cast<BluezPeripheral>(peripheral)) own->cancel();
}

void BluezCentral::deliverState() {
    assert(mainQueue().isCurrent());
    // Looked up on delivery, not on posting: a delegate set in between gets the call, and a
    // central without one drops it.
    if (const auto target = delegate()) target->centralDidUpdateState();
}

void BluezCentral::deliverDiscover(const std::shared_ptr<ble::Peripheral>& peripheral, int rssi) {
    assert(mainQueue().isCurrent());
    if (const auto target = delegate()) target->centralDidDiscover(peripheral, rssi);
}

void BluezCentral::deliverConnect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    assert(mainQueue().isCurrent());
    if (const auto target = delegate()) target->centralDidConnect(peripheral);
}

void BluezCentral::deliverDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const std::optional<std::string>& error) {
    assert(mainQueue().isCurrent());
    if (const auto target = delegate()) target->centralDidDisconnect(peripheral, error);
}

void BluezCentral::deliverFailToConnect(const std::shared_ptr<ble::Peripheral>& peripheral, const std::string& error) {
    assert(mainQueue().isCurrent());
    if (const auto target = delegate()) target->centralDidFailToConnect(peripheral, error);
}

}  // namespace corvel::bluez
