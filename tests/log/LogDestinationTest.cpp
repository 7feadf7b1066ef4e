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
// Standard error, in the order written, with the system log's stand-in.
const char* const onStandardError = "a line\nsyslog: a system line\nafter the change\n";

const LogCase cases[] = {
    {"Unset", std::nullopt, "", onStandardError},
    {"Stdout", "stdout", onStandardOutput, systemLineOnly},
    {"StdoutInUpperCase", "STDOUT", onStandardOutput, systemLineOnly},
    {"Stderr", "stderr", "", onStandardError},
    {"StderrInUpperCase", "STDERR", "", onStandardError},
    {"Syslog", "syslog", "", "syslog: a line\nsyslog: a system line\nsyslog: after the change\n"},
    {"Off", "off", "", ""},
    {"Empty", "", "", onStandardError},
    {"Unknown", "stdout,stderr", "", onStandardError},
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
