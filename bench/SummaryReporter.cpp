/*
 * Keeps one figure for each benchmark case while the console report runs and prints tables from
 * them at the end. ReportRuns picks the runs worth showing, passes them to the console reporter
 * and stores CPU time, counters and any error under the case's name. Finalize then has the tables
 * look their cases up by that same name, so the strings built here must match the names the
 * benchmarks are registered under, or a row reads "not measured". verdict counts targets while the
 * tables print, which is why the total comes after them.
 */
#include "SummaryReporter.h"

#include <cstdio>
#include <optional>
#include <string>

#include "FramingInputs.h"
#include "TextFormat.h"

namespace corvel::bench {
namespace {

// Google Benchmark reports a run's time in the unit the case was registered with, so the factor
// brings all figures to nanoseconds: 2.5 in microseconds becomes 2500.
double nanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return 1.0;
        case benchmark::kMicrosecond: return 1e3;
        case benchmark::kMillisecond: return 1e6;
        case benchmark::kSecond: return 1e9;
    }
    return 1.0;
}

// The pattern must hold exactly one conversion for a double; an empty value skips it and gives
// "n/a".
std::string number(std::optional<double> value, const char* pattern) {
    return value ? format(pattern, *value) : std::string("n/a");
}

constexpr const char* kNotMeasured = "not measured";

}  // namespace

bool SummaryReporter::ReportContext(const Context& context) {
    // The base class decides whether the benchmarks go ahead, so its answer is passed on
    // unchanged.
    const bool go = ConsoleReporter::ReportContext(context);
    GetOutputStream().flush();
    return go;
}

