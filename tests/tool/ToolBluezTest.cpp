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

#include "Rfkill.h"
#include "bluez/support/TestPeer.h"
#include "support/ChildProcess.h"
#include "ToolOutput.h"

namespace corvel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Bytes = TestPeer::Bytes;

// The peer gets these in lower case, while the tool's listing is expected in upper case. The
// directions are the tool's: it writes to kNusTx and is notified on kNusRx.
constexpr const char* kNusService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kSerialPort = "00001101-0000-1000-8000-00805f9b34fb";
// The characteristic of kNusTx in upper case, for the command line. The peer holds the lower-case
// form, and the rows that pass this one expect an error about something else, so the two forms
// must match.
constexpr const char* kNusTxUpper = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";

// Copies through iterators, so the length comes from the string and a zero byte inside it is kept.
Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Public, so that the failure table's worlds can use the helpers.
class ToolOnBluez : public ::testing::Test {
public:
    // Built with the fixture, before a test body runs; the world functions of the tables reach it
    // through the fixture reference they are given.
    TestPeer peer;

    // The device helpers below put their devices under this "hci0", so a world adds the adapter
    // first. With `powered` false it is present but switched off.
    void addAdapter(bool powered = true) { peer.AddAdapter("hci0", "00:00:00:00:00:01", powered); }

    // A Low Energy device, advertising at `rssi` once the tool's scan runs.
    std::string addHeardDevice(const std::string& address, const std::string& name, std::int16_t rssi) {
        const std::string path = peer.AddDevice(
            "hci0", address,
            {{"AddressType", sdbus::Variant(std::string("public"))}, {"Name", sdbus::Variant(name)}});
        // Only remembered here: corvel() sends the advertisement, because one sent before
        // discovery runs would not be heard.
        heard_.emplace_back(path, rssi);
        return path;
    }

    // Object paths as the peer returned them; tests pass them back to read the writes, to notify
    // or to change how the device connects.
    struct Uart {
        std::string device;
        std::string tx;
        std::string rx;
    };

    // A Nordic UART device whose every write comes back as a notification.
    Uart addLoopbackUart(const std::string& address, const std::string& name) {
        const std::string device = addHeardDevice(address, name, -47);
        const std::string service = peer.AddService(device, kNusService);
        // Allowing both kinds of write matters to the failure row that asks for --without-response
        // here and expects to be refused.
        const std::string tx = peer.AddCharacteristic(service, kNusTx, {"write", "write-without-response"});
        const std::string rx = peer.AddCharacteristic(service, kNusRx, {"notify"});
        // Comes last because it needs the path of rx: a write to tx is then notified on rx.
        peer.SetCharacteristic(tx, {{"LoopbackTo", sdbus::Variant(sdbus::ObjectPath(rx))}});
        return {device, tx, rx};
    }

    // A paired Classic device offering the Serial Port service; its end of
    // the channel echoes what it reads.
    std::string addPairedSerialDevice(const std::string& address, const std::string& name, bool paired = true) {
        // Not entered in heard_, so a run in a world with only this device does not wait for a
        // discovery. With `paired` false the device is still known to BlueZ and still offers the
        // service, which leaves the pairing as the one difference.
        return peer.AddDevice("hci0", address,
                              {{"Name", sdbus::Variant(name)},
                               {"Paired", sdbus::Variant(paired)},
                               {"UUIDs", sdbus::Variant(std::vector<std::string>{kSerialPort})}});
    }

    // What the tool's environment changes (runChild's form), and whether its
    // standard error is a terminal (then its standard input is empty).
    std::map<std::string, std::optional<std::string>> environment = {{"CORVEL_LOG", std::nullopt}};
    // Read when corvel() is called, so set it beforehand. With it on, the `input` argument is not
    // used, and each "\n" on standard error arrives as "\r\n".
    bool onTerminal = false;

