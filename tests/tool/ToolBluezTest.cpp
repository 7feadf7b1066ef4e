// corvel, the terminal tool, on libcorvel.so against the BlueZ test peer.
// Each test runs in its own process under its own with-bus: it builds the
// peer's world through the control interface, then runs the tool through
// pipes as a person does, with the private bus as the system bus. Devices
// are heard only while the plug-in's discovery runs, so the test advertises
// them once the tool has started it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "bluez/support/TestPeer.h"
#include "support/ChildProcess.h"
#include "ToolOutput.h"

namespace corvel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Bytes = TestPeer::Bytes;

constexpr const char* kNusService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kSerialPort = "00001101-0000-1000-8000-00805f9b34fb";

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Public, so that the failure table's worlds can use the helpers.
class ToolOnBluez : public ::testing::Test {
public:
    TestPeer peer;

    void addAdapter(bool powered = true) { peer.AddAdapter("hci0", "00:00:00:00:00:01", powered); }

    // A Low Energy device, advertising at `rssi` once the tool's scan runs.
    std::string addHeardDevice(const std::string& address, const std::string& name, std::int16_t rssi) {
        const std::string path = peer.AddDevice(
            "hci0", address,
            {{"AddressType", sdbus::Variant(std::string("public"))}, {"Name", sdbus::Variant(name)}});
        heard_.emplace_back(path, rssi);
        return path;
    }

    struct Uart {
        std::string device;
        std::string tx;
    };

    // A Nordic UART device whose every write comes back as a notification.
    Uart addLoopbackUart(const std::string& address, const std::string& name) {
        const std::string device = addHeardDevice(address, name, -47);
        const std::string service = peer.AddService(device, kNusService);
        const std::string tx = peer.AddCharacteristic(service, kNusTx, {"write", "write-without-response"});
        const std::string rx = peer.AddCharacteristic(service, kNusRx, {"notify"});
        peer.SetCharacteristic(tx, {{"LoopbackTo", sdbus::Variant(sdbus::ObjectPath(rx))}});
        return {device, tx};
    }

    // A paired Classic device offering the Serial Port service; its end of
    // the channel echoes what it reads.
    std::string addPairedSerialDevice(const std::string& address, const std::string& name, bool paired = true) {
        return peer.AddDevice("hci0", address,
                              {{"Name", sdbus::Variant(name)},
                               {"Paired", sdbus::Variant(paired)},
                               {"UUIDs", sdbus::Variant(std::vector<std::string>{kSerialPort})}});
    }

    // Runs the tool with `input` on its standard input. Once its discovery
    // has started, every device added by addHeardDevice advertises and then
    // `during` runs. `prefix` comes before the tool on the command line.
    ChildResult corvel(std::vector<std::string> arguments, const std::string& input = "",
                       const std::function<void()>& during = {}, std::vector<std::string> prefix = {}) {
        arguments.insert(arguments.begin(), CORVEL_TOOL);
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        auto child = std::async(std::launch::async, [arguments, input] {
            return runChild(arguments, input, {{"CORVEL_LOG", std::nullopt}}, std::chrono::seconds(90));
        });
        if (!heard_.empty() || during) {
            if (discoveryStarted(child)) {
                for (const auto& [path, rssi] : heard_) EXPECT_TRUE(peer.Advertise(path, rssi)) << path;
                if (during) during();
            }
        }
        return child.get();
    }

    std::size_t callsOf(const std::string& method) {
        std::size_t count = 0;
        for (const auto& call : peer.GetCalls()) count += call.method == method ? 1u : 0u;
        return count;
    }

private:
    // True once the peer has answered StartDiscovery; false when the tool
    // ended before or 30 s passed.
    bool discoveryStarted(std::future<ChildResult>& child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (callsOf("StartDiscovery") > 0) return true;
            if (child.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
        }
        ADD_FAILURE() << "the tool started no discovery";
        return false;
    }

    std::vector<std::pair<std::string, std::int16_t>> heard_;
};

TEST_F(ToolOnBluez, ScanListsEveryDeviceHeardWithItsAddressAndRssi) {
    addAdapter();
    addHeardDevice("AA:BB:CC:DD:EE:01", "Corvel Thermo", -52);
    // Known to BlueZ from before, silent now: not listed.
    peer.AddDevice("hci0", "AA:BB:CC:DD:EE:02", {{"AddressType", sdbus::Variant(std::string("random"))},
                                                 {"Name", sdbus::Variant(std::string("Silent"))}});
    const ChildResult result = corvel({"scan"}, "", [&] {
        // A device that appears while the scan runs, in lower case as BlueZ may not give it.
        peer.AddDevice("hci0", "aa:bb:cc:dd:ee:03",
                       {{"AddressType", sdbus::Variant(std::string("public"))},
                        {"Name", sdbus::Variant(std::string("Corvel Late"))},
                        {"RSSI", sdbus::Variant(std::int16_t{-71})}});
    });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(linesOf(result.out), ElementsAre(MatchesRegex("AA:BB:CC:DD:EE:01 +-52  Corvel Thermo"),
                                                 MatchesRegex("AA:BB:CC:DD:EE:03 +-71  Corvel Late")));
}

TEST_F(ToolOnBluez, ClassicScanListsTheInquiryThenThePairedDevices) {
    addAdapter();
    // Not paired: found only by being heard during the inquiry.
    const std::string speaker =
        peer.AddDevice("hci0", "00:1A:7D:00:00:2B", {{"Name", sdbus::Variant(std::string("Speaker"))}});
    addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial");
    const ChildResult result = corvel({"scan", "--classic"}, "", [&] { EXPECT_TRUE(peer.Advertise(speaker, -63)); });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(linesOf(result.out), ElementsAre(MatchesRegex("00:1A:7D:00:00:2B +-63  Speaker"),
                                                 MatchesRegex("00:1A:7D:DA:71:13 +127  Corvel Serial  \\(paired\\)")));
}

