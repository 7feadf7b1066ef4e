#pragma once

#include <memory>

#include "ble/BlePlatform.h"

namespace corvel::noradio {

// A central on a machine without Low Energy: it reports unsupported (a plain
// one reports the Classic radio off), finds nothing and never connects.
class NoRadioCentral final : public ble::Central {
public:
    explicit NoRadioCentral(bool plain) : plain_(plain) {}

    int state() const override { return plain_ ? ble::kStatePoweredOff : ble::kStateUnsupported; }
    void setDelegate(std::weak_ptr<ble::CentralDelegate> /*delegate*/) override {}
    void scanForPeripherals(bool /*allowDuplicates*/) override {}
    void stopScan() override {}
    void connect(const std::shared_ptr<ble::Peripheral>& /*peripheral*/) override {}
    void cancelConnection(const std::shared_ptr<ble::Peripheral>& /*peripheral*/) override {}

private:
    const bool plain_;
};

}  // namespace corvel::noradio
