// RFCOMM connection of the Classic helper: channel lookup, open outcomes,
// disconnection, received chunks, writes and the refused GATT operations.

#include <functional>
#include <ostream>

#include "ClassicWorld.h"
#include "stream/ITransceiver.h"

namespace corvel::test {
namespace {

using ClassicConnection = ClassicWorld;

// The order of records matters, because each entry becomes one service record in turn. The value
// in expected is the channel that must end up open, and 0 counts as a real channel there, not as
// "none".
struct ChannelCase {
    const char* label;
    std::vector<int> records;
    int expected;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ChannelCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.label; }

class ClassicChannelTable : public ClassicWorld, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ClassicChannelTable, OpensTheFirstRecordThatHasAChannel) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", GetParam().records);
    auto helper = makeHelper("Sensor");
    helper->Connect();
    // Connect only issues the request. Nothing has run the main queue yet, so an event here would
    // mean that the listener was called from inside Connect.
    EXPECT_TRUE(listener->events().empty()) << "the outcome arrives later";
    run();
    // This number is read from the simulated device, so it shows which channel was really opened
    // and does not rely on what the helper says about itself.
    EXPECT_EQ(corvel_sim_classic_open_channel(device), GetParam().expected);
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});
}

// For {-1, 9, 7} the lookup passes over the -1 record, takes 9 and never gets to 7. ChannelZero
// expects 0 although 4 follows, so a lookup that tested for a channel above zero would fail this
// row.
INSTANTIATE_TEST_SUITE_P(Records, ClassicChannelTable,
                         ::testing::Values(ChannelCase{"Single", {3}, 3},
                                           ChannelCase{"SecondRecord", {-1, 5}, 5},
                                           ChannelCase{"FirstOfSeveral", {-1, 9, 7}, 9},
                                           ChannelCase{"ChannelZero", {-1, -1, 0, 4}, 0}),
                         [](const ::testing::TestParamInfo<ChannelCase>& row) { return std::string(row.param.label); });

TEST_F(ClassicConnection, SecondConnectWhilePendingOrConnectedDoesNothing) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    helper->Connect();
    // The identity of the channel object is the evidence in this test: a second open would leave a
    // different object in the helper, even if no extra event were raised.
    const auto pending = helper->getComChannel();
    ASSERT_TRUE(pending != nullptr);
    helper->Connect();
    EXPECT_EQ(helper->getComChannel(), pending);

    run();
    // The same call again, now in the connected state. The run after it gives a wrongly issued
    // open the time to complete and add a second OnConnected.
    helper->Connect();
    run();
    EXPECT_EQ(helper->getComChannel(), pending);
    EXPECT_EQ(corvel_sim_classic_open_channel(device), 1);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});
}

TEST_F(ClassicConnection, RepeatedOpenCompleteRaisesConnectedOnce) {
    addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);
    // The simulated radio completes an open once; a second report comes
    // straight through a delegate of the same helper.
    ClassicBluetoothHelper::ConnectionDelegate delegate(helper);
    // Status 0 reports success for the helper's current channel. The helper is already connected,
    // so the report must be absorbed without a second event.
    delegate.rfcommChannelOpenComplete(helper->getComChannel(), 0);
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});
}

// The two rows without a usable channel keep openMode 0, the mode in which other tests connect, so
// their failure comes from the records alone. OpenRefused has channel 4 and fails through its mode
// instead.
struct SyncFailureCase {
    const char* label;
    std::vector<int> records;
    int openMode;
};
void PrintTo(const SyncFailureCase& c, std::ostream* out) { *out << c.label; }

class ClassicSyncFailure : public ClassicWorld, public ::testing::WithParamInterface<SyncFailureCase> {};

// Neither case gets a platform callback, so the helper reports the failure
// itself, from the main queue once Connect has returned (a listener that
// connects again from OnConnectionFailed must not nest), and must be ready for
// another attempt.
TEST_P(ClassicSyncFailure, ReportsConnectionFailedAndReturnsToIdle) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", GetParam().records);
    corvel_sim_classic_set_open_mode(device, GetParam().openMode);
    auto helper = makeHelper("Sensor");

    // A synchronous failure is delivered as an event, never as an exception, so a host needs only
    // the listener to learn how an attempt ended.
    EXPECT_NO_THROW(helper->Connect());
    EXPECT_TRUE(listener->events().empty()) << "never inside Connect";
    // Zero simulated seconds run only what is already due, so this also requires the failure to be
    // queued without a delay.
    run(0.0);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnectionFailed"});
    EXPECT_FALSE(helper->isConnected());
    // No channel was ever obtained, so none is kept. This differs from an open that is accepted
    // and fails later, where Connect does leave a channel behind.
    EXPECT_EQ(helper->getComChannel(), nullptr);
    EXPECT_EQ(helper->getLastError(), 0);
    // The extra second would bring out a duplicate report, for example one from a late callback on
    // top of the helper's own.
    run(1.0);
    EXPECT_EQ(listener->events().size(), 1u);

    // Channel 6 gives the rows without a usable record something to open, and mode 0 lifts the
    // refusal of the third row. The same helper must then connect, which shows that the failure
    // left no pending state behind.
    corvel_sim_classic_add_service_record(device, 6);
    corvel_sim_classic_set_open_mode(device, 0);
    helper->Connect();
    run();
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnConnectionFailed", "OnConnected"}));
}

