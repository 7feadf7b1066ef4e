#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvel {

// The queue on which every platform callback, scan end and delayed task runs.
// Tasks run one at a time, in the order they fall due (first in, first out
// among equal times), never inside the call that posted them.
class MainQueue {
public:
    virtual ~MainQueue() = default;
    virtual void async(std::function<void()> task) = 0;
    virtual void asyncAfter(double seconds, std::function<void()> task) = 0;
    // Whether the calling thread is running one of this queue's tasks now:
    // what a main-queue-only operation asserts in debug builds.
    virtual bool isCurrent() const = 0;
};

// The process's main queue, defined by the backend linked in (sim, noradio, ...).
MainQueue& mainQueue();

// A counting semaphore; with a count of 1 it serves as a mutual-exclusion lock.
class Semaphore {
public:
    explicit Semaphore(int count);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void wait();
    void signal();

private:
    std::mutex mutex_;
    std::condition_variable available_;
    int count_;
};

}  // namespace corvel
