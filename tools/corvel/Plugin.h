#pragma once

#include <corvel/corvel.h>
#include <corvel/corvel_sim.h>

#include <optional>
#include <string>

namespace corvel::tool {

// The exported functions this tool calls, without their two underscores.
#define CORVEL_TOOL_FUNCTIONS(X)                                                                        \
    X(GetInstance) X(ScanNearbyDevices) X(Connect) X(Disconnect) X(startListening) X(isDevicePaired)     \
    X(isBluetoothEnabled) X(getId) X(getLastError) X(setDeviceAddress) X(getBluetoothDeviceName)          \
    X(getBluetoothDeviceAddress) X(setTerminatorBasedStream) X(setBytesTerminatorBasedStream)             \
    X(setLengthBasedStream) X(setFixedLengthBasedStream) X(sendBData) X(setTxCharacteristic)              \
    X(setRxCharacteristic) X(getNearbyDevicesList) X(getPairedDevicesList) X(getDevicesListLength)        \
    X(getDeviceListNameAt) X(getDeviceListAddressAt) X(getDeviceListRssiAt) X(getGattServices)            \
    X(getServiceAt) X(getServiceName) X(getGattServiceCharacteristics) X(getCharacteristicAt)             \
    X(subscribeCharact) X(readCharacteristic) X(writeCharacteristic) X(isConnected)

// The simulated radio's control functions of the demo world, without "corvel_sim_".
#define CORVEL_TOOL_SIM_FUNCTIONS(X)                                                                    \
    X(now) X(run) X(ble_add_peripheral) X(ble_add_service) X(ble_add_characteristic) X(ble_loopback)     \
    X(ble_advertise) X(ble_is_scanning) X(ble_is_connected) X(ble_disconnect) X(ble_set_value)            \
    X(classic_add_device) X(classic_add_service_record) X(classic_loopback) X(classic_set_inquiry_length)     \
    X(ble_identifier) X(ble_notify) X(ble_is_notifying)

// A plug-in library loaded with dlopen, as any host loads it, and the
// functions resolved by name. It stays loaded until the process ends.
struct Plugin {
#define CORVEL_TOOL_MEMBER(name) decltype(&::__##name) name = nullptr;
    CORVEL_TOOL_FUNCTIONS(CORVEL_TOOL_MEMBER)
#undef CORVEL_TOOL_MEMBER

    struct Sim {
#define CORVEL_TOOL_MEMBER(name) decltype(&::corvel_sim_##name) name = nullptr;
        CORVEL_TOOL_SIM_FUNCTIONS(CORVEL_TOOL_MEMBER)
#undef CORVEL_TOOL_MEMBER
    } sim;

    // Loads `path` (a name without a slash is searched like any library);
    // withSim also requires the simulated radio's functions. Nullopt and a
    // message for a person when it cannot be loaded or is not such a build.
    static std::optional<Plugin> load(const std::string& path, bool withSim, std::string& error);
};

}  // namespace corvel::tool