    // Runs the tool with `input` on its standard input. Once its discovery
    // has started, every device added by addHeardDevice advertises and then
    // `during` runs. `prefix` comes before the tool on the command line.
    ChildResult corvel(std::vector<std::string> arguments, const std::string& input = "",
                       const std::function<void()>& during = {}, std::vector<std::string> prefix = {}) {
        // Both insertions go to the front, so the later one ends up first: a prefix {with-bus,
        // "--no-peer", "--"} and {"scan"} give with-bus --no-peer -- corvel scan.
        arguments.insert(arguments.begin(), CORVEL_TOOL);
        arguments.insert(arguments.begin(), prefix.begin(), prefix.end());
        // The child runs on a second thread because this one must act on the peer meanwhile.
        // std::launch::async is needed: a deferred task would not start before get(), and the wait
        // for discovery below would run out. The captures are copies, so the thread shares no
        // member of the fixture.
        auto child = std::async(std::launch::async, [arguments, input, environment = environment, onTerminal = onTerminal] {
            if (onTerminal) return runWithTerminalError(arguments, environment, std::chrono::seconds(90));
            return runChild(arguments, input, environment, std::chrono::seconds(90));
        });
        // With nothing to advertise and nothing to do, the run is not tied to a discovery, so
        // tools that fail before scanning pass through. The reverse also holds: a world with a
        // heard device expects StartDiscovery, and a run without it is recorded as a failure, even
        // for the row that uses --classic.
        if (!heard_.empty() || during) {
            if (discoveryStarted(child)) {
                // The devices advertise before `during` runs, so `during` may wait for something
                // that needs a device to be found first, such as StartNotify.
                for (const auto& [path, rssi] : heard_) EXPECT_TRUE(peer.Advertise(path, rssi)) << path;
                if (during) during();
            }
        }
        // Reached on every path, also when no discovery started or an ASSERT inside `during`
        // returned early from it, so the child is waited for before the fixture goes away.
        return child.get();
    }

    // An empty `path` counts the calls on every object: callsOf("Disconnect") covers all devices,
    // callsOf("ReadValue", path) a single characteristic.
    std::size_t callsOf(const std::string& method, const std::string& path = {}) {
        std::size_t count = 0;
        for (const auto& call : peer.GetCalls()) {
            // && binds more tightly than ?:, so the whole condition picks the 1 or the 0 that is
            // added.
            count += call.method == method && (path.empty() || call.path == path) ? 1u : 0u;
        }
        return count;
    }

    // Waits (at most 30 s) until the tool has called `method` on `path`.
    bool waitForCall(const std::string& method, const std::string& path) {
        // Measured on the steady clock, so a change of the system time neither shortens nor
        // stretches the wait. A call made before the wait began counts too, and then the method
        // returns at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (callsOf(method, path) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    // True once the peer has answered StartDiscovery; false when the tool
    // ended before or 30 s passed.
    bool discoveryStarted(std::future<ChildResult>& child) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (callsOf("StartDiscovery") > 0) return true;
            // Serves as the 20 ms pause between two polls and also ends the wait early when the
            // tool has exited, so a tool that fails at once does not cost 30 s. It leaves the
            // result in the future for corvel() to get.
            if (child.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) break;
        }
        // Records the failure without leaving the test, so corvel() still returns the result and
        // the test can show what the tool wrote.
        ADD_FAILURE() << "the tool started no discovery";
        return false;
    }

    // Kept in the order of adding, which is the order of advertising. Entries stay after a run, so
    // a second corvel() in the same test would advertise them again.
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
    EXPECT_EQ(result.err, "") << "into a pipe, no live line";
    // ElementsAre demands exactly these lines in this order, which is also how the absence of
    // "Silent" is checked. Each regular expression must match its whole line; " +" lets the column
    // padding vary.
    EXPECT_THAT(linesOf(result.out), ElementsAre(MatchesRegex("AA:BB:CC:DD:EE:01 +-52  Corvel Thermo"),
                                                 MatchesRegex("AA:BB:CC:DD:EE:03 +-71  Corvel Late")));
}

TEST_F(ToolOnBluez, ClassicScanListsTheInquiryThenThePairedDevices) {
    addAdapter();
    // Not paired: found only by being heard during the inquiry.
    const std::string speaker =
        peer.AddDevice("hci0", "00:1A:7D:00:00:2B", {{"Name", sdbus::Variant(std::string("Speaker"))}});
    addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial");
    // Watched on a terminal: the inquiry's live line counts the device heard.
    onTerminal = true;
    // The speaker was added directly on the peer, so it is not in heard_ and must be advertised
    // here. Passing `during` is also what makes corvel() wait for the inquiry to start.
    const ChildResult result = corvel({"scan", "--classic"}, "", [&] { EXPECT_TRUE(peer.Advertise(speaker, -63)); });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The live line is redrawn with changing times, so the pattern looks for one drawing anywhere
    // in the output and leaves the seconds open.
    EXPECT_THAT(result.err, MatchesRegex(".*\rinquiry [0-9]+\\.[0-9] s, 1 device heard\033\\[K.*"));
    EXPECT_THAT(result.err, ::testing::EndsWith("\r\033[K"));
    // " +127" reads as spaces followed by 127, not as a plus sign. The paired device did not
    // advertise in this run, and 127 is what its RSSI column must show.
    EXPECT_THAT(linesOf(result.out), ElementsAre(MatchesRegex("00:1A:7D:00:00:2B +-63  Speaker"),
                                                 MatchesRegex("00:1A:7D:DA:71:13 +127  Corvel Serial  \\(paired\\)")));
}

