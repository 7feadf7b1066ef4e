// The bound on a terminator framing's unterminated message: a device that
// never sends the terminator cannot grow the host's memory without end.

#include "stream/BluetoothBytesTerminatorBasedStream.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/BluetoothTerminatorCharStreamManager.h"
#include "stream/PendingMessage.h"
#include "stream/StreamRig.h"
#include "support/LogCapture.h"

namespace corvel::test {
namespace {

constexpr std::size_t kBound = PendingMessage<ByteArray>::kMaxPendingMessage;
constexpr std::size_t kKept = PendingMessage<ByteArray>::kKeptCapacity;
const std::string kDropLine = "Message dropped: more than 16777216 bytes without a terminator";

// Keeps each message as it is: a 16 MiB message written out as text by the
// recording listener would cost the test seconds.
class WholeMessages : public RecordingListener {
public:
    void OnDataReceived(const std::string& text) override { messages.push_back(text); }
    void OnBinaryDataReceived(ByteView bytes) override { messages.push_back(textOf(bytes)); }
    std::vector<std::string> messages;
};

// One terminator framing, its terminator on the wire, and what it holds.
struct Bounded {
    const char* name;
    ChooseFraming choose;
    std::string terminator;
    std::function<std::size_t(const StreamRig&)> pending;
    std::function<std::size_t(const StreamRig&)> capacity;
};

// A rig whose listener keeps the messages whole.
struct BoundRig {
    explicit BoundRig(const Bounded& framing) : rig(framing.choose, listener) {}
    std::vector<std::string> delivered() const { return listener->messages; }

    std::shared_ptr<WholeMessages> listener = std::make_shared<WholeMessages>();
    StreamRig rig;
};

std::vector<Bounded> framings() {
    return {
        {"one byte", [](BluetoothHelper& h) { h.setTerminatorBasedStream("\n", true); }, "\n",
         [](const StreamRig& r) { return r.framing<BluetoothOneCharTerminatorBasedStream>()->buffered().size(); },
         [](const StreamRig& r) { return r.framing<BluetoothOneCharTerminatorBasedStream>()->bufferedCapacity(); }},
        {"text", [](BluetoothHelper& h) { h.setTerminatorBasedStream("END", true); }, "END",
         [](const StreamRig& r) { return r.framing<BluetoothTerminatorCharStreamManager>()->buffered().size(); },
         [](const StreamRig& r) { return r.framing<BluetoothTerminatorCharStreamManager>()->bufferedCapacity(); }},
        {"byte sequence", [](BluetoothHelper& h) { h.setBytesTerminatorBasedStream({0xAA, 0xBB, 0xCC}, true); },
         "\xAA\xBB\xCC",
         [](const StreamRig& r) { return r.framing<BluetoothBytesTerminatorBasedStream>()->buffered().size(); },
         [](const StreamRig& r) { return r.framing<BluetoothBytesTerminatorBasedStream>()->bufferedCapacity(); }},
    };
}

// `size` message bytes without a terminator, in chunks as a link delivers them.
void feedFiller(StreamRig& rig, std::size_t size) {
    const std::string chunk(64 * 1024, 'x');
    while (size > 0) {
        const std::size_t take = std::min(size, chunk.size());
        rig.feed(std::string_view(chunk).substr(0, take));
        size -= take;
    }
}

TEST(PendingBound, MessageOfExactlyTheBoundIsDeliveredAndItsCapacityReleased) {
    for (const auto& f : framings()) {
        SCOPED_TRACE(f.name);
        LogCapture log;
        BoundRig bound(f);
        StreamRig& rig = bound.rig;
        feedFiller(rig, kBound);
        EXPECT_EQ(f.pending(rig), kBound);
        rig.feed(f.terminator + "next" + f.terminator);
        const auto messages = bound.delivered();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].size(), kBound);
        EXPECT_EQ(messages[1], "next");
        EXPECT_FALSE(log.contains(kDropLine));
        EXPECT_LE(f.capacity(rig), kKept);
    }
}

TEST(PendingBound, PastTheBoundTheMessageIsDroppedUpToTheNextTerminator) {
    // The stretch after the drop ends with the terminator whole in one chunk,
    // cut across two chunks, or cut at every byte.
    struct Ending {
        const char* name;
        std::function<std::vector<std::string>(const std::string& terminator)> chunks;
    };
    const std::vector<Ending> endings = {
        {"terminator in one chunk", [](const std::string& t) { return std::vector<std::string>{"more" + t + "next" + t}; }},
        {"terminator across chunks",
         [](const std::string& t) {
             return std::vector<std::string>{"more" + t.substr(0, t.size() / 2), t.substr(t.size() / 2) + "next" + t};
         }},
        {"one byte a chunk",
         [](const std::string& t) {
             std::vector<std::string> out;
             for (char c : "more" + t + "next" + t) out.emplace_back(1, c);
             return out;
         }},
    };
    for (const auto& f : framings()) {
        for (const auto& e : endings) {
            SCOPED_TRACE(std::string(f.name) + ", " + e.name);
            LogCapture log;
            BoundRig bound(f);
        StreamRig& rig = bound.rig;
            feedFiller(rig, kBound + 1);
            EXPECT_EQ(f.pending(rig), 0u);
            EXPECT_LE(f.capacity(rig), kKept);
            EXPECT_EQ(log.count(kDropLine), 1u);
            // Still no terminator: nothing more is kept and nothing more is said.
            feedFiller(rig, 3 * 64 * 1024);
            EXPECT_EQ(f.pending(rig), 0u);
            rig.feedAll(e.chunks(f.terminator));
            EXPECT_EQ(bound.delivered(), std::vector<std::string>{"next"});
            EXPECT_EQ(log.count(kDropLine), 1u);
        }
    }
}

TEST(PendingBound, AMessageCompletedPastTheBoundIsDropped) {
    for (const auto& f : framings()) {
        SCOPED_TRACE(f.name);
        LogCapture log;
        BoundRig bound(f);
        StreamRig& rig = bound.rig;
        feedFiller(rig, kBound - 2);
        rig.feed("abcd" + f.terminator + "next" + f.terminator);
        EXPECT_EQ(bound.delivered(), std::vector<std::string>{"next"});
        EXPECT_EQ(log.count(kDropLine), 1u);
        EXPECT_LE(f.capacity(rig), kKept);
    }
}

TEST(PendingBound, CapacityOfALargeMessageIsReleasedOnceDelivered) {
    for (const auto& f : framings()) {
        SCOPED_TRACE(f.name);
        BoundRig bound(f);
        StreamRig& rig = bound.rig;
        feedFiller(rig, 2 * kKept);
        EXPECT_GE(f.capacity(rig), 2 * kKept);
        rig.feed(f.terminator);
        ASSERT_EQ(bound.delivered().size(), 1u);
        EXPECT_LE(f.capacity(rig), kKept);
    }
}

}  // namespace
}  // namespace corvel::test
