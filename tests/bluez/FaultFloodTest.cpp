// A device that notifies faster than the host takes the values: the values
// waiting for the host are bounded (16,384 per device), what is dropped
// beyond that is counted in a diagnostic line, and none is lost otherwise.

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

constexpr std::uint32_t kMostWaiting = 16384;

class FaultFloodTest : public FaultWorld {
protected:
    void SetUp() override {
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        device = addUart("hci0", "AA:00:00:00:00:01", "Uart");
    }
    void TearDown() override {
        release();
        host.setHook({});
    }

    // The host's callbacks stop at the first value until release().
    void holdTheHost() {
        host.setHook([this](const HostEvent& event) {
            if (event.kind != "OnCharacteristicChanged") return;
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, 60s, [this] { return !holding_; });
        });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }

    // The values the diagnostic lines say were dropped.
    std::uint64_t dropped() const {
        const std::regex line("BlueZ: dropped ([0-9]+) value updates of " + device.path + ":");
        std::uint64_t count = 0;
        for (const auto& text : output.linesWith("BlueZ: dropped")) {
            std::smatch match;
            if (std::regex_search(text, match, line)) count += std::stoull(match[1].str());
        }
        return count;
    }

    CapturedOutput output;
    Device device;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = true;
};

// What a host that keeps up receives is never cut.
TEST_F(FaultFloodTest, TenThousandValuesAsFastAsTheyComeArriveWhole) {
    void* handle = found(device, "Uart");
    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(burstArrivesWhole(__getId(handle), device, 10000, 60s));
    EXPECT_TRUE(output.linesWith("BlueZ: dropped").empty());
}

TEST_F(FaultFloodTest, WhatAHostTooSlowMissesIsBoundedAndReported) {
    constexpr std::uint32_t kSent = 30000;
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));

    holdTheHost();
    peer.NotifyBurst(device.rx, corvel::test::TestPeer::Bytes(8, 0), kSent, 0.0);
    ASSERT_TRUE(burstSent(device.rx, kSent, 60s));
    // The plug-in's bus thread reads what is still on its way meanwhile.
    std::this_thread::sleep_for(2s);
    release();

    ASSERT_TRUE(eventually([&] { return numbers(id).size() + dropped() >= kSent; }, 60s))
        << numbers(id).size() << " delivered, " << dropped() << " reported dropped";
    std::this_thread::sleep_for(300ms);
    const auto list = numbers(id);
    RecordProperty("delivered", std::to_string(list.size()));
    RecordProperty("dropped", std::to_string(dropped()));
    // Every value is either delivered or counted as dropped, never both.
    EXPECT_EQ(list.size() + dropped(), kSent);
    EXPECT_GT(dropped(), 0u);
    EXPECT_GE(list.size(), kMostWaiting);
    for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i - 1], list[i]) << "order broken at " << i;

    // The link is not hurt: what follows arrives whole again.
    EXPECT_TRUE(__isConnected(handle));
    const std::uint64_t droppedBefore = dropped();
    EXPECT_TRUE(burstArrivesWhole(id, device, 1000));
    EXPECT_EQ(dropped(), droppedBefore);
}

}  // namespace
}  // namespace bluez_test
