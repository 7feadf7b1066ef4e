#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ble/BLEBluetoothHelper.h"
#include "ble/BLECentralManager.h"
#include "corvel/corvel_sim.h"
#include "support/LogCapture.h"
#include "support/RecordingListener.h"
#include "support/SimTiming.h"

namespace corvel::test {

// One write that reached a virtual device.
struct SimWrite {
    int target = 0;
    int characteristic = 0;
    ByteArray bytes;
    int type = -1;
};

// A small Low Energy world on the simulated radio: a fresh radio, captured
// log lines, recorded writes, and helpers with their own recording listeners.
// Each test runs in its own process, so the shared central and the last scan's
// results start out absent in every test.
class BleWorld : public ::testing::Test {
protected:
    static constexpr const char* NUS_SERVICE = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
    static constexpr const char* NUS_TX = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
    static constexpr const char* NUS_RX = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

    void SetUp() override {
        corvel_sim_reset();
        corvel_sim_on_write(&BleWorld::recordWrite, this);
    }
    void TearDown() override { corvel_sim_on_write(nullptr, nullptr); }

    struct Helper {
        std::shared_ptr<BLEBluetoothHelper> helper;
        std::shared_ptr<RecordingListener> events;
        BLEBluetoothHelper* operator->() const { return helper.get(); }
    };

    Helper make(const std::string& name) {
        Helper made{BLEBluetoothHelper::create(name), std::make_shared<RecordingListener>()};
        made.helper->setOnEventReceivedListener(made.events);
        return made;
    }

    // Lets the radio answer what was asked so far: everything due now (state
    // updates, discovery callbacks, delivered on the next turns) and the
    // connection outcomes, which take a little virtual time.
    static void settle() { corvel_sim_run(kSimOutcomeSeconds); }

    // A shared scan requested by `requester` in which each (peripheral, rssi)
    // advertises once, in order; returns once the scan has ended.
    void scan(const Helper& requester, const std::vector<std::pair<int, int>>& adverts) {
        settle();
        ASSERT_TRUE(requester->ScanNearbyDevices());
        for (const auto& [peripheral, rssi] : adverts) corvel_sim_ble_advertise(peripheral, rssi);
        corvel_sim_run(BLECentralManager::kScanSeconds);
        ASSERT_EQ(corvel_sim_ble_is_scanning(), 0);
    }

    // A peripheral that advertises once in a scan by a helper named after it,
    // then connects; returns that helper.
    Helper connectTo(int peripheral, const std::string& name) {
        Helper helper = make(name);
        scan(helper, {{peripheral, -50}});
        helper->Connect();
        settle();
        return helper;
    }

    std::vector<SimWrite> writes() const {
        std::lock_guard lock(writesMutex_);
        return writes_;
    }

    static std::vector<std::string> events(const Helper& helper) { return helper.events->events(); }

    static std::string uuidOf(const std::shared_ptr<ble::Characteristic>& characteristic) {
        return characteristic ? characteristic->uuid() : std::string("(none)");
    }

    // Case of a failing call, or nullopt when it did not fail.
    template <class Call>
    static std::optional<BluetoothHelperError> failureOf(Call&& call) {
        try {
            call();
        } catch (const BluetoothHelperFailure& failure) {
            return failure.error();
        }
        return std::nullopt;
    }

    LogCapture log;

private:
    static void recordWrite(void* context, int target, int characteristic, const unsigned char* bytes,
                            std::uint64_t length, int type) {
        auto* world = static_cast<BleWorld*>(context);
        std::lock_guard lock(world->writesMutex_);
        world->writes_.push_back({target, characteristic, ByteArray(bytes, bytes + length), type});
    }

    mutable std::mutex writesMutex_;
    std::vector<SimWrite> writes_;
};

// A diagnostic-line sink that runs an action the first time a given line
// appears, for tests that must act between two platform callbacks. While it
// lives it takes the place of the fixture's LogCapture.
class LineTrigger : public LogSink {
public:
    LineTrigger(std::string line, std::function<void()> action) : line_(std::move(line)), action_(std::move(action)) {
        Log::setSink(this);
    }
    ~LineTrigger() override { Log::setSink(nullptr); }
    LineTrigger(const LineTrigger&) = delete;
    LineTrigger& operator=(const LineTrigger&) = delete;

    void write(std::string_view text) override {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
            if (!fired_ && text == line_) {
                fired_ = true;
                action = action_;
            }
        }
        if (action) action();
    }
    bool fired() const {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    mutable std::mutex mutex_;
    std::string line_;
    std::function<void()> action_;
    bool fired_ = false;
    std::vector<std::string> lines_;
};

}  // namespace corvel::test
