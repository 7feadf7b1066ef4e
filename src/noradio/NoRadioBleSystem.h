#pragma once

#include <memory>

#include "ble/BlePlatform.h"

namespace corvel::noradio {

// The Low Energy system of a machine without a usable radio.
class NoRadioBleSystem final : public ble::BleSystem {
public:
    // Reports its (unsupported) state once, on the next turn, like any central.
    std::shared_ptr<ble::Central> createCentral(std::weak_ptr<ble::CentralDelegate> delegate) override;
    std::shared_ptr<ble::Central> createPlainCentral() override;
    bool identifiersAvailable() const override { return true; }
};

}  // namespace corvel::noradio
