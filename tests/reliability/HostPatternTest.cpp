// Ordinary things a careless host does that once crashed the plug-in, hung it
// or left an instance unusable: reconnecting from inside OnConnectionFailed
// again and again, giving up on an attempt that nothing answers, retrying
// against a device that keeps failing.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace reliability {
namespace {

class HostPattern : public HostTest {};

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

    ::testing::internal::CaptureStdout();
    void* refused = newInstance("cl", false);
    void* again = newInstance("cl", true);
    const std::string diagnosis = ::testing::internal::GetCapturedStdout();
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
