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

// Runs the tool once to its end and hands back its exit code with what it wrote to each stream.
// The default environment is noBus, so a call that leaves out --sim meets a machine without a
// reachable system bus, whatever machine the tests run on.
ChildResult corvel(std::vector<std::string> arguments, const std::string& input = "",
                   std::map<std::string, std::optional<std::string>> environment = noBus) {
    // The program's own path has to come first, as argv[0]. The list was taken by value, so the
    // caller's copy keeps its indexes.
    arguments.insert(arguments.begin(), CORVEL_TOOL);
    return runChild(arguments, input, environment, std::chrono::seconds(60));
}

TEST(Tool, VersionIsTheProjectVersion) {
    const ChildResult result = corvel({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    // The whole output is compared, so even one extra line fails. The std::string on the left
    // makes + a concatenation.
    EXPECT_EQ(result.out, std::string("corvel ") + CORVEL_VERSION + "\n");
}

TEST(Tool, LowEnergyScanListsEveryAdvertisingPeripheralWithIdentifierAndRssi) {
    const ChildResult result = corvel({"--sim", "scan"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Builds the pattern of one whole row: an upper-case identifier, at least one space, a
    // negative number, exactly two spaces and the name. The name goes into the expression as it
    // is, so a name with characters such as ( or + would have to be escaped.
    const auto row = [](const char* name) {
        return MatchesRegex(std::string("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} +-[0-9]+  ") + name);
    };
    // ElementsAre fixes the number and the order of the rows: a fourth device, or the same three
    // in another order, fails.
    EXPECT_THAT(linesOf(result.out), ElementsAre(row("Corvel UART"), row("Corvel Serial"), row("Corvel Flaky")));
}

TEST(Tool, ClassicScanListsTheInquiryThenThePairedDevices) {
    // Here --sim stands after the command, while the scan above has it in front, so the two tests
    // together hold the option to working in both places.
    const ChildResult result = corvel({"scan", "--classic", "--sim"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Corvel Speaker has an inquiry row but no paired one, which the failure case
    // ClassicDeviceNotPaired relies on. The paired rows want 127 without a minus sign and the
    // inquiry rows want one, so neither kind can pass for the other.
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
    // Becomes the last part of the test's name, so it must be unique within its table and made of
    // letters and digits only.
    const char* label;
    // The command comes first and the device second, because the test reads the device back as
    // arguments[1]. --sim is left out here and added by the test.
    std::vector<std::string> arguments;
    std::string input;
    // The messages in the order they arrive. An empty list demands that nothing comes back, while
    // an empty string in the list stands for one empty message.
    std::vector<std::string> printed;
};

// GoogleTest finds this overload through the namespace of its argument. Without it, a failing case
// would be shown as the raw bytes of the struct instead of its label.
void PrintTo(const ExchangeCase& c, std::ostream* out) { *out << c.label; }

// A typed line and a printed message need not match one to one: under fixed:4 the single line
// "abcdefgh" comes back as "abcd" and "efgh". In LineFeed the empty line returns as an empty
// message, and the last line is sent although no line end follows it. In hex mode "0a0d" may be
// typed in lower case and unspaced, and is printed as "0A 0D". In ClassicBytesTerminator the text
// holds a single ~, which is 7E, so half of the terminator 7E7E must not cut the message.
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

// Adds nothing to the base class: it only ties the suite's name to its parameter type, so that the
// table above can be attached to it.
class ToolExchange : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ToolExchange, TypedLinesComeBackAsMessages) {
    const ExchangeCase& c = GetParam();
    // The parameter is const and shared, so --sim goes into a copy. That also keeps the device at
    // c.arguments[1] for the check below.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "--sim");
    const ChildResult result = corvel(arguments, c.input);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Checked in every case, so the one that expects no messages still has to prove that it got a
    // connection.
    EXPECT_THAT(result.err, HasSubstr("corvel: connected to " + c.arguments[1]));
    EXPECT_EQ(messagesOf(result), c.printed);
}

// The label ends the full name, as in
// Framings/ToolExchange.TypedLinesComeBackAsMessages/FixedLength, which is what a test filter has
// to match. The outer param is GoogleTest's record about the test, the inner one the case itself.
INSTANTIATE_TEST_SUITE_P(Framings, ToolExchange, ::testing::ValuesIn(exchanges),
                         [](const auto& param) { return std::string(param.param.label); });

// The tab comes back as \t, the backslash as two backslashes and the byte 1 as \x01. Doubling the
// backslash keeps a typed backslash followed by t distinct from a real tab. The framing ends
// messages at a zero byte, which the input does not contain, so all of it stays one message.
TEST(Tool, TextModeEscapesControlBytesOnOneLine) {
    const ChildResult result = corvel({"--sim", "connect", "Corvel UART", "--framing", "bytes:00"}, "a\tb\\c\x01\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(messagesOf(result), ElementsAre("a\\tb\\\\c\\x01"));
}

TEST(Tool, ConnectsByTheIdentifierTheScanPrinted) {
    // The scan and the connection are separate processes, so this passes only if the identifier
    // stays the same from one run to the next.
    const ChildResult scan = corvel({"--sim", "scan"});
    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    const auto rows = linesOf(scan.out);
    // Has to stop the test here: front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(rows.empty());
    // An identifier has 36 characters: 8 + 4 + 4 + 4 + 12 digits and four hyphens. The first row
    // is Corvel UART, as the scan test above fixes.
    std::string identifier = rows.front().substr(0, 36);
    // The scan prints upper case, so lowering the letters shows that the match ignores case. The
    // inner cast is needed because std::tolower is undefined for a negative char.
    for (char& c : identifier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const ChildResult result = corvel({"--sim", "connect", identifier}, "by identifier\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The message has to give the device's name, although only its identifier was typed.
    EXPECT_THAT(result.err, HasSubstr("connected to Corvel UART"));
    EXPECT_THAT(messagesOf(result), ElementsAre("by identifier"));
}

TEST(Tool, ConnectsToAClassicDeviceByAddressWithHyphens) {
    // Differs from the printed form 00:1A:7D:DA:71:13 in two ways at once, the separator and the
    // letter case.
    const ChildResult result = corvel({"--sim", "connect", "00-1a-7d-da-71-13", "--classic"}, "by address\n");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("connected to Corvel Classic"));
    EXPECT_THAT(messagesOf(result), ElementsAre("by address"));
}

TEST(Tool, GattListsServicesWithTheirCharacteristicsPropertiesAndStandardNames) {
    const ChildResult result = corvel({"--sim", "gatt", "Corvel Serial"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Compared as one text, so the order, the two-space indent and the column gaps all count. A
    // UUID without a standard name, such as FFE0, ends its line without trailing spaces. The
    // properties listed here also explain the refusals among the failure cases: FFE1 has no read,
    // 2A29 has nothing else.
    EXPECT_EQ(result.out,
              "FFE0\n"
              "  FFE1  [write, notify]\n"
              "180A  Device Information\n"
              "  2A29  [read]  Manufacturer Name String\n"
              "180F  Battery\n"
              "  2A19  [read, notify]  Battery Level\n"
              "1802  Immediate Alert\n"
              "  2A06  [write without response]  Alert Level\n");

    // The second device covers 128-bit UUIDs of its own, which are printed in full and carry no
    // name.
    const ChildResult uart = corvel({"--sim", "gatt", "Corvel UART"});
    ASSERT_EQ(uart.exitCode, 0) << uart.err;
    EXPECT_EQ(uart.out,
              "6E400001-B5A3-F393-E0A9-E50E24DCCA9E\n"
              "  6E400002-B5A3-F393-E0A9-E50E24DCCA9E  [write, write without response]\n"
              "  6E400003-B5A3-F393-E0A9-E50E24DCCA9E  [notify]\n");
}

// One characteristic command each: what it prints on standard output and
// the line it says on standard error.
struct CharacteristicCase {
    const char* label;
    std::vector<std::string> arguments;
    // Everything expected on standard output, compared exactly. For notify it is compared after
    // the time stamps have been taken off.
    std::string out;
    // Needs only to occur somewhere in standard error. An empty text is found in any string, so
    // the read cases check nothing there.
    std::string err;
};

void PrintTo(const CharacteristicCase& c, std::ostream* out) { *out << c.label; }

// The byte counts follow from the arguments: "68 69" is two bytes, "hello" five, and "02" one,
// which also asks for the singular "byte". The battery reads 64 in hex, which is 100, so the first
// notification, one lower, is 63. The UART characteristic allows both kinds of write, and
// WriteText shows that the one with response is used when no option asks otherwise.
const CharacteristicCase characteristicCases[] = {
    {"ReadAsText", {"read", "Corvel Serial", "2A29"}, "Corvel\n", ""},
    {"ReadInHexInLowerCase", {"read", "Corvel Serial", "2a19", "--hex"}, "64\n", ""},
    // The battery notifies a level one lower each second: 99, 98, 97.
    {"NotifyCounted", {"notify", "Corvel Serial", "2A19", "--count", "3", "--hex"}, "63\n62\n61\n",
     "corvel: listening to 2A19 of 180F on Corvel Serial"},
    {"WriteHexWithResponse", {"write", "Corvel Serial", "FFE1", "68 69"}, "",
     "corvel: wrote 2 bytes to FFE1 of FFE0 (with response)"},
    {"WriteText", {"write", "Corvel UART", "6e400002-b5a3-f393-e0a9-e50e24dcca9e", "--text", "hello"}, "",
     "corvel: wrote 5 bytes to 6E400002-B5A3-F393-E0A9-E50E24DCCA9E of 6E400001-B5A3-F393-E0A9-E50E24DCCA9E (with "
     "response)"},
    {"WriteWithoutResponseWhereOnlyThatIsAllowed", {"write", "Corvel Serial", "2A06", "02", "--without-response"}, "",
     "corvel: wrote 1 byte to 2A06 of 1802 (without response)"},
};

// A fixture of its own, because a parameterized suite has a single parameter type.
class ToolCharacteristic : public ::testing::TestWithParam<CharacteristicCase> {};

TEST_P(ToolCharacteristic, DoesWhatItSays) {
    const CharacteristicCase& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(arguments.begin(), "--sim");
    const ChildResult result = corvel(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // c.arguments still begins with the command, since --sim went into the copy only.
    if (c.arguments[0] == "notify") {
        // Each value stamped with its (virtual) time, as the messages of connect.
        std::string values;
        // Puts a line end back after each value, so that three notifications become
        // "63\n62\n61\n", the form the table uses.
        for (const std::string& value : messagesOf(result)) values += value + "\n";
        EXPECT_EQ(values, c.out);
    } else {
        EXPECT_EQ(result.out, c.out);
    }
    EXPECT_THAT(result.err, HasSubstr(c.err));
}

INSTANTIATE_TEST_SUITE_P(Commands, ToolCharacteristic, ::testing::ValuesIn(characteristicCases),
                         [](const auto& param) { return std::string(param.param.label); });

// The live line of a search: on a terminal it counts time and devices as the
// scan goes and is erased before the results; into a pipe nothing of it.
TEST(Tool, ScanShowsItsProgressOnATerminalOnly) {
    // This list goes to the runner directly and not through corvel(), so it has to name the
    // program itself.
    const std::vector<std::string> arguments = {CORVEL_TOOL, "--sim", "scan"};
    // Standard error is a terminal in this run, while the results are still collected separately
    // in out.
    const ChildResult watched = runWithTerminalError(arguments, noBus, std::chrono::seconds(60));
    ASSERT_EQ(watched.exitCode, 0) << watched.err;
    // The carriage return goes back to the start of the line and ESC[K erases from the cursor to
    // its end, so a shorter text leaves no remains of a longer one before it.
    EXPECT_THAT(watched.err, HasSubstr("\rscanning 0.0 s, 0 devices heard\033[K"));
    EXPECT_THAT(watched.err, HasSubstr("\rscanning 2.0 s, 3 devices heard\033[K"));
    // The last thing written erases the line, so that the results stand alone.
    EXPECT_THAT(watched.err, ::testing::EndsWith("\r\033[K"));
    EXPECT_EQ(linesOf(watched.out).size(), 3u) << watched.out;

    const ChildResult piped = corvel({"--sim", "scan"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    // Both runs must print the same bytes, signal strengths included, so this also depends on the
    // simulated world repeating itself exactly.
    EXPECT_EQ(piped.out, watched.out);
}

TEST(Tool, InquiryShowsItsTimeOnATerminal) {
    const ChildResult watched =
        runWithTerminalError({CORVEL_TOOL, "--sim", "scan", "--classic"}, noBus, std::chrono::seconds(60));
    ASSERT_EQ(watched.exitCode, 0) << watched.err;
    // The erase code has to follow the seconds directly, so the line of an inquiry carries no
    // count of devices, unlike that of a Low Energy scan.
    EXPECT_THAT(watched.err, HasSubstr("\rinquiry 0.0 s\033[K"));
    EXPECT_THAT(watched.err, HasSubstr("\rinquiry 2.0 s\033[K"));
    EXPECT_THAT(watched.err, ::testing::EndsWith("\r\033[K"));
}

TEST(Tool, PlugInLinesStayOffTheResultsUnlessAskedFor) {
    // Runs the same exchange with CORVEL_LOG as the only difference. The environment is a copy, so
    // noBus stays unchanged for the other tests.
    const auto run = [](std::optional<std::string> log) {
        auto environment = noBus;
        environment["CORVEL_LOG"] = std::move(log);
        return corvel({"--sim", "connect", "Corvel UART"}, "ping\n", environment);
    };
    const ChildResult quiet = run(std::nullopt);
    ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
    EXPECT_THAT(messagesOf(quiet), ElementsAre("ping"));
    // "Connected !!" serves as the mark of the log lines: its absence here means something only
    // because the second run finds it.
    EXPECT_THAT(quiet.err, Not(HasSubstr("Connected !!")));

    const ChildResult verbose = run("stderr");
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    // Asking for the log must not change the messages; the log lines only join standard error.
    EXPECT_THAT(messagesOf(verbose), ElementsAre("ping"));
    EXPECT_THAT(verbose.err, HasSubstr("Connected !!"));
}

// Without a bus nothing else can be asked: the doctor says so, checks what
// needs no bus, and fails.
TEST(Tool, DoctorSaysWhatToDoWithoutASystemBus) {
    // Runs without --sim, since doctor refuses the simulated radio, and relies on noBus for the
    // missing bus.
    const ChildResult result = corvel({"doctor"});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto lines = linesOf(result.out);
    // Stops the test unless there are exactly two lines, because both are indexed below.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_THAT(lines[0], MatchesRegex("system bus +not reachable .*: start D-Bus .*DBUS_SYSTEM_BUS_ADDRESS=.*"));
    // Only the label is fixed: the rest depends on the machine that runs the test.
    EXPECT_THAT(lines[1], MatchesRegex("rfkill +.*"));
}

// Every failure: its exit code and its one line on standard error.
struct FailureCase {
    const char* label;
    // The complete argument list, with --sim written out where a case wants it, because some cases
    // test what happens without it.
    std::vector<std::string> arguments;
    std::string input;
    // In this table 2 goes with a command line of the wrong shape, such as a missing device or an
    // option of another command. 1 goes with a bad value, such as fixed:0, and with what fails
    // while running.
    int exitCode;
    // Any part of standard error. Some cases give only the middle of the line, so the start is
    // checked separately by the test.
    std::string message;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

// Stays empty in a build without the library, which the test below takes as the sign to skip. It
// must be defined before the table, because the entries copy its value while they are initialized
// in the order of this file.
const std::string plainLibrary =
#ifdef CORVEL_LIB
    CORVEL_LIB;
#else
    "";
#endif

// Several cases also fix the order of the checks. The device X is not in the demo world, yet
// fixed:0 has to be reported as a framing error, so option values are judged before the device is
// looked for. Likewise most cases with exit code 2 run without --sim and without a bus, and must
// still complain about the command line and not about a missing radio.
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
    // --tx and --rx: both or neither, and only characteristics the device has.
    {"TxWithoutRx", {"--sim", "connect", "Corvel UART", "--tx", "FFE1"}, "", 2, "corvel: --tx without --rx"},
    {"RxWithoutTx", {"--sim", "connect", "Corvel UART", "--rx", "FFE1"}, "", 2, "corvel: --rx without --tx"},
    {"ReceiveCharacteristicTheDeviceLacks",
     {"--sim", "connect", "Corvel UART", "--tx", "6E400002-B5A3-F393-E0A9-E50E24DCCA9E", "--rx", "FFE1"}, "a\n", 1,
     "corvel: the device has no characteristic FFE1 (--rx)"},
    {"TransmitCharacteristicTheDeviceLacks", {"--sim", "connect", "Corvel Serial", "--tx", "FFE2", "--rx", "FFE1"},
     "a\n", 1, "corvel: the device has no characteristic FFE2 (--tx)"},
    // Hints for a name the plug-in does not match.
    {"NameInAnotherCase", {"--sim", "connect", "corvel uart"}, "", 1,
     "corvel: device not found: corvel uart did not answer the scan; did you mean \"Corvel UART\"?"},
    {"ClassicNameInAnotherCase", {"--sim", "connect", "CORVEL CLASSIC", "--classic"}, "", 1,
     "is not among the paired devices; did you mean \"Corvel Classic\"?"},
    {"ClassicDeviceWithoutClassic", {"--sim", "connect", "Corvel Classic"}, "", 1,
     "did not answer the scan; it is a Classic device: add --classic"},
    {"ClassicAddressWithoutClassic", {"--sim", "connect", "00:1A:7D:DA:71:13"}, "", 1,
     "it is a Classic device: add --classic"},
    {"LowEnergyDeviceWithClassic", {"--sim", "connect", "Corvel UART", "--classic"}, "", 1,
     "is not among the paired devices; it is a Low Energy device: leave out --classic"},
    {"GattNameInAnotherCase", {"--sim", "gatt", "corvel serial"}, "", 1, "did you mean \"Corvel Serial\"?"},
    // The characteristic commands refuse what the characteristic cannot do.
    {"ReadMissingCharacteristic", {"--sim", "read", "Corvel Serial", "2A30"}, "", 1,
     "corvel: the device has no characteristic 2A30"},
    {"ReadNotReadable", {"--sim", "read", "Corvel Serial", "FFE1"}, "", 1,
     "corvel: FFE1 of FFE0 cannot be read: it allows write, notify"},
    {"WriteNotWritable", {"--sim", "write", "Corvel Serial", "2A29", "01"}, "", 1,
     "corvel: 2A29 of 180A cannot be written: it allows read"},
    {"WithoutResponseNotAllowed", {"--sim", "write", "Corvel Serial", "FFE1", "01", "--without-response"}, "", 1,
     "corvel: FFE1 of FFE0 takes no write without response"},
    {"WithoutResponseWhereThePlugInWritesWithResponse",
     {"--sim", "write", "Corvel UART", "6E400002-B5A3-F393-E0A9-E50E24DCCA9E", "01", "--without-response"}, "", 1,
     "also takes writes with response"},
    {"NotifyNotNotifying", {"--sim", "notify", "Corvel Serial", "2A29"}, "", 1,
     "corvel: 2A29 of 180A cannot be subscribed to: it allows read"},
    {"NotifyMissingCharacteristic", {"--sim", "notify", "Corvel UART", "2A19"}, "", 1,
     "corvel: the device has no characteristic 2A19"},
    {"ReadDeviceNotFound", {"--sim", "read", "Nobody", "2A29"}, "", 1, "corvel: device not found: Nobody"},
    {"WriteNotHexadecimal", {"--sim", "write", "Corvel Serial", "FFE1", "6G"}, "", 1,
     "corvel: write needs hexadecimal bytes"},
    {"ReadNotAUuid", {"--sim", "read", "Corvel Serial", "battery"}, "", 1,
     "corvel: read needs a characteristic UUID"},
    {"CountBelowOne", {"--sim", "notify", "Corvel Serial", "2A19", "--count", "0"}, "", 1,
     "corvel: --count needs a number of 1 or more"},
    {"ReadNeedsACharacteristic", {"read", "X"}, "", 2, "corvel: read needs a device and a characteristic"},
    {"WriteNeedsBytes", {"write", "X", "FFE1"}, "", 2, "corvel: write needs a device, a characteristic and the bytes"},
    {"WriteBytesAndText", {"write", "X", "FFE1", "01", "--text", "a"}, "", 2,
     "corvel: write with --text needs a device and a characteristic"},
    {"TextOutsideWrite", {"read", "X", "FFE1", "--text", "a"}, "", 2, "belong to write"},
    {"CountOutsideNotify", {"read", "X", "FFE1", "--count", "2"}, "", 2, "--count belongs to notify"},
    {"ReadOnClassic", {"read", "X", "FFE1", "--classic"}, "", 2, "it takes no --classic"},
    {"DoctorOnTheSimulatedRadio", {"--sim", "doctor"}, "", 2, "doctor checks this machine's BlueZ"},
    {"DoctorOfTwoDevices", {"doctor", "X", "Y"}, "", 2, "doctor takes at most one device"},
    {"DoctorWithClassic", {"doctor", "--classic"}, "", 2, "doctor checks what both radios need; it takes no --classic"},
    {"HexOutsideItsCommands", {"write", "X", "FFE1", "01", "--hex"}, "", 2, "--hex belongs to connect, read and notify"},
};

class ToolFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ToolFailure, SaysWhatWentWrong) {
    const FailureCase& c = GetParam();
    // An empty argument can only come from plainLibrary, as no case passes one for another reason.
    // A new case that needs an empty argument would be skipped in a build without the library.
    if (plainLibrary.empty() && std::find(c.arguments.begin(), c.arguments.end(), "") != c.arguments.end()) {
        GTEST_SKIP() << "this build has no libcorvel.so";
    }
    const ChildResult result = corvel(c.arguments, c.input);
    // The three checks are all EXPECT, so one run shows a wrong code together with a wrong
    // message.
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // rfind with position 0 can match only at the very start, which makes this a test for the
    // prefix. It adds what the substring check leaves open in cases such as "belong to connect".
    EXPECT_EQ(result.err.rfind("corvel: ", 0), 0u) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolFailure, ::testing::ValuesIn(failures),
                         [](const auto& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace corvel::test
