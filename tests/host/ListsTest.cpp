// Device lists and GATT lists: contents, indexes at and beyond the ends, and
// storage that a host polling every frame does not make grow.

#include <cstdint>
#include <string>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// Puts devices and services into the simulated radios, then reads them back through the plug-in's
// exported list getters. Where a result depends on the radio, a test scans or connects and lets
// simulated time pass before it reads. Lists and services come back as opaque handles, which the
// index getters take together with a position. Tests built on connectedSensor rely on its order of
// calls: the UART service comes first, at index 0, and 180D second, at index 1.
class Lists : public HostTest {
protected:
    // A connected Low Energy instance on a device with two services.
    void* connectedSensor() {
        const UartPeripheral uart = UartPeripheral::add("UART-1");
        const int heart = corvel_sim_ble_add_service(uart.peripheral, "180d");
        corvel_sim_ble_add_characteristic(heart, "2a37", 0x10);
        corvel_sim_ble_add_characteristic(heart, "2a38", 0x02);
        void* handle = connectedLowEnergy("UART-1", uart.peripheral);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a
        // function returning a pointer cannot do. A failed connection is reported, and the test
        // goes on with the handle.
        EXPECT_TRUE(__isConnected(handle));
        return handle;
    }
};

TEST_F(Lists, NearbyDevicesAfterALowEnergyScan) {
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    const int quiet = corvel_sim_ble_add_peripheral("UART-2", "11111111-2222-3333-4444-555555555555");
    void* handle = newInstance("UART-1", true);
    ASSERT_TRUE(__ScanNearbyDevices(handle));
    corvel_sim_ble_advertise(uart.peripheral, -40);
    corvel_sim_ble_advertise(quiet, -80);
    // The nearby list is filled when the search ends, so the simulation must run past that point
    // before the list is read.
    corvel_sim_run(6.0);

    void* list = __getNearbyDevicesList(handle);
    ASSERT_EQ(__getDevicesListLength(list), 2u);
    // The order of the two devices is not assumed. Without this flag the checks inside the loop
    // could be skipped altogether and the test would still pass.
    bool sawQuiet = false;
    for (int32_t i = 0; i < 2; ++i) {
        if (std::string(__getDeviceListNameAt(list, i)) != "UART-2") continue;
        sawQuiet = true;
        EXPECT_STREQ(__getDeviceListAddressAt(list, i), "11111111-2222-3333-4444-555555555555");
        EXPECT_EQ(__getDeviceListRssiAt(list, i), -80);
    }
    EXPECT_TRUE(sawQuiet);
}

// One nearby list for the process: whichever radio's search ended last fills
// it, and every instance of either radio reads the same list.
TEST_F(Lists, TheLastSearchOfEitherRadioFillsEveryInstancesNearbyList) {
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    corvel_sim_classic_add_device("Speaker", "00-1a-7d-da-71-13", -60, 0, 1);
    // The inquiry lasts 2.0, so the run of 3.0 below outlasts it.
    corvel_sim_classic_set_inquiry_length(2.0);
    void* le = newInstance("UART-1", true);
    void* classic = newInstance("Speaker", false);
    // Flattens a list into one string, "name/address;" for each entry, so that a single comparison
    // covers length, order and contents. An empty list gives an empty string.
    const auto namesOf = [](void* list) {
        std::string names;
        for (int32_t i = 0; i < static_cast<int32_t>(__getDevicesListLength(list)); ++i) {
            names += std::string(__getDeviceListNameAt(list, i)) + "/" + __getDeviceListAddressAt(list, i) + ";";
        }
        return names;
    };

    ASSERT_TRUE(__ScanNearbyDevices(classic));
    corvel_sim_run(3.0);
    // Read through the instance that has not searched. The address was added as 00-1a-7d-da-71-13
    // and comes back with colons and capitals.
    EXPECT_EQ(namesOf(__getNearbyDevicesList(le)), "Speaker/00:1A:7D:DA:71:13;");

    scanLowEnergy(le, uart.peripheral);
    const std::string identifier = corvel_sim_ble_identifier(uart.peripheral);
    // The second search replaces the first one's result: Speaker is gone from the list for both
    // instances.
    EXPECT_EQ(namesOf(__getNearbyDevicesList(classic)), "UART-1/" + identifier + ";");
    EXPECT_EQ(namesOf(__getNearbyDevicesList(le)), "UART-1/" + identifier + ";");
}

