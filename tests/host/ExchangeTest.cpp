// The two typical exchanges end to end, through the exported functions.

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// One row per framing. The message excludes the terminator and written is the message plus the
// terminator. The event name in deliveredAs also decides which field of the recorded event the
// test compares: first for OnDataReceived, bytes otherwise.
struct LowEnergyCase {
    const char* label;
    const char* terminator;
    const char* message;
    const char* written;        // what reaches the device's transmit characteristic
    const char* deliveredAs;    // the event the looped-back message arrives with

    // GoogleTest finds this friend by argument-dependent lookup and prints the label in failure
    // output instead of a dump of the struct's bytes.
    friend void PrintTo(const LowEnergyCase& c, std::ostream* out) { *out << c.label; }
};

class LowEnergyExchange : public HostTest, public ::testing::WithParamInterface<LowEnergyCase> {};

TEST_P(LowEnergyExchange, ScanConnectSendAndReceiveWithTheInstanceId) {
    const LowEnergyCase& c = GetParam();
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    // Registers itself as the write observer and must be in place before anything is sent. Its
    // destructor clears the observer, so no later write calls into a dead object.
    WriteLog writes;

    void* handle = newInstance("UART-1", true);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(__getId(handle), 1);
    // Before a scan has seen the device the signal strength reads 127; the scan below replaces it
    // with the advertised -42.
    EXPECT_EQ(__getBluetoothDeviceRssi(handle), 127);

    // A fatal assertion inside this helper returns only from the helper, not from the test. The
    // check for exactly one OnScanEnded is what stops the test when the scan did not run.
    scanLowEnergy(handle, uart.peripheral, -42);
    ASSERT_EQ(events("OnScanEnded").size(), 1u);
    EXPECT_EQ(events("OnScanEnded")[0].id, 1);
    EXPECT_STREQ(__getBluetoothDeviceName(handle), "UART-1");
    EXPECT_STREQ(__getBluetoothDeviceAddress(handle), corvel_sim_ble_identifier(uart.peripheral));
    EXPECT_EQ(__getBluetoothDeviceRssi(handle), -42);

    __setTerminatorBasedStream(handle, c.terminator, true);
    __Connect(handle);
    // Connecting is asynchronous: the state changes and OnConnected arrives only once the virtual
    // clock runs.
    EXPECT_FALSE(__isConnected(handle));
    corvel_sim_run(1.0);
    ASSERT_EQ(events("OnConnected").size(), 1u);
    EXPECT_EQ(events("OnConnected")[0].id, 1);
    EXPECT_TRUE(__isConnected(handle));
    // Notifications are already on after connecting, before the host calls __startListening.
    EXPECT_EQ(corvel_sim_ble_is_notifying(uart.rx), 1);

    __startListening(handle);
    __sendData(handle, c.message);
    EXPECT_EQ(__getLastError(handle), 0);
    // The write is logged within the send call, as the clock has not run since. The echo needs the
    // run below.
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].characteristic, uart.tx);
    EXPECT_EQ(writes.writes()[0].bytes, bytes(c.written));

    corvel_sim_run(1.0);
    const auto delivered = events(c.deliveredAs);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].id, 1);
    // Either way the terminator is stripped: "hello" goes out as "hello\n" and comes back as
    // "hello".
    if (std::strcmp(c.deliveredAs, "OnDataReceived") == 0) {
        EXPECT_EQ(delivered[0].first, c.message);
    } else {
        EXPECT_EQ(delivered[0].bytes, bytes(c.message));
    }
}

// The rows differ in terminator and in expected event: "\n" leads to the binary event, "##" to the
// text event. The lambda turns the label into the test name's suffix, so labels must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Framings, LowEnergyExchange,
                         ::testing::Values(LowEnergyCase{"LineFeed", "\n", "hello", "hello\n", "OnBinaryDataReceived"},
                                           LowEnergyCase{"TwoNumberSigns", "##", "ping", "ping##", "OnDataReceived"}),
                         [](const auto& row) { return std::string(row.param.label); });

class ClassicExchange : public HostTest {};

