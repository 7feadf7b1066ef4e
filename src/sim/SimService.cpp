/*
 * Gives a service's characteristics to callers once they are marked as known, and collects them as
 * the world is scripted.
 */
#include "sim/SimService.h"

#include <utility>

#include "sim/SimCharacteristic.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

SimService::SimService(int handle, std::string uuid, std::weak_ptr<SimPeripheral> peripheral)
    : handle_(handle), uuid_(std::move(uuid)), peripheral_(std::move(peripheral)) {}

std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> SimService::characteristics() const {
    auto lock = SimWorld::instance().lock();
    if (!characteristicsKnown_) {
        return std::nullopt;
    }
    // A copy, so the caller can walk it without the lock; known but without entries gives an empty
    // list, not nullopt.
    return std::vector<std::shared_ptr<ble::Characteristic>>(characteristics_.begin(), characteristics_.end());
}

void SimService::addCharacteristicLocked(const std::shared_ptr<SimCharacteristic>& characteristic) {
    characteristics_.push_back(characteristic);
}

}  // namespace corvel::sim
