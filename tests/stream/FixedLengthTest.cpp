#include "stream/BluetoothFixedLengthStreamManager.h"

#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

ChooseFraming fixedLength(std::int64_t length) {
    return [length](BluetoothHelper& h) { h.setFixedLengthBasedStream(length); };
}

TEST(FixedLength, ReceiveTable) {
    const std::vector<ReceiveRow<std::int64_t>> rows = {
        {"documented chunks", 4, {"123", "456789"}, {"1234", "5678"}, "9"},
        {"exactly one message", 4, {"abcd"}, {"abcd"}, ""},
        {"three messages in one chunk", 4, {"aaaabbbbcccc"}, {"aaaa", "bbbb", "cccc"}, ""},
        {"length 1: every byte", 1, {"xyz", "w"}, {"x", "y", "z", "w"}, ""},
        {"buffered part completed, then whole ones", 3, {"a", "bcdefgh"}, {"abc", "def"}, "gh"},
        {"tiny chunks", 3, {"a", "b", "", "c", "d"}, {"abc"}, "d"},
    };
    expectReceiveTable<BluetoothFixedLengthStreamManager>(rows, fixedLength);
}

TEST(FixedLength, SendsDataUnchanged) {
    // Data shorter or longer than the length is neither padded nor split, and empty data stays
    // empty.
    EXPECT_EQ(frameWritten(fixedLength(4), bytesOf("abc")), "abc");
    EXPECT_EQ(frameWritten(fixedLength(4), bytesOf("abcdefgh")), "abcdefgh");
    EXPECT_EQ(frameWritten(fixedLength(4), {}), "");
}

}  // namespace
}  // namespace corvel::test
