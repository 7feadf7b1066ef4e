// The Classic radio going away under the plug-in and coming back, in the
// middle of an inquiry, of an open that BlueZ has not answered, and of a
// stream from the device; and the Classic calls answered with an error or
// not at all. The host hears the end, the state follows, no byte arrives
// changed or twice, and afterwards an inquiry, a connection and an exchange
// work.

#include <algorithm>
#include <string>

#include "bluez/ClassicWorld.h"

namespace bluez_test {
namespace {

constexpr const char* kAddress = "00:1A:7D:DA:71:13";

enum class Fault { BluezRestarts, PoweredOffAndOn, AdapterRemovedAndBack };
enum class During { Inquiry, Open, Exchange };

struct Case {
    Fault fault;
    During during;
};

constexpr const char* kFaultNames[] = {"BluezRestarts", "PoweredOffAndOn", "AdapterRemovedAndBack"};
constexpr const char* kPhaseNames[] = {"MidInquiry", "MidOpen", "MidExchange"};

void PrintTo(const Case& c, std::ostream* out) { *out << kFaultNames[int(c.fault)] << kPhaseNames[int(c.during)]; }

class FaultClassicWorld : public ClassicWorld {
protected:
    void SetUp() override {
        ClassicWorld::SetUp();
        device = meter();
    }

    std::string meter() { return addClassicDevice(kAddress, "Meter", {kSerialPort}); }

    // An inquiry that hears the device, and finds it.
    void inquiryFinds(void* handle) {
        const std::size_t ended = countOf("OnScanEnded", handle);
        const std::size_t started = callsOf("StartDiscovery");
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") > started; }));
        // Heard once BlueZ runs the plug-in's discovery.
        ASSERT_TRUE(eventually([&] { return peer.Advertise(device, -48); }));
        ASSERT_TRUE(host.waitFor("OnScanEnded", ended + 1, __getId(handle), 30s));
        const auto found = nearby(handle);
        EXPECT_TRUE(std::any_of(found.begin(), found.end(), [](const Nearby& entry) { return entry.address == kAddress; }));
    }

    // Connected again: a message each way arrives whole. Each connection
    // starts the framing empty, so the part of a line the lost link cut is
    // never joined to the new connection's first message.
    void exchangeWorks(void* handle) {
        const std::size_t before = countOf("OnBinaryDataReceived", handle);
        ASSERT_TRUE(connectAndListen(handle));
        send(handle, "after");
        const auto received = messages(handle, before + 1);
        ASSERT_EQ(received.size(), before + 1);
        EXPECT_EQ(received.back(), bytesOf("after"));
    }

