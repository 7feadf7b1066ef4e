// Every call the backend makes to BlueZ answered with an error, or never
// answered: each ends as that operation's failure (the plug-in's own
// timeouts end the unanswered ones), nothing hangs, and once BlueZ answers
// again the same operation works. The call timeout is shortened to 2 s for
// these tests through CORVEL_BLUEZ_CALL_TIMEOUT.

#include <future>
#include <string>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

constexpr const char* kLevel = "2A19";
constexpr const char* kNusServiceText = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";

struct Answer {
    const char* name;
    const char* mode;  // SetMethodFault's mode
};

void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

const Answer kError{"Error", "error:org.bluez.Error.Failed"};
const Answer kNever{"Never", "never"};

class FaultCallTest : public FaultWorld, public ::testing::WithParamInterface<Answer> {
protected:
    void SetUp() override {
        setenv("CORVEL_BLUEZ_CALL_TIMEOUT", "2", 1);
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        device = addUart("hci0", "AA:00:00:00:00:01", "Uart");
        level = peer.AddCharacteristic(device.service, "2a19", {"read", "notify"});
    }

    static bool never() { return std::string(GetParam().name) == kNever.name; }
    void fault(const std::string& method) { peer.SetMethodFault(method, GetParam().mode); }
    void mend(const std::string& method) { peer.SetMethodFault(method, ""); }

    // An instance of the UART device, found and connected.
    void* connected() {
        void* handle = found(device, "Uart");
        EXPECT_TRUE(connect(handle));
        return handle;
    }

    std::size_t valuesOf(std::int32_t id) { return host.eventsOf("OnCharacteristicChanged", id).size(); }

    CapturedOutput output;
    Device device;
    std::string level;
};

TEST_P(FaultCallTest, ConnectFailsAndTheNextAttemptWorks) {
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    fault("Connect");

    exported([&] { __Connect(handle); });
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id, 10s));
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnected", id).empty());

    mend("Connect");
    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(burstArrivesWhole(id, device, 100));
    EXPECT_EQ(host.eventsOf("OnConnectionFailed", id).size(), 1u);
}

// Subscribing is part of the connection; its failure is reported as a
// diagnostic line, and the link stays up and usable.
TEST_P(FaultCallTest, SubscribingFailsWithADiagnosticLine) {
    fault("StartNotify");
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));
    const std::string expected = never() ? "org.freedesktop.DBus.Error.NoReply" : "org.bluez.Error.Failed";
    EXPECT_TRUE(output.waitForLine(expected));
    EXPECT_TRUE(__isConnected(handle));

    mend("StartNotify");
    exported([&] { __subscribeCharact(handle, kNusServiceText, kLevel); });
    ASSERT_TRUE(output.waitForLine("No error subscribing to 2A19"));
    peer.Notify(level, {{7, 7}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    EXPECT_EQ(host.eventsOf("OnCharacteristicChanged", id).back().first, kLevel);
}

// A failed read delivers nothing; a read left unanswered does not make the
// notifications that follow its end look like its echo.
TEST_P(FaultCallTest, AReadFailsAndValuesStillFlow) {
    void* handle = connected();
    const std::int32_t id = __getId(handle);
    fault("ReadValue");
    exported([&] { __readCharacteristic(handle, kNusServiceText, kLevel); });
    ASSERT_TRUE(eventually([&] { return callsOf("ReadValue", level) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(valuesOf(id), 0u);

    // A value while the read is pending is taken for its echo; once the read
    // has ended (at once, or at its timeout) values arrive again.
    EXPECT_TRUE(eventually(
        [&] {
            peer.Notify(level, {{5}});
            return host.waitFor("OnCharacteristicChanged", 1, id, 500ms);
        },
        15s));
    EXPECT_EQ(host.eventsOf("OnCharacteristicChanged", id).back().bytes, std::vector<std::uint8_t>{5});
    mend("ReadValue");
    peer.SetCharacteristic(level, {{"ReadValue", sdbus::Variant(std::vector<std::uint8_t>{42})}});
    const std::size_t before = valuesOf(id);
    exported([&] { __readCharacteristic(handle, kNusServiceText, kLevel); });
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", before + 1, id));
    EXPECT_EQ(host.eventsOf("OnCharacteristicChanged", id).back().bytes, std::vector<std::uint8_t>{42});
}

// Discovery calls expect no answer: whatever BlueZ does with them, the
// scan ends on time, and a scan after BlueZ answers again hears devices.
TEST_P(FaultCallTest, DiscoveryCallsFailAndTheScanStillEnds) {
    for (const char* method : {"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}) fault(method);
    void* handle = newInstance("Uart", true);
    scan(handle, [&] { peer.Advertise(device.path, -50); });
    EXPECT_EQ(host.eventsOf("OnScanEnded", __getId(handle)).size(), 1u);

    for (const char* method : {"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}) mend(method);
    EXPECT_TRUE(scanFinds(handle, device));
    EXPECT_TRUE(connect(handle));
}

// Writes and Disconnect expect no answer: a refused or unanswered write
// holds nothing up, and the next link's writes all arrive.
TEST_P(FaultCallTest, WritesAndDisconnectFailWithoutHoldingAnythingUp) {
    void* handle = connected();
    const std::int32_t id = __getId(handle);
    fault("WriteValue");
    fault("Disconnect");
    for (int i = 0; i < 300; ++i) {
        const unsigned char byte = static_cast<unsigned char>(i);
        exported([&] { __writeCharacteristic(handle, &byte, 1, kNusServiceText, "6E400002-B5A3-F393-E0A9-E50E24DCCA9E"); });
    }
    exported([&] { __Disconnect(handle); });
    EXPECT_FALSE(__isConnected(handle));
    ASSERT_TRUE(eventually([&] { return callsOf("Disconnect", device.path) == 1; }));

    mend("WriteValue");
    mend("Disconnect");
    // BlueZ never let the old link go; the peer ends it as the device would.
    peer.DropLink(device.path);
    ASSERT_TRUE(connect(handle));
    peer.ClearWrites(device.tx);
    for (int i = 0; i < 300; ++i) {
        const unsigned char byte = static_cast<unsigned char>(i);
        exported([&] { __writeCharacteristic(handle, &byte, 1, kNusServiceText, "6E400002-B5A3-F393-E0A9-E50E24DCCA9E"); });
    }
    ASSERT_TRUE(eventually([&] { return peer.GetWrites(device.tx).size() == 300; }));
    const auto writes = peer.GetWrites(device.tx);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].value, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}) << i;
    }
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
}

// The first reading of BlueZ's objects refused or never answered: first use
// answers anyway (the radio unsupported), and a later first use, once BlueZ
// answers, sees the adapter.
TEST_P(FaultCallTest, TheFirstReadingFailsAndALaterFirstUseSucceeds) {
    fault("GetManagedObjects");
    auto first = std::async(std::launch::async, [] { return __getId(newInstance("Uart", true)); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first.get(), 0);

    mend("GetManagedObjects");
    void* handle = instanceOnceRead("Uart");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(scanFinds(handle, device));
    EXPECT_TRUE(connect(handle));
}

INSTANTIATE_TEST_SUITE_P(Bluez, FaultCallTest, ::testing::Values(kError, kNever),
                         [](const ::testing::TestParamInfo<Answer>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace bluez_test
