#include "bluez/BluezClassicSystem.h"

#include <algorithm>
#include <utility>

#include "bluez/BluezDevice.h"
#include "noradio/NoRadioDeviceInquiry.h"

namespace corvel::bluez {
namespace {

// Paired-device records are not radio readings.
constexpr std::int8_t kNoReading = 127;

}  // namespace

BluezClassicSystem& BluezClassicSystem::instance() {
    static BluezClassicSystem& system = BusRole::keepForever(new BluezClassicSystem(), &BluezClassicSystem::role_);
    return system;
}

std::shared_ptr<classic::DeviceInquiry> BluezClassicSystem::createInquiry(
    std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    return std::make_shared<noradio::NoRadioDeviceInquiry>(std::move(delegate));
}

bool BluezClassicSystem::isPoweredOn() {
    const auto connection = role_.firstUse();
    if (!connection) return false;
    const auto lock = connection->cache().lockForReading();
    return connection->adapterPowered().value_or(false);
}

std::optional<std::vector<std::shared_ptr<classic::Device>>> BluezClassicSystem::pairedDevices() {
    std::vector<std::shared_ptr<classic::Device>> devices;
    const auto connection = role_.firstUse();
    if (!connection) return devices;
    const ObjectCache& cache = connection->cache();
    const auto lock = cache.lockForReading();
    const auto adapter = connection->adapterPath();
    if (!adapter) return devices;
    for (const std::string& path : cache.childrenOf(*adapter)) {
        const BluezObject* object = cache.find(path);
        if (!object || (object->interfaces & kDevice) == 0 || !object->device.paired) continue;
        const DeviceProperties& device = object->device;
        const std::int8_t rssi = device.rssi ? static_cast<std::int8_t>(std::clamp<int>(*device.rssi, -128, 126))
                                             : kNoReading;
        devices.push_back(std::make_shared<BluezDevice>(path, device.name, device.address, rssi, device.uuids));
    }
    return devices;
}

}  // namespace corvel::bluez

namespace corvel::classic {

ClassicSystem& classicSystem() { return bluez::BluezClassicSystem::instance(); }

}  // namespace corvel::classic
