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

// The one-kind limiter of the value path keeps the same rule.
TEST(RepeatLimiter, OneLineASecondThenTheCountOfThoseLeftOut) {
    LogCapture log;
    RepeatLimiter limiter(&readFakeNow);
    for (int i = 0; i < 1000; ++i) {
        limiter.line("value changed...");
        advance(std::chrono::milliseconds(1));
    }
    limiter.line("value changed...");
    advance(std::chrono::milliseconds(1000));
    limiter.line("value changed...");
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"value changed...", "value changed... (999 more)", "value changed..."}));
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

// Kinds that are lines themselves (one per device, say) are remembered up
// to a bound; past it the quiet ones are forgotten, the busy ones kept.
TEST(LogLimiter, PastTheBoundOfKindsTheQuietOnesAreForgotten) {
    LogCapture log;
    LogLimiter limiter(&readFakeNow);
    for (std::size_t i = 0; i < LogLimiter::kMaxKinds; ++i) limiter.line(std::to_string(i), "line " + std::to_string(i));
    EXPECT_EQ(log.lines().size(), LogLimiter::kMaxKinds);
    advance(std::chrono::milliseconds(1500));
    limiter.line("busy", "busy");
    limiter.line("busy", "busy");
    // "0" was forgotten with the other quiet kinds; "busy" still limits.
    limiter.line("0", "line 0");
    limiter.line("busy", "busy");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), LogLimiter::kMaxKinds + 2);
    EXPECT_EQ(lines[LogLimiter::kMaxKinds], "busy");
    EXPECT_EQ(lines[LogLimiter::kMaxKinds + 1], "line 0");
}

}  // namespace
}  // namespace corvel::test
