/*
 * Keeps a service's upper-case name and its list of characteristic records, searching the list one
 * by one for both additions and lookups.
 */
#include "core/BluetoothHelperService.h"

#include "platform/Log.h"
#include "platform/Text.h"

namespace corvel {

BluetoothHelperService::BluetoothHelperService() : name("0000") {}

BluetoothHelperService::BluetoothHelperService(const std::string& value) : name(Text::upper(value)) {}

void BluetoothHelperService::setName(const std::string& value) { name = Text::upper(value); }

// A null or a duplicate name changes nothing, and a refused duplicate keeps the service name it
// had. An accepted record is stamped in place, so everyone who shares it sees the new service
// name.
void BluetoothHelperService::addCharacteristic(const std::shared_ptr<BluetoothHelperCharacteristic>& characteristic) {
    if (!characteristic) return;
    for (const auto& existing : characteristics) {
        if (existing->isEqual(characteristic.get())) return;
    }
    Log::line("adding " + characteristic->getName() + " to " + name);
    characteristic->setService(name);
    characteristics.push_back(characteristic);
}

bool BluetoothHelperService::hasCharacteristic(const std::string& characteristicName) const {
    // Stored names are already upper case, so converting the wanted name once is enough for the
    // whole loop.
    const std::string wanted = Text::upper(characteristicName);
    for (const auto& existing : characteristics) {
        if (Text::canonicallyEqual(existing->getName(), wanted)) {
            Log::line("Service " + name + " HAS " + characteristicName);
            return true;
        }
    }
    Log::line("Service " + name + " doesnt have " + characteristicName);
    return false;
}

bool BluetoothHelperService::isEqual(const BluetoothHelperService* other) const {
    return other != nullptr && Text::canonicallyEqual(Text::upper(other->name), name);
}

bool BluetoothHelperService::isEqual(const BluetoothHelperCharacteristic*) const { return false; }

}  // namespace corvel
