// corvel, the terminal tool, through pipes: on the simulated radio's demo
// world (--sim) and on libcorvel.so of a machine without a radio. Each run is
// a process of its own, as a person starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "ToolOutput.h"

namespace corvel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// No system bus to reach: a real radio backend finds none, at once.
const std::map<std::string, std::optional<std::string>> noBus = {
    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvel-tool-test"},
    {"CORVEL_LOG", std::nullopt},
};

// Puts the tool's path in front, so callers pass just what follows the program name, and hands
// runChild a limit of 60 seconds. A test that needs another environment has to start from a copy
// of noBus, as the log test does; otherwise the run loses the unreachable bus address.
ChildResult corvel(std::vector<std::string> arguments, const std::string& input = "",
                   std::map<std::string, std::optional<std::string>> environment = noBus) {
    arguments.insert(arguments.begin(), CORVEL_TOOL);
    return runChild(arguments, input, environment, std::chrono::seconds(60));
}

// The comparison is exact, including the newline, so any extra line on standard output fails the
// test.
TEST(Tool, VersionIsTheProjectVersion) {
    const ChildResult result = corvel({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("corvel ") + CORVEL_VERSION + "\n");
}

TEST(Tool, LowEnergyScanListsEveryAdvertisingPeripheralWithIdentifierAndRssi) {
    const ChildResult result = corvel({"--sim", "scan"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // MatchesRegex has to match the whole line: 36 characters of upper-case identifier, a negative
    // RSSI, two spaces, then the name and nothing after it.
    const auto row = [](const char* name) {
        return MatchesRegex(std::string("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} +-[0-9]+  ") + name);
    };
    // ElementsAre checks order and count. DemoWorld advertises the three in this order, which is
    // also that of falling RSSI: -48, -61, -75.
    EXPECT_THAT(linesOf(result.out), ElementsAre(row("Corvel UART"), row("Corvel Serial"), row("Corvel Flaky")));
}

TEST(Tool, ClassicScanListsTheInquiryThenThePairedDevices) {
    const ChildResult result = corvel({"scan", "--classic", "--sim"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Corvel Speaker appears once because it is in range but not paired; the other two appear in
    // both parts. DemoWorld adds the addresses with hyphens and small letters, while the listing
    // shows colons and capitals. The backslashes keep the parentheses literal in the regular
    // expression.
    EXPECT_THAT(linesOf(result.out),
                ElementsAre(MatchesRegex("00:1A:7D:DA:71:13 +-[0-9]+  Corvel Classic"),
                            MatchesRegex("00:1A:7D:DA:71:14 +-[0-9]+  Corvel Headset"),
                            MatchesRegex("00:1A:7D:00:00:2B +-[0-9]+  Corvel Speaker"),
                            MatchesRegex("00:1A:7D:DA:71:13 +127  Corvel Classic  \\(paired\\)"),
                            MatchesRegex("00:1A:7D:DA:71:14 +127  Corvel Headset  \\(paired\\)")));
}

// One exchange per framing: what is typed is framed, echoed by the device,
// cut by the same framing and printed.
struct ExchangeCase {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits or underscores.
    const char* label;
    // Given without --sim, which the test adds. The device name must be at index 1, where the test
    // looks it up for the "connected to" message.
    std::vector<std::string> arguments;
    // The child's standard input. Its end matters too: it makes the tool send an unfinished last
    // line, linger and exit.
    std::string input;
    // Expected messages in order, without timestamps; an empty list means that nothing may come
    // back.
    std::vector<std::string> printed;
};

// GoogleTest finds this by the argument's namespace and shows the label in its output instead of
// the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.label; }

// The device echoes bytes and the framing alone decides where messages end. With fixed:4, the
// single line "abcdefgh" is eight bytes and returns as two messages, "abcd" and "efgh". With
// bytes:7E7E, the one "~" (7E) in "a~b" does not end the message. In "one\r\n" the tool drops the
// CR before sending, so "one" returns.
const ExchangeCase exchanges[] = {
    {"LineFeed", {"connect", "Corvel UART", "--framing", "lf"}, "hello\nw\xC3\xB6rld\n\nlast line without end",
     {"hello", "w\xC3\xB6rld", "", "last line without end"}},
    {"LineFeedByDefault", {"connect", "Corvel UART"}, "one\r\ntwo\n", {"one", "two"}},
    {"TerminatorText", {"connect", "Corvel Serial", "--framing", "text:END"}, "abc\nxyz\n", {"abc", "xyz"}},
    {"LengthInHex", {"connect", "Corvel Serial", "--framing", "length", "--hex"}, "00 01 FF\n0a0d\n",
     {"00 01 FF", "0A 0D"}},
    {"FixedLength", {"connect", "Corvel UART", "--framing", "fixed:4"}, "abcdefgh\n", {"abcd", "efgh"}},
    {"HexThroughAByteTerminator", {"connect", "Corvel UART", "--framing", "bytes:00", "--hex"}, "41 09 5C 01 42\n",
     {"41 09 5C 01 42"}},
    {"ClassicCrLf", {"connect", "Corvel Classic", "--classic", "--framing", "crlf"}, "AT\nAT+NAME?\n",
     {"AT", "AT+NAME?"}},
    {"ClassicBytesTerminator", {"connect", "Corvel Classic", "--classic", "--framing", "bytes:7E7E"}, "a~b\n",
     {"a~b"}},
    {"ConfiguredCharacteristicsInLowerCase",
     {"connect", "Corvel UART", "--tx", "6e400002-b5a3-f393-e0a9-e50e24dcca9e", "--rx",
      "6e400003-b5a3-f393-e0a9-e50e24dcca9e"},
     "configured\n", {"configured"}},
    // The receive characteristic chosen instead of the default binding is one
    // that never notifies: the echo does not come back.
    {"ConfiguredReceiveCharacteristicReplacesTheDefault",
     {"connect", "Corvel Serial", "--tx", "FFE1", "--rx", "2A29"}, "unheard\n", {}},
};

class ToolExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Checks both output streams: the connection notice belongs on standard error, and messagesOf
// reports a failure for any line of standard output that is not a stamped message.
TEST_P(ToolExchange, TypedLinesComeBackAsMessages) {
    const ExchangeCase& c = GetParam();
    // A copy, because the parameter is const and --sim goes in front. The name check below reads
    // c.arguments, where index 1 is still the device.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "--sim");
    const ChildResult result = corvel(arguments, c.input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to " + c.arguments[1]));
    EXPECT_EQ(messagesOf(result), c.printed);
}

// Names each test by its label instead of by its index, so a failing case can be found and run by
// name.
INSTANTIATE_TEST_SUITE_P(Framings, ToolExchange, ::testing::ValuesIn(exchanges),
                         [](const auto& param) { return std::string(param.param.label); });

// The zero byte is the terminator because it does not occur in the input, so every typed byte
// reaches the printer. Tab becomes \t, the backslash is doubled and byte 01 becomes \x01, which
// keeps the message on one line.
TEST(Tool, TextModeEscapesControlBytesOnOneLine) {
    const ChildResult result = corvel({"--sim", "connect", "Corvel UART", "--framing", "bytes:00"}, "a\tb\\c\x01\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(messagesOf(result), ElementsAre("a\\tb\\\\c\\x01"));
}

// The two runs are separate processes that each build the demo world anew, so this passes only if
// a peripheral gets the same identifier both times.
TEST(Tool, ConnectsByTheIdentifierTheScanPrinted) {
    const ChildResult scan = corvel({"--sim", "scan"});
    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    const auto rows = linesOf(scan.out);
    ASSERT_FALSE(rows.empty());
    // 36 is the length of an identifier: 32 hexadecimal digits and four hyphens. The first row is
    // Corvel UART, as the scan test requires.
    std::string identifier = rows.front().substr(0, 36);
    // Lower case shows that a person may type the identifier in either case. The inner cast is
    // needed because tolower is undefined for negative char values.
    for (char& c : identifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const ChildResult result = corvel({"--sim", "connect", identifier}, "by identifier\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("connected to Corvel UART"));
    EXPECT_THAT(messagesOf(result), ElementsAre("by identifier"));
}

// The tool rewrites the address to 00:1A:7D:DA:71:13 before handing it to the plug-in. The name in
// the notice shows that the address led to the right device.
TEST(Tool, ConnectsToAClassicDeviceByAddressWithHyphens) {
    const ChildResult result = corvel({"--sim", "connect", "00-1a-7d-da-71-13", "--classic"}, "by address\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("connected to Corvel Classic"));
    EXPECT_THAT(messagesOf(result), ElementsAre("by address"));
}

// Services stand at the margin and their characteristics are indented by two spaces, in the order
// in which DemoWorld adds them. The exact comparison also rules out any notice on standard output.
TEST(Tool, GattListsServicesWithTheirCharacteristics) {
    const ChildResult result = corvel({"--sim", "gatt", "Corvel Serial"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "FFE0\n  FFE1\n180A\n  2A29\n");
}

TEST(Tool, PlugInLinesStayOffTheResultsUnlessAskedFor) {
    // Changes CORVEL_LOG in a copy of noBus, so the two runs differ in that variable alone.
    const auto run = [](std::optional<std::string> log) {
        auto environment = noBus;
        environment["CORVEL_LOG"] = std::move(log);
        return corvel({"--sim", "connect", "Corvel UART"}, "ping\n", environment);
    };
    // The message must be the same with and without logging; what changes is whether the plug-in's
    // own line shows up on standard error.
    const ChildResult quiet = run(std::nullopt);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_THAT(messagesOf(quiet), ElementsAre("ping"));
    EXPECT_THAT(quiet.err, Not(HasSubstr("Connected !!")));

    const ChildResult verbose = run("stderr");
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_THAT(messagesOf(verbose), ElementsAre("ping"));
    EXPECT_THAT(verbose.err, HasSubstr("Connected !!"));
}

// Every failure: its exit code and its one line on standard error.
struct FailureCase {
    // Test name suffix, with the same limits as the label of ExchangeCase.
    const char* label;
    // The complete command line after the program name; unlike in ExchangeCase, a case that needs
    // --sim lists it itself.
    std::vector<std::string> arguments;
    std::string input;
    // 1 when the run fails or an option's value cannot be used, 2 when the command line itself is
    // wrong, such as an unknown option or a missing device.
    int exitCode;
    // A part of standard error, not all of it, so texts that depend on the system can be left out
    // after the prefix.
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

// Must stay above the table: both are initialized at run time in order of definition, and the
// table copies this string.
const std::string plainLibrary =
#ifdef CORVEL_LIB
    CORVEL_LIB;
#else
    "";
#endif

// Cases with the device "X" expect a complaint about the command line or an option value, not
// about a device that cannot be found. Corvel Flaky drops its link after 1 s, within the 2 s the
// tool lingers after the end of input, so the loss is noticed before a normal exit.
const FailureCase failures[] = {
    {"NoLowEnergyRadio", {"--lib", plainLibrary, "scan"}, "", 1, "corvel: no radio: "},
    {"NoClassicRadio", {"--lib", plainLibrary, "connect", "Anything", "--classic"}, "", 1, "corvel: no radio: "},
    {"NoRadioBehindTheDefaultLibrary", {"scan"}, "", 1, "corvel: no radio: "},
    {"DeviceNotFound", {"--sim", "connect", "Nobody"}, "", 1, "corvel: device not found: Nobody"},
    {"GattDeviceNotFound", {"--sim", "gatt", "Nobody"}, "", 1, "corvel: device not found: Nobody"},
    {"ClassicDeviceNotPaired", {"--sim", "connect", "Corvel Speaker", "--classic"}, "", 1,
     "corvel: device not found: Corvel Speaker is not among the paired devices"},
    {"ConnectionFailed", {"--sim", "connect", "Corvel Headset", "--classic"}, "", 1,
     "corvel: connection failed: Corvel Headset"},
    {"NotConnectedAfterTheLinkDropped", {"--sim", "connect", "Corvel Flaky"}, "a\n", 1,
     "corvel: not connected: the connection to Corvel Flaky"},
    {"CannotLoad", {"--lib", "/nonexistent/libcorvel.so", "scan"}, "", 1, "corvel: cannot load the plug-in: "},
    {"NotASimulatedBuild", {"--sim", "--lib", plainLibrary, "scan"}, "", 1,
     "is not a build on the simulated radio"},
    {"FixedLengthBelowOne", {"--sim", "connect", "X", "--framing", "fixed:0"}, "", 1, "corvel: --framing fixed: "},
    {"BytesNotHexadecimal", {"--sim", "connect", "X", "--framing", "bytes:0G"}, "", 1, "corvel: --framing bytes: "},
    {"UnknownFraming", {"--sim", "connect", "X", "--framing", "cobs"}, "", 1, "corvel: unknown framing \"cobs\""},
    {"NotAUuid", {"--sim", "connect", "X", "--tx", "not-a-uuid"}, "", 1, "corvel: --tx needs a characteristic UUID"},
    {"NoCommand", {}, "", 2, "corvel: no command\nusage: "},
    {"UnknownCommand", {"frobnicate"}, "", 2, "corvel: unknown command \"frobnicate\""},
    {"UnknownOption", {"scan", "--fast"}, "", 2, "corvel: unknown option --fast"},
    {"ScanTakesNoDevice", {"scan", "X"}, "", 2, "corvel: scan takes no device"},
    {"ConnectNeedsADevice", {"connect"}, "", 2, "corvel: connect needs one device"},
    {"OptionWithoutValue", {"connect", "X", "--framing"}, "", 2, "corvel: --framing needs a value"},
    {"FramingOutsideConnect", {"gatt", "X", "--framing", "lf"}, "", 2, "belong to connect"},
    {"GattOnClassic", {"gatt", "X", "--classic"}, "", 2, "it takes no --classic"},
};

class ToolFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolFailure, SaysWhatWentWrong) {
    const FailureCase& c = GetParam();
    // When the build names no library, the cases that would pass it carry an empty argument
    // instead. No other case has one, so this skips exactly those.
    if (plainLibrary.empty() && std::find(c.arguments.begin(), c.arguments.end(), "") != c.arguments.end()) {
        GTEST_SKIP() << "this build has no libcorvel.so";
    }
    const ChildResult result = corvel(c.arguments, c.input);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // Searching backwards from position 0 can match only at the very start. The substring check
    // above would also accept the message in the middle of other output.
    EXPECT_EQ(result.err.rfind("corvel: ", 0), 0u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFailure, ::testing::ValuesIn(failures),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace corvel::test
