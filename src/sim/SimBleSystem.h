#pragma once

#include <memory>

#include "ble/BlePlatform.h"

namespace corvel::sim {

// The simulated radio's Low Energy system.
class SimBleSystem final : public ble::BleSystem {
public:
    std::shared_ptr<ble::Central> createCentral(std::weak_ptr<ble::CentralDelegate> delegate) override;
    std::shared_ptr<ble::Central> createPlainCentral() override;
    bool identifiersAvailable() const override;
};

}  // namespace corvel::sim
