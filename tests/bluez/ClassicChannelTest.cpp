// The Classic serial channel on BlueZ as a host sees it: which of a paired
// device's services is opened, framed messages both ways, a large stream from
// the device, and every way a connection ends, each followed by a reconnect.

#include <functional>
#include <ostream>
#include <random>

#include "bluez/ClassicWorld.h"

namespace bluez_test {
namespace {

constexpr const char* kAddress = "00:1A:7D:DA:71:13";

struct ServiceCase {
    const char* name;
    std::vector<std::string> uuids;
    const char* opened;  // the UUID the connection must use; null: none can be
    friend void PrintTo(const ServiceCase& param, std::ostream* out) { *out << param.name; }
};

class ClassicServiceTest : public ClassicWorld, public ::testing::WithParamInterface<ServiceCase> {};

// The first service with a serial channel is opened and carries an echo.
TEST_P(ClassicServiceTest, OpensTheFirstSerialService) {
    const ServiceCase& param = GetParam();
    const std::string device = addClassicDevice(kAddress, "Meter", param.uuids);
    std::vector<std::string> others;
    for (const std::string& uuid : param.uuids) {
        if (!param.opened || uuid != param.opened) others.push_back(uuid);
    }
    claimProfiles(others);
    void* handle = crLfInstance("Meter");
    ASSERT_TRUE(__isDevicePaired(handle));

    if (!param.opened) {
        exported([&] { __Connect(handle); });
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)));
        EXPECT_FALSE(__isConnected(handle));
        EXPECT_EQ(callsOf("ConnectProfile"), 0u);
        EXPECT_EQ(callsOf("RegisterProfile"), others.size());  // the rival's only
        expectAllFromThePluginQueue(handle);
        return;
    }
    ASSERT_TRUE(connectAndListen(handle));
    EXPECT_EQ(callsOf("ConnectProfile", device), 1u);
    send(handle, "ping");
    ASSERT_EQ(messages(handle, 1), std::vector<Bytes>{bytesOf("ping")});
    EXPECT_EQ(peer.SocketReceived(device), bytesOf("ping\r\n"));
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 0u);
    expectAllFromThePluginQueue(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, ClassicServiceTest,
    ::testing::Values(ServiceCase{"AudioThenSerialPort", {kAudioSink, kSerialPort}, kSerialPort},
                      ServiceCase{"SerialPortBeforeOwnService", {kHeadset, kSerialPort, kOwnSerial}, kSerialPort},
                      ServiceCase{"OnlyAnOwnSerialService", {kAudioSink, kOwnSerial}, kOwnSerial},
                      ServiceCase{"DialUpNetworking", {kHeadset, kDialUpNetworking}, kDialUpNetworking},
                      ServiceCase{"NoSerialService", {kHeadset, kAudioSink}, nullptr},
                      ServiceCase{"NoServices", {}, nullptr}),
    [](const ::testing::TestParamInfo<ServiceCase>& param) { return std::string(param.param.name); });

class ClassicChannelTest : public ClassicWorld {
protected:
    void SetUp() override {
        ClassicWorld::SetUp();
        device = addClassicDevice(kAddress, "Meter", {kAudioSink, kSerialPort});
        handle = crLfInstance("Meter");
        ASSERT_TRUE(__isDevicePaired(handle));
    }

    // Connects again after an end and proves the new channel carries data.
    void reconnectAndEcho(const std::string& text) {
        const std::size_t before = countOf("OnBinaryDataReceived", handle);
        ASSERT_TRUE(connectAndListen(handle));
        send(handle, text);
        const auto received = messages(handle, before + 1);
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back(), bytesOf(text));
    }

    std::string device;
    void* handle = nullptr;
};

// The whole exchange a host makes with a paired device: inquiry, connect,
// listen, send, receive, disconnect.
TEST_F(ClassicChannelTest, TheExchangeFromInquiryToDisconnect) {
    ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
    ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") == 1; }));
    EXPECT_TRUE(peer.Advertise(device, -48));
    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle), 30s));
    EXPECT_EQ(nearby(handle), (std::vector<Nearby>{{"Meter", kAddress, -48}}));

    ASSERT_TRUE(connectAndListen(handle));
    EXPECT_TRUE(__isConnected(handle));
    send(handle, "hello");
    ASSERT_EQ(messages(handle, 1), std::vector<Bytes>{bytesOf("hello")}) << "the device's echo";
    peer.SocketSend(device, bytesOf("reading 42\r\n"));
    EXPECT_EQ(messages(handle, 2), (std::vector<Bytes>{bytesOf("hello"), bytesOf("reading 42")}));
    EXPECT_EQ(peer.SocketReceived(device), bytesOf("hello\r\n"));

    exported([&] { __Disconnect(handle); });
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("DisconnectProfile", device) == 1; }));
    expectAllFromThePluginQueue(handle);
}

