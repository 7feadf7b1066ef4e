// The simulated Classic radio as the plug-in's Classic helper relies on it.

#include <string>
#include <vector>

#include "SimTestSupport.h"

namespace corvel::sim::test {
namespace {

using Lines = std::vector<std::string>;

// Drives the simulated Classic radio through its C functions and checks what the device, inquiry
// and channel objects answer and which callbacks reach the recorders. A test adds devices, starts
// an inquiry or opens a channel, moves virtual time with corvel_sim_run and then compares the
// recorded lines. Radio callbacks are queued, not made inside the call that causes them, so a
// recorder stays empty until the next run. take() hands over the lines and empties the recorder,
// which lets each later comparison cover new events alone. Tests that begin with openChannel()
// share the device handle, device object and channel recorder it leaves in the fixture.
class ClassicTest : public SimTest {
protected:
    std::shared_ptr<classic::DeviceInquiry> startInquiry() {
        auto inquiry = classic::classicSystem().createInquiry(inquiryEvents);
        EXPECT_NE(inquiry, nullptr);
        // ASSERT macros return without a value and so cannot stand in a function that returns one.
        // The expectation above records the failure, and this check keeps a null inquiry from
        // being dereferenced.
        if (inquiry) {
            inquiry->setUpdateNewDeviceNames(true);
            EXPECT_EQ(inquiry->start(), 0);
        }
        return inquiry;
    }

    // A device "Speaker" with one RFCOMM record on channel 3, and a channel
    // opened to it (open mode 0) with the open callback taken.
    std::shared_ptr<classic::RfcommChannel> openChannel() {
        // Stored in the fixture rather than returned, because tests steer the radio side by handle
        // after the channel is open.
        d = corvel_sim_classic_add_device("Speaker", "00-1a-7d-da-71-13", -55, 1, 1);
        corvel_sim_classic_add_service_record(d, 3);
        device = world.device(d);
        std::shared_ptr<classic::RfcommChannel> channel;
        EXPECT_EQ(device->openRFCOMMChannelAsync(channel, 3, channelEvents), 0);
        // The outcome falls due kSimOutcomeSeconds after the request, so without this run the
        // channel would still be opening.
        corvel_sim_run(kSimOutcomeSeconds);
        // Taking the open callback here leaves the recorder empty, so a test sees just what
        // happens after the open.
        EXPECT_EQ(channelEvents->take(), Lines{"open 0"});
        return channel;
    }

    std::string name(int handle) const { return std::to_string(handle); }

