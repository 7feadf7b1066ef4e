// corvel-bluez-plugin: a host of libcorvel.so measured by the BlueZ benchmark.
//
//   corvel-bluez-plugin le UNFRAMED FRAMED
//       two Low Energy instances: UNFRAMED without a framing (values reach
//       OnCharacteristicChanged), FRAMED with a line framing (messages reach
//       OnBinaryDataReceived). Says "scanning" once the shared scan was
//       asked for, waits for "advertised" and the scan's end, connects
//       both, says "ready".
//   corvel-bluez-plugin classic NAME
//       one Classic instance with the length framing, connected: "ready".
//   corvel-bluez-plugin writes NAME COUNT SIZE
//       one Low Energy instance with the line framing, connected as "le"
//       connects; "send" hands it COUNT lines of SIZE bytes with their line
//       feed (numbered in their first 8 characters) as fast as it takes
//       them and answers "ok"; "rss" answers "rss rss=KIB hwm=KIB".
//   corvel-bluez-plugin scan
//       one Low Energy instance looking for nobody; "scan" starts a shared
//       scan ("scanning"), "ended MS" waits for its end, "cpu" tells the
//       process's CPU time so far.
//
// Then the driver's commands (Measure.h), with what `start` counts named:
// `start changed`, `start binary`, `start stamps` (OnCharacteristicChanged
// values, taking the latency of each stamped one) or `start any`.
//
// The callbacks run on the plug-in's queue thread and only count: one
// writer per counter, so plain relaxed loads and stores, no lock (latency
// samples, at a paced 1,000 per second, take one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Measure.h"
#include "corvel/corvel.h"

namespace {

using namespace corvel::bench::bluez;
using namespace std::chrono_literals;

enum class Kind { Changed, Binary, Stamps, Any };

struct Counter {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
    void add(std::uint64_t size) {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytes.store(bytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    }
    void reset() {
        count.store(0);
        bytes.store(0);
    }
};

struct Host {
    std::atomic<Kind> kind{Kind::Any};
    Counter changed;
    Counter binary;
    std::atomic<std::int64_t> firstWall{0};
    std::atomic<std::int64_t> lastWall{0};
    std::atomic<std::uint64_t> target{std::numeric_limits<std::uint64_t>::max()};

    std::mutex mutex;
    std::condition_variable arrived;
    Latencies latencies;  // under mutex
    std::vector<int> connected, failed, scansEnded;  // by instance id, under mutex

