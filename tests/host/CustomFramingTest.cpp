// A framing implemented by the host through the three callbacks of
// __GetIStreamManagerInstance, over a Classic device that sends back what it
// receives.

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// The host's side of the framing: what the callbacks saw and how they answer.
struct HostFraming {
    // Not recursive: a callback holding it must let go before calling lastInvoker(), which locks
    // it again.
    std::mutex mutex;
    // Gains one entry per installation, so its size also tells whether an installation took place.
    std::vector<std::pair<std::int32_t, void*>> invokers;  // (bridge id, invoker)
    std::vector<std::vector<std::uint8_t>> formatted;     // inputs of formatDataToSend
    std::vector<std::vector<std::uint8_t>> chunks;        // inputs of handleReceivedData
    // formatDataToSend's answer.
    std::int64_t resultLength = 0;
    // Kept apart from resultLength so that a test can report a length shorter than the buffer, or
    // a length with no buffer at all.
    std::size_t bufferSize = 0;
    bool returnNull = false;
    // handleReceivedData cuts each chunk in two messages at this offset (no cut: -1).
    int splitAt = -1;

    // hostFormat and the other callbacks are plain functions without a context argument, so they
    // find their state through this one object. It lives across tests, which makes reset()
    // necessary before each.
    static HostFraming& get() {
        static HostFraming framing;
        return framing;
    }
    void reset() {
        std::lock_guard lock(mutex);
        invokers.clear();
        formatted.clear();
        chunks.clear();
        resultLength = 0;
        bufferSize = 0;
        returnNull = false;
        splitAt = -1;
    }
    // Gives the invoker of the latest installation, or null when none has happened. It takes the
    // lock itself, so the caller must not hold it.
    void* lastInvoker() {
        std::lock_guard lock(mutex);
        return invokers.empty() ? nullptr : invokers.back().second;
    }
};

// Answers with whatever the test configured. The length is stored before the null return, so a
// null buffer can come with a non-zero length. Otherwise a new buffer is filled with consecutive
// letters: a bufferSize of 5 gives "abcde", which makes any cut visible in the written bytes.
extern "C" unsigned char* hostFormat(int32_t, const unsigned char* bytes, uint64_t length, int64_t* resultLength) {
    HostFraming& framing = HostFraming::get();
    std::lock_guard lock(framing.mutex);
    framing.formatted.push_back(bytesOf(bytes, length));
    *resultLength = framing.resultLength;
    if (framing.returnNull) return nullptr;
    auto* result = new unsigned char[framing.bufferSize];
    for (std::size_t i = 0; i < framing.bufferSize; ++i) result[i] = static_cast<unsigned char>('a' + i);
    return result;
}

// Records the chunk and, if asked, hands it back as two messages before returning. With splitAt 2
// and five bytes, the calls pass 2 bytes from the start and 3 from offset 2.
extern "C" void hostHandle(int32_t, const unsigned char* bytes, uint64_t length) {
    HostFraming& framing = HostFraming::get();
    int splitAt = -1;
    {
        // The inner block releases the mutex before the calls back into the library. lastInvoker()
        // locks the same mutex, so holding it here would lock it twice on one thread.
        std::lock_guard lock(framing.mutex);
        framing.chunks.push_back(bytesOf(bytes, length));
        splitAt = framing.splitAt;
    }
    // The begin and end markers go into the same recorder as the library's events, so their
    // positions show whether messages were delivered inside this call.
    HostRecorder::get().add({"handle-begin", 0, {}, false, {}, {}});
    if (splitAt >= 0) {
        void* invoker = framing.lastInvoker();
        __InvokeOnDataReceived(invoker, bytes, splitAt);
        __InvokeOnDataReceived(invoker, bytes + splitAt, static_cast<int32_t>(length) - splitAt);
    }
    HostRecorder::get().add({"handle-end", 0, {}, false, {}, {}});
}

extern "C" void hostSetInvoker(int32_t id, void* invoker) {
    HostFraming& framing = HostFraming::get();
    std::lock_guard lock(framing.mutex);
    framing.invokers.emplace_back(id, invoker);
}

// Each test starts with a cleared HostFraming and one serial device that returns what is written
// to it, so a send also produces received data once simulated time runs.
class CustomFraming : public HostTest {
protected:
    SerialDevice serial;

    void SetUp() override {
        HostTest::SetUp();
        HostFraming::get().reset();
        serial = SerialDevice::add("SPP-1", "00-00-00-00-00-01");
        corvel_sim_classic_loopback(serial.device, 1);
    }

    static void* newBridge(std::int32_t id) { return __GetIStreamManagerInstance(id, hostFormat, hostHandle, hostSetInvoker); }