INSTANTIATE_TEST_SUITE_P(Connect, ClassicSyncFailure,
                         ::testing::Values(SyncFailureCase{"NoServiceRecords", {}, 0},
                                           SyncFailureCase{"NoRecordWithChannel", {-1, -1}, 0},
                                           SyncFailureCase{"OpenRefused", {4}, 2}),
                         [](const ::testing::TestParamInfo<SyncFailureCase>& row) {
                             return std::string(row.param.label);
                         });

TEST_F(ClassicConnection, FailedOpenReportsConnectionFailedAndAllowsARetry) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {2});
    // In this mode the open request is accepted and the failure arrives through the queue, so
    // Connect returns with a channel set and no event raised.
    corvel_sim_classic_set_open_mode(device, 1);
    auto helper = makeHelper("Sensor");
    helper->Connect();
    const auto failed = helper->getComChannel();
    EXPECT_TRUE(failed != nullptr) << "the request was accepted";
    EXPECT_TRUE(listener->events().empty());
    run();
    EXPECT_FALSE(helper->isConnected());
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnectionFailed"});

    corvel_sim_classic_set_open_mode(device, 0);
    connect(*helper);
    // The retry has to open a channel of its own. Reusing the failed object would let its old
    // outcome be mistaken for the new one.
    EXPECT_NE(helper->getComChannel(), failed);
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnConnectionFailed", "OnConnected"}));
}

TEST_F(ClassicConnection, ChannelClosedByDeviceRaisesFailedThenReconnectReplacesChannel) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);
    const auto first = helper->getComChannel();

    // The close reaches the helper only when the queue runs. A link lost after connecting raises
    // the same OnConnectionFailed as a failed open, so a listener must look at the earlier events
    // to tell the two apart.
    corvel_sim_classic_close(device);
    run();
    EXPECT_FALSE(helper->isConnected());
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnConnected", "OnConnectionFailed"}));
    EXPECT_EQ(helper->getComChannel(), first) << "kept until a new Connect replaces it";

    connect(*helper);
    EXPECT_NE(helper->getComChannel(), first);
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnConnected", "OnConnectionFailed", "OnConnected"}));
}

TEST_F(ClassicConnection, DisconnectWhileConnectedClosesSilently) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);

    helper->Disconnect();
    // The state changes inside Disconnect itself, before the queue has delivered the closed
    // callback.
    EXPECT_FALSE(helper->isConnected());
    run(1.0);
    EXPECT_EQ(corvel_sim_classic_open_channel(device), -1);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"}) << "the closed callback raises nothing";
    // The closed channel object stays in the helper, so a non-null channel is no proof of a
    // connection. Callers have to ask isConnected, as the refused sendData below shows.
    EXPECT_TRUE(helper->getComChannel() != nullptr);
    EXPECT_THROW(helper->sendData("x"), BluetoothHelperFailure);
    EXPECT_EQ(helper->getLastError(), 9);

    connect(*helper);
    EXPECT_EQ(listener->count("OnConnected"), 2u);
}

// The closed callback of the channel Disconnect closed arrives only after the
// host has already asked for a new connection; it must not end that attempt.
TEST_F(ClassicConnection, ReconnectRightAfterDisconnectIsNotFailedByTheOldChannel) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);

    // No run may come between these two calls. It would deliver the old channel's closed callback
    // before the new attempt exists, and the test would no longer cover the overlap.
    helper->Disconnect();
    helper->Connect();
    run();
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(corvel_sim_classic_open_channel(device), 1);
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnConnected", "OnConnected"}));

    // A later close by the device is reported as usual.
    corvel_sim_classic_close(device);
    run();
    EXPECT_FALSE(helper->isConnected());
    EXPECT_EQ(listener->count("OnConnectionFailed"), 1u);
}

