// Repeated diagnostic lines of one kind from one source: one a second, then
// the next one written carries the count of those left out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/LogLimiter.h"
#include "support/LogCapture.h"

namespace corvel::test {
namespace {

LogLimiter::Clock::time_point fakeNow;
LogLimiter::Clock::time_point readFakeNow() { return fakeNow; }

void advance(std::chrono::milliseconds by) { fakeNow += by; }

TEST(LogLimiter, OneLineASecondOfAKindThenTheCountOfThoseLeftOut) {
    LogCapture log;
    LogLimiter limiter(&readFakeNow);
    for (int i = 0; i < 1000; ++i) {
        limiter.line("full", "queue full");
        advance(std::chrono::milliseconds(1));
    }
    // 1000 lines in one second: the first is written, 999 are left out.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"queue full"});
    limiter.line("full", "queue full");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"queue full", "queue full (999 more)"}));
    // Nothing left out since: the next line after a second is plain again.
    advance(std::chrono::milliseconds(1000));
    limiter.line("full", "queue full");
    EXPECT_EQ(log.lines().back(), "queue full");
    EXPECT_EQ(log.lines().size(), 3u);
}

TEST(LogLimiter, KindsAndSourcesAreCountedApart) {
    LogCapture log;
    LogLimiter first(&readFakeNow);
    LogLimiter second(&readFakeNow);
    for (int i = 0; i < 3; ++i) {
        first.line("a", "line a");
        first.line("b", "line b");
        second.line("a", "line a");
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"line a", "line b", "line a"}));
}

TEST(LogLimiter, TheTextOfALineIsItsOwnWhateverItsKindsEarlierTexts) {
    LogCapture log;
    LogLimiter limiter(&readFakeNow);
    limiter.line("dropped", "a frame of 3 bytes dropped");
    limiter.line("dropped", "a frame of 4 bytes dropped");
    advance(std::chrono::milliseconds(1500));
    limiter.line("dropped", "a frame of 5 bytes dropped");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"a frame of 3 bytes dropped", "a frame of 5 bytes dropped (1 more)"}));
}

}  // namespace
}  // namespace corvel::test
