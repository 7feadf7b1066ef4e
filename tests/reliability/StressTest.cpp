// Two threads at once, as a host with its own main thread and a radio thread
// has them: one calls the exported functions in a loop while the other runs
// the simulated radio (notifications, Classic data, scans, connections and
// drops), whose callbacks call back into the plug-in. Built with
// ThreadSanitizer this must report no race; in any build it must end (no
// deadlock) with every callback that called back in having done its work.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ReliabilityHost.h"

namespace reliability {
namespace {

constexpr int kHostIterations = 1500;
constexpr int kRadioIterations = 1500;

class Stress : public HostTest {};

TEST_F(Stress, HostCallsWhileTheRadioRunsWithCallbacksThatCallBackIn) {
    const Uart uart = Uart::add("le");
    const int heart = corvel_sim_ble_add_service(uart.peripheral, "180D");
    const int rate = corvel_sim_ble_add_characteristic(heart, "2A37", 0x02 | 0x10);
    const Serial serial = Serial::add("cl", "aa-bb-cc-dd-ee-01");
    DeviceWrites writes;

    void* le = foundLowEnergy("le", uart.peripheral);
    void* cl = newInstance("cl", false);
    __setTerminatorBasedStream(le, "\n", true);
    __setLengthBasedStream(cl);
    const std::int32_t leId = __getId(le);
    const std::int32_t clId = __getId(cl);

    // Callbacks run on the radio thread and call back in: a reply to every
    // message, listening once connected, reconnecting after a drop, and a
    // look at the lists at the end of a scan.
    std::atomic<int> replies{0};
    std::atomic<int> callbacksIn{0};
    Host::get().setHook([&](const Event& e) {
        void* h = e.id == leId ? le : cl;
        if (e.kind == "OnBinaryDataReceived") {
            const std::string reply = "re:" + text(e.bytes);
            __sendData(h, reply.c_str());
            replies.fetch_add(1);
        } else if (e.kind == "OnConnected") {
            __startListening(h);
            std::int64_t count = 0;
            __getGattServices(h, &count);
            callbacksIn.fetch_add(1);
        } else if (e.kind == "OnConnectionFailed") {
            __Connect(h);
            callbacksIn.fetch_add(1);
        } else if (e.kind == "OnScanEnded") {
            __isDevicePaired(h);
            callbacksIn.fetch_add(1);
        }
    });
    __Connect(le);
    __Connect(cl);

    std::atomic<bool> radioDone{false};
    std::thread radio([&] {
        for (int k = 0; k < kRadioIterations; ++k) {
            const std::string line = "m" + std::to_string(k) + "\n";
            switch (k % 8) {
                case 0: uart.notify(bytes(line)); break;
                case 1: serial.send(bytes(std::string("\x55\x55\0\x02", 4) + "ok")); break;
                case 2: corvel_sim_ble_advertise(uart.peripheral, -40 - k % 20); break;
                case 3: {
                    const unsigned char value[] = {static_cast<unsigned char>(k)};
                    corvel_sim_ble_notify(rate, value, 1);
                    break;
                }
                case 4:
                    if (k % 48 == 4) corvel_sim_ble_disconnect(uart.peripheral);
                    break;
                case 5:
                    if (k % 40 == 5) corvel_sim_classic_close(serial.device);
                    break;
                case 6:
                    if (k % 64 == 6) __ScanNearbyDevices(le);
                    break;
                default: uart.notify(bytes("part")); break;
            }
            corvel_sim_run(0.25);
        }
        corvel_sim_run(12.0);
        radioDone.store(true);
    });

    // The host's own thread: everything a host polls or asks for.
    const unsigned char data[] = {1, 2, 3, 4};
    int iterations = 0;
    for (int k = 0; k < kHostIterations || !radioDone.load(); ++k, ++iterations) {
        void* h = k % 2 == 0 ? le : cl;
        __sendData(h, "hello");
        __sendBData(h, data, 4);
        __startListening(h);
        (void)__isConnected(h);
        (void)__isBluetoothEnabled(h);
        (void)__getId(h);
        (void)__getLastError(h);
        if (k % 16 == 0) (void)__isDevicePaired(le);
        void* nearby = __getNearbyDevicesList(le);
        const std::uint64_t n = __getDevicesListLength(nearby);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::string name = textOf(__getDeviceListNameAt(nearby, static_cast<std::int32_t>(i)));
            const std::string address = textOf(__getDeviceListAddressAt(nearby, static_cast<std::int32_t>(i)));
            (void)__getDeviceListRssiAt(nearby, static_cast<std::int32_t>(i));
        }
        void* paired = __getPairedDevicesList(cl);
        (void)__getDevicesListLength(paired);
        std::int64_t count = 0;
        void* services = __getGattServices(le, &count);
        for (std::int64_t i = 0; i < count; ++i) {
            void* service = __getServiceAt(services, static_cast<std::int32_t>(i));
            const std::string name = textOf(__getServiceName(service));
            std::int64_t characteristics = 0;
            void* list = __getGattServiceCharacteristics(service, &characteristics);
            for (std::int64_t c = 0; c < characteristics; ++c) {
                const std::string uuid = textOf(__getCharacteristicAt(list, static_cast<std::int32_t>(c)));
            }
        }
        __subscribeCharact(le, "180D", "2A37");
        __readCharacteristic(le, "180D", "2A37");
        __writeCharacteristic(le, data, 2, kUartService, kUartTx);
        const std::string name = textOf(__getDeviceName(le));
        const std::string found = textOf(__getBluetoothDeviceName(le));
        const std::string address = textOf(__getBluetoothDeviceAddress(cl));
        (void)__getBluetoothDeviceRssi(le);
        if (k % 32 == 0) __Connect(k % 64 == 0 ? le : cl);
        if (iterations > 100000) break;  // the radio thread must have ended long before
    }
    radio.join();
    Host::get().setHook(nullptr);

