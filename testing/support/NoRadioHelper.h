#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/BluetoothHelper.h"

namespace corvel::test {

// The radio-independent part of the helper with no radio behind it: every
// radio operation does nothing and reports nothing. Tests, benchmarks and fuzz
// checks derive from it to drive the framing choice and the send and receive
// paths, overriding only what they observe.
class NoRadioHelper : public BluetoothHelper {
public:
    void Disconnect() override {}
    bool ScanNearbyDevices() override { return false; }
    void Connect() override {}
    void searchForDevice() override {}
    bool isBluetoothEnabled() override { return true; }
    std::vector<BluetoothDevice> getPairedDevicesList() override { return {}; }
    void subscribe(const BluetoothHelperCharacteristic&) override {}
    void writeCharacteristic(const BluetoothHelperCharacteristic&, const ByteArray&) override {}
    void readCharacteristic(const BluetoothHelperCharacteristic&) override {}
    void setTxCharacteristic(const std::string&, const std::string&) override {}
    void setRxCharacteristic(const std::string&, const std::string&) override {}
    std::vector<std::shared_ptr<BluetoothHelperService>> getGattServices() override { return {}; }

protected:
    explicit NoRadioHelper(const std::string& name) : BluetoothHelper(name) {}
};

}  // namespace corvel::test
