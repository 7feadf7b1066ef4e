// The full event path and the scan, driven as a host drives the plug-in:
// through the exported functions and the simulated radio's control functions.
//
// The measured figures come from the very parts that make up libcorvel-sim.so,
// linked into this program, so that the discarding log sink applies to them
// (inside the shared library corvel::Log is hidden). The same path is also
// measured through libcorvel-sim.so itself, loaded with dlopen as a host
// loads it; its diagnostic lines then go to standard output, which is sent
// to /dev/null for the time of that benchmark.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FramingInputs.h"
#include "Registry.h"
#include "ble/BlePlatform.h"
#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimPeripheral.h"
#include "sim/SimService.h"
#include "sim/SimWorld.h"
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

// The functions a host calls, from this program or from a loaded library.
struct Api {
    decltype(&__GetInstance) getInstance = nullptr;
    decltype(&__ScanNearbyDevices) scanNearbyDevices = nullptr;
    decltype(&__Connect) connect = nullptr;
    decltype(&__Disconnect) disconnect = nullptr;
    decltype(&__startListening) startListening = nullptr;
    decltype(&__isConnected) isConnected = nullptr;
    decltype(&__setTerminatorBasedStream) setTerminatorBasedStream = nullptr;
    decltype(&__getNearbyDevicesList) getNearbyDevicesList = nullptr;
    decltype(&__getDevicesListLength) getDevicesListLength = nullptr;
    decltype(&corvel_sim_reset) reset = nullptr;
    decltype(&corvel_sim_run) run = nullptr;
    decltype(&corvel_sim_ble_is_scanning) isScanning = nullptr;
    decltype(&corvel_sim_ble_add_peripheral) addPeripheral = nullptr;
    decltype(&corvel_sim_ble_add_service) addService = nullptr;
    decltype(&corvel_sim_ble_add_characteristic) addCharacteristic = nullptr;
    decltype(&corvel_sim_ble_advertise) advertise = nullptr;
    decltype(&corvel_sim_ble_notify) notify = nullptr;
    decltype(&corvel_sim_ble_is_notifying) isNotifying = nullptr;
};

const Api linkedApi{__GetInstance,          __ScanNearbyDevices,
                    __Connect,              __Disconnect,
                    __startListening,       __isConnected,
                    __setTerminatorBasedStream, __getNearbyDevicesList,
                    __getDevicesListLength, corvel_sim_reset,
                    corvel_sim_run,         corvel_sim_ble_is_scanning,
                    corvel_sim_ble_add_peripheral, corvel_sim_ble_add_service,
                    corvel_sim_ble_add_characteristic, corvel_sim_ble_advertise,
                    corvel_sim_ble_notify,  corvel_sim_ble_is_notifying};

#ifdef CORVEL_BENCH_SIM_LIBRARY
template <class Fn>
bool resolve(void* library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    return slot != nullptr;
}

