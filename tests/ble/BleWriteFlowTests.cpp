// The byte stream's writes at the link's pace: a paced simulated link refuses
// a second write with response while one is unanswered and loses writes
// without response it is given when it cannot send, so these show the stream
// waiting for the link and nothing lost; and the bound on what waits.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

#include "BleWorld.h"
#include "ble/CharacteristicTransceiver.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimWorld.h"

namespace corvel::test {
namespace {

class BleWriteFlow : public BleWorld {
protected:
    // A serial device (FFE0/FFE1) whose characteristic sends every write back.
    struct Serial {
        int peripheral = 0;
        int serial = 0;
    };
    static Serial serialDevice(const char* name, unsigned writeProperties) {
        Serial made;
        made.peripheral = corvel_sim_ble_add_peripheral(name, nullptr);
        made.serial = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(made.peripheral, "FFE0"), "FFE1",
                                                        writeProperties | 0x10);
        corvel_sim_ble_loopback(made.serial, made.serial);
        return made;
    }

    // A helper with the terminator framing "##", connected to `device` with
    // that MTU and pace.
    Helper connectedWith(const Serial& device, const char* name, int mtu, int pace) {
        corvel_sim_ble_set_mtu(device.peripheral, mtu);
        corvel_sim_ble_set_link_pace(device.peripheral, pace);
        Helper h = make(name);
        h->setTerminatorBasedStream("##", true);
        scan(h, {{device.peripheral, -50}});
        h->Connect();
        settle();
        EXPECT_TRUE(h->isConnected());
        return h;
    }

    // The bytes of the observed writes of `characteristic`, joined, and their count.
    ByteArray joinedWrites(int characteristic, std::size_t* count = nullptr) const {
        ByteArray joined;
        std::size_t n = 0;
        for (const SimWrite& write : writes()) {
            if (write.characteristic != characteristic) continue;
            joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
            ++n;
        }
        if (count != nullptr) *count = n;
        return joined;
    }

    std::vector<std::string> linesWith(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : log.lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
};

struct PaceCase {
    const char* label;
    unsigned writeProperties;
    int pace;   // writes without response per virtual millisecond
    int mtu;

    friend void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.label; }
};

class BleWritePace : public BleWriteFlow, public ::testing::WithParamInterface<PaceCase> {};

// A hundred line messages, each longer than one write of the link, sent at
// once: the link takes every piece (none lost, none refused), the device gets
// exactly the frames in order, and every message comes back in order.
TEST_P(BleWritePace, EveryPieceWaitsForTheLinkAndNothingIsLost) {
    const PaceCase& c = GetParam();
    const Serial device = serialDevice("PACED", c.writeProperties);
    Helper h = connectedWith(device, "PACED", c.mtu, c.pace);
    ASSERT_TRUE(h->isConnected());
    h->startListening();

    std::string expected;
    std::vector<std::string> messages;
    for (int i = 0; i < 100; ++i) {
        messages.push_back("message " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(30 + i % 7), 'x'));
        h->sendData(messages.back());
        expected += messages.back() + "##";
    }
    corvel_sim_run(10.0);

    EXPECT_EQ(corvel_sim_ble_lost_writes(device.peripheral), 0);
    std::size_t pieces = 0;
    const ByteArray joined = joinedWrites(device.serial, &pieces);
    EXPECT_EQ(std::string(joined.begin(), joined.end()), expected);
    EXPECT_GE(pieces, 100u);
    for (const SimWrite& write : writes()) {
        EXPECT_EQ(write.type, (c.writeProperties & 0x08) != 0 ? 0 : 1);
    }
    std::vector<std::string> received;
    for (const std::string& event : events(h)) {
        if (event.rfind("OnDataReceived ", 0) == 0) received.push_back(event.substr(15));
    }
    EXPECT_EQ(received, messages);
    EXPECT_TRUE(linesWith("Low Energy link").empty());
}

INSTANTIATE_TEST_SUITE_P(Links, BleWritePace,
                         ::testing::Values(PaceCase{"WithoutResponseOnePerMillisecond", 0x04, 1, 23},
                                           PaceCase{"WithoutResponseThreePerMillisecond", 0x04, 3, 23},
                                           PaceCase{"WithResponse", 0x08, 1, 23},
                                           PaceCase{"WithResponseWithoutALimit", 0x0C, 1, 0}),
                         [](const ::testing::TestParamInfo<PaceCase>& row) { return std::string(row.param.label); });

