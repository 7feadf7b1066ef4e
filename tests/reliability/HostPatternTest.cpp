// Ordinary things a careless host does that once crashed the plug-in, hung it
// or left an instance unusable: reconnecting from inside OnConnectionFailed
// again and again, giving up on an attempt that nothing answers, retrying
// against a device that keeps failing.

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilityHost.h"

namespace reliability {
namespace {

class HostPattern : public HostTest {
protected:
    // A connected Low Energy instance with the length framing, whose device's
    // serial characteristic is written without response over a 23-byte MTU:
    // 20 bytes per write.
    static void* connectedOverTheSmallestMtu() {
        const int peripheral = corvel_sim_ble_add_peripheral("le", nullptr);
        corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(peripheral, "FFE0"), "FFE1", 0x04 | 0x10);
        corvel_sim_ble_set_mtu(peripheral, 23);
        void* le = foundLowEnergy("le", peripheral);
        __setLengthBasedStream(le);
        connect(le);
        return le;
    }
};

// Counts the host's attempts and whether a failure ever arrived while the
// host was still inside its own __Connect call.
struct Retrier {
    void* instance = nullptr;
    int limit = 0;
    int attempts = 0;
    int depth = 0;
    bool nested = false;

    void connect() {
        ++attempts;
        ++depth;
        __Connect(instance);
        --depth;
    }
    void install() {
        Host::get().setHook([this](const Event& e) {
            if (e.kind != "OnConnectionFailed") return;
            // Nested: stop here rather than recurse until the stack runs out.
            if (depth > 0) {
                nested = true;
                return;
            }
            if (attempts < limit) connect();
        });
    }
};

// A device whose attempts fail at once, inside __Connect: no service record
// with an RFCOMM channel, or an open the platform refuses.
struct ImmediateFailure {
    const char* label;
    int record;
    int openMode;
};

void PrintTo(const ImmediateFailure& c, std::ostream* os) { *os << c.label; }

class ImmediateFailures : public HostPattern, public ::testing::WithParamInterface<ImmediateFailure> {};

TEST_P(ImmediateFailures, RetryingFromOnConnectionFailedNeverNestsAndEachAttemptIsHeard) {
    const int device = corvel_sim_classic_add_device("cl", "aa-bb-cc-dd-ee-01", -50, 1, 1);
    corvel_sim_classic_add_service_record(device, GetParam().record);
    corvel_sim_classic_set_open_mode(device, GetParam().openMode);
    Retrier host{newInstance("cl", false), 100000};
    host.install();

    host.connect();
    ASSERT_FALSE(host.nested) << "OnConnectionFailed was raised inside __Connect";
    EXPECT_TRUE(Host::get().eventsOf("OnConnectionFailed").empty()) << "it comes from the main queue";
    corvel_sim_run(0.0);
    EXPECT_FALSE(host.nested);
    EXPECT_EQ(host.attempts, 100000);
    EXPECT_EQ(Host::get().eventsOf("OnConnectionFailed").size(), 100000u);
    EXPECT_FALSE(__isConnected(host.instance));
    EXPECT_EQ(__getLastError(host.instance), 0);
}

INSTANTIATE_TEST_SUITE_P(Classic, ImmediateFailures,
                         ::testing::Values(ImmediateFailure{"NoRfcommChannel", -1, 0},
                                           ImmediateFailure{"OpenRefused", 4, 2}),
                         [](const ::testing::TestParamInfo<ImmediateFailure>& row) {
                             return std::string(row.param.label);
                         });

// A device that fails every attempt a little later: a host that retries from
// each failure moves the radio's clock on, so a bounded run ends.
TEST_F(HostPattern, RetryingALowEnergyDeviceThatAlwaysFailsAdvancesTheClock) {
    const Uart uart = Uart::add("le");
    void* le = foundLowEnergy("le", uart.peripheral);
    corvel_sim_ble_set_connect_mode(uart.peripheral, 2);
    // Bounded, so that a radio answering on the same instant cannot hang the test.
    Retrier host{le, 10000};
    host.install();
    const double start = corvel_sim_now();
    host.connect();
    corvel_sim_run(0.0505);
    EXPECT_FALSE(host.nested);
    EXPECT_EQ(host.attempts, 51) << "one attempt per millisecond of virtual time";
    EXPECT_NEAR(corvel_sim_now() - start, 0.0505, 1e-9);
}

// ---- Many instances ----

// Instances are never released, so an id handed out once stays taken: when the
// 16-bit ids are used up, a new instance is refused instead of getting id 0
// (the id of an instance that could not be built) or the id of a live one.
TEST_F(HostPattern, WhenTheIdsAreUsedUpGetInstanceReturnsNull) {
    constexpr int kIds = 65535;
    Serial::add("cl", "aa-bb-cc-dd-ee-01");
    std::vector<bool> taken(65536, false);
    void* last = nullptr;
    for (int i = 0; i < kIds; ++i) {
        last = newInstance("cl", false);
        ASSERT_NE(last, nullptr) << "instance " << i + 1;
        const auto id = static_cast<std::uint16_t>(__getId(last));
        ASSERT_NE(id, 0) << "instance " << i + 1;
        ASSERT_FALSE(taken[id]) << "instance " << i + 1 << " repeats id " << __getId(last);
        taken[id] = true;
    }

    ::testing::internal::CaptureStderr();
    void* refused = newInstance("cl", false);
    void* again = newInstance("cl", true);
    const std::string diagnosis = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(again, nullptr);
    EXPECT_NE(diagnosis.find("instance id"), std::string::npos) << diagnosis;

    // The instances there are keep their ids, and events reach the right one.
    const std::int32_t lastId = __getId(last);
    EXPECT_EQ(lastId, -1);
    __setLengthBasedStream(last);
    connect(last);
    const auto connected = Host::get().eventsOf("OnConnected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].id, lastId);
}

// ---- Frames cut to fit the link ----

// Two host threads send on one instance whose frames the link carries only in
// pieces: the pieces of one frame are never mixed with another's, so the
// device sees every frame whole, each thread's in its order.
TEST_F(HostPattern, TwoThreadsSendingFramesLongerThanOneWriteKeepEachFrameWhole) {
    void* le = connectedOverTheSmallestMtu();
    DeviceWrites writes;

    constexpr int kFrames = 300;
    constexpr std::size_t kPayload = 100;
    const auto sender = [le](char first) {
        return [le, first] {
            for (int i = 0; i < kFrames; ++i) {
                const std::string payload(kPayload, static_cast<char>(first + i % 20));
                __sendData(le, payload.c_str());
            }
        };
    };
    std::thread a(sender('A'));
    std::thread b(sender('a'));
    a.join();
    b.join();

    Bytes stream;
    for (const auto& write : writes.all()) {
        ASSERT_LE(write.data.size(), 20u);
        stream.insert(stream.end(), write.data.begin(), write.data.end());
    }
    ASSERT_EQ(stream.size(), 2 * kFrames * (kPayload + 4));
    int fromA = 0;
    int fromB = 0;
    for (std::size_t at = 0; at < stream.size(); at += kPayload + 4) {
        ASSERT_EQ(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at), stream.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                  (Bytes{0x55, 0x55, 0x00, static_cast<std::uint8_t>(kPayload)}))
            << "a frame starts at " << at;
        const std::uint8_t fill = stream[at + 4];
        const bool upper = fill < 'a';
        int& count = upper ? fromA : fromB;
        EXPECT_EQ(fill, static_cast<std::uint8_t>((upper ? 'A' : 'a') + count % 20)) << "out of order at " << at;
        const Bytes payload(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + kPayload));
        ASSERT_EQ(payload, Bytes(kPayload, fill)) << "a frame mixed with another at " << at;
        ++count;
    }
    EXPECT_EQ(fromA, kFrames);
    EXPECT_EQ(fromB, kFrames);
}

