// The Classic exchange from scan to echoed messages, on one thread and with
// the main queue run on a thread of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "ClassicWorld.h"

namespace corvel::test {
namespace {

using ClassicExchange = ClassicWorld;

const ByteArray crlf{0x0D, 0x0A};

TEST_F(ClassicExchange, ScanConnectAndEchoedLinesArriveAsBinaryMessages) {
    const int device = corvel_sim_classic_add_device("Sensor", "00-1A-7D-DA-71-13", -48, 1, 1);
    corvel_sim_classic_add_service_record(device, -1);
    corvel_sim_classic_add_service_record(device, 3);
    corvel_sim_classic_loopback(device, 1);
    auto helper = makeHelper("Sensor");
    ASSERT_TRUE(helper->isDevicePaired());

    ASSERT_TRUE(helper->ScanNearbyDevices());
    run(11.0);
    EXPECT_EQ(describe(helper->getNearbyDevices()), std::vector<std::string>{"Sensor 00:1A:7D:DA:71:13 -48"});

    helper->setBytesTerminatorBasedStream(crlf, true);
    helper->Connect();
    run();
    ASSERT_TRUE(helper->isConnected());
    EXPECT_EQ(corvel_sim_classic_open_channel(device), 3);
    helper->startListening();

    helper->sendData("hello");
    helper->sendBData({0x01, 0x02});
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 2u) << "one RFCOMM write per frame";
    EXPECT_EQ(sent[0].bytes, bytesOf("hello\r\n"));
    EXPECT_EQ(sent[1].bytes, (ByteArray{0x01, 0x02, 0x0D, 0x0A}));
    EXPECT_EQ(sent[0].target, device);
    run();

    // A line the device sends in pieces is cut at the terminator only.
    corvel_sim_classic_loopback(device, 0);
    corvel_sim_classic_send(device, reinterpret_cast<const unsigned char*>("par\r"), 4);
    corvel_sim_classic_send(device, reinterpret_cast<const unsigned char*>("t\r\n"), 3);
    run();

    EXPECT_EQ(listener->messages(), (std::vector<ByteArray>{bytesOf("hello"), {0x01, 0x02}, bytesOf("par\rt")}));
    EXPECT_EQ(listener->events(), (std::vector<std::string>{"OnScanEnded", "OnConnected",
                                                           "OnBinaryDataReceived 68 65 6C 6C 6F",
                                                           "OnBinaryDataReceived 01 02",
                                                           "OnBinaryDataReceived 70 61 72 0D 74"}));
}

// The host calls from its own thread while another thread runs the main
// queue, as on a real system; run under ThreadSanitizer this shows the
// helper's shared state is guarded.
TEST_F(ClassicExchange, HostCallsWhileTheMainQueueRunsElsewhere) {
    const int device = corvel_sim_classic_add_device("Sensor", "00-1A-7D-DA-71-13", -48, 1, 1);
    corvel_sim_classic_add_service_record(device, 2);
    corvel_sim_classic_loopback(device, 1);
    auto helper = makeHelper("Sensor");
    helper->setBytesTerminatorBasedStream(crlf, true);

    // Runs the main queue until it goes out of scope, also when an assertion
    // ends the test early.
    struct QueueThread {
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            while (!stop.load()) corvel_sim_run(0.05);
        }};
        ~QueueThread() {
            stop.store(true);
            thread.join();
        }
    };
    auto queue = std::make_unique<QueueThread>();
    // Guards against a hang only; nothing here measures speed.
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
        return done();
    };

    ASSERT_TRUE(helper->ScanNearbyDevices());
    while (ClassicBluetoothHelper::isScanning()) {
        helper->getNearbyDevices();
        helper->getPairedDevicesList();
        helper->isDevicePaired();
        std::this_thread::yield();
    }
    EXPECT_TRUE(waitFor([&] { return listener->count("OnScanEnded") == 1; }));

    for (int round = 0; round < 3; ++round) {
        helper->Connect();
        ASSERT_TRUE(waitFor([&] { return helper->isConnected(); }));
        helper->startListening();
        helper->sendData("ping" + std::to_string(round));
        const std::size_t expected = static_cast<std::size_t>(round) + 1;
        EXPECT_TRUE(waitFor([&] { return listener->messages().size() == expected; }));
        helper->Disconnect();
        EXPECT_TRUE(waitFor([&] { return corvel_sim_classic_open_channel(device) == -1; }));
    }
    queue.reset();

    EXPECT_EQ(listener->messages(), (std::vector<ByteArray>{bytesOf("ping0"), bytesOf("ping1"), bytesOf("ping2")}));
    EXPECT_EQ(listener->count("OnConnected"), 3u);
    EXPECT_EQ(listener->count("OnConnectionFailed"), 0u);
}

}  // namespace
}  // namespace corvel::test
