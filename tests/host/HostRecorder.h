#pragma once

// What a host sees: every callback of the plug-in recorded as one event, in
// order. Tests use only the exported C functions and the simulated radio's C
// API, exactly as a host would.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"
#include "support/RecordingHost.h"

namespace hosttest {

// The shared recording host (support/RecordingHost.h), by the names these tests use.
using corvel::test::bytesOf;
using corvel::test::HostEvent;
using corvel::test::newInstance;
using HostRecorder = corvel::test::RecordingHost;

// Every write that reaches a virtual device.
struct SimWrite {
    int target = 0;
    int characteristic = 0;
    std::vector<std::uint8_t> bytes;
    int type = 0;
};

// The simulator holds this object's address while the log lives, so it can't be copied. The
// destructor clears the observer without checking whose it is, so keep only one log alive at a
// time.
class WriteLog {
public:
    WriteLog() { corvel_sim_on_write(&WriteLog::observe, this); }
    ~WriteLog() { corvel_sim_on_write(nullptr, nullptr); }
    WriteLog(const WriteLog&) = delete;
    WriteLog& operator=(const WriteLog&) = delete;

    std::vector<SimWrite> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    static void observe(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                        int type) {
        auto* self = static_cast<WriteLog*>(context);
        std::lock_guard lock(self->mutex_);
        self->writes_.push_back({target, characteristic, bytesOf(bytes, length), type});
    }

    mutable std::mutex mutex_;
    std::vector<SimWrite> writes_;
};

// Takes the length from the string, but a literal passed in is already cut at its first zero byte.
inline std::vector<std::uint8_t> bytes(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

}  // namespace hosttest
