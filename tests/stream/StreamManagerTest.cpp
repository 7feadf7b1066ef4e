#include <functional>
#include <map>

#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

// A one-character terminator reports messages as bytes through OnBinaryDataReceived, while "##"
// reports text through OnDataReceived.
const ChooseFraming kLines = [](BluetoothHelper& h) { h.setTerminatorBasedStream("\n", true); };

// A listener that runs a step on a chosen delivery (counted from 1), the way a
// host may answer a message with a call that makes the radio deliver again.
class ReenteringListener : public RecordingListener {
public:
    // Records before running the step, so the outer message stands in the log ahead of anything
    // the step causes. Both overrides share one counter, so a step number means the same under
    // byte and text framing.
    void OnBinaryDataReceived(ByteView bytes) override {
        RecordingListener::OnBinaryDataReceived(bytes);
        const auto it = steps.find(++deliveries);
        if (it != steps.end()) it->second();
    }
    void OnDataReceived(const std::string& text) override {
        RecordingListener::OnDataReceived(text);
        const auto it = steps.find(++deliveries);
        if (it != steps.end()) it->second();
    }

    std::map<int, std::function<void()>> steps;
    int deliveries = 0;
};

struct ReentryCase {
    const char* name;
    ChooseFraming choose;
    std::string first;
    std::map<int, std::vector<std::string>> fedOnDelivery;  // delivery number -> chunks fed
    std::vector<std::string> events;
};

