// The libFuzzer entry point of one check (CORVEL_FUZZ_CHECK names it).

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
// every run; they are dropped.
class QuietSink : public corvel::LogSink {
public:
    void write(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QuietSink quiet;
    static const bool installed = [] {
        corvel::Log::setSink(&quiet);
        corvel::Log::setSystemSink(&quiet);
        return true;
    }();
    (void)installed;
    if (const auto problem = corvel::fuzz::CORVEL_FUZZ_CHECK(data, size)) {
        corvel::Log::setSink(nullptr);
        corvel::Log::line("corvel fuzz check failed: " + *problem);
        std::fflush(stdout);
        std::abort();
    }
    return 0;
}