    // The fixture holds its own reference, so the recorded lines stay readable after a test lets
    // go of its inquiry or channel.
    std::shared_ptr<InquiryRecorder> inquiryEvents = std::make_shared<InquiryRecorder>();
    std::shared_ptr<ChannelRecorder> channelEvents = std::make_shared<ChannelRecorder>();
    // Handles start at 1, so 0 stands for no device until openChannel() or the test assigns one.
    int d = 0;
    // Set by openChannel(). Holding the object lets a test call it even after a reset has removed
    // the device from the world.
    std::shared_ptr<classic::Device> device;
};

// ---- Devices and records ----

TEST_F(ClassicTest, DevicesReportTheirFactsAsGiven) {
    // The address mixes upper and lower case on purpose: it must come back exactly as given, not
    // normalised.
    const int full = corvel_sim_classic_add_device("Speaker", "00-1a-7D-da-71-13", -55, 1, 1);
    // Null strings become empty optionals rather than empty strings. The strength of 300 lies
    // above the signed 8-bit range and reads back as 127, just as -300 below reads back as -128.
    const int bare = corvel_sim_classic_add_device(nullptr, nullptr, 300, 1, 1);
    const int faint = corvel_sim_classic_add_device("Faint", "00-00-00-00-00-01", -300, 1, 1);
    EXPECT_EQ(world.device(full)->name(), std::optional<std::string>("Speaker"));
    EXPECT_EQ(world.device(full)->addressString(), std::optional<std::string>("00-1a-7D-da-71-13"));
    EXPECT_EQ(world.device(full)->rawRSSI(), -55);
    EXPECT_EQ(world.device(bare)->name(), std::nullopt);
    EXPECT_EQ(world.device(bare)->addressString(), std::nullopt);
    EXPECT_EQ(world.device(bare)->rawRSSI(), 127) << "clamped to signed 8 bits";
    EXPECT_EQ(world.device(faint)->rawRSSI(), -128);
}

TEST_F(ClassicTest, ServiceRecordsKeepTheirOrderAndAnswerTheChannelLookup) {
    struct Record {
        int channel;
        int result;
        std::uint8_t found;
    };
    // Channels 0 to 255 fit the 8-bit result, so both ends are tried along with -1 and 256 just
    // outside. The records outside the range are still stored, which is why the stored count must
    // equal all five rows.
    const std::vector<Record> records{{-1, kSimFailure, 0}, {5, 0, 5}, {0, 0, 0}, {255, 0, 255}, {256, kSimFailure, 0}};
    d = corvel_sim_classic_add_device("Speaker", "00-11-22-33-44-55", -40, 1, 1);
    ASSERT_TRUE(world.device(d)->services().has_value()) << "present, possibly empty";
    EXPECT_TRUE(world.device(d)->services()->empty());
    for (const Record& r : records) {
        corvel_sim_classic_add_service_record(d, r.channel);
    }
    const auto stored = world.device(d)->services();
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        // No record uses 77, so finding it afterwards proves that a failed lookup wrote nothing.
        std::uint8_t channel = 77;
        // Both sides are reduced to success or failure, so the exact error code of a failed lookup
        // is not checked.
        EXPECT_EQ((*stored)[i]->getRFCOMMChannelID(channel) == 0, records[i].result == 0) << "record " << i;
        if (records[i].result == 0) {
            EXPECT_EQ(channel, records[i].found) << "record " << i;
        } else {
            EXPECT_EQ(channel, 77) << "a record without a channel leaves the slot alone";
        }
    }
}

TEST_F(ClassicTest, PairedDevicesAreListedInTheOrderAdded) {
    const int first = corvel_sim_classic_add_device("First", "00-00-00-00-00-01", -40, 1, 0);
    const int unpaired = corvel_sim_classic_add_device("Unpaired", "00-00-00-00-00-02", -40, 0, 1);
    const int third = corvel_sim_classic_add_device("Third", "00-00-00-00-00-03", -40, 1, 0);
    // Asks the system afresh on each call, so the second comparison sees the changed pairing and
    // not an earlier list.
    auto handles = [] {
        std::vector<int> list;
        const auto devices = classic::classicSystem().pairedDevices();
        for (const auto& paired : devices.value()) {
            list.push_back(handleOf(paired));
        }
        return list;
    };
    EXPECT_EQ(handles(), (std::vector<int>{first, third}));
    corvel_sim_classic_set_paired(unpaired, 1);
    corvel_sim_classic_set_paired(first, 0);
    // The list follows the order of adding, not of pairing: the second device was paired last and
    // still comes before the third.
    EXPECT_EQ(handles(), (std::vector<int>{unpaired, third}));
    EXPECT_EQ(classic::classicSystem().pairedDevices()->front(), world.device(unpaired)) << "the same object each time";
}

// ---- Inquiry ----

TEST_F(ClassicTest, AnInquiryReportsStartedThenEachDeviceInRangeThenCompletesAfterItsLength) {
    // The last two arguments are the paired and in-range flags. "Far" is paired but out of range
    // and must not be found, while the two near devices are unpaired and must be.
    const int near1 = corvel_sim_classic_add_device("Near", "00-00-00-00-00-01", -40, 0, 1);
    corvel_sim_classic_add_device("Far", "00-00-00-00-00-02", -90, 1, 0);
    // A device without a name is still reported.
    const int near2 = corvel_sim_classic_add_device(nullptr, "00-00-00-00-00-03", -60, 0, 1);
    corvel_sim_classic_set_inquiry_length(2.0);
    auto inquiry = startInquiry();
    inquiry.reset();  // the platform keeps a started inquiry alive
    EXPECT_TRUE(inquiryEvents->events().empty());

    // A window of zero runs what is due at the present instant without moving time.
    corvel_sim_run(0.0);
    EXPECT_EQ(inquiryEvents->take(), (Lines{"started", "found " + name(near1), "found " + name(near2)}));
    // 1.75 and 0.25 add up to exactly 2.0 in binary floating point, so the completion falls due
    // right at the end of the second window and not a moment before.
    corvel_sim_run(1.75);
    EXPECT_TRUE(inquiryEvents->events().empty());
    corvel_sim_run(0.25);
    EXPECT_EQ(inquiryEvents->take(), Lines{"complete 0 0"});
    EXPECT_EQ(corvel_sim_pending(), 0);
}

TEST_F(ClassicTest, WithThePowerOffAnInquiryStartsAndCompletesFindingNothing) {
    corvel_sim_classic_add_device("Near", "00-00-00-00-00-01", -40, 0, 1);
    corvel_sim_classic_set_power(0);
    // With a length of zero the start and the completion share one instant, so a single zero
    // window shows both and their order.
    corvel_sim_classic_set_inquiry_length(0.0);
    auto inquiry = startInquiry();
    corvel_sim_run(0.0);
    EXPECT_EQ(inquiryEvents->take(), (Lines{"started", "complete 0 0"}));
}

TEST_F(ClassicTest, TheClassicSystemReportsThePowerAsSet) {
    EXPECT_TRUE(classic::classicSystem().isPoweredOn());
    corvel_sim_classic_set_power(0);
    EXPECT_FALSE(classic::classicSystem().isPoweredOn());
    corvel_sim_classic_set_power(1);
    EXPECT_TRUE(classic::classicSystem().isPoweredOn());
}

TEST_F(ClassicTest, AnInquiryStartsOnlyOnce) {
    auto inquiry = startInquiry();
    // The refused second start must leave the first one undisturbed: one "started" and one
    // "complete" are expected below.
    EXPECT_NE(inquiry->start(), 0);
    corvel_sim_run(20.0);
    EXPECT_EQ(inquiryEvents->take(), (Lines{"started", "complete 0 0"}));
}

TEST_F(ClassicTest, TheTestHookMakesInquiryCreationFail) {
    world.setInquiryCreationFails(true);
    EXPECT_EQ(classic::classicSystem().createInquiry(inquiryEvents), nullptr);
    world.setInquiryCreationFails(false);
    EXPECT_NE(classic::classicSystem().createInquiry(inquiryEvents), nullptr);
}

TEST_F(ClassicTest, AResetDuringAnInquiryEndsItAsAborted) {
    corvel_sim_classic_add_device("Near", "00-00-00-00-00-01", -40, 0, 1);
    // The returned inquiry is dropped at once; the reset must still find it running and end it.
    startInquiry();
    corvel_sim_reset();
    // The queued "started" and "found" callbacks went with the reset; the one task left is the
    // completion that reports the abort.
    EXPECT_EQ(corvel_sim_pending(), 1);
    corvel_sim_run(0.0);
    // The second number is the aborted flag, which is 0 when an inquiry runs its full length.
    EXPECT_EQ(inquiryEvents->take(), Lines{"complete 0 1"}) << "the old inquiry's callbacks are gone, it still ends";
    // Twenty seconds reach past the default inquiry length, so a leftover normal completion would
    // show up here as a second end.
    corvel_sim_run(20.0);
    EXPECT_TRUE(inquiryEvents->events().empty());
}

// ---- RFCOMM ----

struct OpenCase {
    // Becomes part of the test's name, so it must be unique and hold only characters googletest
    // accepts there.
    const char* label;
    int mode;
    // Whether the request itself succeeds. An accepted request may still fail later through its
    // callback.
    bool accepted;
    Lines events;
    // What corvel_sim_classic_open_channel gives once the outcome is due; -1 means that no channel
    // is open.
    int openChannel;
};

class OpenModes : public ClassicTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenModes, AnOpenRequestIsAnsweredAsScripted) {
    const OpenCase c = GetParam();
    d = corvel_sim_classic_add_device("Speaker", "00-11-22-33-44-55", -40, 1, 1);
    corvel_sim_classic_set_open_mode(d, c.mode);
    std::shared_ptr<classic::RfcommChannel> channel;
    const int result = world.device(d)->openRFCOMMChannelAsync(channel, 7, channelEvents);
    EXPECT_EQ(result == 0, c.accepted);
    EXPECT_EQ(channel != nullptr, c.accepted);
    corvel_sim_run(0.0);
    EXPECT_TRUE(channelEvents->events().empty()) << "an outcome takes virtual time";
    // An accepted request does not count as an open channel until its outcome has arrived.
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_EQ(channelEvents->take(), c.events);
    EXPECT_EQ(corvel_sim_classic_open_channel(d), c.openChannel);
    // A long wait shows that the outcome is not repeated and that the mode which never completes
    // stays silent.
    corvel_sim_run(60.0);
    EXPECT_TRUE(channelEvents->events().empty());
}

