#pragma once

#include <string_view>

namespace corvel {

// Receives diagnostic lines, one call per line, without the line feed.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// The one place diagnostic lines go through. By default `line` writes to
// standard output (C stdio, so it is buffered like any printf) and `system`
// to the system log. Tests and benchmarks swap the sinks; a sink set here must
// outlive its use, and nullptr restores the default. Safe from any thread.
class Log {
public:
    static void line(std::string_view text);
    static void system(std::string_view text);

    static void setSink(LogSink* sink);
    static void setSystemSink(LogSink* sink);
};

}  // namespace corvel
