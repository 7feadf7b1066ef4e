#include "stream/BluetoothTerminatorCharStreamManager.h"

#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

// The terminator is captured by value, since the returned function runs after this call has ended.
ChooseFraming multiChar(std::string terminator, bool append = true) {
    return [terminator, append](BluetoothHelper& h) { h.setTerminatorBasedStream(terminator, append); };
}

TEST(TerminatorChar, ReceiveTable) {
    const std::vector<ReceiveRow<std::string>> rows = {
        {"documented two-chunk stream", "##", {"ab#", "#cd####ef"}, {"ab", "cd", ""}, "ef"},
        {"non-overlapping from the left", "aa", {"aaa"}, {""}, "a"},
        {"then one more a", "aa", {"aaa", "a"}, {"", ""}, ""},
        {"same stream byte by byte", "aa", {"a", "a", "a", "a"}, {"", ""}, ""},
        {"terminator split over chunks", "##", {"x#", "#"}, {"x"}, ""},
        {"three characters split 2+1", "abc", {"xab", "cy"}, {"x"}, "y"},
        {"three characters split 1+2", "abc", {"xa", "bcab", "c"}, {"x", ""}, ""},
        {"self-overlapping terminator", "aba", {"ab", "ababa"}, {"", "b"}, ""},
        {"partial terminator is kept", "abc", {"xab", "ab"}, {}, "xabab"},
        {"partial then full in the chunk", "abc", {"xab", "zabc"}, {"xabz"}, ""},
        {"no terminator", "##", {"abc", "d#e"}, {}, "abcd#e"},
        {"CR LF CR LF ends a block", "\r\n\r\n", {"a\r\nb\r\n", "\r\nc"}, {"a\r\nb"}, "c"},
        {"bytes above 0x7F pass through", "##", {"\xE9\xFF##\x80"}, {"\xE9\xFF"}, "\x80"},
        {"empty chunk changes nothing", "##", {"a#", "", "#"}, {"a"}, ""},
    };
    expectReceiveTable<BluetoothTerminatorCharStreamManager>(
        rows, [](const std::string& terminator) { return multiChar(terminator); }, Delivered::Text);
}

TEST(TerminatorChar, SendTable) {
    const std::vector<SendRow> rows = {
        {"##", true, "hi", "hi##"},
        {"##", true, "", "##"},
        {"##", false, "hi", "hi"},
        {"##", true, "h\xE9", "h\xE9##"},                                   // raw byte kept
        {"\xE2\x86\x92\xE2\x86\x92", true, "ok", "ok\xE2\x86\x92\xE2\x86\x92"},  // UTF-8 terminator
    };
    expectSendTable(rows, multiChar);
}

}  // namespace
}  // namespace corvel::test
