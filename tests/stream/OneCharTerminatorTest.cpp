#include "stream/BluetoothOneCharTerminatorBasedStream.h"

#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

using namespace std::string_literals;

ChooseFraming oneChar(std::string terminator, bool append = true) {
    return [terminator, append](BluetoothHelper& h) { h.setTerminatorBasedStream(terminator, append); };
}

TEST(OneCharTerminator, ReceiveTable) {
    const std::vector<ReceiveRow<std::string>> rows = {
        {"messages, an empty one, and a rest", "\n", {"ab\ncd", "\n\nx"}, {"ab", "cd", ""}, "x"},
        {"chunk ending with the terminator", "\n", {"ab\n"}, {"ab"}, ""},
        {"chunk without the terminator", "\n", {"abc"}, {}, "abc"},
        {"message over several chunks", "\n", {"ab", "cd", "e\nf"}, {"abcde"}, "f"},
        {"empty chunks change nothing", "\n", {"", "a", "", "\n"}, {"a"}, ""},
        {"terminator only", "\n", {"\n"}, {""}, ""},
        {"CR LF text ends at LF, keeps CR", "\r\n", {"hi\r\n"}, {"hi\r"}, ""},
        {"empty text splits at zero bytes", "", {"a\0b\0"s, "\0"s}, {"a", "b", ""}, ""},
        {"non-ASCII first character splits at zero", "\xC3\xA9", {"x\xC3\xA9\0y"s}, {"x\xC3\xA9"}, "y"},
        {"bytes above 0x7F are data", "#", {"\xFF\x80#\xFE"}, {"\xFF\x80"}, "\xFE"},
    };
    expectReceiveTable<BluetoothOneCharTerminatorBasedStream>(
        rows, [](const std::string& terminator) { return oneChar(terminator); });
}

TEST(OneCharTerminator, SendTable) {
    const std::vector<SendRow> rows = {
        {"\n", true, "hi", "hi\n"},
        {"\n", true, "", "\n"},
        {"\n", false, "hi", "hi"},
        {"\n", false, "", ""},
        {"\r\n", true, "hi", "hi\n"},       // only the LF is added
        {"", true, "hi", "hi\0"s},
        {"#", true, "a\xFF", "a\xFF#"},
    };
    expectSendTable(rows, oneChar);
}

}  // namespace
}  // namespace corvel::test
