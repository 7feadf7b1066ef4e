/*
 * Builds and compares characteristic records, upper-casing names as they are stored so that "2a37"
 * and "2A37" are equal.
 */
#include "core/BluetoothHelperCharacteristic.h"

#include "platform/Text.h"

namespace corvel {

namespace {
// Stands in until a name or service is set; being digits only, it already has the upper-case form
// that the setters store.
const char* const kUnnamed = "0000";
}

BluetoothHelperCharacteristic::BluetoothHelperCharacteristic() : name(kUnnamed), service(kUnnamed) {}

BluetoothHelperCharacteristic::BluetoothHelperCharacteristic(const std::string& value)
    : name(Text::upper(value)), service(kUnnamed) {}

void BluetoothHelperCharacteristic::setName(const std::string& value) { name = Text::upper(value); }

void BluetoothHelperCharacteristic::setService(const std::string& value) { service = Text::upper(value); }

bool BluetoothHelperCharacteristic::isEqual(const BluetoothHelperCharacteristic* other) const {
    return other != nullptr && Text::canonicallyEqual(Text::upper(other->name), name);
}

bool BluetoothHelperCharacteristic::isEqual(const BluetoothHelperService*) const { return false; }

}  // namespace corvel