// libcorvel-sim.so as a host loads it; null when it cannot be loaded.
const Api* libraryApi() {
    static Api api;
    static const bool loaded = [] {
        void* library = dlopen(CORVEL_BENCH_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        return resolve(library, "__GetInstance", api.getInstance) &&
               resolve(library, "__ScanNearbyDevices", api.scanNearbyDevices) &&
               resolve(library, "__Connect", api.connect) && resolve(library, "__Disconnect", api.disconnect) &&
               resolve(library, "__startListening", api.startListening) &&
               resolve(library, "__isConnected", api.isConnected) &&
               resolve(library, "__setTerminatorBasedStream", api.setTerminatorBasedStream) &&
               resolve(library, "__getNearbyDevicesList", api.getNearbyDevicesList) &&
               resolve(library, "__getDevicesListLength", api.getDevicesListLength) &&
               resolve(library, "corvel_sim_reset", api.reset) && resolve(library, "corvel_sim_run", api.run) &&
               resolve(library, "corvel_sim_ble_is_scanning", api.isScanning) &&
               resolve(library, "corvel_sim_ble_add_peripheral", api.addPeripheral) &&
               resolve(library, "corvel_sim_ble_add_service", api.addService) &&
               resolve(library, "corvel_sim_ble_add_characteristic", api.addCharacteristic) &&
               resolve(library, "corvel_sim_ble_advertise", api.advertise) &&
               resolve(library, "corvel_sim_ble_notify", api.notify) &&
               resolve(library, "corvel_sim_ble_is_notifying", api.isNotifying);
    }();
    return loaded ? &api : nullptr;
}
#else
const Api* libraryApi() { return nullptr; }
#endif

// Standard output goes to /dev/null while it lives: where the plug-in's own
// lines are written when its log sink cannot be reached.
class SilencedStandardOutput {
public:
    SilencedStandardOutput() {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
        if (null >= 0) close(null);
    }
    ~SilencedStandardOutput() {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    SilencedStandardOutput(const SilencedStandardOutput&) = delete;
    SilencedStandardOutput& operator=(const SilencedStandardOutput&) = delete;

private:
    int saved_ = -1;
};

// What the host hears. Callbacks only count, as the framing benchmarks' listener does.
struct HostCounts {
    std::uint64_t binary = 0;
    std::uint64_t binaryBytes = 0;
    std::uint64_t changed = 0;
    std::uint64_t changedBytes = 0;
    std::uint64_t scansEnded = 0;
};
HostCounts host;

void onConnected(int32_t) {}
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

// The floor under the full path: a central and a peripheral delegate of the
// simulated radio that only count, so that notify + corvel_sim_run(0) costs
// the test radio's own work and nothing of the plug-in's.
struct CountingCentral final : ble::CentralDelegate {
    void centralDidUpdateState() override {}
    void centralDidDiscover(const std::shared_ptr<ble::Peripheral>&, int) override {}
    void centralDidConnect(const std::shared_ptr<ble::Peripheral>&) override { ++connected; }
    void centralDidDisconnect(const std::shared_ptr<ble::Peripheral>&, const std::optional<std::string>&) override {}
    void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>&, const std::optional<std::string>&) override {}
    int connected = 0;
};

struct CountingPeripheral final : ble::PeripheralDelegate {
    void peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>&,
                                       const std::optional<std::string>&) override {}
    void peripheralDidDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Service>&,
                                              const std::optional<std::string>&) override {}
    void peripheralDidUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&,
                                              const std::shared_ptr<ble::Characteristic>&,
                                              const std::optional<std::string>&) override {}
    void peripheralDidUpdateValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                                  const std::optional<ByteArray>& value, const std::optional<std::string>&) override {
        if (!value) return;
        ++values;
        bytes += value->size();
    }
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
};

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
    enum class Kind { None, Framed, Unframed, RadioOnly, Scan, PairFramed, PairUnframed };

    explicit World(const Api& api) : api_(api) {}

    // A connected Nordic UART peripheral, with or without a line framing.
    // Returns the receive characteristic, or 0 when the connection failed.
    int connectedUart(Kind kind) {
        if (kind_ == kind) return rx_;
        clear();
        kind_ = kind;
        rx_ = connectUart(kind == Kind::Framed);
        return rx_;
    }

    // The same Nordic UART peripheral, connected by a central of the simulated
    // radio itself, its notifications enabled and reaching `counts`. Returns
    // the receive characteristic, or 0 when that failed.
    int connectedRadioOnly() {
        if (kind_ == Kind::RadioOnly) return rx_;
        clear();
        kind_ = Kind::RadioOnly;
        rx_ = connectRadio();
        return rx_;
    }

    // Both at once, each with a peripheral of its own: the plug-in's
    // connection (with or without a line framing) and the radio's own. A
    // characteristic is 0 when its connection failed.
    struct Pair {
        int plugin = 0;
        int radio = 0;
    };
    Pair connectedPair(bool framed) {
        const Kind kind = framed ? Kind::PairFramed : Kind::PairUnframed;
        if (kind_ == kind) return pair_;
        clear();
        kind_ = kind;
        pair_.plugin = connectUart(framed);
        pair_.radio = connectRadio();
        return pair_;
    }

    const CountingPeripheral& radioCounts() const { return *counts_; }

    // `count` named peripherals, each already recorded once, during a shared
    // scan that stays open while only corvel_sim_run(0) is called.
    const std::vector<int>& scanning(int count) {
        if (kind_ == Kind::Scan && static_cast<int>(peripherals_.size()) == count && api_.isScanning()) {
            return peripherals_;
        }
        clear();
        kind_ = Kind::Scan;
        ++generation_;
        for (int i = 0; i < count; ++i) {
            const std::string name = "BENCH-" + std::to_string(generation_) + "-" + std::to_string(i);
            peripherals_.push_back(api_.addPeripheral(name.c_str(), nullptr));
        }
        handle_ = newInstance("BENCH-SCANNER");
        if (!api_.scanNearbyDevices(handle_)) peripherals_.clear();
        api_.run(0);
        for (const int p : peripherals_) {
            api_.advertise(p, -60);
            api_.run(0);
        }
        return peripherals_;
    }

    // Ends the open scan and tells how many devices it listed.
    std::uint64_t finishScan() {
        api_.run(kScanLength);
        const std::uint64_t listed = api_.getDevicesListLength(api_.getNearbyDevicesList(handle_));
        kind_ = Kind::None;
        peripherals_.clear();
        return listed;
    }

    const Api& api() const { return api_; }

