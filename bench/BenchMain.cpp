// corvel-bench: the framings, the full event path and the scan, each beside
// the limit it cannot beat, ending with a summary of ratios and targets.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Registry.h"
#include "SummaryReporter.h"

namespace {

bool hasFlag(const std::vector<char*>& args, const char* flag) {
    const std::size_t length = std::strlen(flag);
    for (const char* arg : args) {
        if (arg != nullptr && std::strncmp(arg, flag, length) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Fully buffered whatever standard output is, so that the lines the loaded
    // libcorvel-sim.so writes while it is measured cost the same on a terminal
    // and in a pipe; the reporter flushes after every line it prints.
    std::setvbuf(stdout, nullptr, _IOFBF, std::size_t{1} << 16);
    std::vector<char*> args(argv, argv + argc);
    // A short default run whose figures are medians of three, since a
    // framing and its reference are compared one after the other on a machine
    // that may be busy; the command line overrides either.
    std::string minTime = "--benchmark_min_time=0.05";
    std::string repetitions = "--benchmark_repetitions=3";
    if (!hasFlag(args, "--benchmark_min_time")) args.push_back(minTime.data());
    if (!hasFlag(args, "--benchmark_repetitions")) args.push_back(repetitions.data());
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    // Diagnostic lines are built as usual but go nowhere while measuring.
    corvel::bench::DiscardingSink discard;
    corvel::Log::setSink(&discard);
    corvel::Log::setSystemSink(&discard);

    corvel::bench::registerFramingBenchmarks();
    if (corvel::bench::simBenchmarksAvailable()) corvel::bench::registerSimBenchmarks();

    const auto options = isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular;
    corvel::bench::SummaryReporter reporter(options);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    corvel::Log::setSink(nullptr);
    corvel::Log::setSystemSink(nullptr);
    return 0;
}
