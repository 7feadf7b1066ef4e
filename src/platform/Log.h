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
// standard error (so the host's own standard output stays its own) and
// `system` to the system log. The environment variable CORVEL_LOG, read once
// on the first line, redirects `line` to standard output ("stdout": C stdio,
// buffered like any printf) or the system log ("syslog"), or silences both
// ("off"); any other value keeps the default.
// Tests and benchmarks swap the sinks, which take precedence over CORVEL_LOG;
// a sink set here must outlive its use, and nullptr restores the default.
// Safe from any thread.
class Log {
public:
    static void line(std::string_view text);
    static void system(std::string_view text);

    static void setSink(LogSink* sink);
    static void setSystemSink(LogSink* sink);
};

}  // namespace corvel
