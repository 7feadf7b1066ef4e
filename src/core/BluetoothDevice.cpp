/*
 * Builds device records through two constructors that differ only in whether the address
 * separators are rewritten.
 */
#include "core/BluetoothDevice.h"

#include <algorithm>
#include <utility>

namespace corvel {

BluetoothDevice::BluetoothDevice(std::string name, std::string address, std::int8_t rssiValue)
    : deviceName(std::move(name)), deviceAddress(std::move(address)), rssi(rssiValue) {
    // Letter case stays as given: "0a-1B" becomes "0a:1B".
    std::replace(deviceAddress.begin(), deviceAddress.end(), '-', ':');
}

BluetoothDevice::BluetoothDevice(Unchanged, std::string name, std::string uuid, std::int8_t rssiValue)
    : deviceName(std::move(name)), deviceAddress(std::move(uuid)), rssi(rssiValue) {}

BluetoothDevice BluetoothDevice::withUuid(std::string name, std::string uuid, std::int8_t rssi) {
    // Without the tag, this call would pick the public constructor and the identifier would lose
    // its hyphens.
    return BluetoothDevice(Unchanged{}, std::move(name), std::move(uuid), rssi);
}

}  // namespace corvel
