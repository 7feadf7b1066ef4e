/*
 * Orders posted tasks in a map by deadline, then by posting number, and runs them on a detached
 * worker. Posting inserts and notifies; the worker sleeps until the front entry is due. One mutex
 * guards this state but is released while a task runs, so a task may post others.
 */
#include "noradio/NoRadioMainQueue.h"

#include <cmath>
#include <thread>

namespace corvel::noradio {
namespace {

// Longer delays are clamped so that the deadline cannot overflow the clock.
constexpr double kLongestDelaySeconds = 1.0e9;

}  // namespace

NoRadioMainQueue& NoRadioMainQueue::instance() {
    static NoRadioMainQueue* const queue = new NoRadioMainQueue();  // never destroyed: safe at exit
    return *queue;
}

void NoRadioMainQueue::async(std::function<void()> task) { asyncAfter(0.0, std::move(task)); }

void NoRadioMainQueue::asyncAfter(double seconds, std::function<void()> task) {
    // Written as a negation so that NaN, like -2.0, becomes 0.
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    }
    seconds = std::fmin(seconds, kLongestDelaySeconds);
    const auto due = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.emplace(std::make_pair(due, ++sequence_), std::move(task));
        if (!workerStarted_) {
            // The flag is set only after the thread exists: if creation throws, the next post
            // tries again.
            std::thread([this] { work(); }).detach();
            workerStarted_ = true;
        }
    }
    changed_.notify_one();
}

void NoRadioMainQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = tasks_.begin()->first.first;
        // The front is read again after each wake, since an earlier task may have arrived.
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failing task must not end the queue.
        }
        // Destroys the captures while unlocked: a destructor that posts would otherwise deadlock.
        task = nullptr;
        lock.lock();
    }
}

}  // namespace corvel::noradio

namespace corvel {

MainQueue& mainQueue() { return noradio::NoRadioMainQueue::instance(); }

}  // namespace corvel
