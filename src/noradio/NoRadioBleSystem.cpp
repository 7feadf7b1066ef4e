/*
 * Supplies the process-wide Low Energy backend, whose two kinds of central differ only in the flag
 * that picks their reported state.
 */
#include "noradio/NoRadioBleSystem.h"

#include <utility>

#include "noradio/NoRadioCentral.h"
#include "platform/Dispatch.h"

namespace corvel::noradio {

std::shared_ptr<ble::Central> NoRadioBleSystem::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    auto central = std::make_shared<NoRadioCentral>(false);
    // The task holds the delegate weakly: one destroyed before its turn is skipped, and the queued
    // report does not prolong its life.
    mainQueue().async([delegate = std::move(delegate)] {
        if (auto target = delegate.lock()) {
            target->centralDidUpdateState();
        }
    });
    return central;
}

std::shared_ptr<ble::Central> NoRadioBleSystem::createPlainCentral() { return std::make_shared<NoRadioCentral>(true); }

}  // namespace corvel::noradio

namespace corvel::ble {

BleSystem& bleSystem() {
    static noradio::NoRadioBleSystem* const system = new noradio::NoRadioBleSystem();  // never destroyed
    return *system;
}

}  // namespace corvel::ble
