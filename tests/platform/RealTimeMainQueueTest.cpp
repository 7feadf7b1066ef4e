// The real-time main queue at process exit: tasks still queued, a task still
// running, a task that ends the process itself, and a host that posts from its
// own exit handler after the queue stopped. Each case runs in a child process
// that must end with its own exit code, not a crash or a hang.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/RealTimeMainQueue.h"

namespace corvel {
namespace {

class RealTimeMainQueueExit : public ::testing::Test {
protected:
    // The children are started afresh: the queue's worker must not be forked.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Blocks until the queue has run everything posted so far (bounded).
void drain(RealTimeMainQueue& queue) {
    std::promise<void> done;
    auto finished = done.get_future();
    queue.async([&done] { done.set_value(); });
    if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(90);
}

TEST_F(RealTimeMainQueueExit, ExitWithTasksQueuedAndOneRunningEndsCleanly) {
    EXPECT_EXIT(
        {
            RealTimeMainQueue& queue = RealTimeMainQueue::instance();
            drain(queue);
            for (int i = 0; i < 100; ++i) queue.asyncAfter(3600.0, [] { std::_Exit(91); });
            std::promise<void> started;
            auto running = started.get_future();
            queue.async([&started] {
                started.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            });
            for (int i = 0; i < 100; ++i) queue.async([] {});
            if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::_Exit(90);
            std::exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(RealTimeMainQueueExit, ATaskThatEndsTheProcessEndsItWithItsCode) {
    EXPECT_EXIT(
        {
            RealTimeMainQueue& queue = RealTimeMainQueue::instance();
            queue.async([] { std::exit(3); });
            queue.async([] {});
            std::this_thread::sleep_for(std::chrono::seconds(30));
            std::_Exit(90);
        },
        ::testing::ExitedWithCode(3), "");
}

void postFromExitHandler() {
    RealTimeMainQueue& queue = RealTimeMainQueue::instance();
    queue.async([] { std::_Exit(92); });
    queue.asyncAfter(0.1, [] { std::_Exit(93); });
    // Time enough for a queue that had not stopped to run both.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST_F(RealTimeMainQueueExit, AHostPostingFromItsExitHandlerAfterTheQueueStoppedRunsNothing) {
    EXPECT_EXIT(
        {
            // Registered before the queue exists, so it runs after the queue stopped.
            std::atexit(postFromExitHandler);
            drain(RealTimeMainQueue::instance());
            std::exit(5);
        },
        ::testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace corvel