private:
    int connectUart(bool framed) {
        const std::string name = "BENCH-UART-" + std::to_string(++generation_);
        const int peripheral = api_.addPeripheral(name.c_str(), nullptr);
        const int service = api_.addService(peripheral, kUartService);
        api_.addCharacteristic(service, kUartTx, 0x04 | 0x08);
        const int rx = api_.addCharacteristic(service, kUartRx, 0x10);
        handle_ = newInstance(name.c_str());
        if (!api_.scanNearbyDevices(handle_)) return 0;
        api_.advertise(peripheral, -40);
        api_.run(kScanLength);
        if (framed) api_.setTerminatorBasedStream(handle_, "\n", false);
        api_.connect(handle_);
        api_.run(kSettle);
        if (framed) api_.startListening(handle_);
        if (!api_.isConnected(handle_) || api_.isNotifying(rx) != 1) return 0;
        return rx;
    }

    int connectRadio() {
        sim::SimWorld& world = sim::SimWorld::instance();
        const int peripheral = api_.addPeripheral("BENCH-RADIO", nullptr);
        const int service = api_.addService(peripheral, kUartService);
        api_.addCharacteristic(service, kUartTx, 0x04 | 0x08);
        const int rx = api_.addCharacteristic(service, kUartRx, 0x10);
        central_ = std::make_shared<CountingCentral>();
        counts_ = std::make_shared<CountingPeripheral>();
        radioCentral_ = ble::bleSystem().createCentral(central_);
        radioPeripheral_ = world.peripheral(peripheral);
        if (!radioCentral_ || !radioPeripheral_) return 0;
        radioPeripheral_->setDelegate(counts_);
        radioCentral_->connect(radioPeripheral_);
        api_.run(kSettle);
        radioPeripheral_->discoverServices();
        api_.run(kSettle);
        radioPeripheral_->discoverCharacteristics(world.service(service));
        api_.run(kSettle);
        radioPeripheral_->setNotifyValue(true, world.characteristic(rx));
        api_.run(kSettle);
        if (central_->connected != 1 || api_.isNotifying(rx) != 1) return 0;
        return rx;
    }

    void* newInstance(const char* name) {
        return api_.getInstance(name, true, onConnected, onConnectionFailed, onScanEnded, onDataReceived,
                                onBinaryDataReceived, onServiceNotFound, onCharacteristicNotFound,
                                onCharacteristicChanged);
    }

    void clear() {
        if (api_.isScanning()) api_.run(kScanLength);
        const bool pair = kind_ == Kind::PairFramed || kind_ == Kind::PairUnframed;
        if (kind_ == Kind::Framed || kind_ == Kind::Unframed || pair) api_.disconnect(handle_);
        if ((kind_ == Kind::RadioOnly || pair) && radioCentral_ && radioPeripheral_) {
            radioCentral_->cancelConnection(radioPeripheral_);
        }
        api_.run(kSettle);
        api_.reset();
        radioCentral_ = nullptr;
        radioPeripheral_ = nullptr;
        kind_ = Kind::None;
        peripherals_.clear();
        rx_ = 0;
        pair_ = Pair();
    }

    const Api& api_;
    Kind kind_ = Kind::None;
    int generation_ = 0;
    void* handle_ = nullptr;
    int rx_ = 0;
    Pair pair_;
    std::vector<int> peripherals_;
    std::shared_ptr<CountingCentral> central_;
    std::shared_ptr<CountingPeripheral> counts_;
    std::shared_ptr<ble::Central> radioCentral_;
    std::shared_ptr<ble::Peripheral> radioPeripheral_;
};