// The 7 is the channel the test asks for. "Fails" is accepted and then reports an error, whereas
// "Refused" fails in the call itself, leaves the channel pointer null and records no event.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModes,
    ::testing::Values(OpenCase{"Succeeds", 0, true, {"open 0"}, 7},
                      OpenCase{"Fails", 1, true, {"open " + std::to_string(kSimFailure)}, -1},
                      OpenCase{"Refused", 2, false, {}, -1}, OpenCase{"NeverCompletes", 3, true, {}, -1}),
    [](const ::testing::TestParamInfo<OpenCase>& param) { return std::string(param.param.label); });

TEST_F(ClassicTest, TheDeviceSendsCopiesOfItsBytesOnTheNextTurn) {
    auto channel = openChannel();
    EXPECT_EQ(corvel_sim_classic_open_channel(d), 3);
    unsigned char bytes[] = {0x68, 0x69, 0x0A};
    corvel_sim_classic_send(d, bytes, 3);
    // Changing the buffer after the send proves that the bytes were copied: the data delivered
    // below still begins with 68.
    bytes[0] = 0;
    // A length of zero is valid and arrives as an empty data event. Of the four sends here two are
    // delivered, this one and the first.
    corvel_sim_classic_send(d, bytes, 0);
    corvel_sim_classic_send(d, nullptr, 2);  // invalid: ignored
    corvel_sim_classic_send(d, bytes, -1);
    EXPECT_TRUE(channelEvents->events().empty());
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), (Lines{"data 68 69 0A", "data "}));
}

