#pragma once

#include <cstdint>
#include <string>

namespace corvel {

// A device seen in a search or paired with this computer. Records have no
// equality of their own.
class BluetoothDevice {
public:
    // Classic form: every "-" of the address becomes ":".
    BluetoothDevice(std::string name, std::string address, std::int8_t rssi);
    // Low Energy form: the identifier text is stored unchanged, hyphens included.
    static BluetoothDevice withUuid(std::string name, std::string uuid, std::int8_t rssi);

    const std::string& getDeviceName() const { return deviceName; }
    const std::string& getDeviceAddress() const { return deviceAddress; }
    std::int8_t getRssi() const { return rssi; }
    void setRssi(std::int8_t value) { rssi = value; }

private:
    struct Unchanged {};
    BluetoothDevice(Unchanged, std::string name, std::string uuid, std::int8_t rssi);

    std::string deviceName;
    std::string deviceAddress;
    std::int8_t rssi;
};

}  // namespace corvel