// The Nordic UART device by its name and by the identifier a scan printed.
class ToolConnectOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolConnectOnBluez, LinesTypedAreWrittenAndTheirEchoesPrinted) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    const ChildResult result = corvel({"connect", GetParam(), "--framing", "lf"}, "hello\nw\xC3\xB6rld\n\nlast");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to Corvel UART (AA:BB:CC:DD:EE:01)"));
    EXPECT_THAT(messagesOf(result), ElementsAre("hello", "w\xC3\xB6rld", "", "last"));
    Bytes written;
    for (const auto& write : peer.GetWrites(uart.tx)) {
        written.insert(written.end(), write.value.begin(), write.value.end());
    }
    EXPECT_EQ(written, bytesOf("hello\nw\xC3\xB6rld\n\nlast\n"));
    EXPECT_EQ(callsOf("Disconnect"), 1u) << "the end of input closes the connection";
}

INSTANTIATE_TEST_SUITE_P(Target, ToolConnectOnBluez, ::testing::Values("Corvel UART", "aa-bb-cc-dd-ee-01"),
                         [](const auto& param) { return param.index == 0 ? "ByName" : "ByAddress"; });

TEST_F(ToolOnBluez, GattListsTheServicesWithTheirCharacteristics) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    const std::string info = peer.AddService(uart.device, "180a");
    peer.AddCharacteristic(info, "2a29", {"read"});
    const ChildResult result = corvel({"gatt", "Corvel UART"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "6E400001-B5A3-F393-E0A9-E50E24DCCA9E\n"
              "  6E400002-B5A3-F393-E0A9-E50E24DCCA9E\n"
              "  6E400003-B5A3-F393-E0A9-E50E24DCCA9E\n"
              "180A\n"
              "  2A29\n");
}

TEST_F(ToolOnBluez, ClassicConnectExchangesLinesWithAPairedSerialDevice) {
    addAdapter();
    const std::string device = addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial");
    const ChildResult result = corvel({"connect", "Corvel Serial", "--classic", "--framing", "crlf"}, "AT\nAT+NAME?\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to Corvel Serial (00:1A:7D:DA:71:13)"));
    EXPECT_THAT(messagesOf(result), ElementsAre("AT", "AT+NAME?"));
    EXPECT_EQ(peer.SocketReceived(device), bytesOf("AT\r\nAT+NAME?\r\n"));
}

// Every failure: the one line on standard error, exit code 1.
struct FailureCase {
    const char* label;
    std::function<void(ToolOnBluez&)> world;
    std::vector<std::string> arguments;
    std::string message;
    bool withoutPeer = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class ToolFailureOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<FailureCase> {};

const auto nothing = [](ToolOnBluez&) {};
const auto poweredOff = [](ToolOnBluez& world) { world.addAdapter(false); };
const auto emptyAdapter = [](ToolOnBluez& world) { world.addAdapter(); };
const auto refusingUart = [](ToolOnBluez& world) {
    world.addAdapter();
    world.peer.SetConnectMode(world.addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART").device, "error");
};
const auto refusingSerial = [](ToolOnBluez& world) {
    world.addAdapter();
    world.peer.SetConnectMode(world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial"), "error");
};
const auto unpairedSerial = [](ToolOnBluez& world) {
    world.addAdapter();
    world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial", false);
};

const std::string noLowEnergy = "corvel: no radio: Bluetooth Low Energy is off or not available on this machine";
const std::string noClassic = "corvel: no radio: Bluetooth Classic is off or not available on this machine";

const FailureCase failures[] = {
    {"NoAdapter", nothing, {"scan"}, noLowEnergy},
    {"NoAdapterForClassic", nothing, {"connect", "Corvel Serial", "--classic"}, noClassic},
    {"AdapterPoweredOff", poweredOff, {"connect", "Corvel UART"}, noLowEnergy},
    {"NoBluezOnTheBus", nothing, {"scan"}, noLowEnergy, true},
    {"DeviceNotFound", emptyAdapter, {"connect", "Nobody"}, "corvel: device not found: Nobody did not answer the scan"},
    {"GattDeviceNotFound", emptyAdapter, {"gatt", "Nobody"}, "corvel: device not found: Nobody"},
    {"ClassicDeviceNotPaired", unpairedSerial, {"connect", "Corvel Serial", "--classic"},
     "corvel: device not found: Corvel Serial is not among the paired devices"},
    {"ConnectionRefused", refusingUart, {"connect", "Corvel UART"},
     "corvel: connection failed: Corvel UART (AA:BB:CC:DD:EE:01)"},
    {"ClassicConnectionRefused", refusingSerial, {"connect", "Corvel Serial", "--classic"},
     "corvel: connection failed: Corvel Serial (00:1A:7D:DA:71:13)"},
};

TEST_P(ToolFailureOnBluez, SaysWhatWentWrong) {
    const FailureCase& c = GetParam();
    c.world(*this);
    // Without a peer: a bus of its own with nothing on it, inside this test's.
    std::vector<std::string> prefix;
    if (c.withoutPeer) prefix = {CORVEL_WITH_BUS, "--no-peer", "--"};
    const ChildResult result = corvel(c.arguments, "", {}, prefix);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.err.rfind("corvel: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFailureOnBluez, ::testing::ValuesIn(failures),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace corvel::test
