#pragma once

// One BlueZ GattService1 of a peripheral. Its UUID is read once (BlueZ never
// changes it); its characteristics are those its peripheral has reported on
// the current link. Safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BlePlatform.h"

namespace corvel::bluez {

class BluezPeripheral;

class BluezService final : public ble::Service {
public:
    BluezService(std::shared_ptr<BluezPeripheral> peripheral, std::string path, std::string uuid);

    const std::string& path() const { return path_; }
    const std::shared_ptr<BluezPeripheral>& peripheral() const { return peripheral_; }

    std::string uuid() const override { return uuid_; }
    std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override;

private:
    const std::shared_ptr<BluezPeripheral> peripheral_;
    const std::string path_;
    const std::string uuid_;
};

}  // namespace corvel::bluez