    // Brings an instance to the listening state in the order needed: choose the framing, connect,
    // let time pass, listen. A null bridge skips the framing step. The check is an EXPECT because
    // gtest's ASSERT macros return without a value and can't be used in a function that returns
    // one.
    void* connected(void* bridge) {
        void* handle = newInstance("SPP-1", false);
        if (bridge) __setCustomStreamManager(handle, bridge);
        __Connect(handle);
        corvel_sim_run(1.0);
        EXPECT_TRUE(__isConnected(handle));
        __startListening(handle);
        return handle;
    }

    static std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& event : HostRecorder::get().events()) out.push_back(event.kind);
        return out;
    }
};

// No simulated time runs between installing and checking, so the invoker must arrive during the
// __setCustomStreamManager call itself.
TEST_F(CustomFraming, InstallingHandsTheHostItsInvokerBeforeReturning) {
    void* bridge = newBridge(77);
    ASSERT_NE(bridge, nullptr);
    void* handle = newInstance("SPP-1", false);
    __setCustomStreamManager(handle, bridge);
    ASSERT_EQ(HostFraming::get().invokers.size(), 1u);
    EXPECT_EQ(HostFraming::get().invokers[0].first, 77);
    EXPECT_NE(HostFraming::get().invokers[0].second, nullptr);

    // The first framing choice stays: a second installation does nothing.
    __setCustomStreamManager(handle, bridge);
    EXPECT_EQ(HostFraming::get().invokers.size(), 1u);
}

// Delivery is synchronous: both messages lie between handle-begin and handle-end. A queued
// delivery would put them after handle-end, when the chunk's bytes might no longer be valid.
TEST_F(CustomFraming, TwoMessagesHandedBackInsideHandleArriveInOrderBeforeItReturns) {
    HostFraming::get().splitAt = 2;
    void* handle = connected(newBridge(5));
    const unsigned char chunk[] = {'a', 'b', 'c', 'd', 'e'};
    corvel_sim_classic_send(serial.device, chunk, 5);
    corvel_sim_run(1.0);

    EXPECT_EQ(kinds(), (std::vector<std::string>{"OnConnected", "handle-begin", "OnBinaryDataReceived",
                                                 "OnBinaryDataReceived", "handle-end"}));
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, bytes("ab"));
    EXPECT_EQ(messages[1].bytes, bytes("cde"));
    // Messages carry the instance's id, not the bridge id 5 given to newBridge().
    EXPECT_EQ(messages[0].id, __getId(handle));
    ASSERT_EQ(HostFraming::get().chunks.size(), 1u);
    EXPECT_EQ(HostFraming::get().chunks[0], bytes("abcde"));
}

// One answer of hostFormat and the bytes expected on the wire. PrintTo makes gtest show the label
// in failure output instead of the raw bytes of the struct.
struct FormatCase {
    const char* label;
    std::int64_t resultLength;
    std::size_t bufferSize;
    bool returnNull;
    const char* written;

    friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.label; }
};

class CustomFormat : public CustomFraming, public ::testing::WithParamInterface<FormatCase> {};

// The reported length decides, not the buffer's size: 3 of 5 letters writes "abc". Null, zero and
// negative lengths all reduce to an empty frame, which is still written and leaves the error at 0.
TEST_P(CustomFormat, WritesExactlyTheResultLengthOfTheHostsBuffer) {
    const FormatCase& c = GetParam();
    HostFraming::get().resultLength = c.resultLength;
    HostFraming::get().bufferSize = c.bufferSize;
    HostFraming::get().returnNull = c.returnNull;
    WriteLog writes;
    void* handle = connected(newBridge(1));
    __sendData(handle, "hi");
    EXPECT_EQ(__getLastError(handle), 0);

    ASSERT_EQ(HostFraming::get().formatted.size(), 1u);
    EXPECT_EQ(HostFraming::get().formatted[0], bytes("hi"));
    // Time has not run since the send, so the write must already have happened when __sendData
    // returned.
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_EQ(writes.writes()[0].bytes, bytes(c.written));
}

INSTANTIATE_TEST_SUITE_P(Results, CustomFormat,
                         ::testing::Values(FormatCase{"ThreeOfFive", 3, 5, false, "abc"},
                                           FormatCase{"Whole", 5, 5, false, "abcde"},
                                           FormatCase{"NullWithZero", 0, 0, true, ""},
                                           FormatCase{"NullWithLength", 4, 0, true, ""},
                                           FormatCase{"ZeroLength", 0, 5, false, ""},
                                           FormatCase{"NegativeLength", -3, 5, false, ""}),
                         [](const auto& row) { return std::string(row.param.label); });

