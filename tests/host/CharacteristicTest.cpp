// GATT characteristics through the exported functions: subscriptions, the
// events' argument order, reads, writes and the Tx/Rx bindings.

#include <cstdint>
#include <string>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// Gives the tests a simulated peripheral with one service. Tests that need more characteristics
// add another service to it before connecting.
class Characteristics : public HostTest {
protected:
    int peripheral = 0;
    int heartRate = 0;  // 180D / 2A37, notify and read

    void SetUp() override {
        // Overriding SetUp() replaces the base version, so it is called explicitly, and before
        // anything is added to the simulated world.
        HostTest::SetUp();
        peripheral = corvel_sim_ble_add_peripheral("SENSOR", nullptr);
        const int service = corvel_sim_ble_add_service(peripheral, "180D");
        // GATT property bits: 0x10 is notify and 0x02 is read, together 0x12.
        heartRate = corvel_sim_ble_add_characteristic(service, "2A37", 0x10 | 0x02);
    }
};

// Three subscriptions cover three outcomes: 2A37 exists, 2A39 is absent from a service that
// exists, and AAAA is absent altogether. The absent service raises one OnServiceNotFound and no
// second event for its characteristic bbbb.
TEST_F(Characteristics, ChangedPassesCharacteristicBeforeServiceNotFoundPassesServiceFirst) {
    void* handle = newInstance("SENSOR", true);
    scanLowEnergy(handle, peripheral);
    // Subscriptions are requested before connecting and take effect once the services are known.
    // Lower-case names are accepted here and reported in upper case.
    __subscribeCharact(handle, "180d", "2a37");
    __subscribeCharact(handle, "180d", "2a39");
    __subscribeCharact(handle, "aaaa", "bbbb");
    __Connect(handle);
    // Simulated time has to advance for the connection to complete; calling __Connect alone is not
    // enough for the checks below.
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(handle));

    const auto missingService = events("OnServiceNotFound");
    ASSERT_EQ(missingService.size(), 1u);
    EXPECT_EQ(missingService[0].id, 1);
    EXPECT_EQ(missingService[0].first, "AAAA");

    const auto missing = events("OnCharacteristicNotFound");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].id, 1);
    EXPECT_EQ(missing[0].first, "180D");
    EXPECT_EQ(missing[0].second, "2A39");

    ASSERT_EQ(corvel_sim_ble_is_notifying(heartRate), 1);
    const unsigned char value[] = {0x06, 0x48};
    corvel_sim_ble_notify(heartRate, value, 2);
    corvel_sim_run(1.0);
    const auto changed = events("OnCharacteristicChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].id, 1);
    EXPECT_EQ(changed[0].bytes, (std::vector<std::uint8_t>{0x06, 0x48}));
    // For a changed value, first holds the characteristic and second the service. In the not-found
    // event above the order is the other way round.
    EXPECT_EQ(changed[0].first, "2A37");
    EXPECT_EQ(changed[0].second, "180D");
}