// A write observer that sends from inside the write of a frame's first piece:
// its frame follows the one being written, whole, instead of landing among
// its pieces.
TEST_F(HostPattern, AFrameSentFromInsideAWriteFollowsTheFrameBeingWritten) {
    void* le = connectedOverTheSmallestMtu();
    struct Observer {
        void* instance;
        Bytes stream;
        int writes = 0;
        static void observe(void* context, int, int, const unsigned char* data, uint64_t length, int) {
            auto* self = static_cast<Observer*>(context);
            self->stream.insert(self->stream.end(), data, data + length);
            if (++self->writes == 1) __sendData(self->instance, std::string(30, 'b').c_str());
        }
    } observer{le, {}};
    corvel_sim_on_write(&Observer::observe, &observer);
    __sendData(le, std::string(50, 'a').c_str());
    corvel_sim_on_write(nullptr, nullptr);

    Bytes expected{0x55, 0x55, 0x00, 50};
    expected.insert(expected.end(), 50, 'a');
    expected.insert(expected.end(), {0x55, 0x55, 0x00, 30});
    expected.insert(expected.end(), 30, 'b');
    EXPECT_EQ(text(observer.stream), text(expected));
    EXPECT_EQ(observer.writes, 3 + 2);
}

// ---- An attempt that nothing ends ----