// The invoker works outside a hostHandle call too, with no simulated time running. Of the four
// calls the first carries three bytes; the lengths 0 and -4, and null bytes with length 0, count
// as empty messages and are delivered with a non-null address.
TEST_F(CustomFraming, MessagesHandedBackAnyTimeIncludingEmptyOnes) {
    void* handle = connected(newBridge(1));
    void* invoker = HostFraming::get().lastInvoker();
    ASSERT_NE(invoker, nullptr);

    const unsigned char data[] = {9, 8, 7};
    __InvokeOnDataReceived(invoker, data, 3);
    __InvokeOnDataReceived(invoker, data, 0);
    __InvokeOnDataReceived(invoker, nullptr, 0);
    __InvokeOnDataReceived(invoker, data, -4);
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].bytes, (std::vector<std::uint8_t>{9, 8, 7}));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_TRUE(messages[i].bytes.empty()) << i;
        EXPECT_FALSE(messages[i].nullBytes) << i;
        EXPECT_EQ(messages[i].id, __getId(handle));
    }
}

// Three calls must be ignored: a null invoker, an address that was not handed out as one, and null
// bytes with a length of 1. The last differs from null with length 0, which delivers an empty
// message.
TEST_F(CustomFraming, UnusableInvokersOrBytesDeliverNothing) {
    connected(newBridge(1));
    int notAnInvoker = 0;
    const unsigned char data[] = {1};
    __InvokeOnDataReceived(nullptr, data, 1);
    __InvokeOnDataReceived(&notAnInvoker, data, 1);
    __InvokeOnDataReceived(HostFraming::get().lastInvoker(), nullptr, 1);
    EXPECT_TRUE(events("OnBinaryDataReceived").empty());
}

// The terminator framing was set first, so installing the bridge has no effect and the host is not
// even given an invoker. The echo of "x" then arrives without either host callback running.
TEST_F(CustomFraming, ABuiltInFramingChosenFirstStays) {
    void* handle = newInstance("SPP-1", false);
    __setTerminatorBasedStream(handle, "\n", true);
    __setCustomStreamManager(handle, newBridge(1));
    EXPECT_TRUE(HostFraming::get().invokers.empty());

    __Connect(handle);
    corvel_sim_run(1.0);
    __startListening(handle);
    __sendData(handle, "x");
    corvel_sim_run(1.0);
    EXPECT_TRUE(HostFraming::get().formatted.empty());
    EXPECT_TRUE(HostFraming::get().chunks.empty());
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, bytes("x"));
}

// The bridge id is 3 for both installations, so it can't tell the instances apart; the invoker
// does.
TEST_F(CustomFraming, OneBridgeInTwoInstancesGivesEachItsOwnInvoker) {
    SerialDevice::add("SPP-2", "00-00-00-00-00-02");
    void* bridge = newBridge(3);
    void* one = newInstance("SPP-1", false);
    void* two = newInstance("SPP-2", false);
    __setCustomStreamManager(one, bridge);
    __setCustomStreamManager(two, bridge);
    ASSERT_EQ(HostFraming::get().invokers.size(), 2u);
    EXPECT_EQ(HostFraming::get().invokers[0].first, 3);
    EXPECT_EQ(HostFraming::get().invokers[1].first, 3);
    EXPECT_NE(HostFraming::get().invokers[0].second, HostFraming::get().invokers[1].second);

    const unsigned char data[] = {1};
    // The second instance's invoker is called first. If messages went by installation order and
    // not by invoker, the ids below would come out swapped.
    __InvokeOnDataReceived(HostFraming::get().invokers[1].second, data, 1);
    __InvokeOnDataReceived(HostFraming::get().invokers[0].second, data, 1);
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, __getId(two));
    EXPECT_EQ(messages[1].id, __getId(one));
}

// All three callbacks may be null, including the one that receives the invoker, so installation
// must not call it. Sending "x" loses its content but still produces one write, of zero bytes.
TEST_F(CustomFraming, NullHostCallbacksAreSkipped) {
    WriteLog writes;
    void* handle = newInstance("SPP-1", false);
    __setCustomStreamManager(handle, __GetIStreamManagerInstance(1, nullptr, nullptr, nullptr));
    __Connect(handle);
    corvel_sim_run(1.0);
    __startListening(handle);
    __sendData(handle, "x");
    corvel_sim_run(1.0);
    // No formatter: an empty frame; no receiver: the looped-back chunk is dropped.
    ASSERT_EQ(writes.writes().size(), 1u);
    EXPECT_TRUE(writes.writes()[0].bytes.empty());
    EXPECT_TRUE(events("OnBinaryDataReceived").empty());
}

}  // namespace
}  // namespace hosttest
