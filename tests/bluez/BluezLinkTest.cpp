// Connecting, disconnecting and losing a Low Energy link on BlueZ, as a host
// sees it; and that every callback comes on the plug-in's queue thread.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include "bluez/BluezWorld.h"
#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

class LinkTest : public BluezWorld {
protected:
    void SetUp() override { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); }

    // Every callback so far came on one thread that is not the test's, and
    // none inside an exported call.
    void expectAllFromThePluginQueue() {
        const auto events = host.events();
        ASSERT_FALSE(events.empty());
        for (const auto& event : events) {
            EXPECT_NE(event.thread, std::this_thread::get_id()) << event.kind;
            EXPECT_EQ(event.thread, events.front().thread) << event.kind;
            EXPECT_FALSE(event.insideExportedCall) << event.kind;
        }
    }

    // A short quiet spell: what did not come by then counts as not coming.
    static void settle() { std::this_thread::sleep_for(300ms); }
};

TEST_F(LinkTest, ConnectsThroughTheDiscoveryPassAndSubscribesTheUartReceiver) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);

    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_EQ(callsOf("Connect", device.path), 1u);
    EXPECT_EQ(callsOf("StartNotify", device.rx), 1u);
    EXPECT_EQ(callsOf("StartNotify", device.tx), 0u);
    settle();
    EXPECT_EQ(host.eventsOf("OnConnected", id).size(), 1u);
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
    expectAllFromThePluginQueue();
}

// A dual-mode device that BlueZ connected over BR/EDR: Connect succeeds,
// services resolve, and no GATT service is there. The attempt fails at once
// with a line that says why, and the link is taken down; it never sits
// connected with nothing bound.
TEST_F(LinkTest, ALinkWithoutGattServicesFailsSayingBlueZPickedBrEdr) {
    CapturedOutput output;
    const Device device = addDevice("AA:00:00:00:00:01", "Phone");
    void* handle = scanned(device, "Phone");

    exported([&] { __Connect(handle); });
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)));
    EXPECT_TRUE(host.eventsOf("OnConnected").empty());
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("Disconnect", device.path) >= 1; }));
    EXPECT_TRUE(output.waitForLine("has no GATT services: BlueZ connected it over BR/EDR"));
    expectAllFromThePluginQueue();
}

// bluetoothd answered Connect before it signalled Connected: the link is
// up once Connected comes, not failed for having come late.
TEST_F(LinkTest, ConnectedSignalledAfterTheReplyIsStillTheConnection) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    peer.SetConnectMode(device.path, "reply-first");
    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(__isConnected(handle));
    settle();
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed").empty());
    EXPECT_EQ(callsOf("StartNotify", device.rx), 1u);
}

// bluetoothd answered Connect and never signalled Connected (it took the
// link as connected from the ATT socket first): the reply is the
// connection, and Connected turning false later is its end.
TEST_F(LinkTest, AReplyWithoutConnectedSignalledIsTheConnectionUntilConnectedTurnsFalse) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    peer.SetConnectMode(device.path, "unsignalled");
    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("StartNotify", device.rx) == 1; }));
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());

    peer.DropLink(device.path);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
    EXPECT_FALSE(__isConnected(handle));
    settle();
    EXPECT_EQ(host.eventsOf("OnConnectionFailed", id).size(), 1u);
}

TEST_F(LinkTest, AnErrorReplyIsAFailedConnection) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    peer.SetConnectMode(device.path, "error");

    exported([&] { __Connect(handle); });
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle)));
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnected").empty());

    // The attempt is over: a new one may follow and succeed.
    peer.SetConnectMode(device.path, "ok");
    EXPECT_TRUE(connect(handle));
    expectAllFromThePluginQueue();
}

// BlueZ waits for the device without a limit; the plug-in does not.
TEST_F(LinkTest, AConnectNeverAnsweredEndsAsAFailureAndIsCancelled) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    peer.SetConnectMode(device.path, "never");

    exported([&] { __Connect(handle); });
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, __getId(handle), 40s));
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("Disconnect", device.path) == 1; }));
}

TEST_F(LinkTest, DisconnectEndsTheLinkWithoutAnEventAndAllowsAnotherConnect) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));

    exported([&] { __Disconnect(handle); });
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return callsOf("Disconnect", device.path) == 1; }));
    ASSERT_TRUE(connect(handle));
    EXPECT_EQ(callsOf("Connect", device.path), 2u);
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
}

