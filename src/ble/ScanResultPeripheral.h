#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/BlePlatform.h"

namespace corvel {

// One peripheral seen during a shared scan, with its smoothed signal strength.
// The same record may sit in the running scan's list and in the last scan's
// results at once, so the signal strength is atomic; the peripheral never
// changes.
class ScanResultPeripheral {
public:
    ScanResultPeripheral(std::shared_ptr<ble::Peripheral> peripheral, std::int8_t rssi);

    const std::shared_ptr<ble::Peripheral>& getPeripheral() const { return peripheral; }
    std::int8_t getRssi() const { return rssi.load(std::memory_order_relaxed); }
    void setRssi(std::int8_t value) { rssi.store(value, std::memory_order_relaxed); }
    // The advertised name as the platform reports it now; may be absent.
    std::optional<std::string> getName() const;
    // The identifier text in upper case, or the empty text where the system
    // offers no identifiers.
    std::string getUuid() const;

    // Equal when both hold the same platform peripheral; null is unequal.
    bool isEqual(const ScanResultPeripheral* other) const;
    bool isEqual(const ble::Peripheral* other) const;

private:
    const std::shared_ptr<ble::Peripheral> peripheral;
    std::atomic<std::int8_t> rssi;
};

}  // namespace corvel
