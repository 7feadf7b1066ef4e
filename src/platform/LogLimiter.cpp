/*
 * Both limiters measure from the last line written, then pass a line that is due, with the count
 * of those left out, to writeCounted. LogLimiter does so after releasing its lock, so a slow sink
 * does not hold up other threads.
 */
#include "platform/LogLimiter.h"

#include <iterator>

#include "platform/Log.h"

namespace corvel {

void LogLimiter::forgetQuietKinds(Clock::time_point now) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        // erase returns the next entry, so the loop never steps on from a removed one.
        it = now - it->second.written >= kInterval ? kinds_.erase(it) : std::next(it);
    }
}

namespace {

void writeCounted(std::string_view text, std::uint64_t leftOut) {
    if (leftOut == 0) {
        Log::line(text);
        return;
    }
    std::string counted(text);
    counted += " (" + std::to_string(leftOut) + " more)";
    Log::line(counted);
}

}  // namespace

void RepeatLimiter::line(std::string_view text) {
    const Clock::time_point now = now_();
    // any_ lets the first line through whatever the clock reads. With lines at 0, 0.3, 0.9 and 1.0
    // s, two are left out and the last ends in " (2 more)".
    if (any_ && now - written_ < LogLimiter::kInterval) {
        ++leftOut_;
        return;
    }
    const std::uint64_t leftOut = leftOut_;
    any_ = true;
    written_ = now;
    leftOut_ = 0;
    writeCounted(text, leftOut);
}

void LogLimiter::line(std::string_view kind, std::string_view text) {
    const Clock::time_point now = now_();
    std::uint64_t leftOut = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = kinds_.find(kind);
        if (found == kinds_.end()) {
            if (kinds_.size() >= kMaxKinds) forgetQuietKinds(now);
            kinds_.emplace(std::string(kind), Kind{now, 0});
        } else if (now - found->second.written < kInterval) {
            // The written time stays as it was, so a steady flood still gets a line through once
            // the interval has passed.
            ++found->second.leftOut;
            return;
        } else {
            leftOut = found->second.leftOut;
            found->second = Kind{now, 0};
        }
    }
    writeCounted(text, leftOut);
}

}  // namespace corvel