// A message the lost link cut is not joined to the next link's first one:
// each connection starts the framing empty.
TEST_F(LinkTest, AMessageCutByALostLinkIsNotJoinedToTheNextConnection) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    exported([&] { __setTerminatorBasedStream(handle, "\n", true); });
    ASSERT_TRUE(connect(handle));
    exported([&] { __startListening(handle); });
    const auto bytesOf = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    peer.Notify(device.rx, {bytesOf("whole\nabc")});
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 1, id));

    peer.DropLink(device.path);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
    ASSERT_TRUE(connect(handle));
    peer.Notify(device.rx, {bytesOf("hello\n")});
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 2, id));
    const auto received = host.eventsOf("OnBinaryDataReceived", id);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, bytesOf("whole"));
    EXPECT_EQ(received[1].bytes, bytesOf("hello"));
}

// A child made by fork() shares the parent's bus connection: whatever it
// calls fails at once and reaches neither BlueZ nor the parent's link.
TEST_F(LinkTest, AForkedChildFailsEveryCallAndLeavesTheParentsLinkAlone) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    exported([&] { __setTerminatorBasedStream(handle, "\n", true); });
    ASSERT_TRUE(connect(handle));
    exported([&] { __startListening(handle); });
    settle();

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only the plug-in's exports here, then _exit: the test's own
        // machinery belongs to the parent.
        int status = 0;
        __sendData(handle, "from the child");
        __Disconnect(handle);
        if (__ScanNearbyDevices(handle)) status |= 1;
        if (__isConnected(handle)) status |= 2;
        void* fresh = __GetInstance("Uart", true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (fresh == nullptr || __getId(fresh) != 0) status |= 4;
        _exit(status);
    }
    int status = -1;
    for (int k = 0; k < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++k) std::this_thread::sleep_for(10ms);
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child hung or crashed";
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: scan started, 2: connected, 4: a new instance with a live id";
    }

    settle();
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
    EXPECT_EQ(callsOf("Disconnect", device.path), 0u);
    EXPECT_TRUE(peer.GetWrites(device.tx).empty()) << "the child's send reached the device";
    exported([&] { __sendData(handle, "parent"); });
    ASSERT_TRUE(eventually([&] { return !peer.GetWrites(device.tx).empty(); }));
    const std::string parent = "parent\n";
    EXPECT_EQ(peer.GetWrites(device.tx).front().value, std::vector<std::uint8_t>(parent.begin(), parent.end()));
}

// Only org.bluez's owner speaks for BlueZ: the same signal from any other
// client of the bus changes nothing.
TEST_F(LinkTest, ASignalFromAnotherClientIsNotBluez) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));

    auto other = sdbus::createSystemBusConnection();
    auto object = sdbus::createObject(*other, device.path);
    auto signal = object->createSignal("org.freedesktop.DBus.Properties", "PropertiesChanged");
    signal << std::string("org.bluez.Device1") << std::map<std::string, sdbus::Variant>{{"Connected", false}}
           << std::vector<std::string>{};
    object->emitSignal(signal);
    settle();
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());

    peer.DropLink(device.path);
    EXPECT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
}

struct LinkLoss {
    const char* name;
    std::function<void(corvel::test::TestPeer&, const std::string& device)> cause;
};

void PrintTo(const LinkLoss& loss, std::ostream* out) { *out << loss.name; }

class LinkLossTest : public LinkTest, public ::testing::WithParamInterface<LinkLoss> {};

// Every way BlueZ shows a link gone ends as one lost link.
TEST_P(LinkLossTest, EndsAsOneLostLink) {
    const Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
    void* handle = scanned(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));

    GetParam().cause(peer, device.path);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
    EXPECT_FALSE(__isConnected(handle));
    settle();
    EXPECT_EQ(host.eventsOf("OnConnectionFailed", id).size(), 1u);
    expectAllFromThePluginQueue();
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, LinkLossTest,
    ::testing::Values(
        LinkLoss{"DeviceGoesAway", [](corvel::test::TestPeer& peer, const std::string& d) { peer.DropLink(d); }},
        LinkLoss{"ConnectedTurnsFalse",
                 [](corvel::test::TestPeer& peer, const std::string& d) {
                     peer.SetDeviceProperties(d, {{"Connected", sdbus::Variant(false)}});
                 }},
        LinkLoss{"DeviceRemoved", [](corvel::test::TestPeer& peer, const std::string& d) { peer.RemoveDevice(d); }},
        LinkLoss{"AdapterPoweredOff",
                 [](corvel::test::TestPeer& peer, const std::string&) { peer.SetAdapterPowered("hci0", false); }},
        LinkLoss{"AdapterRemoved", [](corvel::test::TestPeer& peer, const std::string&) { peer.RemoveAdapter("hci0"); }},
        LinkLoss{"BluezVanishes", [](corvel::test::TestPeer& peer, const std::string&) { peer.StopService(); }}),
    [](const ::testing::TestParamInfo<LinkLoss>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace bluez_test
