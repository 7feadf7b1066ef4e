// The boundary guard: nothing leaves it, and what it caught is one log line
// in the same form whatever was thrown.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Guard.h"
#include "platform/Log.h"

namespace corvel {
namespace {

// Checks that guarded and guardedOr hold back what the wrapped code throws and log one line for
// it. A Lines object is the log's sink from construction to destruction, so each test declares it
// before the first guarded call and then compares the collected text. The destructor sets the sink
// to null, or the log would keep a pointer to a dead object.
class Lines : public LogSink {
public:
    Lines() { Log::setSink(this); }
    ~Lines() override { Log::setSink(nullptr); }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;
    void write(std::string_view line) override { lines.emplace_back(line); }
    std::vector<std::string> lines;
};

TEST(GuardTest, LogsWhatItCaughtInOneForm) {
    Lines log;
    guarded("the test's task", [] { throw std::runtime_error("broken"); });
    guarded("the test's task", [] { throw 7; });
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Corvel: the test's task caught broken",
                                                  "Corvel: the test's task caught an exception of unknown type"}));
}

TEST(GuardTest, GivesTheResultOrTheFallback) {
    Lines log;
    EXPECT_EQ(guardedOr("an export", -1, [] { return 4; }), 4);
    EXPECT_EQ(guardedOr("an export", -1, []() -> int { throw std::bad_alloc(); }), -1);
    ASSERT_EQ(log.lines.size(), 1u);
    // Only the start is compared, since the text of std::bad_alloc differs between standard
    // libraries.
    EXPECT_EQ(log.lines[0].rfind("Corvel: an export caught ", 0), 0u);
}

TEST(GuardTest, SaysNothingWhenNothingIsThrown) {
    Lines log;
    int ran = 0;
    guarded("the test's task", [&] { ++ran; });
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace corvel
