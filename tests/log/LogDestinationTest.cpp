// CORVEL_LOG as a host sets it: one process per case, its two outputs compared
// whole. The probe's own syslog() stands in for the system log ("syslog: "
// lines on standard error).
#include <gtest/gtest.h>

#include "support/ChildProcess.h"

namespace corvel::test {
namespace {

struct LogCase {
    const char* name;
    std::optional<std::string> value;  // nullopt: CORVEL_LOG not set
    const char* out;
    const char* err;
};

const char* const onStandardOutput = "a line\nafter the change\n";
const char* const systemLineOnly = "syslog: a system line\n";

const LogCase cases[] = {
    {"Unset", std::nullopt, onStandardOutput, systemLineOnly},
    {"Stdout", "stdout", onStandardOutput, systemLineOnly},
    {"Stderr", "stderr", "", "a line\nsyslog: a system line\nafter the change\n"},
    {"StderrInUpperCase", "STDERR", "", "a line\nsyslog: a system line\nafter the change\n"},
    {"Syslog", "syslog", "", "syslog: a line\nsyslog: a system line\nsyslog: after the change\n"},
    {"Off", "off", "", ""},
    {"Empty", "", onStandardOutput, systemLineOnly},
    {"Unknown", "stdout,stderr", onStandardOutput, systemLineOnly},
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class LogDestination : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogDestination, LinesGoWhereTheFirstLineFoundIt) {
    const LogCase& c = GetParam();
    const ChildResult result =
        runChild({CORVEL_LOG_PROBE}, "", {{"CORVEL_LOG", c.value}}, std::chrono::seconds(30));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Values, LogDestination, ::testing::ValuesIn(cases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace corvel::test