// The Nordic UART device by its name and by the identifier a scan printed.
class ToolConnectOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolConnectOnBluez, LinesTypedAreWrittenAndTheirEchoesPrinted) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    // Four lines, chosen for their edges: plain text, a two-byte UTF-8 character, an empty line,
    // and a last line without a line feed.
    const ChildResult result = corvel({"connect", GetParam(), "--framing", "lf"}, "hello\nw\xC3\xB6rld\n\nlast");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to Corvel UART (AA:BB:CC:DD:EE:01)"));
    EXPECT_THAT(messagesOf(result), ElementsAre("hello", "w\xC3\xB6rld", "", "last"));
    // The writes are joined before the comparison, so the test fixes the bytes and their order but
    // not how the tool divides them among writes.
    Bytes written;
    for (const auto& write : peer.GetWrites(uart.tx)) {
        written.insert(written.end(), write.value.begin(), write.value.end());
    }
    // The empty line goes out as a lone "\n", and "last" gets the line feed that the input did not
    // have.
    EXPECT_EQ(written, bytesOf("hello\nw\xC3\xB6rld\n\nlast\n"));
    EXPECT_EQ(callsOf("Disconnect"), 1u) << "the end of input closes the connection";
}

// Test names may hold only letters, digits and underscores, so they are chosen by index and not
// built from the values, which contain a space and dashes. The second value also differs from the
// device's address in case and separator.
INSTANTIATE_TEST_SUITE_P(Target, ToolConnectOnBluez, ::testing::Values("Corvel UART", "aa-bb-cc-dd-ee-01"),
                         [](const auto& param) { return param.index == 0 ? "ByName" : "ByAddress"; });

