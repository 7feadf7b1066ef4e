/*
 * Passes Classic inquiries and the paired device list on to the simulated world. Only the power
 * query takes the world lock here, because classicPowerLocked expects its caller to hold it.
 */
#include "sim/SimClassicSystem.h"

#include <utility>

#include "sim/SimWorld.h"

namespace corvel::sim {

std::shared_ptr<classic::DeviceInquiry> SimClassicSystem::createInquiry(
    std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    return SimWorld::instance().createInquiry(std::move(delegate));
}

std::optional<std::vector<std::shared_ptr<classic::Device>>> SimClassicSystem::pairedDevices() {
    return SimWorld::instance().pairedDevices();
}

bool SimClassicSystem::isPoweredOn() {
    SimWorld& world = SimWorld::instance();
    auto lock = world.lock();
    return world.classicPowerLocked();
}

}  // namespace corvel::sim
