#pragma once

// A host of libcorvel.so for the BlueZ suites: every callback recorded with
// the thread it ran on and whether it ran inside one of the test's own
// exported calls, and bounded waits for what has not arrived yet (callbacks
// come on the plug-in's queue thread, in real time).

#include <chrono>
#include <thread>

#include "corvel/corvel.h"
#include "support/RecordingHost.h"

namespace bluez_test {

using namespace std::chrono_literals;

// The shared recording host (support/RecordingHost.h), by the names these tests use.
using corvel::test::bytesOf;
using corvel::test::exported;
using corvel::test::ExportedCall;
using corvel::test::HostEvent;
using corvel::test::newInstance;
using corvel::test::textOf;
using BluezHost = corvel::test::RecordingHost;

// Polls `condition` until it holds, at most `limit`; true when it does.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace bluez_test