TEST_F(ToolOnBluez, GattListsTheServicesWithTheirCharacteristicsPropertiesAndNames) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    const std::string info = peer.AddService(uart.device, "180a");
    peer.AddCharacteristic(info, "2a29", {"read"});
    // The "broadcast" flag must leave no trace in the listing: the expected line for 2A19 shows
    // only read and indicate.
    peer.AddCharacteristic(peer.AddService(uart.device, "180f"), "2a19", {"read", "indicate", "broadcast"});
    const ChildResult result = corvel({"gatt", "Corvel UART"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Compared as a whole, so order, indentation and spacing are fixed as well. The services come
    // in the order of adding, and the two Nordic UART characteristics have no name after their
    // properties.
    EXPECT_EQ(result.out,
              "6E400001-B5A3-F393-E0A9-E50E24DCCA9E\n"
              "  6E400002-B5A3-F393-E0A9-E50E24DCCA9E  [write, write without response]\n"
              "  6E400003-B5A3-F393-E0A9-E50E24DCCA9E  [notify]\n"
              "180A  Device Information\n"
              "  2A29  [read]  Manufacturer Name String\n"
              "180F  Battery\n"
              "  2A19  [read, indicate]  Battery Level\n");
}

TEST_F(ToolOnBluez, ReadPrintsTheValueBlueZAnswers) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    const std::string manufacturer = peer.AddCharacteristic(peer.AddService(uart.device, "180a"), "2a29", {"read"});
    // The tab is there to be escaped: the tool must print a backslash and a "t", so that the value
    // stays on one line and the tab remains visible.
    peer.SetCharacteristic(manufacturer, {{"ReadValue", sdbus::Variant(bytesOf("Corvel\tLabs"))}});
    const ChildResult result = corvel({"read", "Corvel UART", "2a29"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Corvel\\tLabs\n");
    // Exactly one read, on this characteristic's path; a second read of the same value would fail
    // the test.
    EXPECT_EQ(callsOf("ReadValue", manufacturer), 1u);
    EXPECT_EQ(callsOf("Disconnect"), 1u);
}

// What the plug-in writes, and how: with response wherever the
// characteristic allows it, else without.
struct WriteCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* label;
    std::vector<std::string> flags;
    std::vector<std::string> arguments;  // after the device and the characteristic
    // The payload expected at the peer; its size is also the number the tool must report as
    // written.
    std::string bytes;
    // The type the peer recorded for the write: "request" for one with response, "command" for one
    // without.
    std::string type;
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the struct. Without
// it a failing test would show the parameter as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.label; }

class ToolWriteOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ToolWriteOnBluez, WritesTheBytesWithTheKindThePlugInChooses) {
    const WriteCase& c = GetParam();
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    // A characteristic of its own in a second service, so its writes stay apart from the UART's.
    // It is added as "2a06" and asked for as "2A06", which must name the same one.
    const std::string target = peer.AddCharacteristic(peer.AddService(uart.device, "1802"), "2a06", c.flags);
    std::vector<std::string> arguments = {"write", "Corvel UART", "2A06"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult result = corvel(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto writes = peer.GetWrites(target);
    // An ASSERT because the next lines read writes[0], which does not exist when nothing was
    // written.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, bytesOf(c.bytes));
    EXPECT_EQ(writes[0].type, c.type);
    EXPECT_THAT(result.err, HasSubstr("corvel: wrote " + std::to_string(c.bytes.size())));
}

// The first row allows both kinds and must end in a request; the last allows only writes without
// response and must end in a command. "01:FF:7e" also shows that colons and mixed case are
// accepted: it is three bytes, so the tool reports "wrote 3".
const WriteCase writeCases[] = {
    {"HexWithResponse", {"write", "write-without-response"}, {"01:FF:7e"}, std::string("\x01\xFF\x7E", 3), "request"},
    {"TextWithResponse", {"write"}, {"--text", "alert"}, "alert", "request"},
    {"WithoutResponse", {"write-without-response"}, {"02", "--without-response"}, "\x02", "command"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, ToolWriteOnBluez, ::testing::ValuesIn(writeCases),
                         [](const auto& param) { return std::string(param.param.label); });

TEST_F(ToolOnBluez, NotifyPrintsTheValuesOfTheCharacteristicUntilTheCount) {
    addAdapter();
    const Uart uart = addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
    const std::string battery = peer.AddCharacteristic(peer.AddService(uart.device, "180f"), "2a19", {"read", "notify"});
    const ChildResult result = corvel({"notify", "Corvel UART", "2A19", "--count", "2", "--hex"}, "", [&] {
        // A value notified before the tool has subscribed would not reach it, so the values wait
        // for StartNotify. On a timeout the ASSERT leaves only this lambda, and corvel() still
        // collects the child.
        ASSERT_TRUE(waitForCall("StartNotify", battery));
        // A value of another characteristic in between is not printed.
        peer.Notify(uart.rx, {bytesOf("other")});
        // One value more than --count asks for: 99 and 98 are printed in hex as 63 and 62, and 97
        // must not appear.
        peer.Notify(battery, {{99}, {98}, {97}});
    });
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(messagesOf(result), ElementsAre("63", "62"));
    EXPECT_THAT(result.err, HasSubstr("corvel: listening to 2A19 of 180F on Corvel UART"));
}

TEST_F(ToolOnBluez, ScanShowsTheDevicesHeardOnATerminal) {
    addAdapter();
    addHeardDevice("AA:BB:CC:DD:EE:01", "Corvel Thermo", -52);
    onTerminal = true;
    const ChildResult result = corvel({"scan"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The first drawing comes before any device has been counted, and the zero takes the plural.
    EXPECT_THAT(result.err, HasSubstr("\rscanning 0.0 s, 0 devices heard\033[K"));
    // Asks for a drawing between 1.0 and 5.9 s that counts the device, so the line must have been
    // redrawn during the scan; one device takes the singular.
    EXPECT_THAT(result.err, MatchesRegex(".*\rscanning [1-5]\\.[0-9] s, 1 device heard\033\\[K.*"));
    // The last thing written must be the erasing sequence, so that no live line stays on the
    // terminal.
    EXPECT_THAT(result.err, ::testing::EndsWith("\r\033[K"));
    EXPECT_THAT(linesOf(result.out), ElementsAre(MatchesRegex("AA:BB:CC:DD:EE:01 +-52  Corvel Thermo")));
}

TEST_F(ToolOnBluez, ClassicConnectExchangesLinesWithAPairedSerialDevice) {
    addAdapter();
    const std::string device = addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial");
    const ChildResult result = corvel({"connect", "Corvel Serial", "--classic", "--framing", "crlf"}, "AT\nAT+NAME?\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to Corvel Serial (00:1A:7D:DA:71:13)"));
    EXPECT_THAT(messagesOf(result), ElementsAre("AT", "AT+NAME?"));
    // What the device's end of the channel read: each typed "\n" left as "\r\n", so the 12 bytes
    // of input became 14. The echoes printed above are without their line endings.
    EXPECT_EQ(peer.SocketReceived(device), bytesOf("AT\r\nAT+NAME?\r\n"));
}

// Every failure: the one line on standard error, exit code 1.
struct FailureCase {
    const char* label;
    // A function and not a finished world, because the table is built at program start, before any
    // fixture or peer exists; the test calls it on itself.
    std::function<void(ToolOnBluez&)> world;
    std::vector<std::string> arguments;
    // Needs only to occur somewhere in standard error, so a row may give just the part that tells
    // its failure from others.
    std::string message;
    // Has a default, so only the row that needs a bus without BlueZ has to name it.
    bool withoutPeer = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class ToolFailureOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<FailureCase> {};

// BlueZ answers on the bus but has no adapter, which differs from `withoutPeer`, where BlueZ
// itself is absent.
const auto nothing = [](ToolOnBluez&) {};
const auto poweredOff = [](ToolOnBluez& world) { world.addAdapter(false); };
const auto emptyAdapter = [](ToolOnBluez& world) { world.addAdapter(); };
// The device advertises as usual and refuses only the connection, so the run gets past the scan
// and fails at the connect step.
const auto refusingUart = [](ToolOnBluez& world) {
    world.addAdapter();
    world.peer.SetConnectMode(world.addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART").device, "error");
};
const auto refusingSerial = [](ToolOnBluez& world) {
    world.addAdapter();
    world.peer.SetConnectMode(world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial"), "error");
};
// Known to BlueZ and offering the Serial Port service, but not paired: the message must say so and
// not report a failed connection.
const auto unpairedSerial = [](ToolOnBluez& world) {
    world.addAdapter();
    world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial", false);
};

// Shared by the rows for no adapter, an adapter switched off and no BlueZ on the bus, which the
// tool must report alike. These strings and the worlds must stay above the table: objects in one
// source file are initialised in order, and the table copies them.
const std::string noLowEnergy = "corvel: no radio: Bluetooth Low Energy is off or not available on this machine";
const std::string noClassic = "corvel: no radio: Bluetooth Classic is off or not available on this machine";

const auto uart = [](ToolOnBluez& world) {
    world.addAdapter();
    world.addLoopbackUart("AA:BB:CC:DD:EE:01", "Corvel UART");
};
const auto pairedSerial = [](ToolOnBluez& world) {
    world.addAdapter();
    world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial");
};

// Besides plain failures, the rows fix the hints: a name in another case is not accepted but
// suggested, and a device of the other kind leads to adding or leaving out --classic.
const FailureCase failures[] = {
    {"ReceiveCharacteristicTheDeviceLacks", uart, {"connect", "Corvel UART", "--tx", kNusTxUpper, "--rx", "FFE1"},
     "corvel: the device has no characteristic FFE1 (--rx)"},
    {"NameInAnotherCase", uart, {"connect", "CORVEL uart"}, "did not answer the scan; did you mean \"Corvel UART\"?"},
    {"ClassicDeviceWithoutClassic", pairedSerial, {"connect", "Corvel Serial"},
     "corvel: device not found: Corvel Serial did not answer the scan; it is a Classic device: add --classic"},
    {"LowEnergyDeviceWithClassic", uart, {"connect", "Corvel UART", "--classic"},
     "is not among the paired devices; it is a Low Energy device: leave out --classic"},
    {"ReadNotReadable", uart, {"read", "Corvel UART", "6E400003-B5A3-F393-E0A9-E50E24DCCA9E"},
     "cannot be read: it allows notify"},
    {"WithoutResponseWhereThePlugInWritesWithResponse", uart,
     {"write", "Corvel UART", kNusTxUpper, "01", "--without-response"}, "also takes writes with response"},
    {"NotifyMissingCharacteristic", uart, {"notify", "Corvel UART", "2A19"},
     "corvel: the device has no characteristic 2A19"},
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
    // The world must be complete before the tool starts, because this test passes no `during` to
    // change it later.
    c.world(*this);
    // Without a peer: a bus of its own with nothing on it, inside this test's.
    std::vector<std::string> prefix;
    if (c.withoutPeer) prefix = {CORVEL_WITH_BUS, "--no-peer", "--"};
    const ChildResult result = corvel(c.arguments, "", {}, prefix);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // rfind with position 0 can match only at the start, so this asks that the message open with
    // the prefix, which the HasSubstr above does not.
    EXPECT_EQ(result.err.rfind("corvel: ", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFailureOnBluez, ::testing::ValuesIn(failures),
                         [](const auto& param) { return std::string(param.param.label); });

// corvel doctor: a world, the device asked about, the lines expected among
// its output (regular expressions) and whether it fails. The rfkill line
// reads this machine's /sys, which the test cannot change: its outcome is
// taken into account, not asserted.
struct DoctorCase {
    const char* label;
    std::function<void(ToolOnBluez&)> world;
    std::vector<std::string> arguments;  // after "doctor"
    // Each must match a whole line, hence the ".*" where the rest is left open; neither their
    // order nor further lines matter.
    std::vector<std::string> lines;
    // What the world alone should lead to; a blocked radio switch on the machine running the test
    // is added to it later.
    bool fails;
    std::vector<std::string> prefix = {};
    std::optional<std::string> adapter = std::nullopt;  // CORVEL_BLUEZ_ADAPTER
};

void PrintTo(const DoctorCase& c, std::ostream* out) { *out << c.label; }

class ToolDoctorOnBluez : public ToolOnBluez, public ::testing::WithParamInterface<DoctorCase> {};

// Added directly and not through addHeardDevice: doctor is not expected to start a discovery, and
// an entry in heard_ would make corvel() wait for one and record a failure. The service is known
// only from the UUIDs property.
const auto knownUart = [](ToolOnBluez& world) {
    world.addAdapter();
    world.peer.AddDevice("hci0", "AA:BB:CC:DD:EE:01",
                         {{"AddressType", sdbus::Variant(std::string("public"))},
                          {"Name", sdbus::Variant(std::string("Corvel UART"))},
                          {"UUIDs", sdbus::Variant(std::vector<std::string>{kNusService})}});
};
// hci1 is added first and is the only one powered, so choosing the lowest number cannot succeed
// through the order of adding. The default takes hci0, which is off, and fails; naming hci1
// passes.
const auto twoAdapters = [](ToolOnBluez& world) {
    world.peer.AddAdapter("hci1", "00:00:00:00:00:02", true);
    world.peer.AddAdapter("hci0", "00:00:00:00:00:01", false);
};

// "paired" is judged by the kind of device: an unpaired Low Energy device is OK in the first row,
// while an unpaired Classic one fails.
const DoctorCase doctorCases[] = {
    {"Healthy", knownUart, {"Corvel UART"},
     {"system bus +OK", "org.bluez +OK", "bus policy +OK, .* may call BlueZ",
      "adapter +OK, hci0 used \\(the lowest number; CORVEL_BLUEZ_ADAPTER chooses another\\); adapters: hci0 00:00:00:00:00:01",
      "powered +OK", "device +OK, Corvel UART AA:BB:CC:DD:EE:01 known to BlueZ",
      "paired +OK, no \\(Low Energy needs no pairing.*", "connected +OK, not connected now",
      "serial services +OK, Nordic UART \\(Low Energy\\)"},
     false},
    {"ByAddress", knownUart, {"aa-bb-cc-dd-ee-01"}, {"device +OK, Corvel UART AA:BB:CC:DD:EE:01 known to BlueZ"}, false},
    {"PairedClassicSerialConnected",
     [](ToolOnBluez& world) {
         world.addAdapter();
         world.peer.SetDeviceProperties(world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial"),
                                        {{"Connected", sdbus::Variant(true)}});
     },
     {"Corvel Serial"},
     {"paired +OK, yes", "connected +OK, connected now",
      "serial services +OK, Serial Port \\(Classic: corvel connect --classic\\)"},
     false},
    {"UnpairedClassicSerial",
     [](ToolOnBluez& world) {
         world.addAdapter();
         world.addPairedSerialDevice("00:1A:7D:DA:71:13", "Corvel Serial", false);
     },
     {"Corvel Serial"}, {"paired +no, and a Classic device must be: bluetoothctl pair 00:1A:7D:DA:71:13"}, true},
    {"DeviceUnknown", knownUart, {"Nobody"},
     {"device +\"Nobody\" is not known to BlueZ on hci0: let it advertise during corvel scan, or pair it \\(Classic\\)"},
     true},
    {"DeviceInAnotherCase", knownUart, {"corvel UART"},
     {"device +\"corvel UART\" is not known to BlueZ on hci0; did you mean \"Corvel UART\"\\?"}, true},
    {"PoweredOff", poweredOff, {}, {"adapter +OK, hci0 used .*", "powered +hci0 is off: bluetoothctl power on"}, true},
    {"NoAdapter", nothing, {}, {"bus policy +OK, .*", "adapter +BlueZ has none: plug in or enable a Bluetooth adapter"},
     true},
    {"AdapterNamed", twoAdapters, {},
     {"adapter +OK, hci1 used \\(named by CORVEL_BLUEZ_ADAPTER\\); adapters: hci0 00:00:00:00:00:01, hci1 00:00:00:00:00:02",
      "powered +OK"},
     false, {}, "hci1"},
    {"LowestAdapterByDefault", twoAdapters, {}, {"adapter +OK, hci0 used .*", "powered +hci0 is off.*"}, true},
    {"NamedAdapterMissing", emptyAdapter, {},
     {"adapter +CORVEL_BLUEZ_ADAPTER names hci7, which BlueZ does not have \\(hci0 00:00:00:00:00:01\\): unset it or "
      "name one of those"},
     true, {}, "hci7"},
    {"PolicyDenies",
     [](ToolOnBluez& world) {
         // The error's name decides the advice: AccessDenied here must lead to the bluetooth
         // group, while the next row's org.bluez error on the same method must lead to a restart
         // of the service.
         world.addAdapter();
         world.peer.SetMethodFault("GetManagedObjects", "error:org.freedesktop.DBus.Error.AccessDenied");
     },
     {}, {"org.bluez +OK", "bus policy +BlueZ's bus policy does not let .* call it: sudo adduser .* bluetooth, then log in again"},
     true},
    {"BluezNotAnswering",
     [](ToolOnBluez& world) { world.peer.SetMethodFault("GetManagedObjects", "error:org.bluez.Error.Failed"); }, {},
     {"bus policy +BlueZ did not answer \\(org.bluez.Error.Failed: .*\\): sudo systemctl restart bluetooth"}, true},
    {"NoBluez", nothing, {}, {"system bus +OK", "org.bluez +BlueZ is not running: sudo systemctl start bluetooth"}, true,
     {CORVEL_WITH_BUS, "--no-peer", "--"}},
};

TEST_P(ToolDoctorOnBluez, SaysWhatIsWrongOrOk) {
    const DoctorCase& c = GetParam();
    c.world(*this);
    // Joins the CORVEL_LOG entry already in the map. corvel() copies the map when it is called, so
    // this has to come before it.
    environment["CORVEL_BLUEZ_ADAPTER"] = c.adapter;
    std::vector<std::string> arguments = {"doctor"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ChildResult result = corvel(arguments, "", {}, c.prefix);
    const auto lines = linesOf(result.out);
    for (const std::string& expected : c.lines) {
        EXPECT_THAT(lines, ::testing::Contains(MatchesRegex(expected))) << result.out;
    }
    // Every line is one check: its name, then OK or what to do.
    for (const std::string& line : lines) EXPECT_THAT(line, MatchesRegex("[a-z.]+( [a-z]+)? +[^ ].*"));
    // A switch blocked by software or by hardware makes doctor fail whatever the world, so on such
    // a machine even the "Healthy" row must exit with 1.
    bool blocked = false;
    for (const auto& found : tool::Rfkill::bluetooth("/sys/class/rfkill")) blocked = blocked || found.soft || found.hard;
    EXPECT_EQ(result.exitCode, c.fails || blocked ? 1 : 0) << result.out << result.err;
    // Doctor's findings belong on standard output even when it fails, unlike the other commands'
    // failures above, which leave standard output empty.
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolDoctorOnBluez, ::testing::ValuesIn(doctorCases),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace corvel::test
