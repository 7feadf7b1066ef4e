#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::bench {

// The console output of Google Benchmark, followed by a summary: each figure
// that matters (ratios to the limit a path cannot beat, per-byte and
// per-event costs) beside its target. Targets are goals, not tests; the
// summary says which were met and the program's exit status ignores them.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& reports) override;
    void Finalize() override;

private:
    struct Figure {
        double cpuNs = 0;  // CPU time per iteration
        std::map<std::string, double> counters;
        std::string error;
    };

    const Figure* find(const std::string& name) const;
    // CPU nanoseconds per item ("items" counter) or per wire byte.
    std::optional<double> perItem(const std::string& name) const;
    std::optional<double> perByte(const std::string& name) const;

    void receiveTable();
    void longTable();
    void sendTable();
    void pathTable();
    void scanTable();
    void line(const std::string& text);
    // Formats "met"/"MISSED" and counts the target.
    std::string verdict(bool met);

    std::map<std::string, Figure> figures_;
    int targets_ = 0;
    int met_ = 0;
};

}  // namespace corvel::bench
