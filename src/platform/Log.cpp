#include "platform/Log.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <syslog.h>

namespace corvel {
namespace {

std::atomic<LogSink*> lineSink{nullptr};
std::atomic<LogSink*> systemSink{nullptr};

void writeStandardOutput(std::string_view text) {
    // One fwrite per line so that lines from two threads never interleave.
    std::string buffer;
    buffer.reserve(text.size() + 1);
    buffer.append(text);
    buffer.push_back('\n');
    std::fwrite(buffer.data(), 1, buffer.size(), stdout);
}

}  // namespace

void Log::line(std::string_view text) {
    if (LogSink* sink = lineSink.load(std::memory_order_acquire)) {
        sink->write(text);
        return;
    }
    writeStandardOutput(text);
}

void Log::system(std::string_view text) {
    if (LogSink* sink = systemSink.load(std::memory_order_acquire)) {
        sink->write(text);
        return;
    }
    const std::string copy(text);
    syslog(LOG_INFO, "%s", copy.c_str());
}

void Log::setSink(LogSink* sink) { lineSink.store(sink, std::memory_order_release); }

void Log::setSystemSink(LogSink* sink) { systemSink.store(sink, std::memory_order_release); }

}  // namespace corvel
