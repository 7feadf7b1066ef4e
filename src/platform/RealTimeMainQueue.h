#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/DueOrderQueue.h"

namespace corvel {

// The main queue of a real radio backend: tasks run one at a time on one
// worker thread that the plug-in owns, started with the first task, in real
// time (asyncAfter waits real seconds), first in first out among equal times.
//
// Process exit: the instance is never destroyed, so no exit order can pull it
// away from a task still running. When static destruction reaches it, the
// queue stops: the task running then may finish (for a bounded time), the
// worker ends, and no queued or later task runs; those stay stored and are
// never destroyed, since their captures may point at objects already gone. A
// host that calls into the plug-in from its own exit handlers can still post,
// nothing more happens.
//
// A child made by fork() has no worker, and the queue's lock and conditions
// may be left in any state by threads that do not exist there: in the child
// the queue takes no task and touches none of them, so that its exit cannot
// hang on them.
class RealTimeMainQueue final : public MainQueue {
public:
    static RealTimeMainQueue& instance();

    void async(std::function<void()> task) override;
    void asyncAfter(double seconds, std::function<void()> task) override;

private:
    using Clock = std::chrono::steady_clock;
    class StopAtExit;

    RealTimeMainQueue() = default;
    void work();
    void stop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable idle_;
    struct NoTag {};
    DueOrderQueue<Clock::time_point, NoTag> tasks_;
    bool workerStarted_ = false;
    bool running_ = false;
    bool stopped_ = false;
    std::thread::id worker_;
    std::atomic<bool> inForkedChild_{false};
};

}  // namespace corvel
