// Characteristic values on BlueZ as a host sees them when they come faster
// than one at a time: every value, once, in the order the bus carried them,
// against values of another characteristic and against the end of the link.
// (The backend hands runs of one characteristic's values to the plug-in's
// queue in batches; these are the orders a batch must not change.) The
// floods are sent while this process is stopped (while_stopped.py), so that
// the plug-in meets them as one backlog, whatever the machine's speed.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bluez/BluezWorld.h"

namespace bluez_test {
namespace {

constexpr const char* kRxText = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

using Bytes = std::vector<std::uint8_t>;

std::uint32_t numberOf(const Bytes& value) {
    if (value.size() < 4) return 0xffffffffu;
    return static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16 |
           static_cast<std::uint32_t>(value[2]) << 8 | value[3];
}

extern "C" char** environ;

// Runs while_stopped.py with these steps: it stops this process, has the
// peer send, and resumes it. True when it ended well within a bounded time
// (it is killed by its process id otherwise).
bool sendWhileStopped(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"/usr/bin/python3", CORVEL_BLUEZ_TEST_DIR "/while_stopped.py",
                                     std::to_string(getpid())};
    args.insert(args.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string notifyStep(const std::string& path, std::uint32_t first, std::uint32_t count, std::size_t size) {
    return "notify," + path + "," + std::to_string(first) + "," + std::to_string(count) + "," + std::to_string(size);
}

// Two UART devices, both found by one scan and connected, each through its own instance.
class ValueOrderTest : public BluezWorld {
protected:
    void SetUp() override {
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        first = addUartDevice("AA:00:00:00:00:01", "UartA");
        second = addUartDevice("AA:00:00:00:00:02", "UartB");
        void* scanner = newInstance("Scanner", true);
        scan(scanner, [&] {
            EXPECT_TRUE(peer.Advertise(first.path, -50));
            EXPECT_TRUE(peer.Advertise(second.path, -50));
        });
        firstHandle = foundInstance("UartA");
        secondHandle = foundInstance("UartB");
        firstId = __getId(firstHandle);
        secondId = __getId(secondHandle);
        ASSERT_TRUE(connect(firstHandle));
        ASSERT_TRUE(connect(secondHandle));
        ASSERT_TRUE(eventually([&] { return callsOf("StartNotify", first.rx) == 1 && callsOf("StartNotify", second.rx) == 1; }));
    }

    // The values the host was given, of both instances, in the order it was given them.
    std::vector<HostEvent> values() {
        std::vector<HostEvent> got;
        for (const HostEvent& event : host.events()) {
            if (event.kind == "OnCharacteristicChanged") got.push_back(event);
        }
        return got;
    }

    Device first;
    Device second;
    void* firstHandle = nullptr;
    void* secondHandle = nullptr;
    std::int32_t firstId = 0;
    std::int32_t secondId = 0;
};

TEST_F(ValueOrderTest, AFloodArrivesWholeOnceAndInOrder) {
    constexpr std::uint32_t kCount = 5000;
    ASSERT_TRUE(sendWhileStopped({notifyStep(first.rx, 0, kCount, 20)}));
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", kCount, firstId, 60s));
    const auto got = values();
    ASSERT_EQ(got.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(numberOf(got[i].bytes), i) << "value " << i;
        ASSERT_EQ(got[i].bytes.size(), 20u) << "value " << i;
        ASSERT_EQ(got[i].first, kRxText) << "value " << i;
        ASSERT_EQ(got[i].id, firstId) << "value " << i;
    }
}

TEST_F(ValueOrderTest, RunsOfTwoCharacteristicsKeepTheirOrder) {
    // Short runs, each emitted back to back by the peer, alternating between
    // the two devices' receive characteristics: several runs fit in what the
    // plug-in takes at once.
    constexpr std::uint32_t kRuns = 30;
    constexpr std::uint32_t kRun = 20;
    std::vector<std::string> steps;
    for (std::uint32_t run = 0; run < kRuns; ++run) {
        steps.push_back(notifyStep(run % 2 == 0 ? first.rx : second.rx, run * 1000, kRun, 8));
    }
    ASSERT_TRUE(sendWhileStopped(steps));
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", kRuns / 2 * kRun, firstId, 30s));
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", kRuns / 2 * kRun, secondId, 30s));
    const auto got = values();
    ASSERT_EQ(got.size(), kRuns * kRun);
    std::size_t at = 0;
    for (std::uint32_t run = 0; run < kRuns; ++run) {
        for (std::uint32_t i = 0; i < kRun; ++i, ++at) {
            ASSERT_EQ(numberOf(got[at].bytes), run * 1000 + i) << "value " << at;
            ASSERT_EQ(got[at].id, run % 2 == 0 ? firstId : secondId) << "value " << at;
        }
    }
}

TEST_F(ValueOrderTest, ValuesBeforeTheLinkEndsArriveBeforeItsEnd) {
    constexpr std::uint32_t kCount = 2000;
    ASSERT_TRUE(sendWhileStopped({notifyStep(first.rx, 0, kCount, 20), "drop," + first.path}));
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, firstId));
    std::size_t seen = 0;
    bool ended = false;
    for (const HostEvent& event : host.events()) {
        if (event.id != firstId) continue;
        if (event.kind == "OnConnectionFailed") {
            ended = true;
            break;
        }
        if (event.kind != "OnCharacteristicChanged") continue;
        ASSERT_EQ(numberOf(event.bytes), seen) << "value " << seen;
        ++seen;
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, kCount) << "values that came after the end of the link";
}

}  // namespace
}  // namespace bluez_test
