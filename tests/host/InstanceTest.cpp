// Instances, their ids and errors, and what every function does with a handle
// or an argument it cannot use.

#include <cstdint>
#include <string>

#include "HostTestWorld.h"
#include "corvel_header_c.h"

namespace hosttest {
namespace {

class Instance : public HostTest {};

// Every export of the instance table on one handle: nothing may crash, and
// every result is the null, 0 or false one.
void expectInert(void* handle) {
    EXPECT_FALSE(__ScanNearbyDevices(handle));
    __Connect(handle);
    __Disconnect(handle);
    __startListening(handle);
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_FALSE(__isDevicePaired(handle));
    EXPECT_FALSE(__isBluetoothEnabled(handle));
    // Live instances count from 1, which leaves 0 free to mean no instance.
    EXPECT_EQ(__getId(handle), 0);
    __setDeviceName(handle, "other");
    __setDeviceAddress(handle, "00-00-00-00-00-01");
    EXPECT_EQ(__getDeviceName(handle), nullptr);
    EXPECT_EQ(__getDeviceAddress(handle), nullptr);
    EXPECT_EQ(__getBluetoothDeviceName(handle), nullptr);
    EXPECT_EQ(__getBluetoothDeviceAddress(handle), nullptr);
    // This differs from a live instance that has not seen its device, which returns 127.
    EXPECT_EQ(__getBluetoothDeviceRssi(handle), 0);
    const unsigned char data[] = {1, 2, 3};
    __setTerminatorBasedStream(handle, "\n", true);
    __setBytesTerminatorBasedStream(handle, data, 3, true);
    __setLengthBasedStream(handle);
    __setFixedLengthBasedStream(handle, 4);
    __sendData(handle, "text");
    __sendBData(handle, data, 3);
    __subscribeCharact(handle, "180D", "2A37");
    __readCharacteristic(handle, "180D", "2A37");
    __writeCharacteristic(handle, data, 3, "180D", "2A37");
    __setTxCharacteristic(handle, "180D", "2A37");
    __setRxCharacteristic(handle, "180D", "2A37");
    EXPECT_EQ(__getNearbyDevicesList(handle), nullptr);
    EXPECT_EQ(__getPairedDevicesList(handle), nullptr);
    // The count starts at a value the call would not produce, so reading 0 proves that it was
    // written and not merely left alone.
    std::int64_t count = 77;
    EXPECT_EQ(__getGattServices(handle, &count), nullptr);
    EXPECT_EQ(count, 0);
    // The count pointer is optional: passing null must not crash.
    EXPECT_EQ(__getGattServices(handle, nullptr), nullptr);
    __setCustomStreamManager(handle, __GetIStreamManagerInstance(5, nullptr, nullptr, nullptr));
    // Read last on purpose: it shows that none of the calls above stored an error for the handle.
    // On a live, unconnected instance the send alone would leave 9.
    EXPECT_EQ(__getLastError(handle), 0);
}

TEST_F(Instance, FailedLowEnergyConstructionUsesUpAnIdAndAnswersNothing) {
    SerialDevice::add("SPP-1", "00-00-00-00-00-01");
    // The radio state has to be set before the instance is made, because it is the construction
    // that must fail.
    corvel_sim_ble_set_state(2);
    void* failed = newInstance("UART-1", true);
    // Failure does not show in the handle, which is still non-null; a host can tell by the id of
    // 0.
    ASSERT_NE(failed, nullptr);
    expectInert(failed);

    void* next = newInstance("SPP-1", false);
    // The failed instance reports id 0 but has used up 1, so the next one gets 2.
    EXPECT_EQ(__getId(next), 2);

    // No callback ever fires for the failed instance.
    corvel_sim_run(20.0);
    EXPECT_TRUE(HostRecorder::get().events().empty());
}

TEST_F(Instance, NullAndForeignHandlesAnswerNothing) {
    int notAHandle = 0;
    expectInert(nullptr);
    // A pointer that is neither null nor a handle must be recognised as foreign. The check
    // afterwards shows that no call wrote through it.
    expectInert(&notAHandle);
    EXPECT_EQ(notAHandle, 0);
}

TEST_F(Instance, LastErrorIsReadOnceThenCleared) {
    void* handle = newInstance("SPP-1", false);
    EXPECT_EQ(__getLastError(handle), 0);
    // Sending without a connection sets error 9. The first read returns and resets it, so a host
    // that needs the value twice has to keep it.
    __sendData(handle, "hello");
    EXPECT_EQ(__getLastError(handle), 9);
    EXPECT_EQ(__getLastError(handle), 0);
}

TEST_F(Instance, PairedDevicesOfLowEnergyAreNullWithErrorEight) {
    void* handle = newInstance("UART-1", true);
    // A failed instance would also return a null list, so this first makes sure that the instance
    // is live and the null comes from the radio type.
    ASSERT_NE(__getId(handle), 0);
    void* list = __getPairedDevicesList(handle);
    EXPECT_EQ(list, nullptr);
    // The list functions accept the null list, so a host may loop over the result without checking
    // it first.
    EXPECT_EQ(__getDevicesListLength(list), 0u);
    EXPECT_EQ(__getDeviceListNameAt(list, 0), nullptr);
    EXPECT_EQ(__getLastError(handle), 8);
}

TEST_F(Instance, GattServicesOfClassicAreNullWithCountZeroAndErrorEight) {
    void* handle = newInstance("SPP-1", false);
    std::int64_t count = 77;
    EXPECT_EQ(__getGattServices(handle, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(__getLastError(handle), 8);
}

TEST_F(Instance, PairedDevicesOfClassicListThePairedRecords) {
    SerialDevice::add("SPP-1", "00-1A-7D-DA-71-13", -70);
    // The fourth argument is the paired flag. This device is known to the simulator but not
    // paired, so the list must hold one entry and not two.
    corvel_sim_classic_add_device("unpaired", "00-00-00-00-00-09", -40, 0, 1);
    void* handle = newInstance("SPP-1", false);
    void* list = __getPairedDevicesList(handle);
    ASSERT_EQ(__getDevicesListLength(list), 1u);
    EXPECT_STREQ(__getDeviceListNameAt(list, 0), "SPP-1");
    EXPECT_STREQ(__getDeviceListAddressAt(list, 0), "00:1A:7D:DA:71:13");
    // The device was added with -70, but the paired list carries no signal reading and returns
    // 127.
    EXPECT_EQ(__getDeviceListRssiAt(list, 0), 127);
}

TEST_F(Instance, DeviceNameAndAddressReplaceEachOther) {
    void* handle = newInstance("SPP-1", false);
    EXPECT_STREQ(__getDeviceName(handle), "SPP-1");
    EXPECT_EQ(__getDeviceAddress(handle), nullptr);

    __setDeviceAddress(handle, "00-1a-7d-da-71-13");
    EXPECT_EQ(__getDeviceName(handle), nullptr);
    // The configured address is put in upper case but keeps its hyphens, unlike the address of a
    // found device, which is returned with colons.
    EXPECT_STREQ(__getDeviceAddress(handle), "00-1A-7D-DA-71-13");

    __setDeviceName(handle, "SPP-2");
    EXPECT_STREQ(__getDeviceName(handle), "SPP-2");
    EXPECT_EQ(__getDeviceAddress(handle), nullptr);
}

TEST_F(Instance, TextThatIsNotUtf8IsTheEmptyText) {
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 is not a valid second byte. The whole text is
    // dropped, not just the bad part, so not even the "S" remains. The pair C3 A9 used below is
    // valid and passes unchanged.
    const char invalid[] = {'S', static_cast<char>(0xC3), static_cast<char>(0x28), 0};
    void* handle = newInstance(invalid, false);
    EXPECT_STREQ(__getDeviceName(handle), "");
    __setDeviceName(handle, "Caf\xC3\xA9");
    EXPECT_STREQ(__getDeviceName(handle), "Caf\xC3\xA9");
    __setDeviceName(handle, invalid);
    EXPECT_STREQ(__getDeviceName(handle), "");
}

TEST_F(Instance, NullTextsAndUnreadableBytesChangeNothing) {
    const SerialDevice serial = SerialDevice::add("SPP-1", "00-00-00-00-00-01");
    WriteLog writes;
    void* handle = newInstance("SPP-1", false);
    __setDeviceName(handle, nullptr);
    __setDeviceAddress(handle, nullptr);
    // A null name is ignored rather than treated as empty, and the null address did not clear the
    // name as a real address would.
    EXPECT_STREQ(__getDeviceName(handle), "SPP-1");

    // A null terminator chooses no framing, so a later choice still counts.
    __setTerminatorBasedStream(handle, nullptr, true);
    __setBytesTerminatorBasedStream(handle, nullptr, 2, true);
    __setTerminatorBasedStream(handle, "\n", true);
    __Connect(handle);
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(handle));

    __sendData(handle, nullptr);
    // Null with a positive length is unusable input: nothing is sent and no error is set. Null
    // with a length of -1, below, counts as an empty message and is sent.
    __sendBData(handle, nullptr, 4);
    EXPECT_TRUE(writes.writes().empty());
    EXPECT_EQ(__getLastError(handle), 0);

    // A length of 0 or less is no bytes, and the pointer is never read.
    __sendBData(handle, nullptr, -1);
    __sendBData(handle, reinterpret_cast<const unsigned char*>(1), 0);
    // An empty message is still framed, so each call sends the terminator alone. That it is "\n"
    // also proves that the earlier null terminators did not block the later choice.
    ASSERT_EQ(writes.writes().size(), 2u);
    EXPECT_EQ(writes.writes()[0].bytes, bytes("\n"));
    EXPECT_EQ(writes.writes()[1].bytes, bytes("\n"));
    EXPECT_EQ(writes.writes()[0].target, serial.device);
}

// Only the Low Energy helper refuses the paired list.
bool isLowEnergy(void* handle) { return __getPairedDevicesList(handle) == nullptr; }

TEST_F(Instance, RadioFlagChoosesTheHelper) {
    EXPECT_FALSE(isLowEnergy(newInstance("x", false)));
    EXPECT_TRUE(isLowEnergy(newInstance("x", true)));
    std::int64_t count = 0;
    // A failed instance would pass the isLowEnergy check too, since its list is also null. A
    // non-null service list, available even before connecting, shows that this one is live.
    EXPECT_NE(__getGattServices(newInstance("x", true), &count), nullptr);
}

TEST_F(Instance, AnyNonZeroRadioByteFromACHostIsLowEnergy) {
    // A C host may hand over any byte value; the header's C unit passes it raw.
    const unsigned char radios[] = {0x02, 0x80, 0xFF};
    for (unsigned char radio : radios) {
        // The int conversion makes a failure print the byte as a number instead of a character.
        EXPECT_TRUE(isLowEnergy(corvel_c_instance_with_radio_byte("x", radio))) << int{radio};
    }
    EXPECT_FALSE(isLowEnergy(corvel_c_instance_with_radio_byte("x", 0)));
}

}  // namespace
}  // namespace hosttest
