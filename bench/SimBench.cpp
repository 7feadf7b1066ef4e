// The full event path and the scan, driven as a host drives the plug-in:
// through the exported functions and the simulated radio's control functions.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FramingInputs.h"
#include "Registry.h"
#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"
#include "stream/BluetoothStreamManager.h"

namespace corvel::bench {
namespace {

constexpr const char* kUartService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr const char* kUartTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr const char* kUartRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr int kNotificationSize = 20;
// Long enough for any scan or connection step of the simulated radio to fall due.
constexpr double kScanLength = 6.0;
constexpr double kSettle = 1.0;

// What the host hears. Callbacks only count, as the framing benchmarks' listener does.
struct HostCounts {
    std::uint64_t binary = 0;
    std::uint64_t binaryBytes = 0;
    std::uint64_t changed = 0;
    std::uint64_t changedBytes = 0;
    std::uint64_t connected = 0;
    std::uint64_t scansEnded = 0;
};
HostCounts host;

void onConnected(int32_t) { ++host.connected; }
void onConnectionFailed(int32_t) {}
void onScanEnded(int32_t) { ++host.scansEnded; }
void onDataReceived(int32_t, const char* text) { benchmark::DoNotOptimize(text); }
void onBinaryDataReceived(int32_t, const unsigned char* bytes, uint64_t length) {
    benchmark::DoNotOptimize(bytes);
    ++host.binary;
    host.binaryBytes += length;
}
void onServiceNotFound(int32_t, const char*) {}
void onCharacteristicNotFound(int32_t, const char*, const char*) {}
void onCharacteristicChanged(int32_t, const unsigned char* bytes, uint64_t length, const char* characteristic,
                             const char* service) {
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(characteristic);
    benchmark::DoNotOptimize(service);
    ++host.changed;
    host.changedBytes += length;
}

void* newLowEnergyInstance(const char* name) {
    return __GetInstance(name, true, onConnected, onConnectionFailed, onScanEnded, onDataReceived,
                         onBinaryDataReceived, onServiceNotFound, onCharacteristicNotFound, onCharacteristicChanged);
}

// One line-terminated message per notification: 19 text bytes and a line feed.
ByteArray notificationBytes() {
    ByteArray bytes = messageBytes(kNotificationSize - 1, true, 3);
    bytes.push_back('\n');
    return bytes;
}

// The virtual world the current benchmark needs. Building one (and for the
// scan, recording every peripheral once) takes a while, so it is kept across
// the runs of one benchmark and rebuilt only when another kind is needed.
class World {
public:
    enum class Kind { None, Framed, Unframed, Scan };

    // A connected Nordic UART peripheral, with or without a line framing.
    // Returns the receive characteristic, or 0 when the connection failed.
    int connectedUart(Kind kind) {
        if (kind_ == kind) return rx_;
        clear();
        kind_ = kind;
        const std::string name = "BENCH-UART-" + std::to_string(++generation_);
        const int peripheral = corvel_sim_ble_add_peripheral(name.c_str(), nullptr);
        const int service = corvel_sim_ble_add_service(peripheral, kUartService);
        corvel_sim_ble_add_characteristic(service, kUartTx, 0x04 | 0x08);
        const int rx = corvel_sim_ble_add_characteristic(service, kUartRx, 0x10);
        handle_ = newLowEnergyInstance(name.c_str());
        if (!__ScanNearbyDevices(handle_)) return 0;
        corvel_sim_ble_advertise(peripheral, -40);
        corvel_sim_run(kScanLength);
        if (kind == Kind::Framed) __setTerminatorBasedStream(handle_, "\n", false);
        __Connect(handle_);
        corvel_sim_run(kSettle);
        if (kind == Kind::Framed) __startListening(handle_);
        if (!__isConnected(handle_) || corvel_sim_ble_is_notifying(rx) != 1) return 0;
        rx_ = rx;
        return rx_;
    }

    // `count` named peripherals, each already recorded once, during a shared
    // scan that stays open while only corvel_sim_run(0) is called.
    const std::vector<int>& scanning(int count) {
        if (kind_ == Kind::Scan && static_cast<int>(peripherals_.size()) == count && corvel_sim_ble_is_scanning()) {
            return peripherals_;
        }
        clear();
        kind_ = Kind::Scan;
        ++generation_;
        for (int i = 0; i < count; ++i) {
            const std::string name = "BENCH-" + std::to_string(generation_) + "-" + std::to_string(i);
            peripherals_.push_back(corvel_sim_ble_add_peripheral(name.c_str(), nullptr));
        }
        handle_ = newLowEnergyInstance("BENCH-SCANNER");
        if (!__ScanNearbyDevices(handle_)) peripherals_.clear();
        corvel_sim_run(0);
        for (const int p : peripherals_) {
            corvel_sim_ble_advertise(p, -60);
            corvel_sim_run(0);
        }
        return peripherals_;
    }