TEST_F(ClassicTest, NothingIsSentWithoutAnOpenChannel) {
    d = corvel_sim_classic_add_device("Speaker", "00-11-22-33-44-55", -40, 1, 1);
    corvel_sim_classic_send(d, nullptr, 0);
    // Mode 3 accepts the request and leaves the channel opening, which is not enough for the
    // device to send on it.
    corvel_sim_classic_set_open_mode(d, 3);
    std::shared_ptr<classic::RfcommChannel> channel;
    world.device(d)->openRFCOMMChannelAsync(channel, 1, channelEvents);
    corvel_sim_classic_send(d, nullptr, 0);
    // Nothing pending means that both sends were dropped, and that an open which never completes
    // queues no task either.
    EXPECT_EQ(corvel_sim_pending(), 0);
}

TEST_F(ClassicTest, TheDeviceClosingItsChannelIsReportedOnTheNextTurn) {
    auto channel = openChannel();
    corvel_sim_classic_close(d);
    // The state changes inside the call; only the report waits for the next turn.
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    EXPECT_TRUE(channelEvents->events().empty());
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"});
    // Sending and closing again after the channel has gone must add no event.
    corvel_sim_classic_send(d, nullptr, 0);
    corvel_sim_classic_close(d);
    corvel_sim_run(0.0);
    EXPECT_TRUE(channelEvents->events().empty());
}

TEST_F(ClassicTest, ALocalCloseIsReportedOnceAndClosingTheLinkAfterItAddsNothing) {
    auto channel = openChannel();
    EXPECT_EQ(channel->closeChannel(), 0);
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    // A second close of the same channel fails, while closing the link without an open channel
    // still succeeds. Neither may add another "closed".
    EXPECT_NE(channel->closeChannel(), 0);
    EXPECT_EQ(device->closeConnection(), 0);
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"});
}

TEST_F(ClassicTest, ClosingTheLinkClosesTheOpenChannel) {
    auto channel = openChannel();
    EXPECT_EQ(device->closeConnection(), 0);
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"});
}

TEST_F(ClassicTest, ClosingAChannelStillOpeningDropsItsOutcomeAndReportsTheClose) {
    d = corvel_sim_classic_add_device("Speaker", "00-11-22-33-44-55", -40, 1, 1);
    std::shared_ptr<classic::RfcommChannel> channel;
    world.device(d)->openRFCOMMChannelAsync(channel, 2, channelEvents);
    // No time has passed since the request, so the channel is still opening and its outcome is not
    // yet due.
    channel->closeChannel();
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"}) << "no open-complete after the close";
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
}