TEST_F(Lists, DeviceListIndexesOutsideTheListGiveNothing) {
    SerialDevice::add("SPP-1", "00-00-00-00-00-01", -33);
    void* handle = newInstance("SPP-1", false);
    void* list = __getPairedDevicesList(handle);
    ASSERT_EQ(__getDevicesListLength(list), 1u);
    // With one entry only index 0 is valid: -1 and 1 are the nearest misses, and the two extremes
    // would show up a bounds check that overflows or loses the sign.
    for (int32_t index : {-1, 1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(__getDeviceListNameAt(list, index), nullptr) << index;
        EXPECT_EQ(__getDeviceListAddressAt(list, index), nullptr) << index;
        EXPECT_EQ(__getDeviceListRssiAt(list, index), 0) << index;
    }
    EXPECT_STREQ(__getDeviceListNameAt(list, 0), "SPP-1");
    // A pointer the plug-in did not hand out must get the answers of an empty list. Reading it as
    // a list would run past the end of the int.
    int notAList = 0;
    EXPECT_EQ(__getDevicesListLength(&notAList), 0u);
    EXPECT_EQ(__getDeviceListNameAt(&notAList, 0), nullptr);
    EXPECT_EQ(__getDeviceListRssiAt(nullptr, 0), 0);
}

TEST_F(Lists, GattServicesAndTheirCharacteristics) {
    void* handle = connectedSensor();
    std::int64_t count = 0;
    void* services = __getGattServices(handle, &count);
    ASSERT_NE(services, nullptr);
    ASSERT_EQ(count, 2);

    void* uart = __getServiceAt(services, 0);
    void* heart = __getServiceAt(services, 1);
    EXPECT_STREQ(__getServiceName(uart), kUartService);
    // Added as "180d" in connectedSensor; names come back in capitals.
    EXPECT_STREQ(__getServiceName(heart), "180D");

    std::int64_t characteristicCount = 0;
    void* characteristics = __getGattServiceCharacteristics(heart, &characteristicCount);
    ASSERT_EQ(characteristicCount, 2);
    EXPECT_STREQ(__getCharacteristicAt(characteristics, 0), "2A37");
    EXPECT_STREQ(__getCharacteristicAt(characteristics, 1), "2A38");
    // The count pointer is optional. The variable now holds the UART service's list, so the heart
    // list has to be checked before this line.
    characteristics = __getGattServiceCharacteristics(uart, nullptr);
    EXPECT_STREQ(__getCharacteristicAt(characteristics, 0), kUartTx);
    EXPECT_STREQ(__getCharacteristicAt(characteristics, 1), kUartRx);
}

TEST_F(Lists, GattIndexesOutsideTheListsGiveNothing) {
    void* handle = connectedSensor();
    std::int64_t count = 0;
    void* services = __getGattServices(handle, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(__getServiceAt(services, -1), nullptr);
    EXPECT_EQ(__getServiceAt(services, 2), nullptr);

    std::int64_t characteristicCount = 0;
    void* characteristics = __getGattServiceCharacteristics(__getServiceAt(services, 1), &characteristicCount);
    ASSERT_EQ(characteristicCount, 2);
    EXPECT_EQ(__getCharacteristicAt(characteristics, -1), nullptr);
    EXPECT_EQ(__getCharacteristicAt(characteristics, 2), nullptr);

    // Handles of the wrong kind are refused, not misread.
    EXPECT_EQ(__getServiceName(services), nullptr);
    EXPECT_EQ(__getServiceAt(characteristics, 0), nullptr);
    EXPECT_EQ(__getCharacteristicAt(services, 0), nullptr);
    // Starts at a value other than 0, so that the check below proves the failing call writes the
    // count and does not merely leave it alone.
    characteristicCount = 5;
    EXPECT_EQ(__getGattServiceCharacteristics(nullptr, &characteristicCount), nullptr);
    EXPECT_EQ(characteristicCount, 0);
    EXPECT_EQ(__getServiceName(nullptr), nullptr);
}

TEST_F(Lists, NoServicesBeforeConnectingIsAnEmptyList) {
    void* handle = newInstance("UART-1", true);
    std::int64_t count = 9;
    void* services = __getGattServices(handle, &count);
    // Asking before a connection gives a real handle to an empty list, with the count set from 9
    // to 0 and no error recorded. Null is what a null service gets from
    // __getGattServiceCharacteristics.
    EXPECT_NE(services, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(__getServiceAt(services, 0), nullptr);
    EXPECT_EQ(__getLastError(handle), 0);
}

TEST_F(Lists, PollingReusesTheSameStorage) {
    void* handle = connectedSensor();
    void* nearby = __getNearbyDevicesList(handle);
    const char* nearbyName = __getDeviceListNameAt(nearby, 0);
    const char* name = __getDeviceName(handle);
    const char* found = __getBluetoothDeviceAddress(handle);
    std::int64_t count = 0;
    void* services = __getGattServices(handle, &count);
    void* service = __getServiceAt(services, 1);
    void* characteristics = __getGattServiceCharacteristics(service, nullptr);
    // If these were null, the loop below would compare null with null and prove nothing.
    ASSERT_NE(nearbyName, nullptr);
    ASSERT_NE(services, nullptr);

    for (int frame = 0; frame < 2000; ++frame) {
        ASSERT_EQ(__getNearbyDevicesList(handle), nearby);
        // For char pointers ASSERT_EQ compares addresses, not text, so a fresh copy of the same
        // name would fail here.
        ASSERT_EQ(__getDeviceListNameAt(nearby, 0), nearbyName);
        ASSERT_EQ(__getDeviceName(handle), name);
        ASSERT_EQ(__getBluetoothDeviceAddress(handle), found);
        ASSERT_EQ(__getGattServices(handle, &count), services);
        ASSERT_EQ(__getServiceAt(services, 1), service);
        ASSERT_EQ(__getGattServiceCharacteristics(service, nullptr), characteristics);
    }
    // The loop shows only that the address stayed the same; this shows that the text there is
    // still right.
    EXPECT_STREQ(__getDeviceName(handle), "UART-1");
}

TEST_F(Lists, IdenticalServiceListsShareStorageAcrossInstances) {
    const UartPeripheral first = UartPeripheral::add("UART-1");
    const UartPeripheral second = UartPeripheral::add("UART-2");
    void* one = newInstance("UART-1", true);
    void* two = newInstance("UART-2", true);
    ASSERT_TRUE(__ScanNearbyDevices(one));
    corvel_sim_ble_advertise(first.peripheral, -40);
    corvel_sim_ble_advertise(second.peripheral, -40);
    corvel_sim_run(6.0);
    // The second instance does not scan. Its name is set again once the first one's scan has
    // ended, so that it can look for UART-2 among those results.
    __setDeviceName(two, "UART-2");
    __Connect(one);
    __Connect(two);
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(one));
    ASSERT_TRUE(__isConnected(two));

    std::int64_t count = 0;
    // Both peripherals offer just the same UART service, so the handles must be equal. The two
    // calls run in no fixed order and both write count; whichever comes last should leave 1.
    EXPECT_EQ(__getGattServices(one, &count), __getGattServices(two, &count));
    EXPECT_EQ(count, 1);
}

TEST_F(Lists, TextResultsOfOtherKindsAndInstancesDoNotOverwriteEachOther) {
    void* handle = connectedSensor();
    void* other = newInstance("SPP-9", false);
    // All four pointers are fetched before any text is compared. A buffer shared between getters
    // or instances would by then hold a later result, and one of the checks would fail.
    const char* name = __getDeviceName(handle);
    const char* foundAddress = __getBluetoothDeviceAddress(handle);
    const char* foundName = __getBluetoothDeviceName(handle);
    const char* otherName = __getDeviceName(other);
    EXPECT_STREQ(name, "UART-1");
    EXPECT_STREQ(foundName, "UART-1");
    // A Low Energy address is an identifier in UUID form: 32 hex digits and 4 hyphens make 36
    // characters.
    EXPECT_EQ(std::string(foundAddress).size(), 36u);
    EXPECT_STREQ(otherName, "SPP-9");
}

}  // namespace
}  // namespace hosttest
