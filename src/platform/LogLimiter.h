#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel {

// Keeps the diagnostic lines of one source (an instance, its transport, a
// channel) from flooding the log when a device or a host repeats what causes
// them thousands of times a second. Of the lines of one kind, at most one a
// second is written, through Log::line and with its own text; the first one
// written after lines were left out carries their count at its end,
// " (N more)". Kinds are counted apart, so one kind never hides another; a
// source may use the text itself as the kind (repeats of one line). At most
// kMaxKinds kinds are remembered: past that, the kinds quiet for a second are
// forgotten (their counts with them).
// Safe from any thread; the lock is held only around the counts.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kInterval = std::chrono::seconds(1);
    static constexpr std::size_t kMaxKinds = 1024;

    // `now` is where the time comes from (tests give their own).
    explicit LogLimiter(Clock::time_point (*now)() = &Clock::now) : now_(now) {}
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    void line(std::string_view kind, std::string_view text);

private:
    struct Kind {
        Clock::time_point written;
        std::uint64_t leftOut = 0;
    };

    // Called with mutex_ held.
    void forgetQuietKinds(Clock::time_point now);

    Clock::time_point (*const now_)();
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

// LogLimiter's rule for a single kind of line that one thread alone writes
// (a device's values, on the main queue, thousands a second): no lock and
// no table, only the clock, so that a line left out costs next to nothing.
class RepeatLimiter {
public:
    using Clock = LogLimiter::Clock;

    explicit RepeatLimiter(Clock::time_point (*now)() = &Clock::now) : now_(now) {}
    RepeatLimiter(const RepeatLimiter&) = delete;
    RepeatLimiter& operator=(const RepeatLimiter&) = delete;

    void line(std::string_view text);

private:
    Clock::time_point (*const now_)();
    Clock::time_point written_{};
    bool any_ = false;
    std::uint64_t leftOut_ = 0;
};

}  // namespace corvel
