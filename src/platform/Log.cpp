#include "platform/Log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>

namespace corvel {
namespace {

std::atomic<LogSink*> lineSink{nullptr};
std::atomic<LogSink*> systemSink{nullptr};

enum class Destination { standardOutput, standardError, systemLog, off };

bool equalsIgnoringCase(const char* text, const char* lowerCase) {
    for (; *text != '\0' && *lowerCase != '\0'; ++text, ++lowerCase) {
        const char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text - 'A' + 'a') : *text;
        if (c != *lowerCase) {
            return false;
        }
    }
    return *text == '\0' && *lowerCase == '\0';
}

// CORVEL_LOG lets a host silence or redirect the lines without a rebuild. It
// is read once, on the first line: getenv is not safe against a concurrent
// setenv, and a destination that changed halfway would split one run's lines.
// A value we do not know keeps the default rather than losing the lines.
Destination destination() {
    static const Destination chosen = [] {
        const char* value = std::getenv("CORVEL_LOG");
        // Standard error by default: the host's own output stays its own.
        if (value == nullptr) {
            return Destination::standardError;
        }
        if (equalsIgnoringCase(value, "stdout")) {
            return Destination::standardOutput;
        }
        if (equalsIgnoringCase(value, "syslog")) {
            return Destination::systemLog;
        }
        if (equalsIgnoringCase(value, "off")) {
            return Destination::off;
        }
        return Destination::standardError;
    }();
    return chosen;
}

void writeStream(std::FILE* stream, std::string_view text) {
    // One fwrite per line so that lines from two threads never interleave.
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), stream);
}

void writeSystemLog(std::string_view text) {
    if (LogSink* sink = systemSink.load(std::memory_order_acquire)) {
        sink->write(text);
        return;
    }
    const std::string copy(text);
    syslog(LOG_INFO, "%s", copy.c_str());
}

}  // namespace

void Log::line(std::string_view text) {
    if (LogSink* sink = lineSink.load(std::memory_order_acquire)) {
        sink->write(text);
        return;
    }
    switch (destination()) {
    case Destination::standardOutput:
        writeStream(stdout, text);
        break;
    case Destination::standardError:
        writeStream(stderr, text);
        break;
    case Destination::systemLog:
        writeSystemLog(text);
        break;
    case Destination::off:
        break;
    }
}

void Log::system(std::string_view text) {
    // A sink set in code is a test listening: it hears the line whatever the
    // environment says. Otherwise "off" silences the system-log lines too.
    if (systemSink.load(std::memory_order_acquire) == nullptr && destination() == Destination::off) {
        return;
    }
    writeSystemLog(text);
}

void Log::setSink(LogSink* sink) { lineSink.store(sink, std::memory_order_release); }

void Log::setSystemSink(LogSink* sink) { systemSink.store(sink, std::memory_order_release); }

}  // namespace corvel
