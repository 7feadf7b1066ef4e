#include "platform/RealTimeMainQueue.h"

#include <cmath>
#include <pthread.h>

namespace corvel {
namespace {

// Longer delays are clamped so that the deadline cannot overflow the clock.
constexpr double kLongestDelaySeconds = 1.0e9;

// How long process exit waits for the task running at that moment.
constexpr auto kExitWait = std::chrono::seconds(1);

// Set once the queue exists; read by the fork handler, which must not wait
// for the queue's own initialisation.
std::atomic<std::atomic<bool>*> forkMark{nullptr};

}  // namespace

// Stops the queue when static destruction reaches it: it is made right after
// the queue, so it goes in the same step of the exit sequence.
class RealTimeMainQueue::StopAtExit {
public:
    explicit StopAtExit(RealTimeMainQueue& queue) : queue_(queue) {}
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;
    ~StopAtExit() { queue_.stop(); }

private:
    RealTimeMainQueue& queue_;
};

RealTimeMainQueue& RealTimeMainQueue::instance() {
    static RealTimeMainQueue* const queue = [] {
        auto* made = new RealTimeMainQueue();  // never destroyed: safe at exit
        forkMark.store(&made->inForkedChild_);
        // The library is never unmapped (-z nodelete), so the handler stays valid.
        pthread_atfork(nullptr, nullptr, [] {
            if (std::atomic<bool>* mark = forkMark.load()) mark->store(true);
        });
        return made;
    }();
    static const StopAtExit stopper(*queue);
    return *queue;
}

void RealTimeMainQueue::async(std::function<void()> task) { asyncAfter(0.0, std::move(task)); }

void RealTimeMainQueue::asyncAfter(double seconds, std::function<void()> task) {
    if (inForkedChild_.load()) return;
    if (!(seconds > 0.0)) {
        seconds = 0.0;
    }
    seconds = std::fmin(seconds, kLongestDelaySeconds);
    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the lock, so that the times of tasks due now never go back.
        const auto now = Clock::now();
        if (delay > Clock::duration::zero()) {
            tasks_.pushLater(now + delay, NoTag{}, std::move(task));
        } else {
            tasks_.pushDueNow(now, NoTag{}, std::move(task));
        }
        if (stopped_) return;
        if (!workerStarted_) {
            std::thread([this] { work(); }).detach();
            workerStarted_ = true;
        }
    }
    changed_.notify_one();
}

void RealTimeMainQueue::stop() {
    if (inForkedChild_.load()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
    // A task that ends the process runs on the worker: it cannot wait for itself.
    if (std::this_thread::get_id() == worker_) return;
    idle_.wait_for(lock, kExitWait, [this] { return !running_; });
}

void RealTimeMainQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    worker_ = std::this_thread::get_id();
    for (;;) {
        if (stopped_) return;
        if (tasks_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto due = tasks_.nextDue();
        if (Clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;
        }
        std::function<void()> task = std::move(tasks_.takeNext().run);
        running_ = true;
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A failing task must not end the queue.
        }
        task = nullptr;
        lock.lock();
        running_ = false;
        idle_.notify_all();
    }
}

}  // namespace corvel
