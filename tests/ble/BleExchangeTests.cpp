// The Low Energy exchange end to end: scan, framing, connect, listen, send,
// and the device's answer arriving as messages.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BleWorld.h"

namespace corvel::test {
namespace {

using Events = std::vector<std::string>;

class BleExchange : public BleWorld {
protected:
    // A Nordic UART peripheral that sends back every write as a notification.
    struct Echo {
        int peripheral;
        int tx;
        int rx;
    };
    static Echo echoDevice(const char* name) {
        Echo echo{};
        echo.peripheral = corvel_sim_ble_add_peripheral(name, nullptr);
        const int service = corvel_sim_ble_add_service(echo.peripheral, NUS_SERVICE);
        echo.tx = corvel_sim_ble_add_characteristic(service, NUS_TX, 0x0C);
        echo.rx = corvel_sim_ble_add_characteristic(service, NUS_RX, 0x10);
        corvel_sim_ble_loopback(echo.tx, echo.rx);
        return echo;
    }
};

TEST_F(BleExchange, TerminatedMessagesTravelToTheDeviceAndBack) {
    const Echo echo = echoDevice("Echo");
    Helper a = make("Echo");
    scan(a, {{echo.peripheral, -50}});
    a->setTerminatorBasedStream("\n", true);
    a->Connect();
    settle();
    ASSERT_TRUE(a->isConnected());

    // Before listening, what comes back is dropped.
    a->sendData("early");
    settle();
    a->startListening();
    a->sendData("hello");
    a->sendData("");
    a->sendData("world");
    settle();

    const auto all = writes();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[1].characteristic, echo.tx);
    EXPECT_EQ(all[1].bytes, (ByteArray{'h', 'e', 'l', 'l', 'o', '\n'}));
    EXPECT_EQ(all[1].type, 0);
    EXPECT_EQ(all[2].bytes, ByteArray{'\n'});
    EXPECT_EQ(a.events->messages(), (std::vector<ByteArray>{{'h', 'e', 'l', 'l', 'o'}, {}, {'w', 'o', 'r', 'l', 'd'}}));
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected", "OnBinaryDataReceived 68 65 6C 6C 6F",
                                 "OnBinaryDataReceived ", "OnBinaryDataReceived 77 6F 72 6C 64"}));

    // The framing and its listening survive a reconnection.
    a->Disconnect();
    a->Connect();
    settle();
    a->sendData("again");
    settle();
    EXPECT_EQ(a.events->messages().back(), (ByteArray{'a', 'g', 'a', 'i', 'n'}));
}

// The usual host pattern: greet the device from inside OnConnected. The
// notification request went out before the write, so the reply arrives.
TEST_F(BleExchange, AGreetingSentFromOnConnectedIsAnswered) {
    class Greeter : public RecordingListener {
    public:
        std::weak_ptr<BLEBluetoothHelper> helper;
        void OnConnected() override {
            RecordingListener::OnConnected();
            if (auto target = helper.lock()) {
                target->startListening();
                target->sendData("hi");
            }
        }
    };
    const Echo echo = echoDevice("Echo");
    Helper a = make("Echo");
    auto greeter = std::make_shared<Greeter>();
    greeter->helper = a.helper;
    a.helper->setOnEventReceivedListener(greeter);
    scan(a, {{echo.peripheral, -50}});
    a->setTerminatorBasedStream("\n", true);
    a->Connect();
    settle();
    EXPECT_EQ(greeter->messages(), (std::vector<ByteArray>{{'h', 'i'}}));
}

// The host's thread and the main queue are different threads here, as they
// are for a real host: one thread drives the simulated radio, the test thread
// makes the host's calls and waits for the events they lead to.
TEST_F(BleExchange, HostThreadAndMainQueueThreadTogether) {
    const Echo echo = echoDevice("Echo");
    Helper a = make("Echo");
    a->setTerminatorBasedStream("\n", true);
    // The advertisement goes out before the other thread starts the virtual
    // clock: once it runs, the 5 virtual seconds of the scan can pass before
    // this thread is scheduled again.
    ASSERT_TRUE(a->ScanNearbyDevices());
    corvel_sim_ble_advertise(echo.peripheral, -50);

    // Stopped and joined however the test ends, a failed assertion included.
    struct MainQueueThread {
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            while (!stop.load()) corvel_sim_run(0.05);
        }};
        void end() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
        ~MainQueueThread() { end(); }
    } mainQueue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto waitFor = [&](const std::function<bool()>& condition) {
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return condition();
    };
    EXPECT_TRUE(waitFor([&] { return a.events->count("OnScanEnded") == 1; }));
    ASSERT_TRUE(a->isDevicePaired());

    a->Connect();
    // While the pass runs on the other thread: configuring the same pair the
    // defaults would bind, then a request that a configured pair overrides,
    // gives one outcome whichever way the two threads interleave.
    a->setTxCharacteristic(NUS_TX, NUS_SERVICE);
    a->setRxCharacteristic(NUS_RX, NUS_SERVICE);
    BluetoothHelperCharacteristic heartRate("2A37");
    heartRate.setService("180D");
    // Fails with ServiceNotFoundException if the pass has already completed.
    (void)failureOf([&] { a->subscribe(heartRate); });
    EXPECT_TRUE(waitFor([&] {
        (void)a->getGattServices();
        return a->isConnected();
    }));
    EXPECT_EQ(uuidOf(a->getTxCharacteristic()), NUS_TX);
    a->startListening();
    constexpr int kMessages = 50;
    for (int i = 0; i < kMessages; ++i) {
        a->sendData("m" + std::to_string(i));
        (void)a->getGattServices();
        (void)a->getTxCharacteristic();
    }
    EXPECT_TRUE(waitFor([&] { return a.events->messages().size() == kMessages; }));
    a->Disconnect();
    mainQueue.end();

    const auto messages = a.events->messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        const std::string text = "m" + std::to_string(i);
        EXPECT_EQ(messages[static_cast<std::size_t>(i)], ByteArray(text.begin(), text.end()));
    }
    EXPECT_EQ(a.events->count("OnConnectionFailed"), 0u);
}

}  // namespace
}  // namespace corvel::test
