/*
 * Answers for one scanned peripheral by asking the platform object at each call, so neither name
 * nor identifier is cached here.
 */
#include "ble/ScanResultPeripheral.h"

#include <utility>

#include "platform/Text.h"

namespace corvel {

ScanResultPeripheral::ScanResultPeripheral(std::shared_ptr<ble::Peripheral> value, std::int8_t rssiValue)
    : peripheral(std::move(value)), rssi(rssiValue) {}

std::optional<std::string> ScanResultPeripheral::getName() const {
    // As the host is shown it, so that a search by the shown name finds it.
    std::optional<std::string> name = peripheral->name();
    // An absent name stays absent.
    if (name && !Text::isValidUtf8(*name)) name = Text::validUtf8(*name);
    return name;
}

std::string ScanResultPeripheral::getUuid() const {
    // An unsupported system and a missing identifier give the same empty text.
    if (!ble::bleSystem().identifiersAvailable()) return std::string();
    const std::optional<std::string> identifier = peripheral->identifier();
    return identifier ? Text::upper(*identifier) : std::string();
}

bool ScanResultPeripheral::isEqual(const ScanResultPeripheral* other) const {
    return other != nullptr && other->peripheral == peripheral;
}

// Compares addresses, so two platform objects for one device are unequal.
bool ScanResultPeripheral::isEqual(const ble::Peripheral* other) const {
    return other != nullptr && other == peripheral.get();
}

}  // namespace corvel
