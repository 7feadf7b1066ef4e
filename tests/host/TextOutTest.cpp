// Every text the host gets is valid UTF-8, whatever bytes a radio reported:
// invalid sequences reach the host as U+FFFD, and a name the host was shown
// finds its device when it is given back.

#include <cstdint>
#include <cstring>
#include <string>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// Not UTF-8: a Latin-1 e acute, a stray continuation byte, a cut sequence.
constexpr const char* kRawName = "Caf\xE9 \x80" "x \xE2\x82";
constexpr const char* kShownName = "Caf\xEF\xBF\xBD \xEF\xBF\xBDx \xEF\xBF\xBD";

class TextOut : public HostTest {};

TEST_F(TextOut, ALowEnergyNameIsShownAsValidUtf8AndFindsItsDevice) {
    const UartPeripheral uart = UartPeripheral::add(kRawName);
    void* scanner = newInstance("someone else", true);
    scanLowEnergy(scanner, uart.peripheral);
    void* list = __getNearbyDevicesList(scanner);
    ASSERT_EQ(__getDevicesListLength(list), 1u);
    EXPECT_STREQ(__getDeviceListNameAt(list, 0), kShownName);

    // The name as shown, given back: the device is found and connects.
    void* handle = newInstance(__getDeviceListNameAt(list, 0), true);
    scanLowEnergy(handle, uart.peripheral);
    EXPECT_STREQ(__getBluetoothDeviceName(handle), kShownName);
    __Connect(handle);
    corvel_sim_run(1.0);
    EXPECT_TRUE(__isConnected(handle));
}

TEST_F(TextOut, AClassicNameIsShownAsValidUtf8AndFindsItsDevice) {
    const int device = corvel_sim_classic_add_device(kRawName, "00-1a-7d-da-71-13", -60, 1, 1);
    corvel_sim_classic_add_service_record(device, 3);
    corvel_sim_classic_set_inquiry_length(2.0);
    void* scanner = newInstance("someone else", false);
    void* paired = __getPairedDevicesList(scanner);
    ASSERT_EQ(__getDevicesListLength(paired), 1u);
    EXPECT_STREQ(__getDeviceListNameAt(paired, 0), kShownName);
    ASSERT_TRUE(__ScanNearbyDevices(scanner));
    corvel_sim_run(3.0);
    void* nearby = __getNearbyDevicesList(scanner);
    ASSERT_EQ(__getDevicesListLength(nearby), 1u);
    EXPECT_STREQ(__getDeviceListNameAt(nearby, 0), kShownName);

    void* handle = newInstance(kShownName, false);
    EXPECT_TRUE(__isDevicePaired(handle));
    EXPECT_STREQ(__getBluetoothDeviceName(handle), kShownName);
    __Connect(handle);
    corvel_sim_run(1.0);
    EXPECT_TRUE(__isConnected(handle));
}

TEST_F(TextOut, ReceivedTextIsValidUtf8) {
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    void* handle = connectedLowEnergy("UART-1", uart.peripheral);
    __setTerminatorBasedStream(handle, "##", true);
    __startListening(handle);
    // Valid UTF-8 passes as it is; what is not valid arrives as U+FFFD.
    const std::string sent = "ok \xC3\xA9 \xFF\xFE##";
    corvel_sim_ble_notify(uart.rx, reinterpret_cast<const unsigned char*>(sent.data()), static_cast<int>(sent.size()));
    corvel_sim_run(0.5);
    const auto received = events("OnDataReceived");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace hosttest
