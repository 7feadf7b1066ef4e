// Soak runs, not part of the normal test run (see CMakeLists.txt): a
// million notifications on one link, and a thousand connect and disconnect
// cycles, with the process's resident memory (VmRSS) read before and after.
// The host here only counts, so that what it keeps does not hide what the
// plug-in keeps; the plug-in's diagnostic lines are off (CORVEL_LOG).

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>

#include "bluez/BluezWorld.h"

namespace bluez_test {
namespace {

std::atomic<int> connected{0};
std::atomic<int> failed{0};
std::atomic<int> scansEnded{0};
std::atomic<std::uint64_t> values{0};
std::atomic<std::uint64_t> outOfOrder{0};
std::atomic<std::uint32_t> nextNumber{0};

extern "C" void soakConnected(int32_t) { connected.fetch_add(1); }
extern "C" void soakFailed(int32_t) { failed.fetch_add(1); }
extern "C" void soakScanEnded(int32_t) { scansEnded.fetch_add(1); }
extern "C" void soakText(int32_t, const char*) {}
extern "C" void soakBytes(int32_t, const unsigned char*, uint64_t) {}
extern "C" void soakNotFound(int32_t, const char*) {}
extern "C" void soakCharacteristicNotFound(int32_t, const char*, const char*) {}
extern "C" void soakChanged(int32_t, const unsigned char* bytes, uint64_t length, const char*, const char*) {
    if (length < 4) return;
    const std::uint32_t number = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 |
                                 std::uint32_t(bytes[2]) << 8 | std::uint32_t(bytes[3]);
    // Callbacks come on one thread, one at a time.
    if (number != nextNumber.load(std::memory_order_relaxed)) outOfOrder.fetch_add(1);
    nextNumber.store(number + 1, std::memory_order_relaxed);
    values.fetch_add(1);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

template <typename Condition>
bool until(Condition&& condition, std::chrono::seconds limit) {
    return eventually(std::forward<Condition>(condition), std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

class FaultSoakTest : public BluezWorld {
protected:
    void SetUp() override {
        setenv("CORVEL_LOG", "off", 1);
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        device = addUartDevice("AA:00:00:00:00:01", "Uart");
        handle = __GetInstance("Uart", true, soakConnected, soakFailed, soakScanEnded, soakText, soakBytes,
                               soakNotFound, soakCharacteristicNotFound, soakChanged);
        ASSERT_NE(__getId(handle), 0);
        ASSERT_TRUE(__ScanNearbyDevices(handle));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") == 1; }));
        ASSERT_TRUE(peer.Advertise(device.path, -50));
        ASSERT_TRUE(until([] { return scansEnded.load() == 1; }, 15s));
        ASSERT_TRUE(__isDevicePaired(handle));
    }
    bool connectOnce() {
        const int before = connected.load();
        __Connect(handle);
        return until([&] { return connected.load() > before; }, 15s);
    }

    // A burst of `count`, all received in order.
    bool burst(std::uint32_t count) {
        const std::uint64_t before = values.load();
        nextNumber.store(0);
        peer.NotifyBurst(device.rx, corvel::test::TestPeer::Bytes(8, 0), count, 0.0);
        return until([&] { return values.load() == before + count; }, 600s);
    }

    static void report(const char* what, long before, long after) {
        std::fprintf(stderr, "%s: VmRSS %ld KiB before, %ld KiB after (%+ld KiB)\n", what, before, after,
                     after - before);
    }

    Device device;
    void* handle = nullptr;
};

// Growth allowed for allocator slack; a leak per value or per cycle is far larger.
constexpr long kSlackKiB = 16 * 1024;
// Under AddressSanitizer or ThreadSanitizer freed memory is kept aside, so the
// resident size says nothing there (LeakSanitizer checks leaks instead).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeaningful = false;
#else
constexpr bool kResidentSizeMeaningful = true;
#endif

TEST_F(FaultSoakTest, AMillionNotifications) {
    ASSERT_TRUE(connectOnce());
    ASSERT_TRUE(burst(20000));  // warm-up: queues and caches at their working size
    const long before = residentKiB();
    ASSERT_TRUE(burst(1000000));
    const long after = residentKiB();
    report("1,000,000 notifications", before, after);
    EXPECT_EQ(outOfOrder.load(), 0u);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_TRUE(!kResidentSizeMeaningful || after - before < kSlackKiB) << after - before << " KiB more";
}

TEST_F(FaultSoakTest, AThousandConnectAndDisconnectCycles) {
    for (int i = 0; i < 20; ++i) {  // warm-up
        ASSERT_TRUE(connectOnce());
        __Disconnect(handle);
    }
    const long before = residentKiB();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(connectOnce()) << "cycle " << i;
        __Disconnect(handle);
        ASSERT_FALSE(__isConnected(handle));
    }
    // The unanswered-call timers of the last cycles end too.
    std::this_thread::sleep_for(30s);
    const long after = residentKiB();
    report("1,000 connect/disconnect cycles", before, after);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(callsOf("Connect", device.path), 1020u);
    EXPECT_TRUE(!kResidentSizeMeaningful || after - before < kSlackKiB) << after - before << " KiB more";
}

}  // namespace
}  // namespace bluez_test
