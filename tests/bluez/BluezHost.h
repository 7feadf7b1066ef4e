#pragma once

// A host of libcorvel.so for the BlueZ suites: every callback recorded with
// the thread it ran on and whether it ran inside one of the test's own
// exported calls, and bounded waits for what has not arrived yet (callbacks
// come on the plug-in's queue thread, in real time).

#include <chrono>
#include <thread>

#include "corvel/corvel.h"
#include "support/Eventually.h"
#include "support/RecordingHost.h"

namespace bluez_test {

using namespace std::chrono_literals;

// The shared recording host (support/RecordingHost.h), by the names these tests use.
using corvel::test::bytesOf;
using corvel::test::eventually;
using corvel::test::exported;
using corvel::test::ExportedCall;
using corvel::test::HostEvent;
using corvel::test::newInstance;
using corvel::test::textOf;
using BluezHost = corvel::test::RecordingHost;

}  // namespace bluez_test