    EXPECT_TRUE(radioDone.load());
    EXPECT_LT(iterations, 100000) << "the radio thread did not finish";
    // The callbacks that called back in did their work: replies reached the devices.
    EXPECT_GT(replies.load(), 0);
    EXPECT_GT(callbacksIn.load(), 0);
    int replyWrites = 0;
    for (const auto& w : writes.all()) replyWrites += text(w.data).find("re:") != std::string::npos ? 1 : 0;
    EXPECT_GT(replyWrites, 0);
    EXPECT_FALSE(Host::get().eventsOf("OnConnected", leId).empty());
    EXPECT_FALSE(Host::get().eventsOf("OnConnected", clId).empty());
}

// A host that reads the same text result and the same device list of one
// instance on two threads at once, here its own thread and a callback on the
// radio thread: one thread's call must not rewrite the text the other is
// still copying (ThreadSanitizer would see the race).
TEST_F(Stress, TheSameTextResultOfOneInstanceOnTwoThreads) {
    const Uart uart = Uart::add("le");
    void* le = foundLowEnergy("le", uart.peripheral);
    __setLengthBasedStream(le);
    connect(le);
    __startListening(le);
    // Every copy, on either thread, must be the whole text.
    std::atomic<int> wrong{0};
    std::atomic<int> polls{0};
    const auto poll = [le, &wrong, &polls] {
        const std::string copy = textOf(__getBluetoothDeviceName(le));
        void* list = __getNearbyDevicesList(le);
        const std::string name = textOf(__getDeviceListNameAt(list, 0));
        if (copy != "le" || name != "le") wrong.fetch_add(1);
        polls.fetch_add(1);
    };
    Host::get().setHook([&](const Event&) { poll(); });
    std::atomic<bool> done{false};
    std::atomic<int> hostPolls{0};
    std::thread radio([&] {
        // The two threads must overlap: the values start once the host's
        // thread is polling (bounded, so a stuck host fails the counts below).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hostPolls.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        for (int k = 0; k < 300; ++k) {
            uart.notify(bytes(std::string("\x55\x55\0\x01", 4) + "x"));
            corvel_sim_run(0.1);
        }
        done.store(true);
    });
    while (!done.load()) {
        poll();
        hostPolls.fetch_add(1);
    }
    radio.join();
    Host::get().setHook(nullptr);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(hostPolls.load(), 0);
    EXPECT_GE(polls.load(), hostPolls.load() + 300);
    EXPECT_EQ(Host::get().eventsOf("OnBinaryDataReceived").size(), 300u);
}

}  // namespace
}  // namespace reliability
