/*
 * Turns the plug-in's C callbacks into a list of events that tests can query afterwards. An
 * instance made by newInstance calls the record functions, which pack their arguments into a
 * HostEvent and pass it to the one process-wide HostRecorder; that appends it and then runs the
 * hook. Writes to virtual devices take a separate path, through the simulator's write observer
 * into whichever WriteLog is alive. Both stores lock around access and hand out copies. The
 * recorder outlives each test and must be cleared between them, while a WriteLog lasts only for
 * its scope.
 */
#pragma once

// What a host sees: every callback of the plug-in recorded as one event, in
// order. Tests use only the exported C functions and the simulated radio's C
// API, exactly as a host would.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"

namespace hosttest {

// One shape serves every callback, and fields a callback has no argument for keep their defaults.
// A null text is stored as "<null>" and null bytes set nullBytes, so neither can be mistaken for
// an empty value.
struct HostEvent {
    std::string kind;  // "OnConnected", "OnBinaryDataReceived", ...
    std::int32_t id = 0;
    std::vector<std::uint8_t> bytes;
    bool nullBytes = false;  // the bytes pointer was null
    std::string first;       // first text argument
    std::string second;      // second text argument
};

// The callbacks receive an id but no context pointer, so they need one global place to record
// into.
class HostRecorder {
public:
    static HostRecorder& get() {
        static HostRecorder recorder;
        return recorder;
    }

    std::vector<HostEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<HostEvent> eventsOf(const std::string& kind) const {
        std::vector<HostEvent> matching;
        // The loop walks a copy, so the lock is held only while copying and not during the
        // comparisons.
        for (auto& event : events()) {
            if (event.kind == kind) matching.push_back(event);
        }
        return matching;
    }
    // The hook stays installed; it has to be removed separately with setHook(nullptr).
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // Runs after each event is recorded, outside the recorder's lock (so it may
    // call back into the plug-in).
    void setHook(std::function<void(const HostEvent&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    void add(HostEvent event) {
        std::function<void(const HostEvent&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            // The hook is copied under the lock and called after it is released. The mutex is not
            // recursive, so a hook that read the events with the lock held would deadlock, and the
            // copy stays valid if the hook is replaced while running.
            hook = hook_;
        }
        if (hook) hook(event);
    }

private:
    mutable std::mutex mutex_;
    std::vector<HostEvent> events_;
    std::function<void(const HostEvent&)> hook_;
};

inline std::vector<std::uint8_t> bytesOf(const unsigned char* bytes, std::uint64_t length) {
    if (bytes == nullptr) return {};
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

// C linkage matches the plug-in's C interface, and inline lets several test files include the
// definition.
extern "C" inline void recordConnected(int32_t id) { HostRecorder::get().add({"OnConnected", id, {}, false, {}, {}}); }
extern "C" inline void recordConnectionFailed(int32_t id) {
    HostRecorder::get().add({"OnConnectionFailed", id, {}, false, {}, {}});
}
extern "C" inline void recordScanEnded(int32_t id) { HostRecorder::get().add({"OnScanEnded", id, {}, false, {}, {}}); }
extern "C" inline void recordDataReceived(int32_t id, const char* text) {
    HostRecorder::get().add({"OnDataReceived", id, {}, false, text ? text : "<null>", {}});
}
extern "C" inline void recordBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    HostRecorder::get().add({"OnBinaryDataReceived", id, bytesOf(bytes, length), bytes == nullptr, {}, {}});
}
extern "C" inline void recordServiceNotFound(int32_t id, const char* service) {
    HostRecorder::get().add({"OnServiceNotFound", id, {}, false, service ? service : "<null>", {}});
}
extern "C" inline void recordCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    HostRecorder::get().add({"OnCharacteristicNotFound", id, {}, false, service ? service : "<null>",
                             characteristic ? characteristic : "<null>"});
}
// The characteristic comes before the service here, the reverse of recordCharacteristicNotFound,
// so first holds the characteristic and second the service.
extern "C" inline void recordCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                                   const char* characteristic, const char* service) {
    HostRecorder::get().add({"OnCharacteristicChanged", id, bytesOf(bytes, length), bytes == nullptr,
                             characteristic ? characteristic : "<null>", service ? service : "<null>"});
}

// An instance with all eight recording callbacks, in the documented argument order.
inline void* newInstance(const char* name, bool isLowEnergy) {
    // Several of these callbacks share a signature, such as the first three, so the compiler would
    // not notice two of them swapped.
    return __GetInstance(name, isLowEnergy, recordConnected, recordConnectionFailed, recordScanEnded,
                         recordDataReceived, recordBinaryDataReceived, recordServiceNotFound,
                         recordCharacteristicNotFound, recordCharacteristicChanged);
}

// Every write that reaches a virtual device.
struct SimWrite {
    int target = 0;
    int characteristic = 0;
    std::vector<std::uint8_t> bytes;
    int type = 0;
};

// The simulator holds this object's address while the log lives, so it can't be copied. The
// destructor clears the observer without checking whose it is, so keep only one log alive at a
// time.
class WriteLog {
public:
    WriteLog() { corvel_sim_on_write(&WriteLog::observe, this); }
    ~WriteLog() { corvel_sim_on_write(nullptr, nullptr); }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    std::vector<SimWrite> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    static void observe(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                        int type) {
        auto* self = static_cast<WriteLog*>(context);
        std::lock_guard lock(self->mutex_);
        self->writes_.push_back({target, characteristic, bytesOf(bytes, length), type});
    }

    mutable std::mutex mutex_;
    std::vector<SimWrite> writes_;
};

// Takes the length from the string, but a literal passed in is already cut at its first zero byte.
inline std::vector<std::uint8_t> bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

}  // namespace hosttest
