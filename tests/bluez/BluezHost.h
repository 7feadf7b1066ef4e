#pragma once

// A host of libcorvel.so for the BlueZ suites: every callback recorded with
// the thread it ran on and whether it ran inside one of the test's own
// exported calls, and bounded waits for what has not arrived yet (callbacks
// come on the plug-in's queue thread, in real time).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/corvel.h"

namespace bluez_test {

using namespace std::chrono_literals;

struct HostEvent {
    std::string kind;  // "OnConnected", "OnCharacteristicChanged", ...
    std::int32_t id = 0;
    std::vector<std::uint8_t> bytes;
    std::string first;   // first text argument
    std::string second;  // second text argument
    std::thread::id thread;
    bool insideExportedCall = false;
};

// Marks the calling thread as inside an exported call for its lifetime.
class ExportedCall {
public:
    ExportedCall() { ++depth(); }
    ~ExportedCall() { --depth(); }
    ExportedCall(const ExportedCall&) = delete;
    ExportedCall& operator=(const ExportedCall&) = delete;
    static int& depth() {
        thread_local int value = 0;
        return value;
    }
};

// Runs one exported call marked as such.
template <typename Call>
auto exported(Call&& call) {
    ExportedCall mark;
    return call();
}

class BluezHost {
public:
    // Never destroyed: the plug-in's queue thread may still call back while
    // the test process exits.
    static BluezHost& get() {
        static BluezHost* const host = new BluezHost();
        return *host;
    }

    void add(HostEvent event) {
        event.thread = std::this_thread::get_id();
        event.insideExportedCall = ExportedCall::depth() > 0;
        std::function<void(const HostEvent&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            ++counts_[{event.kind, 0}];
            ++counts_[{event.kind, event.id}];
            hook = hook_;
        }
        arrived_.notify_all();
        if (hook) hook(event);
    }

    std::vector<HostEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<HostEvent> eventsOf(const std::string& kind, std::int32_t id = 0) const {
        std::vector<HostEvent> matching;
        for (auto& event : events()) {
            if (event.kind == kind && (id == 0 || event.id == id)) matching.push_back(event);
        }
        return matching;
    }

    // Waits until `count` events of `kind` (of instance `id`, or any when 0)
    // have arrived, at most `limit`; true when they have.
    bool waitFor(const std::string& kind, std::size_t count, std::int32_t id = 0,
                 std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return countLocked(kind, id) >= count; });
    }

    // Runs after each event is recorded, outside the lock (it may call back in).
    void setHook(std::function<void(const HostEvent&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    // Counted as events arrive: a waiter wakes at every event, and rescanning
    // a flood of tens of thousands of events at each wake made waits quadratic.
    std::size_t countLocked(const std::string& kind, std::int32_t id) const {
        const auto found = counts_.find({kind, id});
        return found == counts_.end() ? 0 : found->second;
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<HostEvent> events_;
    // Per kind and instance id; id 0 counts every instance.
    std::map<std::pair<std::string, std::int32_t>, std::size_t> counts_;
    std::function<void(const HostEvent&)> hook_;
};

inline std::vector<std::uint8_t> bytesOf(const unsigned char* bytes, std::uint64_t length) {
    if (bytes == nullptr) return {};
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

inline std::string textOf(const char* text) { return text ? text : "<null>"; }

extern "C" inline void onConnected(int32_t id) { BluezHost::get().add({"OnConnected", id, {}, {}, {}, {}, false}); }
extern "C" inline void onConnectionFailed(int32_t id) {
    BluezHost::get().add({"OnConnectionFailed", id, {}, {}, {}, {}, false});
}
extern "C" inline void onScanEnded(int32_t id) { BluezHost::get().add({"OnScanEnded", id, {}, {}, {}, {}, false}); }
extern "C" inline void onDataReceived(int32_t id, const char* text) {
    BluezHost::get().add({"OnDataReceived", id, {}, textOf(text), {}, {}, false});
}
extern "C" inline void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    BluezHost::get().add({"OnBinaryDataReceived", id, bytesOf(bytes, length), {}, {}, {}, false});
}
extern "C" inline void onServiceNotFound(int32_t id, const char* service) {
    BluezHost::get().add({"OnServiceNotFound", id, {}, textOf(service), {}, {}, false});
}
extern "C" inline void onCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    BluezHost::get().add({"OnCharacteristicNotFound", id, {}, textOf(service), textOf(characteristic), {}, false});
}
extern "C" inline void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                               const char* characteristic, const char* service) {
    BluezHost::get().add(
        {"OnCharacteristicChanged", id, bytesOf(bytes, length), textOf(characteristic), textOf(service), {}, false});
}

// An instance with all eight recording callbacks.
inline void* newInstance(const char* name, bool isLowEnergy) {
    return exported([&] {
        return __GetInstance(name, isLowEnergy, onConnected, onConnectionFailed, onScanEnded, onDataReceived,
                             onBinaryDataReceived, onServiceNotFound, onCharacteristicNotFound,
                             onCharacteristicChanged);
    });
}

// Polls `condition` until it holds, at most `limit`; true when it does.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace bluez_test