TEST_F(ClassicExchange, PairedDeviceOverRfcommWithByteTerminator) {
    // The address goes in with dashes and lower case; the host reads it back with colons and upper
    // case.
    const SerialDevice serial = SerialDevice::add("SPP-1", "00-1a-7d-da-71-13", -55);
    corvel_sim_classic_loopback(serial.device, 1);
    WriteLog writes;

    void* handle = newInstance("SPP-1", false);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(__getId(handle), 1);
    EXPECT_TRUE(__isBluetoothEnabled(handle));
    // Pairing, name and address are known here without a scan and before connecting.
    EXPECT_TRUE(__isDevicePaired(handle));
    EXPECT_STREQ(__getBluetoothDeviceName(handle), "SPP-1");
    EXPECT_STREQ(__getBluetoothDeviceAddress(handle), "00:1A:7D:DA:71:13");

    const unsigned char crlf[] = {'\r', '\n'};
    // The array has no closing zero, so the length 2 is passed explicitly.
    __setBytesTerminatorBasedStream(handle, crlf, 2, true);
    __Connect(handle);
    corvel_sim_run(1.0);
    ASSERT_EQ(events("OnConnected").size(), 1u);
    EXPECT_EQ(events("OnConnected")[0].id, 1);
    EXPECT_TRUE(__isConnected(handle));
    // SerialDevice::add puts a record with -1 ahead of the one with channel 3, so this also shows
    // that the first record does not decide the channel.
    EXPECT_EQ(corvel_sim_classic_open_channel(serial.device), SerialDevice::kChannel);

    __startListening(handle);
    // The zero in the middle would cut the message short if it were handled as a C string. Four
    // bytes go in, six are written with CR LF, and four come back.
    const unsigned char message[] = {0x01, 'A', 0x00, 0xFF};
    __sendBData(handle, message, 4);
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].type, 2);
    EXPECT_EQ(writes.writes()[0].bytes, (std::vector<std::uint8_t>{0x01, 'A', 0x00, 0xFF, '\r', '\n'}));

    corvel_sim_run(1.0);
    const auto delivered = events("OnBinaryDataReceived");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].id, 1);
    EXPECT_EQ(delivered[0].bytes, (std::vector<std::uint8_t>{0x01, 'A', 0x00, 0xFF}));

    // The device closes the channel: the host hears of it once.
    corvel_sim_classic_close(serial.device);
    corvel_sim_run(1.0);
    // Losing an established link is reported through OnConnectionFailed, the same event name as
    // for a failed attempt.
    ASSERT_EQ(events("OnConnectionFailed").size(), 1u);
    EXPECT_EQ(events("OnConnectionFailed")[0].id, 1);
    EXPECT_FALSE(__isConnected(handle));
}

TEST_F(ClassicExchange, InquiryFillsTheNearbyListSharedByEveryInstance) {
    SerialDevice::add("SPP-1", "00-1A-7D-DA-71-13", -61);
    // The inquiry lasts two virtual seconds, so the run of three below passes its end.
    corvel_sim_classic_set_inquiry_length(2.0);
    void* classic = newInstance("SPP-1", false);
    // This instance matches no device and starts no scan, yet must see the same list. The single
    // OnScanEnded carries id 1, that of the instance which scanned.
    void* other = newInstance("nobody", false);

    ASSERT_TRUE(__ScanNearbyDevices(classic));
    corvel_sim_run(3.0);
    ASSERT_EQ(events("OnScanEnded").size(), 1u);
    EXPECT_EQ(events("OnScanEnded")[0].id, 1);

    for (void* handle : {classic, other}) {
        void* list = __getNearbyDevicesList(handle);
        ASSERT_EQ(__getDevicesListLength(list), 1u);
        EXPECT_STREQ(__getDeviceListNameAt(list, 0), "SPP-1");
        EXPECT_STREQ(__getDeviceListAddressAt(list, 0), "00:1A:7D:DA:71:13");
        EXPECT_EQ(__getDeviceListRssiAt(list, 0), -61);
    }
}