void SummaryReporter::ReportRuns(const std::vector<Run>& reports) {
    // With repetitions the median (reported after the runs) stands for the
    // case, and is the one line the console shows; otherwise the one run. The
    // JSON output (--benchmark_out) keeps every run and aggregate.
    std::vector<Run> shown;
    for (const Run& run : reports) {
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        // A failed run is kept whatever its kind, so that its error reaches the summary.
        if (median || single || run.error_occurred) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    GetOutputStream().flush();
    for (const Run& run : shown) {
        // The key takes just the function name and arguments, without the suffixes the library
        // adds for options such as repetitions. With "scan" and "peripherals:100" it is
        // "scan/peripherals:100", as scanTable looks it up.
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        // A later run of the same name overwrites the earlier one. Error and counters are both
        // reset, so nothing of the earlier run is left in the figure.
        Figure& figure = figures_[name];
        figure.error = run.error_occurred ? run.error_message : std::string();
        figure.cpuNs = run.GetAdjustedCPUTime() * nanosecondsPer(run.time_unit);
        figure.counters.clear();
        for (const auto& [key, counter] : run.counters) figure.counters[key] = counter.value;
    }
}

// Null both for a case that did not run and for one that failed, so the tables treat the two
// alike; Finalize prints the error text separately.
const SummaryReporter::Figure* SummaryReporter::find(const std::string& name) const {
    const auto it = figures_.find(name);
    if (it == figures_.end() || !it->second.error.empty()) return nullptr;
    return &it->second;
}

// CPU time and the counter both describe one iteration: 5000 ns with "items" at 100 gives 50 ns
// per item. A missing or non-positive counter gives no value, which also keeps the division from
// zero.
std::optional<double> SummaryReporter::perItem(const std::string& name) const {
    const Figure* figure = find(name);
    if (figure == nullptr) return std::nullopt;
    const auto items = figure->counters.find("items");
    if (items == figure->counters.end() || items->second <= 0) return std::nullopt;
    return figure->cpuNs / items->second;
}

std::optional<double> SummaryReporter::perByte(const std::string& name) const {
    const Figure* figure = find(name);
    if (figure == nullptr) return std::nullopt;
    const auto bytes = figure->counters.find("wire_bytes");
    if (bytes == figure->counters.end() || bytes->second <= 0) return std::nullopt;
    return figure->cpuNs / bytes->second;
}

void SummaryReporter::line(const std::string& text) { GetOutputStream() << text << '\n'; }

// Each call counts one target, so call it once per printed result. Rows that are not measured
// leave their loop before reaching it and stay out of the total.
std::string SummaryReporter::verdict(bool met) {
    ++targets_;
    if (met) ++met_;
    return met ? "met" : "MISSED";
}

void SummaryReporter::receiveTable() {
    line("Receive throughput: framing / reference kernel (same input, same run; CPU time)");
    line("  reference: memchr per terminator + one copy of each message into a fresh byte array");
    line("             (terminator framings); one copy of each payload (length, fixed)");
    line(format("  %-9s %6s %6s %12s %12s %7s  %-8s %s", "framing", "msg", "chunk", "framing MB/s", "ref MB/s",
                "ratio", "target", "result"));
    for (const Framing framing : kFramings) {
        for (const std::size_t message : kMessageSizes) {
            for (const std::size_t chunk : kChunkSizes) {
                const std::string suffix = std::string(framingName(framing)) + "/msg:" + std::to_string(message) +
                                           "/chunk:" + std::to_string(chunk);
                const auto mine = perByte("receive/" + suffix);
                const auto reference = perByte("reference/" + suffix);
                // Small messages and small chunks are shown for information, without a target.
                const bool targeted = message >= 256 && chunk >= 244;
                if (!mine || !reference) {
                    line(format("  %-9s %6zu %6zu  %s", framingName(framing), message, chunk, kNotMeasured));
                    continue;
                }
                // The ratio compares throughputs, so the costs per byte go in the other way round:
                // 0.4 ns for the reference and 0.8 ns for the framing give 0.50, which just meets
                // the target.
                const double ratio = *reference / *mine;
                // 1e3 divided by ns per byte is MB/s: 0.5 ns/B is 2000 MB/s. verdict runs just for
                // targeted rows, and its temporary string lives until format has copied the text.
                line(format("  %-9s %6zu %6zu %12.0f %12.0f %7.2f  %-8s %s", framingName(framing), message, chunk,
                            1e3 / *mine, 1e3 / *reference, ratio, targeted ? ">= 0.50" : "-",
                            targeted ? verdict(ratio >= 0.5).c_str() : ""));
            }
        }
    }
}

void SummaryReporter::longTable() {
    line("");
    line("One long message in 20-byte chunks: cost per byte / cost per byte of 256-byte messages in 20-byte chunks");
    line("  (a fresh framing per pass, so buffer growth is included; the length framing's longest frame is 65535 bytes)");
    line(format("  %-9s %9s %12s %12s %7s  %-8s %s", "framing", "message", "long ns/B", "256 B ns/B", "ratio",
                "target", "result"));
    for (const Framing framing : kFramings) {
        const std::string name = framingName(framing);
        const auto longCost = perByte("long/" + name);
        const auto baseCost = perByte("long-base/" + name);
        // A label for the table; the size really measured is set by the benchmark itself.
        const char* size = framing == Framing::Length ? "65535 B" : "1 MiB";
        if (!longCost || !baseCost) {
            line(format("  %-9s %9s  %s", name.c_str(), size, kNotMeasured));
            continue;
        }
        // Here the ratio compares costs, so lower is better: 1.5 ns/B for the long message over
        // 1.0 ns/B for the base is 1.50 and meets the target.
        const double ratio = *longCost / *baseCost;
        line(format("  %-9s %9s %12.3f %12.3f %7.2f  %-8s %s", name.c_str(), size, *longCost, *baseCost, ratio,
                    "<= 2.00", verdict(ratio <= 2.0).c_str()));
    }
}

void SummaryReporter::sendTable() {
    line("");
    line("Send path: helper sendBData -> framing -> discarding transceiver (no target; reference: one fresh frame written)");
    line(format("  %-9s %6s %14s %10s %10s %9s", "framing", "msg", "frames/s", "ns/frame", "ref ns", "send/ref"));
    for (const Framing framing : kFramings) {
        for (const std::size_t message : kMessageSizes) {
            const std::string suffix = std::string(framingName(framing)) + "/msg:" + std::to_string(message);
            const auto send = perItem("send/" + suffix);
            const auto reference = perItem("send-reference/" + suffix);
            // Without the send figure the row has nothing to show; without the reference, just its
            // two columns turn into "n/a".
            if (!send) {
                line(format("  %-9s %6zu  %s", framingName(framing), message, kNotMeasured));
                continue;
            }
            // 1e9 divided by ns per frame is frames per second: 250 ns gives 4,000,000. This table
            // has no target and leaves the counts alone.
            line(format("  %-9s %6zu %14.0f %10.1f %10s %9s", framingName(framing), message, 1e9 / *send, *send,
                        number(reference, "%.1f").c_str(),
                        reference ? format("%.2f", *send / *reference).c_str() : "n/a"));
        }
    }
}

void SummaryReporter::pathTable() {
    line("");
    line("Full event path: exported functions on the simulated radio, one 20-byte notification + corvel_sim_run(0)");
    const auto alone = perItem("path/framing-alone");
    line(format("  framing alone (one-char framing, the same 20-byte chunks): %s ns/notification",
                number(alone, "%.1f").c_str()));
    // The test radio's own share: the same notify + corvel_sim_run(0) to a
    // delegate that only counts. What the path costs above it is the plug-in's.
    const auto radio = perItem("path/radio-alone");
    line(format("  simulated radio alone (the same notifications to a delegate that only counts): %s ns/notification",
                number(radio, "%.1f").c_str()));
    line(format("  %-38s %10s %-10s %-7s %9s", "path", "ns/notif", "target", "result", "x alone"));
    const struct {
        const char* name;
        const char* share;
        const char* label;
    } rows[] = {{"path/framed", "path/share/framed", "framed -> OnBinaryDataReceived"},
                {"path/unframed", "path/share/unframed", "no framing -> OnCharacteristicChanged"}};
    for (const auto& row : rows) {
        const auto cost = perItem(row.name);
        if (!cost) {
            line(format("  %-38s  %s", row.label, kNotMeasured));
            continue;
        }
        line(format("  %-38s %10.1f %-10s %-7s %9s", row.label, *cost, "<= 1000", verdict(*cost <= 1000.0).c_str(),
                    alone ? format("%.2f", *cost / *alone).c_str() : "n/a"));
    }
    // The share itself from blocks of the three measured in turns, in one
    // benchmark: each figure its fastest block (see runShare).
    line("  the plug-in's share = path - radio alone, measured in turns (fastest blocks), x the framing alone:");
    line(format("  %-38s %9s %9s %9s %9s %9s %-8s %-7s", "path", "framing", "radio", "path", "plug-in", "x alone",
                "target", "result"));
    for (const auto& row : rows) {
        const Figure* figure = find(row.share);
        // These rows read their times from counters, not from cpuNs, because one benchmark
        // measures all three parts. A failed case, a missing key or a non-positive time all give
        // no value.
        const auto value = [&](const char* key) -> std::optional<double> {
            if (figure == nullptr) return std::nullopt;
            const auto found = figure->counters.find(key);
            if (found == figure->counters.end() || found->second <= 0) return std::nullopt;
            return found->second;
        };
        const auto framing = value("framing_ns");
        const auto radioShare = value("radio_ns");
        const auto path = value("path_ns");
        if (!framing || !radioShare || !path) {
            line(format("  %-38s  %s", row.label, kNotMeasured));
            continue;
        }
        // The radio's share is taken off before comparing. With path 300, radio 100 and framing
        // 50, the plug-in's part is 200 and the ratio 4.00, within the limit of 5.
        const double plugin = *path - *radioShare;
        const double times = plugin / *framing;
        line(format("  %-38s %9.1f %9.1f %9.1f %9.1f %9.2f %-8s %-7s", row.label, *framing, *radioShare, *path, plugin,
                    times, "<= 5.00", verdict(times <= 5.0).c_str()));
    }
    line("  the same through libcorvel-sim.so itself (dlopen; its own lines to stdout, sent to /dev/null), no target:");
    const struct {
        const char* name;
        const char* label;
    } libraryRows[] = {{"path-library/framed", "framed -> OnBinaryDataReceived"},
                       {"path-library/unframed", "no framing -> OnCharacteristicChanged"}};
    for (const auto& row : libraryRows) {
        const auto cost = perItem(row.name);
        if (!cost) {
            line(format("  %-38s  %s", row.label, kNotMeasured));
            continue;
        }
        // No target applies here, so the result column stays empty and verdict is not called.
        line(format("  %-38s %10.1f %-10s %-7s %9s", row.label, *cost, "-", "",
                    alone ? format("%.2f", *cost / *alone).c_str() : "n/a"));
    }
}

void SummaryReporter::scanTable() {
    line("");
    line("Scan: one advertisement + corvel_sim_run(0) during one shared scan, every peripheral already seen (duplicates)");
    const auto few = perItem("scan/peripherals:100");
    const auto many = perItem("scan/peripherals:10000");
    line(format("  %-24s %s ns/advertisement", "100 peripherals", number(few, "%.1f").c_str()));
    line(format("  %-24s %s ns/advertisement", "10,000 peripherals", number(many, "%.1f").c_str()));
    if (few && many) {
        // A hundred times the peripherals may cost at most twice as much per advertisement: 500 ns
        // and 900 ns give 1.80.
        const double ratio = *many / *few;
        line(format("  %-24s %.2f   target <= 2.00  %s", "10,000 / 100", ratio, verdict(ratio <= 2.0).c_str()));
    } else {
        line(format("  %-24s %s", "10,000 / 100", kNotMeasured));
    }
}

void SummaryReporter::Finalize() {
    ConsoleReporter::Finalize();
    line("");
    line("==================================== Summary ====================================");
    // The tables must run before the "Targets met" line, since they fill the two counters it
    // prints.
    receiveTable();
    longTable();
    sendTable();
    pathTable();
    scanTable();
    line("");
    line(format("Targets met: %d of %d (goals, not tests: nothing fails on a miss)", met_, targets_));
    // Lists the failed cases by key, with the reason that their table rows leave out.
    for (const auto& [name, figure] : figures_) {
        if (!figure.error.empty()) line("Error in " + name + ": " + figure.error);
    }
    GetOutputStream().flush();
}

}  // namespace corvel::bench
