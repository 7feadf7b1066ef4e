#include "macos/MacQueue.h"

#import <Foundation/Foundation.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "macos/MacGuard.h"
#include "platform/Dispatch.h"

namespace corvel::macos {
namespace {

constexpr double kLongestDelaySeconds = 9.0e9;

// The key whose value is set only on the plug-in's queue.
char pluginQueueKey;

// Queues one task: dispatch copies the block, and with it the task; the
// block drains its own autorelease pool, as every block on a queue must.
void enqueue(dispatch_queue_t queue, std::function<void()> task) {
    dispatch_async(queue, ^{
        @autoreleasepool {
            guarded([&task] { task(); });
        }
    });
}

void enqueueAfter(std::int64_t nanoseconds, dispatch_queue_t queue, std::function<void()> task) {
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, nanoseconds), queue, ^{
        @autoreleasepool {
            guarded([&task] { task(); });
        }
    });
}

class MacMainQueue final : public MainQueue {
public:
    void async(std::function<void()> task) override {
        enqueue(pluginQueue(), std::move(task));
    }
    void asyncAfter(double seconds, std::function<void()> task) override {
        // Negative or NaN: now. At most about 290 years, what the nanosecond count holds.
        if (!(seconds > 0.0)) {
            seconds = 0.0;
        }
        seconds = std::min(seconds, kLongestDelaySeconds);
        const auto nanoseconds = static_cast<std::int64_t>(std::llround(seconds * static_cast<double>(NSEC_PER_SEC)));
        enqueueAfter(nanoseconds, pluginQueue(), std::move(task));
    }
    bool isCurrent() const override { return dispatch_get_specific(&pluginQueueKey) == &pluginQueueKey; }
};

}  // namespace

dispatch_queue_t pluginQueue() {
    // Never released: the queue serves the plug-in for the life of the process.
    static const dispatch_queue_t queue = [] {
        dispatch_queue_t made = dispatch_queue_create("corvel", DISPATCH_QUEUE_SERIAL);
        dispatch_queue_set_specific(made, &pluginQueueKey, &pluginQueueKey, nullptr);
        return made;
    }();
    return queue;
}

void onPluginQueue(std::function<void()> task) { enqueue(pluginQueue(), std::move(task)); }

}  // namespace corvel::macos

namespace corvel {

MainQueue& mainQueue() {
    static macos::MacMainQueue* const queue = new macos::MacMainQueue();  // never destroyed: safe at exit
    return *queue;
}

}  // namespace corvel
