/*
 * Passes each Low Energy request on to the single simulated world, which creates the centrals and
 * knows whether identifiers are available; nothing is stored here.
 */
#include "sim/SimBleSystem.h"

#include <utility>

#include "sim/SimCentral.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

std::shared_ptr<ble::Central> SimBleSystem::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    return SimWorld::instance().createCentral(std::move(delegate));
}

std::shared_ptr<ble::Central> SimBleSystem::createPlainCentral() { return SimWorld::instance().createPlainCentral(); }

bool SimBleSystem::identifiersAvailable() const { return SimWorld::instance().identifiersAvailable(); }

}  // namespace corvel::sim