// Host threads sending at once while another thread runs the radio (the
// main queue): on a paced link every message still arrives whole, each
// thread's in its order, and the link loses nothing.
TEST_F(BleWriteFlow, SeveralHostThreadsOnAPacedLinkWhileTheMainQueueRuns) {
    const Serial device = serialDevice("THREADS", 0x04);
    Helper h = connectedWith(device, "THREADS", 23, 2);
    ASSERT_TRUE(h->isConnected());
    h->startListening();
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::atomic<bool> stop{false};
    std::thread radio([&] {
        while (!stop.load()) corvel_sim_run(0.01);
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                h->sendData("thread " + std::to_string(t) + " message " + std::to_string(i) + " padding to pieces");
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto received = [&] {
        std::vector<std::string> texts;
        for (const std::string& event : events(h)) {
            if (event.rfind("OnDataReceived ", 0) == 0) texts.push_back(event.substr(15));
        }
        return texts;
    };
    while (received().size() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop.store(true);
    radio.join();

    const std::vector<std::string> texts = received();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kThreads * kEach));
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string> own;
        const std::string prefix = "thread " + std::to_string(t) + " ";
        std::copy_if(texts.begin(), texts.end(), std::back_inserter(own),
                     [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
        ASSERT_EQ(own.size(), static_cast<std::size_t>(kEach)) << t;
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(own[static_cast<std::size_t>(i)],
                      prefix + "message " + std::to_string(i) + " padding to pieces");
        }
    }
    EXPECT_EQ(corvel_sim_ble_lost_writes(device.peripheral), 0);
}

// A write with response that fails: one line with the platform's error, the
// rest of that frame dropped (never the pieces after a hole), and the stream
// goes on with the next frame, whole.
TEST_F(BleWriteFlow, AFailedWriteIsToldAndTheStreamGoesOnWithTheNextFrame) {
    const Serial device = serialDevice("FAILS", 0x08);
    Helper h = connectedWith(device, "FAILS", 23, 1);  // 512 bytes per write with response
    ASSERT_TRUE(h->isConnected());

    const std::string first(1198, 'a');  // 1200 bytes framed: 512 + 512 + 176
    h->sendData(first);
    ASSERT_EQ(writes().size(), 1u) << "the first piece at once, the rest waits";
    sim::SimWorld::instance().characteristic(device.serial)->setWriteError(std::string("org.bluez.Error.Failed: gone"));
    h->sendData("next");
    corvel_sim_run(1.0);

    std::size_t pieces = 0;
    const ByteArray joined = joinedWrites(device.serial, &pieces);
    std::string expected = first.substr(0, 512) + "next##";
    EXPECT_EQ(joined, ByteArray(expected.begin(), expected.end()));
    EXPECT_EQ(pieces, 2u);
    EXPECT_EQ(linesWith("failed"),
              std::vector<std::string>{"Low Energy link: a write to FFE1 failed: org.bluez.Error.Failed: gone; the other "
                                       "176 bytes of its frame dropped"});
    EXPECT_EQ(corvel_sim_ble_lost_writes(device.peripheral), 0);
}

// At most 4 MiB of frames wait per link: a frame that does not fit is
// dropped whole with one line (and the ones after it, while the queue stays
// full, are counted), a frame that fits exactly is kept, and what was kept
// reaches the device in order, no frame split between the queue and a drop.
TEST_F(BleWriteFlow, AtMostFourMebibytesWaitAndAFrameThatDoesNotFitIsDroppedWhole) {
    const Serial device = serialDevice("FULL", 0x04);
    Helper h = connectedWith(device, "FULL", 0, 1);  // no MTU: one write per frame
    ASSERT_TRUE(h->isConnected());
    const auto* transceiver = dynamic_cast<const CharacteristicTransceiver*>(h.helper->getTransceiver().get());
    ASSERT_NE(transceiver, nullptr);
    constexpr std::size_t kLimit = CharacteristicTransceiver::kBacklogLimit;
    EXPECT_EQ(kLimit, std::size_t{4} << 20);

    h->sendData("a");  // taken at once: the link can take no more this millisecond
    ASSERT_EQ(writes().size(), 1u);
    // Each waiting frame counts with its bookkeeping besides its bytes.
    const std::size_t cost = CharacteristicTransceiver::kFrameBookkeeping + 2;  // and "##"
    const std::string big(kLimit - (1 << 20) - cost, 'b');                    // 3 MiB counted
    const std::string tooMuch(std::size_t{2} << 20, 'c');
    const std::string exact((std::size_t{1} << 20) - cost, 'd');  // 1 MiB counted: the queue is exactly full
    h->sendData(big);
    h->sendData(tooMuch);
    EXPECT_EQ(transceiver->backlogBytes(), big.size() + cost);
    h->sendData(exact);
    EXPECT_EQ(transceiver->backlogBytes(), kLimit);
    h->sendData("e");  // does not fit either: counted, no second line now
    EXPECT_EQ(linesWith("dropped").size(), 1u);
    EXPECT_EQ(linesWith("dropped")[0], "Low Energy link: a frame of " + std::to_string(tooMuch.size() + 2) +
                                           " bytes dropped, the write queue of 4194304 bytes is full");

    corvel_sim_run(1.0);
    EXPECT_EQ(transceiver->backlogBytes(), 0u);
    h->sendData("f");
    corvel_sim_run(1.0);
    const std::vector<SimWrite> all = writes();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].bytes, (ByteArray{'a', '#', '#'}));
    EXPECT_EQ(all[1].bytes.size(), big.size() + 2);
    EXPECT_EQ(all[2].bytes.size(), exact.size() + 2);
    EXPECT_EQ(all[2].bytes.front(), 'd');
    EXPECT_EQ(all[3].bytes, (ByteArray{'f', '#', '#'}));
    EXPECT_EQ(linesWith("more frames dropped"),
              std::vector<std::string>{"Low Energy link: 1 more frames dropped while the write queue was full"});
    EXPECT_EQ(corvel_sim_ble_lost_writes(device.peripheral), 0);
}