    std::uint64_t countedBytes() {
        switch (kind.load(std::memory_order_relaxed)) {
            case Kind::Changed:
            case Kind::Stamps: return changed.bytes.load(std::memory_order_relaxed);
            case Kind::Binary: return binary.bytes.load(std::memory_order_relaxed);
            case Kind::Any: break;
        }
        return changed.bytes.load(std::memory_order_relaxed) + binary.bytes.load(std::memory_order_relaxed);
    }
    void arrival() {
        const std::int64_t now = monotonicNs();
        lastWall.store(now, std::memory_order_relaxed);
        if (firstWall.load(std::memory_order_relaxed) == 0) firstWall.store(now, std::memory_order_relaxed);
        if (countedBytes() >= target.load(std::memory_order_relaxed)) {
            std::lock_guard lock(mutex);
            arrived.notify_all();
        }
    }
    void event(std::vector<int>& list, int32_t id) {
        std::lock_guard lock(mutex);
        const auto index = static_cast<std::size_t>(id);
        if (list.size() <= index) list.resize(index + 1);
        ++list[index];
        arrived.notify_all();
    }
    // Waits until `list` counted an event of every id in `ids`, at most `limit`.
    bool waitForEvents(std::vector<int>& list, const std::vector<int32_t>& ids, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, limit, [&] {
            for (const int32_t id : ids) {
                const auto index = static_cast<std::size_t>(id);
                if (list.size() <= index || list[index] == 0) return false;
            }
            return true;
        });
    }
};

Host host;

void onConnected(int32_t id) { host.event(host.connected, id); }
void onConnectionFailed(int32_t id) { host.event(host.failed, id); }
void onScanEnded(int32_t id) { host.event(host.scansEnded, id); }
void onDataReceived(int32_t, const char*) {}
void onBinaryDataReceived(int32_t, const unsigned char*, uint64_t length) {
    host.binary.add(length);
    host.arrival();
}
void onServiceNotFound(int32_t, const char*) {}
void onCharacteristicNotFound(int32_t, const char*, const char*) {}
void onCharacteristicChanged(int32_t, const unsigned char* bytes, uint64_t length, const char*, const char*) {
    host.changed.add(length);
    if (host.kind.load(std::memory_order_relaxed) == Kind::Stamps) {
        const std::int64_t stamp = emissionStamp(bytes, length);
        if (stamp != 0) {
            const std::int64_t latency = monotonicNs() - stamp;
            std::lock_guard lock(host.mutex);
            host.latencies.add(latency);
        }
    }
    host.arrival();
}

void* newInstance(const char* name, bool lowEnergy) {
    return __GetInstance(name, lowEnergy, onConnected, onConnectionFailed, onScanEnded, onDataReceived,
                         onBinaryDataReceived, onServiceNotFound, onCharacteristicNotFound, onCharacteristicChanged);
}

bool readCommand(std::string& line) { return static_cast<bool>(std::getline(std::cin, line)); }

struct Measurement {
    std::int64_t startCpu = 0;
    std::int64_t startWall = 0;
    std::map<int, ThreadTime> threads;
};

// The driver's measuring commands until quit (or the end of its input).
void serve() {
    Measurement measurement;
    std::string line;
    while (readCommand(line)) {
        if (line == "quit") return;
        if (line.rfind("start", 0) == 0) {
            const std::string what = line.size() > 6 ? line.substr(6) : "any";
            host.kind.store(what == "changed"  ? Kind::Changed
                            : what == "binary" ? Kind::Binary
                            : what == "stamps" ? Kind::Stamps
                                               : Kind::Any);
            host.changed.reset();
            host.binary.reset();
            {
                std::lock_guard lock(host.mutex);
                host.latencies.reserve(1 << 16);
            }
            measurement.threads = threadTimes();
            measurement.startWall = monotonicNs();
            host.lastWall.store(measurement.startWall);
            host.firstWall.store(0);
            measurement.startCpu = processCpuNs();
            answer("ok");
        } else if (line.rfind("wait ", 0) == 0) {
            WaitCommand wait;
            if (!parseWait(line, wait)) continue;
            const std::uint64_t bytes = wait.bytes;
            host.target.store(bytes);
            {
                std::unique_lock lock(host.mutex);
                host.arrived.wait_for(lock, std::chrono::milliseconds(wait.ms), [&] { return host.countedBytes() >= bytes; });
            }
            host.target.store(std::numeric_limits<std::uint64_t>::max());
            const std::int64_t cpu = processCpuNs() - measurement.startCpu;
            const bool binary = host.kind.load() == Kind::Binary;
            const Counter& counter = binary ? host.binary : host.changed;
            std::lock_guard lock(host.mutex);
            const std::int64_t firstWall = host.firstWall.load();
            answer(resultLine(counter.count.load(), host.countedBytes(), cpu,
                              (firstWall ? firstWall : host.lastWall.load()) - measurement.startWall,
                              host.lastWall.load() - measurement.startWall, host.latencies) +
                   " " + threadsSince(measurement.threads));
        } else {
            answer("error unknown command " + line);
        }
    }
}

int lowEnergy(const std::string& unframedName, const std::string& framedName) {
    void* unframed = newInstance(unframedName.c_str(), true);
    void* framed = newInstance(framedName.c_str(), true);
    const std::vector<int32_t> ids{__getId(unframed), __getId(framed)};
    if (ids[0] == 0 || ids[1] == 0) {
        answer("error no Low Energy instance");
        return 1;
    }
    __setTerminatorBasedStream(framed, "\n", false);
    // One shared scan finds both devices; the instance that asked for it hears its end.
    if (!__ScanNearbyDevices(unframed)) {
        answer("error the scan did not start");
        return 1;
    }
    answer("scanning");
    std::string line;
    if (!readCommand(line) || line != "advertised") return 1;
    if (!host.waitForEvents(host.scansEnded, {ids[0]}, 15s)) {
        answer("error the scan did not end");
        return 1;
    }
    // Each instance looks for its device in the scan's results when it is
    // built; the framed one was built before the scan, so it looks again.
    __setDeviceName(framed, framedName.c_str());
    __Connect(unframed);
    __Connect(framed);
    if (!host.waitForEvents(host.connected, ids, 15s)) {
        answer("error not connected");
        return 1;
    }
    __startListening(framed);
    answer("ready");
    serve();
    __Disconnect(unframed);
    __Disconnect(framed);
    return 0;
}

// The resident set and its peak so far, in KiB (/proc/self/status).
std::string residentLine() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long long rss = -1, hwm = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atoll(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atoll(line.c_str() + 6);
    }
    return "rss rss=" + std::to_string(rss) + " hwm=" + std::to_string(hwm);
}