// The device closes its channel, and in the same turn, before that close is
// reported, the host disconnects and connects again: the old channel's late
// close and late bytes change nothing for the new connection.
TEST_F(ClassicConnection, ALateCloseOfTheOldChannelDoesNotEndTheNewConnection) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    // The framing is part of the check: the cut text has no newline, so if its bytes reached the
    // framing they would wait there and the next message would read "cut by the closefresh".
    helper->setTerminatorBasedStream("\n", true);
    connect(*helper);
    helper->startListening();
    listener->clear();

    const std::string cut = "cut by the close";
    // Data, close, Disconnect and Connect are all issued before the queue runs once, so the old
    // channel's callbacks come due while the helper already holds the new channel.
    corvel_sim_classic_send(device, reinterpret_cast<const unsigned char*>(cut.data()), static_cast<int>(cut.size()));
    corvel_sim_classic_close(device);
    helper->Disconnect();
    helper->Connect();
    run();
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(corvel_sim_classic_open_channel(device), 1);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});

    // startListening is not called again after the reconnect, so this line arrives only if
    // listening carries over from the old connection to the new one.
    const std::string line = "fresh\n";
    corvel_sim_classic_send(device, reinterpret_cast<const unsigned char*>(line.data()), static_cast<int>(line.size()));
    run();
    EXPECT_EQ(listener->messages(), std::vector<ByteArray>{bytesOf("fresh")});

    // The new channel's own close is reported as usual.
    corvel_sim_classic_close(device);
    run();
    EXPECT_FALSE(helper->isConnected());
    EXPECT_EQ(listener->count("OnConnectionFailed"), 1u);
}

TEST_F(ClassicConnection, DisconnectWhileIdleChangesNothing) {
    addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    helper->Disconnect();
    // The second gives an event queued by mistake the time to show up.
    run(1.0);
    EXPECT_TRUE(listener->events().empty());
    EXPECT_EQ(helper->getComChannel(), nullptr);
}

// An open that never completes: Disconnect cancels it, raises nothing, and a
// late outcome of the cancelled channel changes nothing.
TEST_F(ClassicConnection, DisconnectWhileConnectingCancelsTheAttempt) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    corvel_sim_classic_set_open_mode(device, 3);
    auto helper = makeHelper("Sensor");
    helper->Connect();
    const auto cancelled = helper->getComChannel();
    ASSERT_NE(cancelled, nullptr);
    // Sixty simulated seconds pass with the open still pending. A connect timeout in the helper
    // within that time would raise an event and fail the check below.
    run(60.0);
    helper->Disconnect();
    run(1.0);
    EXPECT_FALSE(helper->isConnected());
    EXPECT_TRUE(listener->events().empty()) << "the closed callback of the cancelled channel raises nothing";

    ClassicBluetoothHelper::ConnectionDelegate late(helper);
    // Both outcomes are tried, 0 for success and 1 for failure, since each would move the helper
    // to a different wrong state if the channel were not compared with the current one.
    late.rfcommChannelOpenComplete(cancelled, 0);
    late.rfcommChannelOpenComplete(cancelled, 1);
    EXPECT_FALSE(helper->isConnected());
    EXPECT_TRUE(listener->events().empty());

    corvel_sim_classic_set_open_mode(device, 0);
    connect(*helper);
    EXPECT_NE(helper->getComChannel(), cancelled);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});

    // A late outcome of the cancelled channel does not take over the new link either.
    late.rfcommChannelOpenComplete(cancelled, 1);
    EXPECT_TRUE(helper->isConnected());
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});
}

// Unlike the test above, the open mode is left alone, so this open would succeed if it were not
// cancelled before the first run.
TEST_F(ClassicConnection, DisconnectRightAfterConnectCancelsBeforeTheOpenCompletes) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    helper->Connect();
    helper->Disconnect();
    run(1.0);
    EXPECT_FALSE(helper->isConnected());
    EXPECT_EQ(corvel_sim_classic_open_channel(device), -1);
    EXPECT_TRUE(listener->events().empty());
    connect(*helper);
    EXPECT_EQ(listener->events(), std::vector<std::string>{"OnConnected"});
}

// Records every chunk the transceiver passes on, as the framing would get it.
class ChunkRecorder : public OnTransceiverMessageReceived {
public:
    // The view is copied because the chunk is compared long after the callback has returned. An
    // empty view still adds an empty entry, which keeps the number of callbacks visible.
    void OnMessageReceived(ByteView bytes) override { chunks.emplace_back(bytes.begin(), bytes.end()); }
    std::vector<ByteArray> chunks;
};

