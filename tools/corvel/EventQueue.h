#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace corvel::tool {

// One callback of the plug-in, copied: its bytes live only during the call.
struct Event {
    enum class Kind { connected, connectionFailed, scanEnded, message, serviceNotFound, characteristicNotFound, valueChanged };
    Kind kind;
    int32_t id = 0;
    std::string bytes;  // message or value
    std::string service;
    std::string characteristic;
};

// Hands the plug-in's callbacks over to the tool's own thread. The callbacks
// run on whatever thread the plug-in raises them on (its queue thread on a
// real radio, the caller of corvel_sim_run on the simulated one), possibly
// before the call that caused them has returned, so they only copy and queue;
// the tool acts on events in its own loop, never inside a callback.
class EventQueue {
public:
    // The one queue of the process: the callbacks are plain C functions
    // without a context. Never destroyed, so a late callback during exit
    // still finds it.
    static EventQueue& instance();

    // Everything queued so far, in arrival order.
    std::vector<Event> take();
    // Readable while events wait (for poll); take() empties it.
    int wakeDescriptor() const { return wake_[0]; }

    // The callbacks, in the order __GetInstance takes them.
    static void onConnected(int32_t id);
    static void onConnectionFailed(int32_t id);
    static void onScanEnded(int32_t id);
    static void onDataReceived(int32_t id, const char* text);
    static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length);
    static void onServiceNotFound(int32_t id, const char* service);
    static void onCharacteristicNotFound(int32_t id, const char* service, const char* characteristic);
    static void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                        const char* characteristic, const char* service);

private:
    EventQueue();
    void push(Event event);

    std::mutex mutex_;
    std::vector<Event> events_;
    int wake_[2] = {-1, -1};
};

}  // namespace corvel::tool
