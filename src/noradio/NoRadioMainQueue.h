#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "platform/Dispatch.h"

namespace corvel::noradio {

// The main queue of a machine without a usable radio: tasks run one at a
// time on one worker thread, started with the first task, in real time
// (asyncAfter waits real seconds), first in first out among equal times.
// The instance lives for the whole process and is never destroyed, so no
// exit order can pull it away from a task still running.
class NoRadioMainQueue final : public MainQueue {
public:
    static NoRadioMainQueue& instance();

    void async(std::function<void()> task) override;
    void asyncAfter(double seconds, std::function<void()> task) override;

private:
    using Clock = std::chrono::steady_clock;

    NoRadioMainQueue() = default;
    void work();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> tasks_;
    std::uint64_t sequence_ = 0;
    bool workerStarted_ = false;
};

}  // namespace corvel::noradio
