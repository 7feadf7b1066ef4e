#include "stream/BluetoothBytesTerminatorBasedStream.h"

#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

ChooseFraming bytesTerminator(std::string terminator, bool append = true) {
    return [terminator, append](BluetoothHelper& h) { h.setBytesTerminatorBasedStream(bytesOf(terminator), append); };
}

TEST(BytesTerminator, ReceiveTable) {
    const std::vector<ReceiveRow<std::string>> rows = {
        {"CR LF split over chunks", "\r\n", {"ab\r", "\ncd"}, {"ab"}, "cd", 0},
        {"failed CR is data, second CR starts a match", "\r\n", {"x\r\r\n"}, {"x\r"}, "", 0},
        {"two empty messages", "\r\n", {"\r\n\r\n"}, {"", ""}, "", 0},
        {"restart only at the failed byte", "AAB", {"AAAB"}, {}, "AAAB", 0},
        {"same, byte by byte", "AAB", {"A", "A", "A", "B"}, {}, "AAAB", 0},
        {"terminator only", "AAB", {"AAB"}, {""}, "", 0},
        {"partial match kept outside the buffer", "\r\n", {"ab\r"}, {}, "ab", 1},
        {"carried match fails on the next chunk", "\r\n", {"ab\r", "x\r\n"}, {"ab\rx"}, "", 0},
        {"carried match fails and restarts", "AAB", {"xA", "xAAB"}, {"xAx"}, "", 0},
        {"long carried match completes", "ABCD", {"m", "A", "B", "C", "Dn"}, {"m"}, "n", 0},
        {"single byte like the one-char framing", "\n", {"ab\ncd", "\n\nx"}, {"ab", "cd", ""}, "x", 0},
        {"arbitrary bytes", std::string("\0\xFF", 2), {std::string("a\0\xFF" "b\0", 5), std::string("\xFF", 1)},
         {"a", "b"}, "", 0},
    };
    expectReceiveTable<BluetoothBytesTerminatorBasedStream>(
        rows, [](const std::string& terminator) { return bytesTerminator(terminator); });
}

TEST(BytesTerminator, SendTable) {
    const std::vector<SendRow> rows = {
        {"\r\n", true, "hi", "hi\r\n"},
        {"\r\n", true, "", "\r\n"},
        {"\r\n", false, "hi", "hi"},
        {"AAB", true, "x", "xAAB"},
    };
    expectSendTable(rows, bytesTerminator);
}

}  // namespace
}  // namespace corvel::test