int writes(const std::string& name, std::size_t count, std::size_t size) {
    void* instance = newInstance(name.c_str(), true);
    const int32_t id = __getId(instance);
    if (id == 0 || size < 10) {
        answer("error no Low Energy instance");
        return 1;
    }
    __setTerminatorBasedStream(instance, "\n", true);
    if (!__ScanNearbyDevices(instance)) {
        answer("error the scan did not start");
        return 1;
    }
    answer("scanning");
    std::string line;
    if (!readCommand(line) || line != "advertised") return 1;
    if (!host.waitForEvents(host.scansEnded, {id}, 15s)) {
        answer("error the scan did not end");
        return 1;
    }
    __setDeviceName(instance, name.c_str());
    __Connect(instance);
    if (!host.waitForEvents(host.connected, {id}, 15s)) {
        answer("error not connected");
        return 1;
    }
    __startListening(instance);
    // Made before they are measured: sending is what counts.
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%08zu", i);
        lines.push_back(number + std::string(size - 1 - 8, 'x'));
    }
    answer("ready");
    while (readCommand(line)) {
        if (line == "quit") break;
        if (line == "send") {
            for (const std::string& text : lines) __sendData(instance, text.c_str());
            answer("ok");
        } else if (line == "rss") {
            answer(residentLine());
        } else {
            answer("error unknown command " + line);
        }
    }
    __Disconnect(instance);
    return 0;
}

int classic(const std::string& name) {
    void* instance = newInstance(name.c_str(), false);
    const int32_t id = __getId(instance);
    if (id == 0) {
        answer("error no Classic instance");
        return 1;
    }
    __setLengthBasedStream(instance);
    __Connect(instance);
    if (!host.waitForEvents(host.connected, {id}, 20s)) {
        answer("error not connected (Classic)");
        return 1;
    }
    __startListening(instance);
    answer("ready");
    serve();
    __Disconnect(instance);
    return 0;
}

int scan() {
    void* instance = newInstance("BENCH-NOBODY", true);
    const int32_t id = __getId(instance);
    if (id == 0) {
        answer("error no Low Energy instance");
        return 1;
    }
    answer("ready");
    std::string line;
    int scans = 0;
    std::map<int, ThreadTime> threads;
    std::int64_t wall = 0;
    std::int64_t cpu = 0;
    while (readCommand(line)) {
        if (line == "quit") return 0;
        if (line == "cpu") {
            answer("cpu " + std::to_string(processCpuNs()));
        } else if (line == "scan") {
            answer(__ScanNearbyDevices(instance) ? "scanning" : "error the scan did not start");
        } else if (line.rfind("ended ", 0) == 0) {
            const long long ms = std::stoll(line.substr(6));
            std::unique_lock lock(host.mutex);
            const bool ended = host.arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] {
                const auto index = static_cast<std::size_t>(id);
                return host.scansEnded.size() > index && host.scansEnded[index] > scans;
            });
            if (ended) ++scans;
            lock.unlock();
            char text[64];
            std::snprintf(text, sizeof text, "%s listed=%llu", ended ? "ok" : "error the scan did not end",
                          static_cast<unsigned long long>(__getDevicesListLength(__getNearbyDevicesList(instance))));
            answer(text);
        } else if (line.rfind("start", 0) == 0) {
            threads = threadTimes();
            wall = monotonicNs();
            cpu = processCpuNs();
            answer("ok");
        } else if (line.rfind("wait ", 0) == 0) {
            Latencies none;
            answer(resultLine(0, 0, processCpuNs() - cpu, 0, monotonicNs() - wall, none) + " " + threadsSince(threads));
        } else {
            answer("error unknown command " + line);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "le") return lowEnergy(args[1], args[2]);
    if (args.size() == 2 && args[0] == "classic") return classic(args[1]);
    if (args.size() == 1 && args[0] == "scan") return scan();
    if (args.size() == 4 && args[0] == "writes") {
        return writes(args[1], std::strtoull(args[2].c_str(), nullptr, 10), std::strtoull(args[3].c_str(), nullptr, 10));
    }
    std::fprintf(stderr, "usage: %s le UNFRAMED FRAMED | writes NAME COUNT SIZE | classic NAME | scan\n", argv[0]);
    return 2;
}