class Unanswered : public HostPattern, public ::testing::WithParamInterface<bool> {
protected:
    // A Low Energy device that never answers a connection request, or a
    // Classic one whose RFCOMM open never completes.
    void SetUp() override {
        HostPattern::SetUp();
        if (GetParam()) {
            uart = Uart::add("le");
            corvel_sim_ble_set_connect_mode(uart.peripheral, 1);
            instance = foundLowEnergy("le", uart.peripheral);
        } else {
            serial = Serial::add("cl", "aa-bb-cc-dd-ee-01");
            corvel_sim_classic_set_open_mode(serial.device, 3);
            instance = newInstance("cl", false);
        }
        __setLengthBasedStream(instance);
        Host::get().clear();
    }
    // The device answers from now on.
    void deviceIsBack() {
        if (GetParam()) {
            corvel_sim_ble_set_connect_mode(uart.peripheral, 0);
        } else {
            corvel_sim_classic_set_open_mode(serial.device, 0);
        }
    }
    bool linkUp() const {
        return GetParam() ? corvel_sim_ble_is_connected(uart.peripheral) == 1
                          : corvel_sim_classic_open_channel(serial.device) >= 0;
    }

    Uart uart;
    Serial serial;
    void* instance = nullptr;
};

TEST_P(Unanswered, DisconnectCancelsThePendingAttemptSoThatALaterConnectWorks) {
    __Connect(instance);
    corvel_sim_run(60.0);
    ASSERT_FALSE(__isConnected(instance));
    ASSERT_TRUE(Host::get().events().empty()) << "nothing answers this attempt";

    __Disconnect(instance);
    corvel_sim_run(60.0);
    EXPECT_TRUE(Host::get().events().empty()) << "a cancelled attempt raises nothing";
    EXPECT_FALSE(linkUp());

    deviceIsBack();
    connect(instance);
    EXPECT_EQ(Host::get().eventsOf("OnConnected").size(), 1u);
    EXPECT_TRUE(Host::get().eventsOf("OnConnectionFailed").empty());
    EXPECT_TRUE(linkUp());

    // And the connection works.
    DeviceWrites writes;
    __sendData(instance, "x");
    ASSERT_EQ(writes.all().size(), 1u);
    EXPECT_EQ(writes.all()[0].data, (Bytes{0x55, 0x55, 0x00, 0x01, 'x'}));
}

TEST_P(Unanswered, DisconnectRightAfterConnectCancelsBeforeAnyAnswer) {
    deviceIsBack();
    __Connect(instance);
    __Disconnect(instance);
    corvel_sim_run(60.0);
    EXPECT_FALSE(__isConnected(instance));
    EXPECT_TRUE(Host::get().events().empty()) << "the cancelled attempt's answer changes nothing";
    EXPECT_FALSE(linkUp());
    connect(instance);
    EXPECT_EQ(Host::get().eventsOf("OnConnected").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Radios, Unanswered, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& radio) {
                             return radio.param ? std::string("LowEnergy") : std::string("Classic");
                         });

}  // namespace
}  // namespace reliability
