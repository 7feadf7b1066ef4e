/*
 * The host's entry to the simulated Low Energy radio: it keeps the delegate and the scanning flag,
 * and passes connection requests on to the peripheral concerned. The delegate is held weakly and
 * looked up when a queued callback runs, so replacing it also redirects callbacks already queued.
 */
#include "sim/SimCentral.h"

#include <utility>

#include "sim/SimPeripheral.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

SimCentral::SimCentral(std::weak_ptr<ble::CentralDelegate> delegate, bool plain)
    : delegate_(std::move(delegate)), plain_(plain) {}

int SimCentral::state() const {
    SimWorld& world = SimWorld::instance();
    auto lock = world.lock();
    if (plain_) {
        // A plain central knows just these two states; the others report the world's full Low
        // Energy state.
        return world.classicPowerLocked() ? ble::kStatePoweredOn : ble::kStatePoweredOff;
    }
    return world.bleStateLocked();
}

void SimCentral::setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) {
    auto lock = SimWorld::instance().lock();
    delegate_ = std::move(delegate);
}

void SimCentral::scanForPeripherals(bool /*allowDuplicates: every advertisement is reported anyway*/) {
    auto lock = SimWorld::instance().lock();
    scanning_ = true;
}

void SimCentral::stopScan() {
    auto lock = SimWorld::instance().lock();
    scanning_ = false;
}

void SimCentral::connect(const std::shared_ptr<ble::Peripheral>& peripheral) {
    // Peripherals of another type, and null, are ignored. No lock is taken here because
    // connectFrom takes it.
    if (auto simulated = std::dynamic_pointer_cast<SimPeripheral>(peripheral)) {
        simulated->connectFrom(shared_from_this());
    }
}

void SimCentral::cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) {
    if (auto simulated = std::dynamic_pointer_cast<SimPeripheral>(peripheral)) {
        simulated->cancelConnection();
    }
}


}  // namespace corvel::sim
