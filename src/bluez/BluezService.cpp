/*
 * Keeps its peripheral alive through a shared pointer and asks it for the characteristics on every
 * call, so no list is cached here.
 */
#include "bluez/BluezService.h"

#include <utility>

#include "bluez/BluezPeripheral.h"

namespace corvel::bluez {

BluezService::BluezService(std::shared_ptr<BluezPeripheral> peripheral, std::string path, std::string uuid)
    : peripheral_(std::move(peripheral)), path_(std::move(path)), uuid_(std::move(uuid)) {}

std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> BluezService::characteristics() const {
    return peripheral_->characteristicsOf(*this);
}

}  // namespace corvel::bluez