// A host may wrap pointer and length without testing for null, so a zero-length value must still
// come with an address.
TEST_F(Characteristics, AnEmptyValueArrivesWithANonNullPointer) {
    void* handle = newInstance("SENSOR", true);
    scanLowEnergy(handle, peripheral);
    __subscribeCharact(handle, "180D", "2A37");
    __Connect(handle);
    corvel_sim_run(1.0);
    // C++ has no zero-length arrays, so one unused byte supplies the address while the length
    // passed is 0.
    const unsigned char none[1] = {0};
    corvel_sim_ble_notify(heartRate, none, 0);
    corvel_sim_run(1.0);
    const auto changed = events("OnCharacteristicChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_TRUE(changed[0].bytes.empty());
    EXPECT_FALSE(changed[0].nullBytes);
}

// A read has no event of its own: its result comes through the same callback as a notification.
// The error number goes from 9 before the connection to 0 after a read that was accepted.
TEST_F(Characteristics, ReadValueArrivesAsChanged) {
    void* handle = newInstance("SENSOR", true);
    scanLowEnergy(handle, peripheral);
    __readCharacteristic(handle, "180D", "2A37");
    EXPECT_EQ(__getLastError(handle), 9);

    __Connect(handle);
    corvel_sim_run(1.0);
    const unsigned char value[] = {0x2A};
    corvel_sim_ble_set_value(heartRate, value, 1);
    __readCharacteristic(handle, "180d", "2a37");
    EXPECT_EQ(__getLastError(handle), 0);
    corvel_sim_run(1.0);
    const auto changed = events("OnCharacteristicChanged");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].bytes, (std::vector<std::uint8_t>{0x2A}));

    // The error tells which level failed: 7 when the service exists without that characteristic, 6
    // when the service itself is absent.
    __readCharacteristic(handle, "180D", "FFFF");
    EXPECT_EQ(__getLastError(handle), 7);
    __readCharacteristic(handle, "AAAA", "2A37");
    EXPECT_EQ(__getLastError(handle), 6);
}

TEST_F(Characteristics, WriteReachesTheNamedCharacteristic) {
    const int service = corvel_sim_ble_add_service(peripheral, "1234");
    // 0x08 is the GATT bit for writing with response, and the write is expected with type 0 below.
    // The Tx test uses 0x04, write without response, and expects type 1.
    const int control = corvel_sim_ble_add_characteristic(service, "ABCD", 0x08);
    WriteLog writes;
    void* handle = newInstance("SENSOR", true);
    scanLowEnergy(handle, peripheral);
    __Connect(handle);
    corvel_sim_run(1.0);

    const unsigned char value[] = {1, 2, 3};
    __writeCharacteristic(handle, value, 3, "1234", "abcd");
    EXPECT_EQ(__getLastError(handle), 0);
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].characteristic, control);
    EXPECT_EQ(writes.writes()[0].bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(writes.writes()[0].type, 0);

    // A null name, or null bytes with a length of 3, must send nothing, so the count stays at the
    // one write made above.
    __writeCharacteristic(handle, value, 3, nullptr, "abcd");
    __writeCharacteristic(handle, nullptr, 3, "1234", "abcd");
    EXPECT_EQ(writes.writes().size(), 1u);
}

// Both bindings take the service and then the characteristic. Sending through the bound pair and
// getting the text back proves that neither the arguments nor the two directions were swapped.
TEST_F(Characteristics, TxAndRxTakeTheServiceFirstAndBindTheCharacteristic) {
    const int service = corvel_sim_ble_add_service(peripheral, "1234");
    const int out = corvel_sim_ble_add_characteristic(service, "ABCD", 0x04);
    const int in = corvel_sim_ble_add_characteristic(service, "ABCE", 0x10);
    // What is written to ABCD comes back as a notification on ABCE, so one send exercises both
    // bindings.
    corvel_sim_ble_loopback(out, in);
    WriteLog writes;
    void* handle = newInstance("SENSOR", true);
    scanLowEnergy(handle, peripheral);
    // The bindings are made before connecting. Binding Rx is enough to turn notifications on, as
    // the check after connecting shows without a __subscribeCharact call.
    __setTxCharacteristic(handle, "1234", "abcd");
    __setRxCharacteristic(handle, "1234", "abce");
    __setTerminatorBasedStream(handle, "\n", false);
    __Connect(handle);
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(handle));
    EXPECT_EQ(corvel_sim_ble_is_notifying(in), 1);

    __startListening(handle);
    __sendData(handle, "go\n");
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].characteristic, out);
    EXPECT_EQ(writes.writes()[0].type, 1);
    corvel_sim_run(1.0);
    const auto delivered = events("OnBinaryDataReceived");
    ASSERT_EQ(delivered.size(), 1u);
    // Three bytes were sent but two arrive: the newline ends the message and is not part of it.
    EXPECT_EQ(delivered[0].bytes, bytes("go"));
}

}  // namespace
}  // namespace hosttest