TEST_F(ClassicExchange, TheFirstTwoInstancesReportIdsOneAndTwoInTheirEvents) {
    const SerialDevice first = SerialDevice::add("SPP-1", "00-00-00-00-00-01");
    const SerialDevice second = SerialDevice::add("SPP-2", "00-00-00-00-00-02");
    void* one = newInstance("SPP-1", false);
    void* two = newInstance("SPP-2", false);
    EXPECT_EQ(__getId(one), 1);
    EXPECT_EQ(__getId(two), 2);

    // Connecting in reverse order of creation keeps an event's id distinct from its position.
    // Running the clock after each call fixes the order of the two events.
    __Connect(two);
    corvel_sim_run(1.0);
    __Connect(one);
    corvel_sim_run(1.0);
    const auto connected = events("OnConnected");
    ASSERT_EQ(connected.size(), 2u);
    EXPECT_EQ(connected[0].id, 2);
    EXPECT_EQ(connected[1].id, 1);
    EXPECT_EQ(corvel_sim_classic_open_channel(first.device), SerialDevice::kChannel);
    EXPECT_EQ(corvel_sim_classic_open_channel(second.device), SerialDevice::kChannel);
}

// ---- Frames longer than one write of the link ----

// 0x55 0x55, the 16-bit length, then the payload.
std::vector<std::uint8_t> lengthFrame(const std::vector<std::uint8_t>& payload) {
    // The length counts the payload only, high byte first: 300 bytes give 55 55 01 2C and a frame
    // of 304. Two bytes hold at most 65535, so a larger payload must not be passed.
    std::vector<std::uint8_t> frame{0x55, 0x55, static_cast<std::uint8_t>(payload.size() >> 8),
                                    static_cast<std::uint8_t>(payload.size() & 0xFF)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Bytes run 1, 8, 15 and so on, wrapping at 256: index 36 gives 253 and index 37 gives 4.
// Neighbouring 20-byte pieces therefore differ, and a swapped or lost one shows in the comparison.
std::vector<std::uint8_t> payloadOf(std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return payload;
}

// The sizes in pieces must add up to payload plus 4, the length frame's header.
struct LinkFitCase {
    const char* label;
    unsigned txProperties;              // of the transmit characteristic
    int mtu;                            // 0: the link sets no limit
    std::size_t payload;                // bytes of the length-framed message
    std::vector<std::size_t> pieces;    // the sizes of the writes that reach the device

    friend void PrintTo(const LinkFitCase& c, std::ostream* out) { *out << c.label; }
};

class LowEnergyLinkFit : public HostTest, public ::testing::WithParamInterface<LinkFitCase> {};

// The device gets a frame longer than one write of its link as consecutive
// writes of at most that length, which together are exactly the frame; it
// sends each piece back, and the host receives the message whole.
TEST_P(LowEnergyLinkFit, AFrameLongerThanOneWriteArrivesInPiecesThatJoinIntoIt) {
    const LinkFitCase& c = GetParam();
    const int peripheral = corvel_sim_ble_add_peripheral("SERIAL-1", nullptr);
    // One characteristic serves both directions: the row's write property is joined with notify
    // (0x10), and the loopback goes from it to itself.
    const int serial = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(peripheral, "FFE0"), "FFE1",
                                                         c.txProperties | 0x10);
    corvel_sim_ble_loopback(serial, serial);
    corvel_sim_ble_set_mtu(peripheral, c.mtu);
    WriteLog writes;
    void* handle = newInstance("SERIAL-1", true);
    __setLengthBasedStream(handle);
    scanLowEnergy(handle, peripheral);
    __Connect(handle);
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(handle));
    __startListening(handle);

    const std::vector<std::uint8_t> payload = payloadOf(c.payload);
    __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size()));
    EXPECT_EQ(__getLastError(handle), 0);
    // A write with response waits for the answer to the one before.
    corvel_sim_run(1.0);
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    for (const SimWrite& write : writes.writes()) {
        EXPECT_EQ(write.characteristic, serial);
        // The write property 0x08 gives type 0, with response; the rows with 0x04 alone expect
        // type 1, without response.
        EXPECT_EQ(write.type, (c.txProperties & 0x08) != 0 ? 0 : 1);
        sizes.push_back(write.bytes.size());
        joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
    }
    // Sizes alone would not reveal pieces in the wrong order, so the joined bytes are compared as
    // well.
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_EQ(joined, lengthFrame(payload));

    const auto received = events("OnBinaryDataReceived");
    // The echo arrives in as many pieces as were written, yet the host must get one event, without
    // the four header bytes.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, payload);
}

