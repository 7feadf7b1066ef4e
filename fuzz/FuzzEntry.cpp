// The libFuzzer entry point of one check (CORVEL_FUZZ_CHECK names it).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/Log.h"
#include "support/Checks.h"

#ifndef CORVEL_FUZZ_CHECK
#error "CORVEL_FUZZ_CHECK must name the check to run"
#endif

namespace {

// The plug-in's diagnostic lines would drown the fuzzer's own output and slow
// every run: the in-process sinks drop them, and standard output (where a
// plug-in library loaded beside us writes its own) goes to /dev/null until a
// check fails.
class QuietSink : public corvel::LogSink {
public:
    void write(std::string_view) override {}
};

int savedStdout = -1;

void quiet() {
    static QuietSink sink;
    corvel::Log::setSink(&sink);
    corvel::Log::setSystemSink(&sink);
    std::fflush(stdout);
    savedStdout = dup(STDOUT_FILENO);
    const int devNull = open("/dev/null", O_WRONLY);
    if (devNull >= 0) {
        dup2(devNull, STDOUT_FILENO);
        close(devNull);
    }
}

[[noreturn]] void report(const std::string& problem) {
    std::fflush(stdout);
    if (savedStdout >= 0) dup2(savedStdout, STDOUT_FILENO);
    corvel::Log::setSink(nullptr);
    corvel::Log::line("corvel fuzz check failed: " + problem);
    std::fflush(stdout);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool silenced = [] {
        quiet();
        return true;
    }();
    (void)silenced;
    if (const auto problem = corvel::fuzz::CORVEL_FUZZ_CHECK(data, size)) report(*problem);
    return 0;
}