TEST_F(ClassicConnection, EachDataCallbackReachesTheReceiverAsOneChunkEvenWhenEmpty) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    ChunkRecorder recorder;
    // The recorder takes the receiver's place on the transceiver, so chunks are seen before any
    // framing can join or split them.
    helper->getTransceiver()->setOnMessageReceived(&recorder);
    connect(*helper);

    const unsigned char early[] = {0x01};
    corvel_sim_classic_send(device, early, 1);
    run();
    EXPECT_TRUE(recorder.chunks.empty()) << "bytes before listening are dropped";

    helper->getTransceiver()->listen();
    const unsigned char ab[] = {'A', 'B'};
    corvel_sim_classic_send(device, ab, 2);
    corvel_sim_classic_send(device, ab, 0);
    corvel_sim_classic_send(device, ab + 1, 1);
    run();
    EXPECT_EQ(recorder.chunks, (std::vector<ByteArray>{{'A', 'B'}, {}, {'B'}}));
    // The recorder is declared after the helper and so is destroyed first. The transceiver holds a
    // plain pointer to it and must give it up before the scope ends.
    helper->getTransceiver()->setOnMessageReceived(nullptr);
}

struct WriteCase {
    std::size_t size;
    std::vector<std::size_t> pieces;  // the sizes of the channel writes
};
void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class ClassicWriteSize : public ClassicWorld, public ::testing::WithParamInterface<WriteCase> {};

// One channel write carries at most 65535 bytes: a longer frame goes out as
// consecutive writes that together are exactly the frame.
TEST_P(ClassicWriteSize, FramesTooLongForOneWriteAreWrittenInPieces) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);
    ByteArray frame(GetParam().size);
    // The pattern repeats every 251 bytes, which does not divide 65535: the second piece starts
    // with 65535 % 251 = 24, not 0. A piece that is repeated or starts at the wrong offset
    // therefore changes the joined bytes.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
    helper->getTransceiver()->write(ByteView(frame));

    // The queue is not run first, so all pieces must have been handed to the channel by the time
    // write returns.
    expectWritesOf(device, frame, GetParam().pieces);
    EXPECT_TRUE(log.lines().empty());
}

// A frame of 200000 bytes takes three full writes, 196605 bytes, and one of 3395. An empty frame
// still makes one write of size 0 instead of none.
INSTANTIATE_TEST_SUITE_P(Sizes, ClassicWriteSize,
                         ::testing::Values(WriteCase{0, {0}}, WriteCase{65535, {65535}},
                                           WriteCase{65536, {65535, 1}}, WriteCase{100000, {65535, 34465}},
                                           WriteCase{200000, {65535, 65535, 65535, 3395}}),
                         [](const ::testing::TestParamInfo<WriteCase>& row) {
                             return "Bytes" + std::to_string(row.param.size);
                         });

TEST_F(ClassicConnection, WriteWithoutChannelIsDropped) {
    addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    const ByteArray frame{1, 2, 3};
    helper->getTransceiver()->write(ByteView(frame));
    EXPECT_TRUE(writes().empty());
    // The transceiver does not throw here; the single log line is the only trace of the lost
    // frame. Contrast sendData after a Disconnect, which does throw.
    EXPECT_EQ(log.count("No RFCOMM channel to write to"), 1u);
}

TEST_F(ClassicConnection, EveryGattOperationFailsAsNotSupported) {
    addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    const BluetoothHelperCharacteristic characteristic("ffe1");
    // The lambdas capture by reference, which is valid because helper and characteristic are
    // declared before the table and outlive it.
    const std::vector<std::pair<const char*, std::function<void()>>> operations{
        {"getGattServices", [&] { helper->getGattServices(); }},
        {"subscribe", [&] { helper->subscribe(characteristic); }},
        {"readCharacteristic", [&] { helper->readCharacteristic(characteristic); }},
        {"writeCharacteristic", [&] { helper->writeCharacteristic(characteristic, {1}); }},
        {"writeStringCharacteristic", [&] { helper->writeStringCharacteristic(characteristic, "a"); }},
        {"setTxCharacteristic", [&] { helper->setTxCharacteristic("FFE1", "FFE0"); }},
        {"setRxCharacteristic", [&] { helper->setRxCharacteristic("FFE1", "FFE0"); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        try {
            operation();
            // Reached only when the operation returned normally. An exception of another type is
            // not caught here and fails the test on its own.
            ADD_FAILURE() << "did not fail";
        } catch (const BluetoothHelperFailure& failure) {
            EXPECT_EQ(failure.error(), BluetoothHelperError::MethodNotSupportedException);
        }
        // The first read returns the code and resets it, so the second gives 0. That also proves
        // that the 8 seen in the next round was set by that round's operation.
        EXPECT_EQ(helper->getLastError(), 8);
        EXPECT_EQ(helper->getLastError(), 0);
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(listener->events().empty());
}

}  // namespace
}  // namespace corvel::test
