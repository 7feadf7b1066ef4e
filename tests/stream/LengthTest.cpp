/*
 * Checks the framing that puts a header before each payload: two 0x55 bytes, then the payload size
 * as two bytes, high byte first. Receiving is a state machine fed chunk by chunk, so the table
 * compares the final state and the partial payload as well as the messages. The send tests cover
 * the header, the largest size that fits, and what happens to data that is too long.
 */
#include "stream/BluetoothLengthStreamManager.h"

#include "stream/StreamRig.h"
#include "support/LogCapture.h"

namespace corvel::test {
namespace {

using namespace std::string_literals;
using STATE = BluetoothLengthStreamManager::STATE;

const ChooseFraming kLength = [](BluetoothHelper& h) { h.setLengthBasedStream(); };

ByteArray hexBytes(std::initializer_list<int> values) {
    ByteArray out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

ByteArray concat(ByteArray a, const ByteArray& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Byte values step by 7 modulo 256, so the first 256 bytes are all different. 0x55 first appears
// at index 147: 147 * 7 is 1029, which leaves 5, plus 0x50. A payload of 300 bytes therefore holds
// a preamble byte that must be read as data.
ByteArray payloadOf(std::size_t n) {
    ByteArray payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 0x50);  // includes 0x55
    return payload;
}

struct ReceiveCase {
    const char* name;
    std::vector<ByteArray> chunks;
    std::vector<ByteArray> messages;
    // The state after the last chunk. PRE1 means the framing waits for a new preamble, so nothing
    // is pending.
    STATE state;
    ByteArray buffered;
};

TEST(LengthFraming, ReceiveTable) {
    const ByteArray big = payloadOf(300);
    // 300 is 0x012C, so the length bytes are 0x01 and 0x2C.
    const ByteArray bigFrame = concat(hexBytes({0x55, 0x55, 0x01, 0x2C}), big);
    // In the junk row, 0x12 is dropped, then 0x55 starts a preamble that 0x13 breaks, and both are
    // dropped too. The next two 0x55 bytes form a whole preamble, and the length 1 makes 0x41 the
    // message. In the row of three 0x55 bytes the third is already a length byte, so the framing
    // waits in LENGTH2.
    const std::vector<ReceiveCase> cases = {
        {"300-byte payload", {bigFrame}, {big}, STATE::PRE1, {}},
        {"300-byte payload split after the header and inside it",
         {ByteArray(bigFrame.begin(), bigFrame.begin() + 3), ByteArray(bigFrame.begin() + 3, bigFrame.begin() + 100),
          ByteArray(bigFrame.begin() + 100, bigFrame.end())},
         {big}, STATE::PRE1, {}},
        {"zero length delivers nothing", {hexBytes({0x55, 0x55, 0x00, 0x00})}, {}, STATE::PRE1, {}},
        {"junk and a broken preamble are dropped", {hexBytes({0x12, 0x55, 0x13, 0x55, 0x55, 0x00, 0x01, 0x41})},
         {hexBytes({0x41})}, STATE::PRE1, {}},
        {"third 0x55 is the high length byte", {hexBytes({0x55, 0x55, 0x55})}, {}, STATE::LENGTH2, {}},
        {"payload bytes equal to the preamble are data, then 42 is dropped",
         {hexBytes({0x55, 0x55, 0x00, 0x03, 0x41, 0x55, 0x55}), hexBytes({0x42})}, {hexBytes({0x41, 0x55, 0x55})},
         STATE::PRE1, {}},
        {"two frames in one chunk",
         {hexBytes({0x55, 0x55, 0x00, 0x01, 0x41, 0x55, 0x55, 0x00, 0x02, 0x42, 0x43})},
         {hexBytes({0x41}), hexBytes({0x42, 0x43})}, STATE::PRE1, {}},
        {"payload one byte per chunk",
         {hexBytes({0x55, 0x55, 0x00, 0x05}), hexBytes({1}), hexBytes({2}), hexBytes({3}), hexBytes({4}), hexBytes({5})},
         {hexBytes({1, 2, 3, 4, 5})}, STATE::PRE1, {}},
        {"incomplete payload is kept", {hexBytes({0x55, 0x55, 0x00, 0x04, 0x01, 0x02})}, {}, STATE::DATA,
         hexBytes({0x01, 0x02})},
        {"end of one frame, a whole frame, start of another",
         {hexBytes({0x55, 0x55, 0x00, 0x02, 0x0A}), hexBytes({0x0B, 0x55, 0x55, 0x00, 0x01, 0x0C, 0x55, 0x55, 0x00})},
         {hexBytes({0x0A, 0x0B}), hexBytes({0x0C})}, STATE::LENGTH2, {}},
        {"header split byte by byte", {hexBytes({0x55}), hexBytes({0x55}), hexBytes({0x00}), hexBytes({0x01}), hexBytes({0x7E})},
         {hexBytes({0x7E})}, STATE::PRE1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamRig rig(kLength);
        for (const auto& chunk : c.chunks) rig.feed(chunk);
        EXPECT_EQ(rig.events->messages(), c.messages);
        EXPECT_EQ(rig.binary().size(), c.messages.size());
        const auto framing = rig.framing<BluetoothLengthStreamManager>();
        EXPECT_EQ(framing->currentState(), c.state);
        // For a payload that is still incomplete this holds the part received so far, without the
        // header. In the other rows it is empty.
        EXPECT_EQ(framing->buffered(), c.buffered);
    }
}

TEST(LengthFraming, SendTable) {
    struct SendCase {
        std::size_t size;
        ByteArray header;
    };
    // Empty data still sends a header with length 0. 65535 is the largest size two length bytes
    // can hold, giving 0xFF 0xFF.
    const std::vector<SendCase> cases = {
        {0, hexBytes({0x55, 0x55, 0x00, 0x00})},
        {2, hexBytes({0x55, 0x55, 0x00, 0x02})},
        {300, hexBytes({0x55, 0x55, 0x01, 0x2C})},
        {65535, hexBytes({0x55, 0x55, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const ByteArray data = payloadOf(c.size);
        StreamRig rig(kLength);
        rig.helper->sendBData(data);
        EXPECT_EQ(rig.helper->radio().writes(), std::vector<ByteArray>{concat(c.header, data)});
    }
    // "UU" is 0x55 0x55. The s suffix keeps the zero byte, and "AB" is a separate literal because
    // A and B are hex digits and would otherwise be read as part of the \x02 escape.
    EXPECT_EQ(frameWritten(kLength, bytesOf("AB")), "UU\x00\x02"s + "AB");
}

TEST(LengthFraming, DataTooLongForTheLengthFieldIsNotSent) {
    LogCapture log;
    StreamRig rig(kLength);
    // One byte more than the length field can express. The whole message is refused with a log
    // line: nothing is written, not even a header, and the last error stays 0.
    rig.helper->sendBData(ByteArray(65536, 0x41));
    EXPECT_TRUE(rig.helper->radio().writes().empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Length framing cannot send 65536 bytes (at most 65535)"});
    EXPECT_EQ(rig.helper->getLastError(), 0);
    rig.helper->sendBData(bytesOf("ok"));  // the framing goes on normally
    EXPECT_EQ(rig.writes(), std::vector<std::string>{"UU\x00\x02"s + "ok"});
}

// A refused message is not kept as the last data sent: a host's huge buffer
// would otherwise stay copied until its next send.
TEST(LengthFraming, ARefusedMessageIsNotKept) {
    LogCapture log;
    StreamRig rig(kLength);
    rig.helper->sendBData(bytesOf("ok"));
    rig.helper->sendBData(ByteArray(65536, 0x41));
    // The refused send leaves the data of the earlier successful one in place.
    EXPECT_EQ(rig.helper->getStreamManager()->dataOut(), bytesOf("ok"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Length framing cannot send 65536 bytes (at most 65535)"});
}

}  // namespace
}  // namespace corvel::test
