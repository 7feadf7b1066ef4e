/*
 * Checks the adapter that lets a host supply its own framing. Received chunks go through the
 * adapter to the host object, which hands finished messages back through the callback interface it
 * was given at creation. Outgoing data goes the other way: the host formats it and the transport
 * writes the result. A recording fake plays the host, so both directions can be observed.
 */
#include "stream/BluetoothCustomStreamManager.h"

#include <functional>

#include "stream/StreamRig.h"

namespace corvel::test {
namespace {

// A host-defined framing that records what it is given and replies as told.
class FakeStreamManager : public IStreamManager {
public:
    ByteArray formatDataToSend(ByteView bytes) override {
        ++formatCalls;
        if (emptyFrames) return {};
        ByteArray out = bytesOf("<");
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
    // The chunk is copied before the hook runs, so the record stays complete even if the hook
    // hands messages back at once.
    void handleReceivedData(ByteView bytes) override {
        chunks.emplace_back(bytes.begin(), bytes.end());
        if (onChunk) onChunk(bytes);
    }
    void setInvokeOnDataReceived(IInvokeOnDataReceived* value) override {
        invoker = value;
        ++registrations;
    }

    IInvokeOnDataReceived* invoker = nullptr;
    int registrations = 0;
    int formatCalls = 0;
    bool emptyFrames = false;
    std::vector<ByteArray> chunks;
    std::function<void(ByteView)> onChunk;
};

class CustomFraming : public ::testing::Test {
protected:
    // Must stay declared before the rig. Members are initialised in declaration order, and the
    // rig's initialiser uses this pointer to choose its framing.
    std::shared_ptr<FakeStreamManager> host = std::make_shared<FakeStreamManager>();
    StreamRig rig{[this](BluetoothHelper& h) { h.setCustomStreamManager(host); }};
};

TEST_F(CustomFraming, IntroducesItselfOnceAtCreation) {
    EXPECT_EQ(host->registrations, 1);
    const auto framing = rig.framing<BluetoothCustomStreamManager>();
    EXPECT_EQ(host->invoker, static_cast<IInvokeOnDataReceived*>(framing.get()));
    // A second choice neither replaces the framing nor registers again with the first host.
    rig.helper->setCustomStreamManager(std::make_shared<FakeStreamManager>());  // ignored
    EXPECT_EQ(rig.helper->getStreamManager(), framing);
    EXPECT_EQ(host->registrations, 1);
}

TEST_F(CustomFraming, ChunksReachTheHostUnchanged) {
    const std::vector<std::string> chunks = {"ab", "", std::string("\x00\xFF", 2), "c"};
    for (const auto& chunk : chunks) rig.feed(chunk);
    std::vector<std::string> seen;
    for (const auto& c : host->chunks) seen.push_back(textOf(c));
    EXPECT_EQ(seen, chunks);
    EXPECT_TRUE(rig.events->events().empty());
}

TEST_F(CustomFraming, EveryHandedBackMessageIsDeliveredInOrder) {
    // Splits one chunk into two messages while it is still being received: "abc" gives "a" and
    // then "bc".
    host->onChunk = [this](ByteView bytes) {
        host->invoker->InvokeOnDataReceived(bytes.first(1));
        host->invoker->InvokeOnDataReceived(bytes.subspan(1));
    };
    rig.feed("abc");
    host->invoker->InvokeOnDataReceived(viewOf("later"));  // outside any received chunk
    EXPECT_EQ(rig.binary(), (std::vector<std::string>{"a", "bc", "later"}));
}

TEST_F(CustomFraming, MessagesWithoutListenerAreDropped) {
    // Without a listener a message is lost, not queued, so restoring the listener brings only
    // "kept".
    rig.helper->setOnEventReceivedListener(nullptr);
    host->invoker->InvokeOnDataReceived(viewOf("lost"));
    rig.helper->setOnEventReceivedListener(rig.events);
    host->invoker->InvokeOnDataReceived(viewOf("kept"));
    EXPECT_EQ(rig.binary(), std::vector<std::string>{"kept"});
}

TEST_F(CustomFraming, WritesWhatTheHostFormats) {
    rig.helper->sendData("hi");
    host->emptyFrames = true;
    rig.helper->sendData("ignored");
    EXPECT_EQ(rig.writes(), (std::vector<std::string>{"<hi", ""}));  // an empty frame is still one write
    EXPECT_EQ(host->formatCalls, 2);
}

TEST_F(CustomFraming, NothingToSendDoesNotAskTheHost) {
    // With no data set, the call ends before formatting, so neither the host nor the transport
    // sees anything.
    rig.helper->getStreamManager()->sendData();  // no data set yet
    EXPECT_EQ(host->formatCalls, 0);
    EXPECT_TRUE(rig.writes().empty());
}

}  // namespace
}  // namespace corvel::test
