/*
 * Holds one service's fixed identity and its growing list of characteristics, which stays hidden
 * from platform callers until it is marked as known.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BlePlatform.h"

namespace corvel::sim {

class SimCharacteristic;
class SimPeripheral;

// A service of a virtual peripheral. Its fields are guarded by the world lock.
class SimService final : public ble::Service, public std::enable_shared_from_this<SimService> {
public:
    SimService(int handle, std::string uuid, std::weak_ptr<SimPeripheral> peripheral);

    std::string uuid() const override { return uuid_; }
    std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override;

    int handle() const { return handle_; }
    std::shared_ptr<SimPeripheral> peripheral() const { return peripheral_.lock(); }

    // With the world lock held.
    void addCharacteristicLocked(const std::shared_ptr<SimCharacteristic>& characteristic);
    // A reference to the live list, known or not: use it only while the lock is held.
    const std::vector<std::shared_ptr<SimCharacteristic>>& characteristicsLocked() const { return characteristics_; }
    void setCharacteristicsKnownLocked(bool known) { characteristicsKnown_ = known; }

private:
    // The const members never change after construction, so their accessors take no lock.
    const int handle_;
    const std::string uuid_;
    // Weak because the peripheral owns its services; a strong pointer back would keep both alive
    // forever.
    const std::weak_ptr<SimPeripheral> peripheral_;
    std::vector<std::shared_ptr<SimCharacteristic>> characteristics_;
    bool characteristicsKnown_ = false;
};

}  // namespace corvel::sim
