#pragma once

// What the fault suites share: a UART device on any adapter, the sequence
// numbers of NotifyBurst values as the host received them, and the
// plug-in's diagnostic lines (libcorvel.so writes them to standard error
// unless CORVEL_LOG says otherwise; the suites cannot swap its sink, so they
// send the lines to standard output and capture standard output itself).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "bluez/BluezWorld.h"

namespace bluez_test {

// Standard output, file descriptor and all, goes to a file while this lives;
// what was captured is written to the real standard output at the end when
// the test failed, so that nothing a failure printed is lost.
class CapturedOutput {
public:
    CapturedOutput() {
        // The lines go to standard output whatever the caller's environment says.
        setenv("CORVEL_LOG", "stdout", 1);
        const char* folder = std::getenv("TMPDIR");
        path_ = std::string(folder && *folder ? folder : "/tmp") + "/corvel-fault-XXXXXX";
        const int file = mkstemp(path_.data());
        if (file < 0) return;
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    ~CapturedOutput() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        if (::testing::Test::HasFailure()) {
            std::ifstream captured(path_);
            std::cout << "---- standard output of the plug-in ----\n" << captured.rdbuf() << "----\n";
        }
        unlink(path_.c_str());
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // The lines so far that contain `part`.
    std::vector<std::string> linesWith(const std::string& part) const {
        std::fflush(stdout);
        std::ifstream captured(path_);
        std::vector<std::string> found;
        for (std::string line; std::getline(captured, line);) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // Waits (bounded) for a line that contains `part`.
    bool waitForLine(const std::string& part, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return !linesWith(part).empty(); }, limit);
    }

private:
    std::string path_;
    int saved_ = -1;
};

class FaultWorld : public BluezWorld {
protected:
    // A device offering the UART service on `adapter`.
    Device addUart(const std::string& adapter, const std::string& address, const std::string& name) {
        return addUartDevice(address, name, std::nullopt, adapter);
    }

    // A scan through `handle` in which `device` is heard; true when the
    // instance has found its device afterwards.
    bool scanFinds(void* handle, const Device& device) {
        scan(handle, [&] { EXPECT_TRUE(peer.Advertise(device.path, -50)); });
        return __isDevicePaired(handle);
    }

    // A new instance of `name` that found `device` in a scan of its own.
    void* found(const Device& device, const std::string& name) {
        void* handle = newInstance(name.c_str(), true);
        EXPECT_TRUE(scanFinds(handle, device)) << name;
        return handle;
    }

    // A Low Energy instance of `name` made once BlueZ's objects could be
    // read: first use is tried again until it gives a real instance (BlueZ
    // is asked again a few seconds after a reading that was not taken), at
    // most 20 s. Null when it never did.
    static void* instanceOnceRead(const char* name) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            void* handle = newInstance(name, true);
            if (__getId(handle) != 0) return handle;
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(250ms);
        }
    }

    // Waits (bounded) until the peer has sent the last value of a burst of
    // `count` on `characteristic` (the peer logs each burst's end).
    bool burstSent(const std::string& characteristic, std::uint32_t count, std::chrono::milliseconds limit = 20s) {
        const char* log = std::getenv("CORVEL_TEST_PEER_LOG");
        if (!log) return false;
        const std::string line = "burst on " + characteristic + ": " + std::to_string(count) + " values";
        return eventually(
            [&] {
                std::ifstream file(log);
                std::stringstream text;
                text << file.rdbuf();
                return text.str().find(line) != std::string::npos;
            },
            limit);
    }

    // The sequence numbers (NotifyBurst's first four bytes) of the values
    // instance `id` received, in order of arrival.
    std::vector<std::uint32_t> numbers(std::int32_t id) const {
        std::vector<std::uint32_t> list;
        for (const auto& event : host.eventsOf("OnCharacteristicChanged", id)) {
            if (event.bytes.size() < 4) continue;
            list.push_back(std::uint32_t(event.bytes[0]) << 24 | std::uint32_t(event.bytes[1]) << 16 |
                           std::uint32_t(event.bytes[2]) << 8 | std::uint32_t(event.bytes[3]));
        }
        return list;
    }

    // None lost or repeated: the numbers received from `from` on are `first`, `first + 1`, ...
    static ::testing::AssertionResult inSequence(const std::vector<std::uint32_t>& list, std::size_t from,
                                                 std::uint32_t first) {
        for (std::size_t i = from; i < list.size(); ++i) {
            const auto expected = static_cast<std::uint32_t>(first + (i - from));
            if (list[i] != expected) {
                return ::testing::AssertionFailure()
                       << "value " << i << " is number " << list[i] << ", expected " << expected;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // A burst of `count` numbered values on the device's receiver, all of
    // which instance `id` must receive, in order, after those it already has.
    ::testing::AssertionResult burstArrivesWhole(std::int32_t id, const Device& device, std::uint32_t count,
                                                 std::chrono::milliseconds limit = 30s) {
        const std::size_t before = numbers(id).size();
        peer.NotifyBurst(device.rx, corvel::test::TestPeer::Bytes(8, 0), count, 0.0);
        if (!host.waitFor("OnCharacteristicChanged", before + count, id, limit)) {
            return ::testing::AssertionFailure() << "only " << numbers(id).size() - before << " of " << count
                                                 << " values arrived";
        }
        std::this_thread::sleep_for(200ms);
        const auto list = numbers(id);
        if (list.size() != before + count) {
            return ::testing::AssertionFailure() << list.size() - before << " values arrived, " << count << " sent";
        }
        return inSequence(list, before, 0);
    }
};

}  // namespace bluez_test