    std::string device;
};

class FaultClassicTest : public FaultClassicWorld, public ::testing::WithParamInterface<Case> {
protected:
    void cause(Fault fault) {
        switch (fault) {
        case Fault::BluezRestarts: peer.StopService(); break;
        case Fault::PoweredOffAndOn: peer.SetAdapterPowered("hci0", false); break;
        case Fault::AdapterRemovedAndBack: peer.RemoveAdapter("hci0"); break;
        }
    }
    void repair(Fault fault) {
        switch (fault) {
        case Fault::BluezRestarts: peer.StartService(); break;
        case Fault::PoweredOffAndOn: peer.SetAdapterPowered("hci0", true); break;
        case Fault::AdapterRemovedAndBack:
            peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
            device = meter();
            break;
        }
    }
};

TEST_P(FaultClassicTest, TheHostHearsTheEndAndEverythingWorksAfterwards) {
    const Fault fault = GetParam().fault;
    void* handle = crLfInstance("Meter");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(__isDevicePaired(handle));
    ASSERT_TRUE(__isBluetoothEnabled(handle));

    Bytes stream;
    switch (GetParam().during) {
    case During::Inquiry:
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") == 1; }));
        cause(fault);
        ASSERT_TRUE(host.waitFor("OnScanEnded", 1, id, 30s));
        break;
    case During::Open:
        peer.SetConnectMode(device, "never");
        exported([&] { __Connect(handle); });
        ASSERT_TRUE(eventually([&] { return callsOf("ConnectProfile", device) == 1; }));
        cause(fault);
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
        break;
    case During::Exchange: {
        ASSERT_TRUE(connectAndListen(handle));
        // Lines from the device, in random pieces, while the radio goes.
        std::string lines;
        for (int i = 0; i < 20000; ++i) lines += "line " + std::to_string(i) + "\r\n";
        stream = bytesOf(lines);
        peer.SocketSendPieces(device, stream, 3);
        ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 1, id));
        cause(fault);
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
        break;
    }
    }
    EXPECT_FALSE(__isConnected(handle));
    EXPECT_TRUE(eventually([&] { return !__isBluetoothEnabled(handle); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(countOf("OnConnectionFailed", handle), 1u);
    if (GetParam().during == During::Exchange) {
        // What arrived is the stream's beginning, line by line.
        const auto received = messages(handle, 1);
        for (std::size_t i = 0; i < received.size(); ++i) {
            ASSERT_EQ(received[i], bytesOf("line " + std::to_string(i))) << i;
        }
    }

    repair(fault);
    EXPECT_TRUE(eventually([&] { return __isBluetoothEnabled(handle); }));
    peer.SetConnectMode(device, "ok");
    ASSERT_NO_FATAL_FAILURE(inquiryFinds(handle));
    exchangeWorks(handle);
    EXPECT_EQ(countOf("OnConnected", handle), GetParam().during == During::Exchange ? 2u : 1u);
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (Fault fault : {Fault::BluezRestarts, Fault::PoweredOffAndOn, Fault::AdapterRemovedAndBack}) {
        for (During during : {During::Inquiry, During::Open, During::Exchange}) all.push_back({fault, during});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Bluez, FaultClassicTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(kFaultNames[int(param.param.fault)]) +
                                    kPhaseNames[int(param.param.during)];
                         });

struct CallFault {
    const char* name;
    const char* method;
    const char* mode;
};

void PrintTo(const CallFault& fault, std::ostream* out) { *out << fault.name; }

class FaultClassicCallTest : public FaultClassicWorld, public ::testing::WithParamInterface<CallFault> {
protected:
    void SetUp() override {
        setenv("CORVEL_BLUEZ_CALL_TIMEOUT", "3", 1);
        FaultClassicWorld::SetUp();
    }
};

// A Classic call refused or never answered: the operation fails (an
// inquiry ends, an open fails), and works once BlueZ answers again.
TEST_P(FaultClassicCallTest, TheOperationFailsAndWorksOnceBluezAnswers) {
    const CallFault& fault = GetParam();
    void* handle = crLfInstance("Meter");
    const std::int32_t id = __getId(handle);
    peer.SetMethodFault(fault.method, fault.mode);

    const std::string method = fault.method;
    if (method == "SetDiscoveryFilter" || method == "StartDiscovery") {
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(host.waitFor("OnScanEnded", 1, id, 30s));
        EXPECT_TRUE(nearby(handle).empty());
    } else if (method == "StopDiscovery") {
        // The inquiry ends at its length all the same; BlueZ's discovery
        // may still run when the next one starts.
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(host.waitFor("OnScanEnded", 1, id, 30s));
        EXPECT_EQ(callsOf("StopDiscovery"), 1u);
    } else if (method == "DisconnectProfile") {
        ASSERT_TRUE(connectAndListen(handle));
        exported([&] { __Disconnect(handle); });
        EXPECT_FALSE(__isConnected(handle));
        ASSERT_TRUE(eventually([&] { return callsOf("DisconnectProfile", device) == 1; }));
        // BlueZ kept the profile connection; the device ends it.
        peer.SetMethodFault(fault.method, "");
        peer.DropLink(device);
    } else {
        exported([&] { __Connect(handle); });
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id, 15s));
        EXPECT_FALSE(__isConnected(handle));
    }

    peer.SetMethodFault(fault.method, "");
    ASSERT_NO_FATAL_FAILURE(inquiryFinds(handle));
    exchangeWorks(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, FaultClassicCallTest,
    ::testing::Values(CallFault{"SetDiscoveryFilterError", "SetDiscoveryFilter", "error:org.bluez.Error.Failed"},
                      CallFault{"SetDiscoveryFilterNever", "SetDiscoveryFilter", "never"},
                      CallFault{"StartDiscoveryError", "StartDiscovery", "error:org.bluez.Error.Failed"},
                      CallFault{"StartDiscoveryNever", "StartDiscovery", "never"},
                      CallFault{"StopDiscoveryError", "StopDiscovery", "error:org.bluez.Error.Failed"},
                      CallFault{"StopDiscoveryNever", "StopDiscovery", "never"},
                      CallFault{"RegisterProfileError", "RegisterProfile", "error:org.bluez.Error.Failed"},
                      CallFault{"RegisterProfileNever", "RegisterProfile", "never"},
                      CallFault{"ConnectProfileNever", "ConnectProfile", "never"},
                      CallFault{"DisconnectProfileError", "DisconnectProfile", "error:org.bluez.Error.Failed"},
                      CallFault{"DisconnectProfileNever", "DisconnectProfile", "never"}),
    [](const ::testing::TestParamInfo<CallFault>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace bluez_test
