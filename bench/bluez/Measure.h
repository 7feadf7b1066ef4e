#pragma once

// What the two measured programs of the BlueZ benchmark share: the clocks,
// the stamp a paced burst carries, and the lines they answer the driver with.
//
// The driver (BluezBench.cpp) talks to each program over its standard input
// and output, one line per command and per answer, so that each measured
// process holds nothing but its own client: its CPU time is its own work.
//
//   start                 counting starts afresh (counters, CPU and wall clock)
//   wait BYTES MS         answers once BYTES value bytes arrived since start,
//                         or after MS milliseconds: a result line
//   quit                  leaves
//
// A result line: "result count=N bytes=B cpu_ns=C first_ns=F wall_ns=W p50_ns=.. p99_ns=..
// max_ns=.. threads=..", with F and W the times from start to the first and
// the last arrival, the latencies (when the values carried stamps) from the
// peer's emission to the callback, and each thread's share (threadsSince).

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace corvel::bench::bluez {

inline std::int64_t clockNs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
// The whole process, every thread.
inline std::int64_t processCpuNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }
// The clock the peer stamps paced values with (Python's time.monotonic_ns()).
inline std::int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

// A paced burst's value of 12 bytes or more carries its emission time in
// bytes 4 to 11, big-endian; zero when the value is shorter.
inline std::int64_t emissionStamp(const unsigned char* bytes, std::uint64_t length) {
    if (bytes == nullptr || length < 12) return 0;
    std::uint64_t stamp = 0;
    for (std::size_t i = 4; i < 12; ++i) stamp = (stamp << 8) | bytes[i];
    return static_cast<std::int64_t>(stamp);
}

// The CPU time of each thread of this process so far (the kernel's
// scheduler statistics, in nanoseconds) and how many times each was put on
// a CPU: where a process's time goes, and how often its threads woke.
struct ThreadTime {
    std::string name;
    std::int64_t cpuNs = 0;
    std::int64_t slices = 0;
};
inline std::map<int, ThreadTime> threadTimes() {
    std::map<int, ThreadTime> times;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return times;
    while (const dirent* entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid <= 0) continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        ThreadTime time;
        if (FILE* stat = std::fopen((base + "/schedstat").c_str(), "r")) {
            long long run = 0, wait = 0, slices = 0;
            if (std::fscanf(stat, "%lld %lld %lld", &run, &wait, &slices) == 3) {
                time.cpuNs = run;
                time.slices = slices;
            }
            std::fclose(stat);
        }
        if (FILE* comm = std::fopen((base + "/comm").c_str(), "r")) {
            char name[64] = {};
            if (std::fgets(name, sizeof name, comm)) time.name = name;
            std::fclose(comm);
            while (!time.name.empty() && (time.name.back() == '\n' || time.name.back() == ' ')) time.name.pop_back();
        }
        times[tid] = time;
    }
    closedir(tasks);
    return times;
}
// "threads=NAME:CPU_NS:SLICES,..." for what each thread did since `before`
// (threads that did nothing left out).
inline std::string threadsSince(const std::map<int, ThreadTime>& before) {
    std::string text = "threads=";
    bool first = true;
    for (const auto& [tid, now] : threadTimes()) {
        const auto earlier = before.find(tid);
        const std::int64_t cpu = now.cpuNs - (earlier == before.end() ? 0 : earlier->second.cpuNs);
        const std::int64_t slices = now.slices - (earlier == before.end() ? 0 : earlier->second.slices);
        if (cpu <= 0) continue;
        std::string name = now.name.empty() ? std::to_string(tid) : now.name;
        for (char& c : name) {
            if (c == ':' || c == ',' || c == ' ') c = '_';
        }
        text += (first ? "" : ",") + name + ":" + std::to_string(cpu) + ":" + std::to_string(slices);
        first = false;
    }
    return text;
}

// Latency samples, preallocated so that taking one allocates nothing.
class Latencies {
public:
    void reserve(std::size_t count) {
        samples_.clear();
        samples_.reserve(count);
    }
    void add(std::int64_t sample) {
        if (samples_.size() < samples_.capacity()) samples_.push_back(sample);
    }
    void clear() { samples_.clear(); }
    // "p50_ns=.. p99_ns=.. max_ns=.." (zeros without samples); sorts the samples.
    std::string summary() {
        std::int64_t p50 = 0, p99 = 0, max = 0;
        if (!samples_.empty()) {
            std::sort(samples_.begin(), samples_.end());
            const std::size_t n = samples_.size();
            p50 = samples_[(n - 1) / 2];
            p99 = samples_[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
            max = samples_.back();
        }
        char text[128];
        std::snprintf(text, sizeof text, "p50_ns=%lld p99_ns=%lld max_ns=%lld", static_cast<long long>(p50),
                      static_cast<long long>(p99), static_cast<long long>(max));
        return text;
    }

private:
    std::vector<std::int64_t> samples_;
};

// "wait BYTES MS": false (and an error answered) when the line is not one.
struct WaitCommand {
    std::uint64_t bytes = 0;
    std::int64_t ms = 0;
};
inline bool parseWait(const std::string& line, WaitCommand& wait);

// `firstNs` and `wallNs`: the first and the last arrival, from start.
inline std::string resultLine(std::uint64_t count, std::uint64_t bytes, std::int64_t cpuNs, std::int64_t firstNs,
                              std::int64_t wallNs, Latencies& latencies) {
    char text[200];
    std::snprintf(text, sizeof text, "result count=%llu bytes=%llu cpu_ns=%lld first_ns=%lld wall_ns=%lld ",
                  static_cast<unsigned long long>(count), static_cast<unsigned long long>(bytes),
                  static_cast<long long>(cpuNs), static_cast<long long>(firstNs), static_cast<long long>(wallNs));
    return text + latencies.summary();
}

// Answers start with this, since the plug-in writes its own diagnostic lines
// to the same standard output; the driver skips every other line.
inline constexpr const char* kAnswerMark = "@bench ";

// One answer line to the driver, flushed at once: written with one call,
// since the plug-in's threads write their lines to the same stream.
inline void answer(const std::string& line) {
    const std::string text = kAnswerMark + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

inline bool parseWait(const std::string& line, WaitCommand& wait) {
    unsigned long long bytes = 0;
    long long ms = 0;
    if (std::sscanf(line.c_str(), "wait %llu %lld", &bytes, &ms) != 2) {
        answer("error bad wait");
        return false;
    }
    wait = WaitCommand{bytes, ms};
    return true;
}

}  // namespace corvel::bench::bluez