// Tiny frames are bounded by what they cost, not only by their bytes: a
// flood of one-byte messages on a link that takes none keeps the queue under
// the bound, and the rest is dropped.
TEST_F(BleWriteFlow, AFloodOfTinyFramesIsBoundedByWhatTheyCost) {
    const Serial device = serialDevice("TINY", 0x08);
    Helper h = connectedWith(device, "TINY", 0, 1);
    ASSERT_TRUE(h->isConnected());
    const auto* transceiver = dynamic_cast<const CharacteristicTransceiver*>(h.helper->getTransceiver().get());
    ASSERT_NE(transceiver, nullptr);
    constexpr std::size_t kSent = 40000;
    for (std::size_t i = 0; i < kSent; ++i) h->sendData("x");  // the first is in flight, unanswered
    const std::size_t perFrame = CharacteristicTransceiver::costOf(3);
    EXPECT_LE(transceiver->backlogBytes(), CharacteristicTransceiver::kBacklogLimit);
    EXPECT_EQ(transceiver->backlogBytes(), (CharacteristicTransceiver::kBacklogLimit / perFrame) * perFrame);
    EXPECT_EQ(linesWith("bytes dropped").size(), 1u);
}

// The link's end drops what waits: after a reconnection only new frames go out.
TEST_F(BleWriteFlow, TheLinksEndDropsWhatWaits) {
    const Serial device = serialDevice("ENDS", 0x08);
    Helper h = connectedWith(device, "ENDS", 23, 1);
    ASSERT_TRUE(h->isConnected());
    const auto* transceiver = dynamic_cast<const CharacteristicTransceiver*>(h.helper->getTransceiver().get());
    ASSERT_NE(transceiver, nullptr);

    h->sendData(std::string(2000, 'a'));
    h->sendData("queued");
    EXPECT_GT(transceiver->backlogBytes(), 0u);
    corvel_sim_ble_disconnect(device.peripheral);
    settle();
    EXPECT_EQ(transceiver->backlogBytes(), 0u);
    h->Connect();
    settle();
    ASSERT_TRUE(h->isConnected());
    const std::size_t before = writes().size();
    h->sendData("fresh");
    corvel_sim_run(1.0);
    const std::vector<SimWrite> all = writes();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all.back().bytes, (ByteArray{'f', 'r', 'e', 's', 'h', '#', '#'}));
}

}  // namespace
}  // namespace corvel::test
