/*
 * Redirects both log channels into in-memory lists for as long as one object lives, so a test can
 * check what was written. Log is given pointers to the two member sinks; each sink guards its list
 * with its own mutex and hands out copies, so lines may arrive from other threads while a test
 * reads.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Log.h"

namespace corvel::test {

// Collects the diagnostic lines (and, separately, the system-log lines) written
// while it lives, and restores the default sinks when it goes.
class LogCapture {
public:
    LogCapture() {
        Log::setSink(&lines_);
        Log::setSystemSink(&system_);
    }
    ~LogCapture() {
        // Null is passed rather than the sink that was set before, so ending a nested capture does
        // not hand logging back to the outer one.
        Log::setSink(nullptr);
        Log::setSystemSink(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return lines_.copy(); }
    std::vector<std::string> systemLines() const { return system_.copy(); }
    std::size_t count(std::string_view line) const {
        const auto all = lines_.copy();
        // Only whole lines match: after "abc" is logged, count("ab") is 0.
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    bool contains(std::string_view line) const { return count(line) > 0; }
    void clear() {
        lines_.clear();
        system_.clear();
    }

private:
    class Sink : public LogSink {
    public:
        void write(std::string_view line) override {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        std::vector<std::string> copy() const {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::string> lines_;
    };

    Sink lines_;
    Sink system_;
};

}  // namespace corvel::test
