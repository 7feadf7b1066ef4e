// What an answer means: BlueZ's error names compared whole, the bus's
// timeouts told apart from failures, the host's text put together as before.

#include <gtest/gtest.h>

#include "bluez/BluezErrors.h"

namespace corvel::bluez {
namespace {

struct OutcomeCase {
    const char* label;
    const char* method;
    const char* name;  // null: a reply
    Outcome expected;
};

class OutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(OutcomeTest, ComesFromTheWholeErrorName) {
    const OutcomeCase& c = GetParam();
    const CallError error = CallError::of(c.name ? c.name : "", "text");
    EXPECT_EQ(outcomeOf(c.method, c.name ? &error : nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OutcomeTest,
    ::testing::Values(OutcomeCase{"Reply", "Connect", nullptr, Outcome::Done},
                      OutcomeCase{"AlreadyConnected", "Connect", "org.bluez.Error.AlreadyConnected", Outcome::Done},
                      OutcomeCase{"InProgressDiscovery", "StartDiscovery", "org.bluez.Error.InProgress", Outcome::Done},
                      OutcomeCase{"AlreadyExistsProfile", "RegisterProfile", "org.bluez.Error.AlreadyExists",
                                  Outcome::Done},
                      // An "already" error counts only for the call it answers.
                      OutcomeCase{"InProgressConnect", "Connect", "org.bluez.Error.InProgress", Outcome::Failed},
                      OutcomeCase{"AlreadyConnectedProfile", "ConnectProfile", "org.bluez.Error.AlreadyConnected",
                                  Outcome::Failed},
                      // A longer name that begins like a known one is another name.
                      OutcomeCase{"LongerName", "StartDiscovery", "org.bluez.Error.InProgressElsewhere",
                                  Outcome::Failed},
                      OutcomeCase{"NoReplyPrefix", "Connect", "org.freedesktop.DBus.Error.NoReplyAtAll",
                                  Outcome::Failed},
                      OutcomeCase{"NoReply", "Connect", "org.freedesktop.DBus.Error.NoReply", Outcome::TimedOut},
                      OutcomeCase{"Timeout", "ConnectProfile", "org.freedesktop.DBus.Error.Timeout",
                                  Outcome::TimedOut},
                      OutcomeCase{"Failed", "Connect", "org.bluez.Error.Failed", Outcome::Failed}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) { return std::string(param.param.label); });

TEST(CallErrorTest, KeepsNameMessageAndTimeoutApart) {
    const CallError unanswered = CallError::unanswered("no reply within 25 s");
    EXPECT_EQ(unanswered.name, "org.freedesktop.DBus.Error.NoReply");
    EXPECT_EQ(unanswered.message, "no reply within 25 s");
    EXPECT_TRUE(unanswered.timedOut);
    EXPECT_EQ(unanswered.text(), "org.freedesktop.DBus.Error.NoReply: no reply within 25 s");

    const CallError failed = CallError::of("org.bluez.Error.Failed: not", "a: b");
    EXPECT_EQ(failed.name, "org.bluez.Error.Failed: not");
    EXPECT_EQ(failed.message, "a: b");
    EXPECT_FALSE(failed.timedOut);

    // An error without a name is a failure all the same.
    const CallError nameless = CallError::of("", "");
    EXPECT_EQ(nameless.text(), "org.freedesktop.DBus.Error.Failed: ");
}

}  // namespace
}  // namespace corvel::bluez