World& linkedWorld() {
    static World world(linkedApi);
    return world;
}

void runPathIn(benchmark::State& state, World& world, World::Kind kind) {
    const int rx = world.connectedUart(kind);
    if (rx == 0) {
        state.SkipWithError("the simulated Nordic UART peripheral did not connect");
        return;
    }
    const Api& api = world.api();
    const ByteArray value = notificationBytes();
    const HostCounts before = host;
    for (auto _ : state) {
        api.notify(rx, value.data(), kNotificationSize);
        api.run(0);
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

void runPath(benchmark::State& state, World::Kind kind) { runPathIn(state, linkedWorld(), kind); }

void runLibraryPath(benchmark::State& state, World::Kind kind) {
    const Api* api = libraryApi();
    if (api == nullptr) {
        state.SkipWithError("libcorvel-sim.so could not be loaded");
        return;
    }
    static World world(*api);
    const SilencedStandardOutput silence;
    runPathIn(state, world, kind);
}

// The simulated radio alone: the same notifications and corvel_sim_run(0),
// delivered to a peripheral delegate that only counts them.
void runRadioAlone(benchmark::State& state) {
    World& world = linkedWorld();
    const int rx = world.connectedRadioOnly();
    if (rx == 0) {
        state.SkipWithError("the simulated Nordic UART peripheral did not connect to the radio's own central");
        return;
    }
    const Api& api = world.api();
    const ByteArray value = notificationBytes();
    const std::uint64_t valuesBefore = world.radioCounts().values;
    const std::uint64_t bytesBefore = world.radioCounts().bytes;
    for (auto _ : state) {
        api.notify(rx, value.data(), kNotificationSize);
        api.run(0);
    }
    const auto notifications = static_cast<std::uint64_t>(state.iterations());
    if (world.radioCounts().values - valuesBefore != notifications ||
        world.radioCounts().bytes - bytesBefore != notifications * kNotificationSize) {
        state.SkipWithError("the delegate did not receive one value per notification");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["items"] = 1;
}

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

// The plug-in's share of the path, measured in turns within one run: a block
// of the framing alone, a block of notifications to the radio's own central,
// a block through the plug-in, round after round, each kind's fastest block
// kept. The share is a difference of two paths, and measured one after the
// other they come seconds apart on a machine whose speed drifts by more than
// the difference (seen here: the same case at 180 and at 300 ns).
void runShare(benchmark::State& state, bool framed) {
    World& world = linkedWorld();
    const World::Pair pair = world.connectedPair(framed);
    if (pair.plugin == 0 || pair.radio == 0) {
        state.SkipWithError("the simulated Nordic UART peripherals did not both connect");
        return;
    }
    auto helper = BenchHelper::create();
    helper->setTerminatorBasedStream("\n", false);
    const std::shared_ptr<BluetoothStreamManager> framing = helper->getStreamManager();
    const Api& api = world.api();
    const ByteArray value = notificationBytes();
    constexpr int kBlock = 500;
    const auto cpuNs = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    };
    const auto perItemOf = [&](const auto& one) {
        const double start = cpuNs();
        for (int i = 0; i < kBlock; ++i) one();
        return (cpuNs() - start) / kBlock;
    };
    constexpr double kNone = std::numeric_limits<double>::infinity();
    double fastestFraming = kNone;
    double fastestRadio = kNone;
    double fastestPath = kNone;
    const HostCounts before = host;
    const std::uint64_t radioBefore = world.radioCounts().values;
    const std::uint64_t messagesBefore = helper->events().messages;
    for (auto _ : state) {
        fastestFraming = std::min(fastestFraming, perItemOf([&] { framing->OnMessageReceived(value); }));
        fastestRadio = std::min(fastestRadio, perItemOf([&] {
                                    api.notify(pair.radio, value.data(), kNotificationSize);
                                    api.run(0);
                                }));
        fastestPath = std::min(fastestPath, perItemOf([&] {
                                   api.notify(pair.plugin, value.data(), kNotificationSize);
                                   api.run(0);
                               }));
    }
    const auto each = static_cast<std::uint64_t>(state.iterations()) * kBlock;
    const std::uint64_t delivered = framed ? host.binary - before.binary : host.changed - before.changed;
    if (helper->events().messages - messagesBefore != each || world.radioCounts().values - radioBefore != each ||
        delivered != each) {
        state.SkipWithError("a block did not deliver one message or value per notification");
        return;
    }
    state.counters["framing_ns"] = fastestFraming;
    state.counters["radio_ns"] = fastestRadio;
    state.counters["path_ns"] = fastestPath;
}

// Round robin over peripherals that were all recorded already: every
// advertisement measured is a repeat, as a scan with duplicates mostly sees.
// The scan stays open for the next run of the same benchmark; the check
// below ends it once the benchmark's last run is over.
void runScan(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::vector<int>& peripherals = linkedWorld().scanning(count);
    if (static_cast<int>(peripherals.size()) != count) {
        state.SkipWithError("the shared scan did not start");
        return;
    }
    const Api& api = linkedApi;
    std::size_t next = 0;
    int rssi = -40;
    for (auto _ : state) {
        api.advertise(peripherals[next], rssi);
        api.run(0);
        if (++next == peripherals.size()) next = 0;
        rssi = rssi == -90 ? -40 : rssi - 1;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["items"] = 1;
}

// Ends the scan of the last scan benchmark and checks that it listed every peripheral.
void runScanCheck(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    linkedWorld().scanning(count);
    for (auto _ : state) benchmark::DoNotOptimize(count);
    const std::uint64_t scansBefore = host.scansEnded;
    const std::uint64_t listed = linkedWorld().finishScan();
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
    benchmark::RegisterBenchmark("path/radio-alone", runRadioAlone);
    benchmark::RegisterBenchmark("path/framed", runPath, World::Kind::Framed);
    benchmark::RegisterBenchmark("path/unframed", runPath, World::Kind::Unframed);
    benchmark::RegisterBenchmark("path/share/framed", runShare, true);
    benchmark::RegisterBenchmark("path/share/unframed", runShare, false);
    benchmark::RegisterBenchmark("path-library/framed", runLibraryPath, World::Kind::Framed);
    benchmark::RegisterBenchmark("path-library/unframed", runLibraryPath, World::Kind::Unframed);
    for (const int count : {100, 10000}) {
        benchmark::RegisterBenchmark("scan", runScan)->ArgName("peripherals")->Arg(count);
        benchmark::RegisterBenchmark("scan-check", runScanCheck)->ArgName("peripherals")->Arg(count)->Iterations(1)->Repetitions(1);
    }
}

}  // namespace corvel::bench
