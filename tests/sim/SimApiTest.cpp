// The C header used from a C translation unit (sim_api_c.c), and the world it builds.

#include <cstdint>
#include <cstring>

#include "SimTestSupport.h"
#include "sim/SimCentral.h"

// C linkage keeps these names unmangled, so they match the functions compiled in sim_api_c.c. The
// first returns the peripheral's handle and fills in the characteristic and the device through its
// pointers; the test takes a handle of 0 or less as a failure to build.
extern "C" int sim_api_c_build_world(int* characteristic, int* device);
extern "C" int sim_api_c_writes(void);
extern "C" int sim_api_c_lost_writes(int peripheral);
extern "C" std::uint64_t sim_api_c_written_bytes(void);

namespace corvel::sim::test {
namespace {

using Lines = std::vector<std::string>;

TEST_F(SimTest, AWorldBuiltFromCBehavesAsScripted) {
    int c = 0;
    int d = 0;
    const int p = sim_api_c_build_world(&c, &d);
    ASSERT_GT(p, 0);
    ASSERT_GT(c, 0);
    ASSERT_GT(d, 0);
    EXPECT_EQ(std::strlen(corvel_sim_ble_identifier(p)), 36u);

    auto central = ble::bleSystem().createCentral(std::weak_ptr<ble::CentralDelegate>());
    auto peripheral = world.peripheral(p);
    auto events = std::make_shared<PeripheralRecorder>();
    peripheral->setDelegate(events);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 1);
    peripheral->readValue(world.characteristic(c));
    peripheral->writeValue(bytesOf({1, 2, 3}), world.characteristic(c), ble::WriteType::WithResponse);
    // Paced from C: a second write with response while the first is unanswered is refused.
    peripheral->writeValue(bytesOf({4}), world.characteristic(c), ble::WriteType::WithResponse);
    // The refusal is counted inside the call, so no run is needed before asking.
    EXPECT_EQ(sim_api_c_lost_writes(p), 1);
    corvel_sim_run(0.0);
    EXPECT_EQ(events->take(), Lines{"value " + std::to_string(c) + " 4F 4B"});

    std::shared_ptr<classic::RfcommChannel> channel;
    auto channelEvents = std::make_shared<ChannelRecorder>();
    ASSERT_EQ(world.device(d)->openRFCOMMChannelAsync(channel, 4, channelEvents), 0);
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_EQ(corvel_sim_classic_open_channel(d), 4);
    const std::uint8_t ping[] = {0x70};
    channel->writeAsync(ping, 1);
    corvel_sim_run(0.0);
    EXPECT_EQ(channelEvents->take(), (Lines{"open 0", "data 70"}));

    // Two writes got through: the bytes 1, 2, 3 over Low Energy and the single 0x70 over the
    // RFCOMM channel, so 3 + 1 = 4 bytes. The refused write is in neither total, and the data
    // coming back on the channel is not a write.
    EXPECT_EQ(sim_api_c_writes(), 2);
    EXPECT_EQ(sim_api_c_written_bytes(), 4u);
}

}  // namespace
}  // namespace corvel::sim::test