TEST_F(ClassicChannelTest, AConnectProfileErrorIsAFailedConnection) {
    peer.SetMethodFault("ConnectProfile", "error:org.bluez.Error.Failed");
    exported([&] { __Connect(handle); });
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)));
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_EQ(countOf("OnConnected", handle), 0u);

    peer.SetMethodFault("ConnectProfile", "");
    reconnectAndEcho("after the error");
    // Registered once for the UUID, used by both attempts.
    EXPECT_EQ(callsOf("RegisterProfile"), 1u);
    expectAllFromThePluginQueue(handle);
}

// A ConnectProfile that BlueZ never answers: __Disconnect gives the attempt
// up without an event and takes the profile connection down; the next
// attempt connects.
TEST_F(ClassicChannelTest, DisconnectGivesUpAConnectProfileNeverAnswered) {
    peer.SetMethodFault("ConnectProfile", "never");
    exported([&] { __Connect(handle); });
    ASSERT_TRUE(eventually([&] { return callsOf("ConnectProfile", device) == 1; }));
    exported([&] { __Disconnect(handle); });
    EXPECT_TRUE(eventually([&] { return callsOf("DisconnectProfile", device) == 1; }));

    peer.SetMethodFault("ConnectProfile", "");
    reconnectAndEcho("after giving up");
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 0u);
    EXPECT_EQ(countOf("OnConnected", handle), 1u);
    expectAllFromThePluginQueue(handle);
}

// CR LF messages both ways: the host's frames reach the device whole and in
// order, and messages the device splits anywhere (inside a message, between
// CR and LF, several in one piece) reach the host as sent.
TEST_F(ClassicChannelTest, CrLfMessagesBothWaysWithSplitsAnywhere) {
    peer.SetProfileMode(device, "sink");
    ASSERT_TRUE(connectAndListen(handle));

    std::string sent;
    for (int i = 0; i < 200; ++i) {
        const std::string message = "host message " + std::to_string(i);
        send(handle, message);
        sent += message + "\r\n";
    }
    EXPECT_TRUE(deviceReceived(device, bytesOf(sent)));

    for (const char* piece : {"first", " half\r", "\nsecond\r\nthird", "\r", "\n", "\r\n", "fourth\r\nfif", "th\r\n"}) {
        peer.SocketSend(device, bytesOf(piece));
    }
    const std::vector<Bytes> expected = {bytesOf("first half"), bytesOf("second"), bytesOf("third"), bytesOf(""),
                                         bytesOf("fourth"),     bytesOf("fifth")};
    EXPECT_EQ(messages(handle, expected.size()), expected);

    // Many lines in random-sized pieces.
    std::string lines;
    std::vector<Bytes> lineMessages = expected;
    for (int i = 0; i < 2000; ++i) {
        const std::string line = "device line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
        lines += line + "\r\n";
        lineMessages.push_back(bytesOf(line));
    }
    peer.SocketSendPieces(device, bytesOf(lines), 7);
    EXPECT_EQ(messages(handle, lineMessages.size()), lineMessages);
    expectAllFromThePluginQueue(handle);
}

TEST_F(ClassicChannelTest, AMebibyteFromTheDeviceInRandomPiecesArrivesIntact) {
    void* bulk = newInstance("Meter", false);
    constexpr int kMessage = 4096;
    exported([&] { __setFixedLengthBasedStream(bulk, kMessage); });
    ASSERT_TRUE(connectAndListen(bulk));

    Bytes data(1u << 20);
    std::mt19937 random(2024);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    peer.SocketSendPieces(device, data, 11);

    const std::size_t count = data.size() / kMessage;
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", count, __getId(bulk), 60s));
    Bytes joined;
    for (const auto& event : host.eventsOf("OnBinaryDataReceived", __getId(bulk))) {
        EXPECT_EQ(event.bytes.size(), static_cast<std::size_t>(kMessage));
        joined.insert(joined.end(), event.bytes.begin(), event.bytes.end());
    }
    EXPECT_EQ(joined.size(), data.size());
    EXPECT_TRUE(joined == data) << "the stream arrived changed, lost or repeated in part";
}

