#pragma once

// A host of either plug-in library as the tests meet it: the eight exported
// callbacks record every event in order, with the thread it came on and
// whether it came inside one of the test's own exported calls; bounded
// waits for what has not arrived yet (a real radio calls back in real time
// on the plug-in's queue thread). Safe to use from several threads.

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

namespace corvel::test {

struct HostEvent {
    HostEvent() = default;
    HostEvent(std::string kindOf, std::int32_t idOf, std::vector<std::uint8_t> bytesOf = {}, bool nullBytesOf = false,
              std::string firstOf = {}, std::string secondOf = {})
        : kind(std::move(kindOf)),
          id(idOf),
          bytes(std::move(bytesOf)),
          nullBytes(nullBytesOf),
          first(std::move(firstOf)),
          second(std::move(secondOf)) {}

    std::string kind;  // "OnConnected", "OnBinaryDataReceived", ...
    std::int32_t id = 0;
    std::vector<std::uint8_t> bytes;
    bool nullBytes = false;  // the bytes (or text) pointer was null
    std::string first;       // first text argument
    std::string second;      // second text argument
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

class RecordingHost {
public:
    // Never destroyed: the plug-in's queue thread may still call back while
    // the test process exits.
    static RecordingHost& get() {
        static RecordingHost* const host = new RecordingHost();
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
        // Outside the lock: the hook may call back into the plug-in.
        if (hook) hook(event);
    }

    std::vector<HostEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The events of `kind` of instance `id`, or of any instance when 0.
    std::vector<HostEvent> eventsOf(const std::string& kind, std::int32_t id = 0) const {
        std::vector<HostEvent> matching;
        for (auto& event : events()) {
            if (event.kind == kind && (id == 0 || event.id == id)) matching.push_back(event);
        }
        return matching;
    }

    // The bytes of every OnBinaryDataReceived of the instance, joined.
    std::vector<std::uint8_t> received(std::int32_t id) const {
        std::vector<std::uint8_t> joined;
        for (const auto& event : eventsOf("OnBinaryDataReceived", id)) {
            joined.insert(joined.end(), event.bytes.begin(), event.bytes.end());
        }
        return joined;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        counts_.clear();
    }

    // Waits until `count` events of `kind` (of instance `id`, or any when 0)
    // have arrived, at most `limit`; true when they have.
    bool waitFor(const std::string& kind, std::size_t count, std::int32_t id = 0,
                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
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

extern "C" inline void recordConnected(int32_t id) { RecordingHost::get().add({"OnConnected", id, {}, false, {}, {}}); }
extern "C" inline void recordConnectionFailed(int32_t id) {
    RecordingHost::get().add({"OnConnectionFailed", id, {}, false, {}, {}});
}
extern "C" inline void recordScanEnded(int32_t id) { RecordingHost::get().add({"OnScanEnded", id, {}, false, {}, {}}); }
extern "C" inline void recordDataReceived(int32_t id, const char* text) {
    RecordingHost::get().add({"OnDataReceived", id, {}, text == nullptr, textOf(text), {}});
}
extern "C" inline void recordBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    RecordingHost::get().add({"OnBinaryDataReceived", id, bytesOf(bytes, length), bytes == nullptr, {}, {}});
}
extern "C" inline void recordServiceNotFound(int32_t id, const char* service) {
    RecordingHost::get().add({"OnServiceNotFound", id, {}, false, textOf(service), {}});
}
extern "C" inline void recordCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    RecordingHost::get().add({"OnCharacteristicNotFound", id, {}, false, textOf(service), textOf(characteristic)});
}
extern "C" inline void recordCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                                   const char* characteristic, const char* service) {
    RecordingHost::get().add({"OnCharacteristicChanged", id, bytesOf(bytes, length), bytes == nullptr,
                              textOf(characteristic), textOf(service)});
}

// An instance with all eight recording callbacks, in the documented argument order.
inline void* newInstance(const char* name, bool isLowEnergy) {
    return exported([&] {
        return __GetInstance(name, isLowEnergy, recordConnected, recordConnectionFailed, recordScanEnded,
                             recordDataReceived, recordBinaryDataReceived, recordServiceNotFound,
                             recordCharacteristicNotFound, recordCharacteristicChanged);
    });
}

}  // namespace corvel::test
