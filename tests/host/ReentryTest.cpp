// A host that calls back into the plug-in from inside its callbacks, and one
// that uses the plug-in from two threads at once.

#include <atomic>
#include <string>
#include <thread>

#include "HostTestWorld.h"

namespace hosttest {
namespace {

// Calls the plug-in while it is busy, either from inside its own callbacks or from a second
// thread, and checks that messages still arrive whole and in order. The tests use the fixture
// unchanged. Sent data comes back from the simulated device as received messages, which is how
// each test sees the result of its calls.
class Reentry : public HostTest {};

TEST_F(Reentry, CallbacksMayCallAnyExport) {
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    void* handle = newInstance("UART-1", true);
    scanLowEnergy(handle, uart.peripheral);
    __setTerminatorBasedStream(handle, "\n", true);

    // On connection the host starts listening; it answers the first message
    // once; all from inside the callbacks.
    bool connectedInside = false;
    std::string nameInside;
    int replies = 0;
    HostRecorder::get().setHook([&](const HostEvent& event) {
        if (event.kind == "OnConnected") {
            connectedInside = __isConnected(handle);
            // Copied into a std::string at once, so the check after the run sees the text as it
            // was inside the callback.
            nameInside = __getDeviceName(handle);
            __startListening(handle);
        } else if (event.kind == "OnBinaryDataReceived" && replies == 0) {
            // Counted before sending, so that a message arriving during __sendData is not answered
            // too. Without the limit each echo would cause another reply; with it there are two
            // messages, "hello" and "again".
            ++replies;
            __sendData(handle, "again");
            std::int64_t count = 0;
            __getGattServices(handle, &count);
            __getNearbyDevicesList(handle);
        }
    });
    __Connect(handle);
    corvel_sim_run(1.0);
    __sendData(handle, "hello");
    corvel_sim_run(1.0);

    EXPECT_TRUE(connectedInside);
    EXPECT_EQ(nameInside, "UART-1");
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].bytes, bytes("hello"));
    EXPECT_EQ(messages[1].bytes, bytes("again"));
}

TEST_F(Reentry, TheInvokerCallbackMayCallBackInWhileTheFramingIsInstalled) {
    SerialDevice::add("SPP-1", "00-00-00-00-00-01");
    // Static because setInvoker is passed as a plain function pointer and so cannot capture. Both
    // are set again below, since statics keep their values if the test is repeated in one process.
    static void* handle = nullptr;
    static int calls = 0;
    handle = newInstance("SPP-1", false);
    calls = 0;
    auto setInvoker = [](int32_t, void* invoker) {
        ++calls;
        // Calls back in before __setCustomStreamManager has returned.
        const unsigned char data[] = {'x'};
        __InvokeOnDataReceived(invoker, data, 1);
        __setCustomStreamManager(handle, nullptr);
        __setLengthBasedStream(handle);
    };
    void* bridge = __GetIStreamManagerInstance(1, nullptr, nullptr, setInvoker);
    __setCustomStreamManager(handle, bridge);
    // Replacing the framing from inside the callback must not cause a second call to setInvoker.
    EXPECT_EQ(calls, 1);
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, bytes("x"));
}

TEST_F(Reentry, TwoHostThreadsUseThePluginAtOnce) {
    const UartPeripheral uart = UartPeripheral::add("UART-1");
    void* handle = newInstance("UART-1", true);
    __setTerminatorBasedStream(handle, "\n", true);

    std::atomic<bool> done{false};
    std::atomic<int> badResults{0};
    std::thread poller([&] {
        int instances = 0;
        while (!done.load()) {
            void* list = __getNearbyDevicesList(handle);
            const uint64_t length = __getDevicesListLength(list);
            for (uint64_t i = 0; i < length; ++i) {
                const char* name = __getDeviceListNameAt(list, static_cast<int32_t>(i));
                if (name == nullptr) badResults.fetch_add(1);
            }
            // No valid count is negative, so a call that leaves this unwritten is counted as bad.
            std::int64_t count = -1;
            __getGattServices(handle, &count);
            if (count < 0) badResults.fetch_add(1);
            __isConnected(handle);
            // The loop spins as fast as it can; the cap keeps it from making instances without
            // end.
            if (instances < 50) {
                ++instances;
                void* other = newInstance("other", false);
                // The instance under test was made first, so later ones must have an id above 1.
                if (__getId(other) <= 1) badResults.fetch_add(1);
            }
        }
    });

    scanLowEnergy(handle, uart.peripheral);
    __Connect(handle);
    corvel_sim_run(1.0);
    __startListening(handle);
    __sendData(handle, "hello");
    corvel_sim_run(1.0);
    // Must come before join, or the poller would never leave its loop.
    done.store(true);
    poller.join();

    EXPECT_EQ(badResults.load(), 0);
    EXPECT_TRUE(__isConnected(handle));
    const auto messages = events("OnBinaryDataReceived");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].bytes, bytes("hello"));
}

}  // namespace
}  // namespace hosttest