TEST(StreamManagerReentrancy, ChunkFedDuringDeliveryIsHandledAfterInOrder) {
    const ChooseFraming multi = [](BluetoothHelper& h) { h.setTerminatorBasedStream("##", true); };
    // In the third case "a" is delivery 1 and feeds "b\nc"; "b" is delivery 2 and feeds "d\n"
    // while "c" is still unread. The expected 63 64 shows that "c" is buffered before the queued
    // "d\n" completes it.
    const std::vector<ReentryCase> cases = {
        {"later chunk's message comes after the current chunk's", kLines, "a\nb\n", {{1, {"c\n"}}},
         {"OnBinaryDataReceived 61", "OnBinaryDataReceived 62", "OnBinaryDataReceived 63"}},
        {"later chunk continues the buffered message", kLines, "a\nb", {{1, {"c\n"}}},
         {"OnBinaryDataReceived 61", "OnBinaryDataReceived 62 63"}},
        {"feeding again while a queued chunk is delivered", kLines, "a\n", {{1, {"b\nc"}}, {2, {"d\n"}}},
         {"OnBinaryDataReceived 61", "OnBinaryDataReceived 62", "OnBinaryDataReceived 63 64"}},
        {"two chunks fed from one delivery", kLines, "a\nb", {{1, {"c", "d\n"}}},
         {"OnBinaryDataReceived 61", "OnBinaryDataReceived 62 63 64"}},
        {"text framing", multi, "a##b", {{1, {"c##"}}}, {"OnDataReceived a", "OnDataReceived bc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto listener = std::make_shared<ReenteringListener>();
        StreamRig rig(c.choose, listener);
        for (const auto& [delivery, chunks] : c.fedOnDelivery) {
            // The step holds the rig by reference, which works because it runs only inside the
            // feed below, while the rig is alive. The chunks are copied into the step.
            listener->steps[delivery] = [&rig, fed = chunks]() { rig.feedAll(fed); };
        }
        rig.feed(c.first);
        EXPECT_EQ(listener->events(), c.events);
    }
}

TEST(StreamManagerReentrancy, ListenerMaySendFromInsideDelivery) {
    auto listener = std::make_shared<ReenteringListener>();
    StreamRig rig(kLines, listener);
    // The send happens between two messages of one chunk: "pong" must still arrive, and the reply
    // must be written once with its terminator.
    listener->steps[1] = [&rig]() { rig.helper->sendData("ack"); };
    rig.feed("ping\npong\n");
    EXPECT_EQ(rig.binary(), (std::vector<std::string>{"ping", "pong"}));
    EXPECT_EQ(rig.writes(), std::vector<std::string>{"ack\n"});
}

// One message per framing, to check delivery without and then with a listener.
struct FramingMessage {
    const char* name;
    ChooseFraming choose;
    std::string wire;     // one complete message on the wire
    std::string event;    // what the listener records for it
};

TEST(StreamManagerDelivery, MessageWithoutListenerIsLostAndTheNextIsDelivered) {
    // The length framing's wire contains a zero byte, so its size 5 is given; without it the
    // string would stop after "UU".
    const std::vector<FramingMessage> framings = {
        {"one character", kLines, "m\n", "OnBinaryDataReceived 6D"},
        {"multi-character", [](BluetoothHelper& h) { h.setTerminatorBasedStream("##", true); }, "m##", "OnDataReceived m"},
        {"byte sequence", [](BluetoothHelper& h) { h.setBytesTerminatorBasedStream({0x0D, 0x0A}, true); }, "m\r\n",
         "OnBinaryDataReceived 6D"},
        {"length", [](BluetoothHelper& h) { h.setLengthBasedStream(); }, std::string("UU\x00\x01m", 5),
         "OnBinaryDataReceived 6D"},
        {"fixed length", [](BluetoothHelper& h) { h.setFixedLengthBasedStream(1); }, "m", "OnBinaryDataReceived 6D"},
    };
    for (const auto& f : framings) {
        SCOPED_TRACE(f.name);
        StreamRig rig(f.choose);
        // The listener is removed only after the rig has connected with it; rig.events keeps it
        // alive to be set again.
        rig.helper->setOnEventReceivedListener(nullptr);
        rig.feed(f.wire);
        rig.helper->setOnEventReceivedListener(rig.events);
        rig.feed(f.wire);
        // Exactly one event holding one "m" proves that the first message was consumed: neither
        // delivered late nor left in the buffer to give "mm".
        EXPECT_EQ(rig.events->events(), std::vector<std::string>{f.event});
    }
}

TEST(StreamManagerDelivery, BytesBeforeListeningAreDropped) {
    // Built by hand because StreamRig starts listening as it connects, leaving no gap in which to
    // feed "early\n". Nothing clears the log here, so OnConnected stays in the expected events.
    auto helper = TestHelper::create();
    auto events = std::make_shared<RecordingListener>();
    helper->setOnEventReceivedListener(events);
    helper->setTerminatorBasedStream("\n", true);
    helper->InvokeOnConnected();
    helper->radio().InvokeMessageReceived(viewOf("early\n"));
    helper->startListening();
    helper->radio().InvokeMessageReceived(viewOf("late\n"));
    EXPECT_EQ(events->events(), (std::vector<std::string>{"OnConnected", "OnBinaryDataReceived 6C 61 74 65"}));
}

TEST(StreamManagerSend, DataOutSlot) {
    StreamRig rig(kLines);
    const auto framing = rig.helper->getStreamManager();
    framing->sendData();  // nothing set yet: nothing written
    // No value and an empty value differ: before any set the slot is nullopt and a send writes
    // nothing, whereas an empty string is data and goes out as a bare "\n".
    EXPECT_EQ(framing->dataOut(), std::nullopt);
    EXPECT_TRUE(rig.writes().empty());

    framing->set(std::string());
    EXPECT_EQ(framing->dataOut(), ByteArray{});
    framing->sendData();  // zero bytes still make a frame
    framing->set(bytesOf("ab"));
    framing->sendData();
    framing->sendData();  // data_out keeps the last data
    // Setting only replaces the slot, so this text is missing from the three writes expected
    // below.
    framing->set(std::string("h\xC3\xA9"));
    EXPECT_EQ(framing->dataOut(), (ByteArray{'h', 0xC3, 0xA9}));
    EXPECT_EQ(rig.writes(), (std::vector<std::string>{"\n", "ab\n", "ab\n"}));
}

}  // namespace
}  // namespace corvel::test

namespace corvel::test {
namespace {

// A new connection begun from inside a delivery (a host that reconnected in
// its receive callback, on a radio that connects at once): the chunk being
// delivered is still cut to its end (its whole messages came over the old
// link), then the framing is emptied; chunks queued before are dropped, and
// what is fed afterwards starts from an empty framing.
TEST(StreamManagerNewConnection, BegunDuringADeliveryTakesEffectAfterTheChunk) {
    auto listener = std::make_shared<ReenteringListener>();
    StreamRig rig(kLines, listener);
    listener->steps[1] = [&rig] {
        rig.feed("queued before\nand cut");
        rig.helper->getStreamManager()->beginConnection();
        rig.feed("new\n");
    };
    rig.feed("one\nrest of the old\nlink's cut");
    EXPECT_EQ(rig.binary(), (std::vector<std::string>{"one", "rest of the old", "new"}));
    EXPECT_TRUE(rig.framing<BluetoothOneCharTerminatorBasedStream>()->buffered().empty());
}

}  // namespace
}  // namespace corvel::test
