#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "classic/ClassicBluetoothHelper.h"
#include "corvel/corvel_sim.h"
#include "support/LogCapture.h"
#include "support/RecordingListener.h"
#include "support/SimTiming.h"

namespace corvel::test {

// A fresh simulated Classic world per test: helpers report to `listener`,
// diagnostic lines go to `log`, and every RFCOMM write is recorded.
class ClassicWorld : public ::testing::Test {
protected:
    struct Write {
        int target;
        ByteArray bytes;
    };

    void SetUp() override {
        corvel_sim_reset();
        corvel_sim_on_write(&ClassicWorld::observeWrite, this);
    }
    void TearDown() override { corvel_sim_on_write(nullptr, nullptr); }

    std::shared_ptr<ClassicBluetoothHelper> makeHelper(const std::string& name) {
        auto helper = ClassicBluetoothHelper::create(name);
        helper->setOnEventReceivedListener(listener);
        return helper;
    }

    // A paired device, out of range, with one service record per channel
    // (below 0: a record without RFCOMM channel).
    static int addPaired(const char* name, const char* address, const std::vector<int>& channels = {}) {
        const int device = corvel_sim_classic_add_device(name, address, -50, 1, 0);
        for (int channel : channels) corvel_sim_classic_add_service_record(device, channel);
        return device;
    }

    // By default just long enough for the radio to answer an open request.
    static void run(double seconds = kSimOutcomeSeconds) { corvel_sim_run(seconds); }

    // Connects `helper` to its paired target through the simulated radio.
    void connect(ClassicBluetoothHelper& helper) {
        helper.Connect();
        run();
        ASSERT_TRUE(helper.isConnected());
    }

    std::vector<Write> writes() const {
        std::lock_guard lock(writesMutex_);
        return writes_;
    }

    // The writes so far went to `device`, had the sizes `pieces`, and together are `frame`.
    void expectWritesOf(int device, const ByteArray& frame, const std::vector<std::size_t>& pieces) const {
        std::vector<std::size_t> sizes;
        ByteArray joined;
        for (const auto& write : writes()) {
            EXPECT_EQ(write.target, device);
            sizes.push_back(write.bytes.size());
            joined.insert(joined.end(), write.bytes.begin(), write.bytes.end());
        }
        EXPECT_EQ(sizes, pieces);
        EXPECT_EQ(joined, frame);
    }

    // "name address rssi" per record, in order.
    static std::vector<std::string> describe(const std::vector<BluetoothDevice>& devices) {
        std::vector<std::string> out;
        for (const auto& d : devices) out.push_back(d.getDeviceName() + " " + d.getDeviceAddress() + " " + std::to_string(d.getRssi()));
        return out;
    }

    LogCapture log;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();

private:
    static void observeWrite(void* context, int target, int characteristic, const unsigned char* bytes,
                             std::uint64_t length, int type) {
        auto* self = static_cast<ClassicWorld*>(context);
        // Only RFCOMM writes belong to this world.
        EXPECT_EQ(characteristic, 0);
        EXPECT_EQ(type, 2);
        std::lock_guard lock(self->writesMutex_);
        self->writes_.push_back(Write{target, ByteArray(bytes, bytes + length)});
    }

    mutable std::mutex writesMutex_;
    std::vector<Write> writes_;
};

inline ByteArray bytesOf(const std::string& text) { return ByteArray(text.begin(), text.end()); }

}  // namespace corvel::test
