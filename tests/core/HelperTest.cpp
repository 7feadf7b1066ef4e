/*
 * Tests the behaviour common to all helpers through TestHelper, whose radio records writes and
 * lets a test inject received bytes. A test typically chooses a framing, moves the connection
 * state with InvokeOnConnected or InvokeOnConnectionFailed, then sends or receives and compares
 * the recorded writes, the listener's events and the stored error. Sending and listening need a
 * connection first and a framing second. Ids and the nearby list are shared between helpers, so
 * what one test does to them carries over to the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TestHelper.h"
#include "stream/BluetoothBytesTerminatorBasedStream.h"
#include "stream/BluetoothCustomStreamManager.h"
#include "stream/BluetoothFixedLengthStreamManager.h"
#include "stream/BluetoothLengthStreamManager.h"
#include "stream/BluetoothOneCharTerminatorBasedStream.h"
#include "stream/BluetoothTerminatorCharStreamManager.h"

namespace corvel::test {
namespace {

class HelperTest : public ::testing::Test {
protected:
    // The listener is attached after construction, so the search made while the helper is created
    // runs without one.
    void SetUp() override { helper->setOnEventReceivedListener(events); }

    std::shared_ptr<TestHelper> helper = TestHelper::create("device");
    std::shared_ptr<RecordingListener> events = std::make_shared<RecordingListener>();
};

// 127 stands for signal strength while no device is found. getDeviceName returns the name being
// searched for, whereas getBluetoothDeviceName returns that of the device found, which is still
// empty.
TEST_F(HelperTest, NewHelperStartsIdleWithNothingFound) {
    EXPECT_EQ(helper->getLastError(), 0);
    EXPECT_FALSE(helper->isConnected());
    EXPECT_FALSE(helper->connecting());
    EXPECT_EQ(helper->getBluetoothDeviceRssi(), 127);
    EXPECT_EQ(helper->getBluetoothDeviceName(), "");
    EXPECT_EQ(helper->getBluetoothDeviceAddress(), "");
    EXPECT_EQ(helper->getDeviceName(), "device");
    EXPECT_EQ(helper->getDeviceAddress(), std::nullopt);
    EXPECT_EQ(helper->getStreamManager(), nullptr);
    EXPECT_EQ(helper->searches(), 1);  // the construction's search
}

TEST_F(HelperTest, FoundDeviceIsReportedByTheGetters) {
    helper->found(BluetoothDevice("Sensor", "00-1A-7D-DA-71-13", -60));
    EXPECT_EQ(helper->getBluetoothDeviceName(), "Sensor");
    EXPECT_EQ(helper->getBluetoothDeviceAddress(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(helper->getBluetoothDeviceRssi(), -60);
}

// Ids continue from whatever earlier tests used, so only the differences are compared. The cast is
// needed because the addition is done in int: after 32767 the sum is 32768, which becomes -32768
// as a 16-bit value.
TEST(HelperIds, EachHelperTakesTheNextId) {
    const auto first = TestHelper::create();
    const auto second = TestHelper::create();
    const auto third = TestHelper::create();
    EXPECT_EQ(second->getId(), static_cast<std::int16_t>(first->getId() + 1));
    EXPECT_EQ(third->getId(), static_cast<std::int16_t>(second->getId() + 1));
}

TEST(HelperIds, CounterPassesThePositiveRangeAndWrapsIntoNegativeIds) {
    // Walk the counter up to 32767, checking every step, then past it.
    std::int16_t previous = TestHelper::create()->getId();
    // From any starting id, 32767 is at most 65535 steps away, so the guard of 70000 never cuts a
    // correct walk short and only stops a counter that misbehaves.
    for (int guard = 0; previous != 32767 && guard < 70000; ++guard) {
        const std::int16_t id = TestHelper::create()->getId();
        ASSERT_EQ(id, static_cast<std::int16_t>(previous + 1));
        previous = id;
    }
    ASSERT_EQ(previous, 32767);
    // The id after 32767 is -32768, and counting goes on upwards from there to -32767.
    EXPECT_EQ(TestHelper::create()->getId(), -32768);
    EXPECT_EQ(TestHelper::create()->getId(), -32767);
}

// The three operations that need a connection and a framing.
struct GuardedOperation {
    const char* name;
    std::function<void(BluetoothHelper&)> run;
};

const std::vector<GuardedOperation>& guardedOperations() {
    static const std::vector<GuardedOperation> operations = {
        {"sendData", [](BluetoothHelper& h) { h.sendData("hello"); }},
        {"sendBData", [](BluetoothHelper& h) { h.sendBData({1, 2, 3}); }},
        {"startListening", [](BluetoothHelper& h) { h.startListening(); }},
    };
    return operations;
}

// Returns the error carried by the expected exception. Exceptions of other types pass through to
// the test.
BluetoothHelperError failureOf(const std::function<void(BluetoothHelper&)>& run, BluetoothHelper& helper) {
    try {
        run(helper);
    } catch (const BluetoothHelperFailure& failure) {
        return failure.error();
    }
    ADD_FAILURE() << "operation did not fail";
    // ADD_FAILURE does not leave the function, so a value must still be returned. This one differs
    // from both errors the callers expect, so their comparison fails as well.
    return BluetoothHelperError::BluetoothPermissionNotGrantedError;
}

TEST_F(HelperTest, NotConnectedFailsWithNineReadOnce) {
    for (bool withFraming : {false, true}) {
        for (const auto& op : guardedOperations()) {
            SCOPED_TRACE(std::string(op.name) + (withFraming ? " with framing" : " without framing"));
            // Each case gets a new helper, so neither an error nor a framing carries over from the
            // one before.
            auto h = TestHelper::create();
            if (withFraming) h->setLengthBasedStream();
            // The connection is tested first, so a missing framing does not show.
            EXPECT_EQ(failureOf(op.run, *h), BluetoothHelperError::BluetoothNotConnectedError);
            EXPECT_EQ(h->getLastError(), 9);
            // Reading the error clears it, so the second read returns 0.
            EXPECT_EQ(h->getLastError(), 0);
            EXPECT_TRUE(h->radio().writes().empty());
            EXPECT_FALSE(h->radio().isListening());
        }
    }
}

TEST_F(HelperTest, ConnectedWithoutFramingFailsWithFour) {
    for (const auto& op : guardedOperations()) {
        SCOPED_TRACE(op.name);
        auto h = TestHelper::create();
        // InvokeOnConnected sets the connected state without a preceding Connect, so the missing
        // framing is the only obstacle left.
        h->InvokeOnConnected();
        EXPECT_EQ(failureOf(op.run, *h), BluetoothHelperError::BluetoothListeningMethodNotSetError);
        EXPECT_EQ(h->getLastError(), 4);
        EXPECT_EQ(h->getLastError(), 0);
        EXPECT_TRUE(h->radio().writes().empty());
    }
}

// There is one error slot and not a queue. The first failure stores 9, the second replaces it with
// 4, and after one read nothing remains of either.
TEST_F(HelperTest, LaterFailureOverwritesAnUnreadOne) {
    EXPECT_THROW(helper->sendData("x"), BluetoothHelperFailure);
    helper->InvokeOnConnected();
    EXPECT_THROW(helper->sendData("x"), BluetoothHelperFailure);
    EXPECT_EQ(helper->getLastError(), 4);
    EXPECT_EQ(helper->getLastError(), 0);
}

TEST_F(HelperTest, ThrowErrorRecordsTheCase) {
    EXPECT_THROW(helper->throwError(BluetoothHelperError::MethodNotSupportedException), BluetoothHelperFailure);
    EXPECT_EQ(helper->getLastError(), 8);
}

// Two characters become three bytes because e acute takes two in UTF-8. An empty text still causes
// one write, of an empty frame.
TEST_F(HelperTest, SendEncodesTextAsUtf8IntoDataOutAndWritesOneFrame) {
    helper->setFixedLengthBasedStream(4);  // writes data unchanged
    helper->InvokeOnConnected();
    helper->sendData("h\xC3\xA9");
    helper->sendData("");
    helper->sendBData({0x00, 0xFF});
    const std::vector<ByteArray> expected = {{'h', 0xC3, 0xA9}, {}, {0x00, 0xFF}};
    EXPECT_EQ(helper->radio().writes(), expected);
    // dataOut holds the data of the latest send and does not accumulate.
    EXPECT_EQ(helper->getStreamManager()->dataOut(), (ByteArray{0x00, 0xFF}));
    EXPECT_EQ(helper->getLastError(), 0);
}

TEST_F(HelperTest, StartListeningOpensTheTransceiverOnlyWhenCalled) {
    helper->setLengthBasedStream();
    helper->InvokeOnConnected();
    EXPECT_FALSE(helper->radio().isListening());
    helper->startListening();
    EXPECT_TRUE(helper->radio().isListening());
}

// Connection flags and events, as sequences of steps.
struct ConnectionCase {
    const char* name;
    std::vector<std::string> steps;  // "connect", "connected", "failed"
    std::vector<std::string> events;
    bool connected;
};

// A failure raises an event if the helper was connecting or connected, and none when it was idle.
// So "connected, failed, failed" gives one OnConnectionFailed: the first failure returns the
// helper to idle. A repeated "connected" is likewise silent.
TEST_F(HelperTest, ConnectionFlagsFollowTheStateMachine) {
    const std::vector<ConnectionCase> cases = {
        {"failed while idle raises nothing", {"failed"}, {}, false},
        {"connected then lost", {"connected", "failed"}, {"OnConnected", "OnConnectionFailed"}, false},
        {"second connected raises nothing", {"connected", "connected"}, {"OnConnected"}, true},
        {"lost once only", {"connected", "failed", "failed"}, {"OnConnected", "OnConnectionFailed"}, false},
        {"attempt fails", {"connect", "failed"}, {"OnConnectionFailed"}, false},
        {"attempt succeeds", {"connect", "connected"}, {"OnConnected"}, true},
        {"reconnect after loss", {"connect", "connected", "failed", "connect", "connected"},
         {"OnConnected", "OnConnectionFailed", "OnConnected"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = TestHelper::create();
        auto listener = std::make_shared<RecordingListener>();
        h->setOnEventReceivedListener(listener);
        for (const auto& step : c.steps) {
            if (step == "connect") h->Connect();
            if (step == "connected") h->InvokeOnConnected();
            if (step == "failed") h->InvokeOnConnectionFailed();
        }
        EXPECT_EQ(listener->events(), c.events);
        EXPECT_EQ(h->isConnected(), c.connected);
        EXPECT_FALSE(h->connecting());  // every case ends with an outcome or idle
    }
}

// Without a listener the state changes must still happen, since isConnected and the guards on
// sending depend on them and not on the events.
TEST_F(HelperTest, ConnectionEventsWithoutListenerStillMoveTheFlags) {
    helper->setOnEventReceivedListener(nullptr);
    helper->Connect();
    helper->InvokeOnConnected();
    EXPECT_TRUE(helper->isConnected());
    helper->InvokeOnConnectionFailed();
    EXPECT_FALSE(helper->isConnected());
    EXPECT_TRUE(events->events().empty());
}

// Only the current listener is called, and it is not told of the connection that was made before
// it was set.
TEST_F(HelperTest, ReplacedListenerGetsTheLaterEvents) {
    auto second = std::make_shared<RecordingListener>();
    helper->InvokeOnConnected();
    helper->setOnEventReceivedListener(second);
    helper->InvokeOnConnectionFailed();
    EXPECT_EQ(events->events(), std::vector<std::string>{"OnConnected"});
    EXPECT_EQ(second->events(), std::vector<std::string>{"OnConnectionFailed"});
}

// Later choices are ignored without an error, even when they are valid or repeat the first.
// Keeping the same object matters because a framing holds partly received data.
TEST_F(HelperTest, FirstFramingChoiceStays) {
    helper->setLengthBasedStream();
    const auto chosen = helper->getStreamManager();
    ASSERT_NE(std::dynamic_pointer_cast<BluetoothLengthStreamManager>(chosen), nullptr);
    helper->setTerminatorBasedStream("\n", true);
    helper->setBytesTerminatorBasedStream({0x0D, 0x0A}, true);
    helper->setFixedLengthBasedStream(4);
    helper->setLengthBasedStream();
    EXPECT_EQ(helper->getStreamManager(), chosen);
    EXPECT_EQ(helper->getLastError(), 0);
}

// Lengths of zero or less, an empty terminator and a null manager are ignored. They must not count
// as the first choice, or the valid one that follows would be refused.
TEST_F(HelperTest, RefusedChoicesLeaveRoomForALaterValidOne) {
    helper->setFixedLengthBasedStream(0);
    helper->setFixedLengthBasedStream(-5);
    helper->setBytesTerminatorBasedStream({}, true);
    helper->setCustomStreamManager(nullptr);
    EXPECT_EQ(helper->getStreamManager(), nullptr);
    helper->setBytesTerminatorBasedStream({0x0D, 0x0A}, false);
    EXPECT_NE(std::dynamic_pointer_cast<BluetoothBytesTerminatorBasedStream>(helper->getStreamManager()), nullptr);
}

// Length is counted in user-perceived characters, not in bytes or code points. Carriage return
// plus line feed is one character, the reverse order is two. More than one character selects the
// multi-character framing; one or none selects the single-byte framing.
TEST_F(HelperTest, TerminatorTextLengthInCharactersChoosesTheFraming) {
    struct Case {
        const char* text;
        bool multiCharacter;
        std::uint8_t byte;  // for the one-character framing
    };
    const std::vector<Case> cases = {
        {"##", true, 0},
        {"ab", true, 0},
        {"\n\r", true, 0},
        {"\xE2\x86\x92\xE2\x86\x92", true, 0},  // two arrows
        {"\r\n", false, 0x0A},                   // one character
        {"\n", false, 0x0A},
        {"#", false, '#'},
        {"", false, 0},
        {"\xC3\xA9", false, 0},                  // precomposed e acute
        {"e\xCC\x81", false, 0},                 // e + combining acute: one character, not ASCII
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", false, 0},  // a flag: two code points, one character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(RecordingListener::hex(bytesOf(c.text)));
        auto h = TestHelper::create();
        h->setTerminatorBasedStream(c.text, true);
        const auto framing = h->getStreamManager();
        if (c.multiCharacter) {
            EXPECT_NE(std::dynamic_pointer_cast<BluetoothTerminatorCharStreamManager>(framing), nullptr);
        } else {
            const auto oneChar = std::dynamic_pointer_cast<BluetoothOneCharTerminatorBasedStream>(framing);
            ASSERT_NE(oneChar, nullptr);
            // The byte is the ASCII value of the character, or 0 for empty or non-ASCII text.
            // Carriage return plus line feed gives 0x0A.
            EXPECT_EQ(oneChar->terminatorByte(), c.byte);
        }
    }
}

// Received bytes reach the listener through the framing, so the choice alone must connect it to
// the transceiver. Of "abc" the first two bytes form a message, and the third does not appear as
// one.
TEST_F(HelperTest, ChoosingAFramingRegistersItWithTheTransceiver) {
    helper->setFixedLengthBasedStream(2);
    helper->connectAndListen();
    helper->radio().InvokeMessageReceived(bytesOf("abc"));
    EXPECT_EQ(events->messages(), std::vector<ByteArray>{bytesOf("ab")});
}

// Half a frame arrives before the connection is lost and half after it returns. With length 4,
// "ab" and "cd" join into one message, so the buffer is not cleared on loss. Listening is not
// started again either.
TEST_F(HelperTest, FramingAndItsStateSurviveReconnection) {
    helper->setFixedLengthBasedStream(4);
    helper->connectAndListen();
    helper->radio().InvokeMessageReceived(bytesOf("ab"));
    helper->InvokeOnConnectionFailed();
    helper->InvokeOnConnected();
    helper->radio().InvokeMessageReceived(bytesOf("cd"));
    EXPECT_EQ(events->messages(), std::vector<ByteArray>{bytesOf("abcd")});
}

// Name and address exclude each other as search targets: setting one clears the other. Each setter
// also searches, which takes the count from 1 after construction to 2 and then 3.
TEST_F(HelperTest, SetDeviceAddressUpperCasesClearsTheNameAndSearches) {
    helper->setDeviceAddress("00:1a:7d:da:71:13");
    EXPECT_EQ(helper->getDeviceAddress(), "00:1A:7D:DA:71:13");
    EXPECT_EQ(helper->getDeviceName(), std::nullopt);
    EXPECT_EQ(helper->searches(), 2);
    helper->setDeviceName("Other");
    EXPECT_EQ(helper->getDeviceName(), "Other");
    EXPECT_EQ(helper->getDeviceAddress(), std::nullopt);
    EXPECT_EQ(helper->searches(), 3);
}

// The answer comes from a new search each time rather than from the one made at construction.
TEST_F(HelperTest, IsDevicePairedSearchesFirst) {
    EXPECT_FALSE(helper->isDevicePaired());
    EXPECT_EQ(helper->searches(), 2);
}

// The list is replaced through the class and read through two helpers. Both kinds of record, with
// a Bluetooth address and with a UUID, can stand in the same list.
TEST_F(HelperTest, NearbyDevicesAreSharedByAllHelpers) {
    auto other = TestHelper::create("other");
    BluetoothHelper::replaceNearbyDevices({BluetoothDevice("A", "01-02-03-04-05-06", -40),
                                           BluetoothDevice::withUuid("B", "1234-ABCD", -70)});
    for (const auto& h : {helper, other}) {
        const auto devices = h->getNearbyDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].getDeviceAddress(), "01:02:03:04:05:06");
        EXPECT_EQ(devices[1].getDeviceName(), "B");
    }
    // Besides checking that an empty list replaces the old one, this keeps the two records from
    // reaching later tests in the same process.
    BluetoothHelper::replaceNearbyDevices({});
    EXPECT_TRUE(helper->getNearbyDevices().empty());
}

// The text is written as UTF-8 without a framing or a connection having been set up. An empty
// string still produces a write with no bytes.
TEST_F(HelperTest, WriteStringCharacteristicWritesTheUtf8Bytes) {
    const BluetoothHelperCharacteristic characteristic("2a37");
    helper->writeStringCharacteristic(characteristic, "h\xC3\xA9");
    helper->writeStringCharacteristic(characteristic, "");
    const std::vector<ByteArray> expected = {{'h', 0xC3, 0xA9}, {}};
    EXPECT_EQ(helper->characteristicWrites(), expected);
}

}  // namespace
}  // namespace corvel::test