// A write without response carries the MTU less 3 bytes: 23 leaves 20, so 300 + 4 = 304 splits
// into fifteen times 20 and a 4, while 247 leaves 244, exactly 240 + 4. With response a long write
// carries up to 512 whatever the MTU, so 604 becomes 512 and 92.
INSTANTIATE_TEST_SUITE_P(
    Frames, LowEnergyLinkFit,
    ::testing::Values(LinkFitCase{"WithoutResponseOverTheSmallestMtu", 0x04, 23, 300,
                                  {20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 20, 4}},
                      LinkFitCase{"WithResponseUpToALongWrite", 0x08, 23, 600, {512, 92}},
                      LinkFitCase{"FitsInOneWrite", 0x04, 23, 16, {20}},
                      LinkFitCase{"FitsExactly", 0x04, 247, 240, {244}},
                      LinkFitCase{"NoLimitOnTheLink", 0x04, 0, 300, {304}}),
    [](const ::testing::TestParamInfo<LinkFitCase>& row) { return std::string(row.param.label); });

// The host's own characteristic write stays one write, whatever its length:
// the device sees what the link carries of it.
TEST_F(HostTest, AWriteCharacteristicIsOneWriteEvenWhenLongerThanTheLinkCarries) {
    const int peripheral = corvel_sim_ble_add_peripheral("SERIAL-1", nullptr);
    const int serial = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(peripheral, "FFE0"), "FFE1", 0x04 | 0x10);
    corvel_sim_ble_set_mtu(peripheral, 23);
    void* handle = connectedLowEnergy("SERIAL-1", peripheral);
    ASSERT_TRUE(__isConnected(handle));
    // Created after connecting, so it holds only what the characteristic write below causes.
    WriteLog writes;
    const std::vector<std::uint8_t> value = payloadOf(30);
    __writeCharacteristic(handle, value.data(), 30, "FFE0", "FFE1");
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].characteristic, serial);
    // An MTU of 23 carries 20 of the 30 bytes. They arrive without framing, and no second write
    // brings the other ten.
    EXPECT_EQ(writes.writes()[0].bytes, std::vector<std::uint8_t>(value.begin(), value.begin() + 20));
}

// RFCOMM carries at most 65535 bytes per write: a longer frame goes out as
// consecutive writes of at most that, and reaches the host whole.
TEST_F(HostTest, AClassicFrameLongerThanOneWriteArrivesInPiecesThatJoinIntoIt) {
    const SerialDevice serial = SerialDevice::add("SPP-1", "00-00-00-00-00-01");
    corvel_sim_classic_loopback(serial.device, 1);
    WriteLog writes;
    void* handle = newInstance("SPP-1", false);
    __setLengthBasedStream(handle);
    __Connect(handle);
    corvel_sim_run(1.0);
    ASSERT_TRUE(__isConnected(handle));
    __startListening(handle);

    // The largest payload the 16-bit length can state. With its header the frame is 65539 bytes,
    // so the second write holds the last four payload bytes.
    const std::vector<std::uint8_t> payload = payloadOf(65535);
    __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size()));
    std::vector<std::size_t> sizes;
    std::vector<std::uint8_t> joined;
    // Both writes are already logged without running the clock; only the echo needs the run
    // further down.
    for (const SimWrite& write : writes.writes()) {
        sizes.push_back(write.bytes.size());
        joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65535, 4}));
    EXPECT_EQ(joined, lengthFrame(payload));
    corvel_sim_run(1.0);
    const auto received = events("OnBinaryDataReceived");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, payload);
}

}  // namespace
}  // namespace hosttest