struct EndCase {
    const char* name;
    std::function<void(corvel::test::TestPeer&, const std::string& device)> end;
    // Whether the plug-in tells BlueZ to drop the profile connection (BlueZ
    // did not end it itself): 1 or 0 times, or -1 where either is right (the
    // socket's end and BlueZ's own news of the end race each other).
    int disconnectsProfile;
    friend void PrintTo(const EndCase& param, std::ostream* out) { *out << param.name; }
};

class ClassicEndTest : public ClassicChannelTest, public ::testing::WithParamInterface<EndCase> {};

// The device or BlueZ ends the connection: the host hears OnConnectionFailed
// once, and a new connection works.
TEST_P(ClassicEndTest, TheConnectionEndsAndConnectsAgain) {
    ASSERT_TRUE(connectAndListen(handle));
    send(handle, "before");
    ASSERT_EQ(messages(handle, 1).size(), 1u);

    GetParam().end(peer, device);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)));
    EXPECT_FALSE(__isConnected(handle));
    if (GetParam().disconnectsProfile >= 0) {
        EXPECT_EQ(callsOf("DisconnectProfile", device), static_cast<std::size_t>(GetParam().disconnectsProfile));
    }

    reconnectAndEcho("after");
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 1u);
    EXPECT_EQ(countOf("OnConnected", handle), 2u);
    expectAllFromThePluginQueue(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, ClassicEndTest,
    ::testing::Values(
        EndCase{"DeviceClosesTheSocket",
                [](corvel::test::TestPeer& peer, const std::string& device) {
                    peer.SocketClose(device);
                },
                1},
        EndCase{"BluezRequestsDisconnection",
                [](corvel::test::TestPeer& peer, const std::string& device) {
                    peer.RequestDisconnection(device);
                },
                0},
        EndCase{"LinkDrops",
                [](corvel::test::TestPeer& peer, const std::string& device) {
                    peer.DropLink(device);
                },
                1},
        EndCase{"BluezRestarts",
                [](corvel::test::TestPeer& peer, const std::string&) {
                    peer.StopService();
                    peer.StartService();
                },
                -1},
        // BlueZ calls back before it has answered the reading of its objects.
        EndCase{"BluezRestartsAndHasNotAnsweredTheReadingYet",
                [](corvel::test::TestPeer& peer, const std::string&) {
                    peer.StopService();
                    peer.SetMethodFault("GetManagedObjects", "never");
                    peer.StartService();
                },
                -1},
        EndCase{"AdapterPowerCycles",
                [](corvel::test::TestPeer& peer, const std::string&) {
                    peer.SetAdapterPowered("hci0", false);
                    peer.SetAdapterPowered("hci0", true);
                },
                -1}),
    [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// A device that stops reading for good but never closes its end: the next
// write fails, and that ends the connection once, after what the device had
// sent; the host can connect again.
TEST_F(ClassicChannelTest, AWriteTheDeviceRefusesEndsTheConnectionOnce) {
    ASSERT_TRUE(connectAndListen(handle));
    peer.SocketStopReading(device);
    peer.SocketSend(device, bytesOf("last words\r\n"));
    ASSERT_EQ(messages(handle, 1), std::vector<Bytes>{bytesOf("last words")});
    send(handle, "unheard");
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)))
        << "still connected to a device that takes no more bytes";
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("DisconnectProfile", device) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 1u);
    EXPECT_EQ(countOf("OnBinaryDataReceived", handle), 1u);

    reconnectAndEcho("after");
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 1u);
    expectAllFromThePluginQueue(handle);
}

// __Disconnect closes the socket and the profile connection and raises
// nothing; the host can connect again at once.
TEST_F(ClassicChannelTest, DisconnectRaisesNothingAndConnectsAgain) {
    ASSERT_TRUE(connectAndListen(handle));
    exported([&] { __Disconnect(handle); });
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("DisconnectProfile", device) == 1; }));
    EXPECT_EQ(callsOf("Disconnect", device), 0u) << "the device's other profiles are not the plug-in's";

    // The closed callback of the old channel comes before the new channel's
    // open on the one queue: had it raised anything, it would show by then.
    reconnectAndEcho("again");
    EXPECT_EQ(countOf("OnConnectionFailed", handle), 0u);
    EXPECT_EQ(countOf("OnConnected", handle), 2u);
    expectAllFromThePluginQueue(handle);
}

}  // namespace
}  // namespace bluez_test