    // Ends the open scan and tells how many devices it listed.
    std::uint64_t finishScan() {
        corvel_sim_run(kScanLength);
        const std::uint64_t listed = __getDevicesListLength(__getNearbyDevicesList(handle_));
        kind_ = Kind::None;
        peripherals_.clear();
        return listed;
    }

private:
    void clear() {
        if (corvel_sim_ble_is_scanning()) corvel_sim_run(kScanLength);
        if (kind_ == Kind::Framed || kind_ == Kind::Unframed) __Disconnect(handle_);
        corvel_sim_run(kSettle);
        corvel_sim_reset();
        kind_ = Kind::None;
        peripherals_.clear();
        rx_ = 0;
    }

    Kind kind_ = Kind::None;
    int generation_ = 0;
    void* handle_ = nullptr;
    int rx_ = 0;
    std::vector<int> peripherals_;
};

World world;

void runPath(benchmark::State& state, World::Kind kind) {
    const int rx = world.connectedUart(kind);
    if (rx == 0) {
        state.SkipWithError("the simulated Nordic UART peripheral did not connect");
        return;
    }
    const ByteArray value = notificationBytes();
    const HostCounts before = host;
    for (auto _ : state) {
        corvel_sim_ble_notify(rx, value.data(), kNotificationSize);
        corvel_sim_run(0);
    }
    const auto notifications = static_cast<std::uint64_t>(state.iterations());
    const bool framed = kind == World::Kind::Framed;
    const std::uint64_t messages = framed ? host.binary - before.binary : host.changed - before.changed;
    const std::uint64_t bytes = framed ? host.binaryBytes - before.binaryBytes : host.changedBytes - before.changedBytes;
    const std::uint64_t perMessage = framed ? kNotificationSize - 1 : kNotificationSize;
    if (messages != notifications || bytes != notifications * perMessage) {
        state.SkipWithError("the host did not receive one message per notification");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["items"] = 1;
}

void runFramed(benchmark::State& state) { runPath(state, World::Kind::Framed); }
void runUnframed(benchmark::State& state) { runPath(state, World::Kind::Unframed); }

// The one-character framing on its own, fed the same 20-byte notifications.
void runFramingAlone(benchmark::State& state) {
    auto helper = BenchHelper::create();
    helper->setTerminatorBasedStream("\n", false);
    const std::shared_ptr<BluetoothStreamManager> framing = helper->getStreamManager();
    const ByteArray value = notificationBytes();
    for (auto _ : state) framing->OnMessageReceived(value);
    if (helper->events().messages != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("the framing did not deliver one message per notification");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["items"] = 1;
}

// Round robin over peripherals that were all recorded already: every
// advertisement measured is a repeat, as a scan with duplicates mostly sees.
void runScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<int>& peripherals = world.scanning(count);
    if (static_cast<int>(peripherals.size()) != count) {
        state.SkipWithError("the shared scan did not start");
        return;
    }
    std::size_t next = 0;
    int rssi = -40;
    for (auto _ : state) {
        corvel_sim_ble_advertise(peripherals[next], rssi);
        corvel_sim_run(0);
        if (++next == peripherals.size()) next = 0;
        rssi = rssi == -90 ? -40 : rssi - 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["items"] = 1;
    // The next run of this benchmark goes on with the same scan; the world
    // is only checked once the last run of the benchmark is over, below.
}

// Ends the scan of the last scan benchmark and checks that it listed every peripheral.
void runScanCheck(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    world.scanning(count);
    for (auto _ : state) benchmark::DoNotOptimize(count);
    const std::uint64_t scansBefore = host.scansEnded;
    const std::uint64_t listed = world.finishScan();
    if (listed != static_cast<std::uint64_t>(count) || host.scansEnded != scansBefore + 1) {
        state.SkipWithError("the scan did not list every peripheral once");
        return;
    }
    // The devices listed, in the same columns as the scan's own lines.
    state.SetItemsProcessed(static_cast<std::int64_t>(listed));
    state.counters["items"] = static_cast<double>(listed);
}

}  // namespace

bool simBenchmarksAvailable() { return true; }

void registerSimBenchmarks() {
    benchmark::RegisterBenchmark("path/framing-alone", runFramingAlone);
    benchmark::RegisterBenchmark("path/framed", runFramed);
    benchmark::RegisterBenchmark("path/unframed", runUnframed);
    for (const int count : {100, 10000}) {
        benchmark::RegisterBenchmark("scan", runScan)->ArgName("peripherals")->Arg(count);
        benchmark::RegisterBenchmark("scan-check", runScanCheck)->ArgName("peripherals")->Arg(count)->Iterations(1)->Repetitions(1);
    }
}

}  // namespace corvel::bench