TEST_F(ClassicTest, WritesReachTheObserverInOrderAndLoopBackAsData) {
    WriteLog log;
    corvel_sim_on_write(&WriteLog::observe, &log);
    auto channel = openChannel();
    const std::uint8_t first[] = {0x01, 0x02};
    const std::uint8_t second[] = {0x03};
    EXPECT_EQ(channel->writeAsync(first, 2), 0);
    EXPECT_EQ(log.writes().size(), 1u) << "observed inside the write";
    // Loopback starts here, so the first write does not come back; the second write and the empty
    // one do.
    corvel_sim_classic_loopback(d, 1);
    EXPECT_EQ(channel->writeAsync(second, 1), 0);
    // A null pointer is acceptable when the length is zero. The write is still observed and looped
    // back as empty data, unlike the null pointer with length 4 further down.
    EXPECT_EQ(channel->writeAsync(nullptr, 0), 0);
    EXPECT_EQ(log.writes(), (std::vector<ObservedWrite>{{d, 0, "01 02", 2}, {d, 0, "03", 2}, {d, 0, "", 2}}));
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), (Lines{"data 03", "data "}));

    EXPECT_NE(channel->writeAsync(nullptr, 4), 0);
    channel->closeChannel();
    EXPECT_NE(channel->writeAsync(first, 2), 0) << "only while open";
    // Neither refused write reached the observer, so the count stays at three.
    EXPECT_EQ(log.writes().size(), 3u);
}

TEST_F(ClassicTest, AfterAResetAHeldDeviceRefusesToOpen) {
    auto channel = openChannel();
    corvel_sim_reset();
    // An empty write succeeds on an open channel, so this failure can come only from the channel
    // being closed.
    EXPECT_NE(channel->writeAsync(nullptr, 0), 0) << "its channel closed with the world";
    std::shared_ptr<classic::RfcommChannel> again;
    EXPECT_NE(device->openRFCOMMChannelAsync(again, 3, channelEvents), 0);
    EXPECT_EQ(again, nullptr);
    corvel_sim_run(1.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"}) << "only the close of the old channel";
}

// Open and opening channels end as when their device goes out of range; the
// bytes the device had sent are gone with the rest of the radio's queue.
TEST_F(ClassicTest, AResetClosesOpenAndOpeningChannelsOnTheNextTurn) {
    auto channel = openChannel();
    const unsigned char bytes[] = {0x01};
    // Left in the queue on purpose: the reset must drop this data, so only "closed" is expected
    // for the channel.
    corvel_sim_classic_send(d, bytes, 1);
    const int slow = corvel_sim_classic_add_device("Slow", "00-00-00-00-00-02", -40, 1, 1);
    // This channel has no outcome queued when the reset comes, while the "Quick" one below has one
    // that is not yet due. Both must end with a single "closed".
    corvel_sim_classic_set_open_mode(slow, 3);
    auto slowEvents = std::make_shared<ChannelRecorder>();
    std::shared_ptr<classic::RfcommChannel> opening;
    ASSERT_EQ(world.device(slow)->openRFCOMMChannelAsync(opening, 1, slowEvents), 0);
    const int quick = corvel_sim_classic_add_device("Quick", "00-00-00-00-00-03", -40, 1, 1);
    auto quickEvents = std::make_shared<ChannelRecorder>();
    std::shared_ptr<classic::RfcommChannel> answering;
    ASSERT_EQ(world.device(quick)->openRFCOMMChannelAsync(answering, 2, quickEvents), 0);

    corvel_sim_reset();
    EXPECT_EQ(corvel_sim_classic_open_channel(d), -1);
    EXPECT_TRUE(channelEvents->events().empty()) << "never inside the call";
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), Lines{"closed"});
    EXPECT_EQ(slowEvents->take(), Lines{"closed"});
    EXPECT_EQ(quickEvents->take(), Lines{"closed"}) << "its open outcome was not due yet";
    // Moves past the reset instant to show that no late open outcome follows the close.
    corvel_sim_run(1.0);
    EXPECT_TRUE(channelEvents->events().empty());
    EXPECT_TRUE(quickEvents->events().empty());
}

}  // namespace
}  // namespace corvel::sim::test
