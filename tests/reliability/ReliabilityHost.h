#pragma once

// A host as the plug-in meets it: the exported C functions of
// libcorvel-sim.so, the simulated radio's C API, and eight callbacks that
// record every event. Safe to use from several threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"
#include "support/RecordingHost.h"
#include "support/SimUart.h"

namespace reliability {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// The shared recording host (support/RecordingHost.h), by the names these tests use.
using Event = corvel::test::HostEvent;
using Host = corvel::test::RecordingHost;
using corvel::test::newInstance;
using corvel::test::textOf;

inline Bytes copyOf(const unsigned char* data, std::uint64_t length) { return corvel::test::bytesOf(data, length); }

// Every write that reaches a virtual device, in order.
class DeviceWrites {
public:
    struct Write {
        int target;
        int characteristic;
        Bytes data;
    };
    // Registers this object's address, which is why copying is deleted and the destructor
    // unregisters: otherwise a later write would reach a dead object.
    DeviceWrites() { corvel_sim_on_write(&DeviceWrites::observe, this); }
    ~DeviceWrites() { corvel_sim_on_write(nullptr, nullptr); }
    DeviceWrites(const DeviceWrites&) = delete;
    DeviceWrites& operator=(const DeviceWrites&) = delete;

    std::vector<Write> all() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& w : all()) out.push_back(text(w.data));
        return out;
    }

private:
    // Static because a C callback has no object of its own; the context pointer brings it back.
    // The bytes are copied before the call returns.
    static void observe(void* context, int target, int characteristic, const unsigned char* data, uint64_t length, int) {
        auto* self = static_cast<DeviceWrites*>(context);
        std::lock_guard lock(self->mutex_);
        self->writes_.push_back({target, characteristic, copyOf(data, length)});
    }
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
};

using corvel::test::kUartRx;
using corvel::test::kUartService;
using corvel::test::kUartTx;
// A Low Energy device with the Nordic UART Service.
using Uart = corvel::test::SimUart;

// A paired Classic device whose second service record has an RFCOMM channel.
struct Serial {
    int device = 0;
    static Serial add(const char* name, const char* address) {
        Serial s;
        s.device = corvel_sim_classic_add_device(name, address, -50, 1, 1);
        // The record without a channel comes first, so the channel can't be found by looking at
        // the first record alone.
        corvel_sim_classic_add_service_record(s.device, -1);
        corvel_sim_classic_add_service_record(s.device, 4);
        return s;
    }
    void send(const Bytes& data) const {
        corvel_sim_classic_send(device, data.empty() ? reinterpret_cast<const unsigned char*>("") : data.data(),
                                static_cast<int>(data.size()));
    }
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        corvel_sim_reset();
        Host::get().clear();
        Host::get().setHook(nullptr);
    }
    // Hooks tend to capture a test's local variables by reference, so they must not outlive it.
    // This runs even when an assertion ended the test early.
    void TearDown() override { Host::get().setHook(nullptr); }

    // A Low Energy instance found by a shared scan (the peripheral advertising).
    static void* foundLowEnergy(const char* name, int peripheral) {
        void* h = newInstance(name, true);
        // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(__ScanNearbyDevices(h));
        corvel_sim_ble_advertise(peripheral, -40);
        corvel_sim_run(6.0);
        return h;
    }
    // Connects and runs the world until the connection is up (or a bound is reached).
    static void connect(void* h) {
        __Connect(h);
        // At most 20 steps of 0.5, so 10 simulated seconds, ending as soon as the connection is
        // up.
        for (int k = 0; k < 20 && !__isConnected(h); ++k) corvel_sim_run(0.5);
        // A failure leaves this helper but not the test that called it, which carries on.
        ASSERT_TRUE(__isConnected(h));
    }
};

}  // namespace reliability
