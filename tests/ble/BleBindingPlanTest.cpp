// The decisions of a discovery pass on their own, for a table of device
// layouts and settings: what is bound, what gets notifications, what is
// reported missing, and when a pass is complete.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/BleBindingPlan.h"

namespace corvel::test {
namespace {

using Plan = BleBindingPlan;
using Names = std::vector<std::string>;

// Tx and Rx are named from the connecting side: the rows below expect NUS_TX to be bound for data
// out and NUS_RX to be the one that gets notifications.
constexpr const char* NUS = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr const char* NUS_TX = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr const char* NUS_RX = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

struct Request {
    std::string service;
    Names characteristics;
};

// One row of kCases. Rows fill these fields by position, so moving a field means editing the rows.
// An empty pair of braces for tx or rx means not configured; a service can also have no
// characteristic list at all, which is different from an empty one.
struct Case {
    const char* label;
    Plan::Service service;
    std::optional<std::string> tx;
    std::optional<std::string> rx;
    std::vector<Request> requested;
    bool hostSubscribe;
    // Expected: the rule, the bound characteristics ("" for none), the
    // notifications in order, and the requested characteristics reported missing.
    Plan::Rule rule;
    std::string boundTx;
    std::string boundRx;
    Names notify;
    Names missing;
};

// What decide() found, held as names instead of the positions Plan returns, so that it can be
// compared directly with the expected fields of a Case.
struct Outcome {
    Plan::Rule rule;
    std::string tx;
    std::string rx;
    Names notify;
    Names missing;
};

// Runs one row through Plan: builds the settings, asks for the rule, then calls only the functions
// that belong to that rule. Fields the rule does not fill stay empty, so a row must expect them to
// be empty too.
Outcome decide(const Case& c) {
    Plan::Settings settings;
    settings.tx = c.tx;
    settings.rx = c.rx;
    settings.hostSubscribe = c.hostSubscribe;
    for (const Request& request : c.requested) {
        BluetoothHelperService record(request.service);
        for (const std::string& name : request.characteristics) {
            record.addCharacteristic(std::make_shared<BluetoothHelperCharacteristic>(name));
        }
        settings.requested.push_back(record);
    }
    // Reads the list without checking that there is one, so it must only be called with a position
    // that Plan has returned; at() throws if that position is out of range.
    const auto nameAt = [&](std::size_t i) { return c.service.characteristics->at(i); };
    Outcome out{Plan::ruleFor(settings), "", "", {}, {}};
    if (out.rule == Plan::Rule::Requested) {
        // No result leaves missing and notify empty, as expected by the row where FFE0 is present
        // but FFF0 is requested.
        if (const auto requested = Plan::requestedFor(c.service, settings)) {
            out.missing = Plan::missingCharacteristics(c.service, *requested);
            for (const std::size_t i : Plan::requestedNotifications(c.service, *requested)) out.notify.push_back(nameAt(i));
        }
        return out;
    }
    const Plan::Binding binding =
        out.rule == Plan::Rule::Configured ? Plan::configured(c.service, settings) : Plan::defaults(c.service);
    if (binding.tx) out.tx = nameAt(*binding.tx);
    if (binding.rx) out.rx = nameAt(*binding.rx);
    for (const std::size_t i : binding.notify) out.notify.push_back(nameAt(i));
    return out;
}

using R = Plan::Rule;
// The FFE0 rows fix the limits of the defaults: a single characteristic serves as both Tx and Rx,
// and with two or three the first is bound both ways while the first two get notifications. The
// last row has both names configured, yet hostSubscribe makes the requests decide, so nothing is
// bound.
const std::vector<Case> kCases = {
    {"NUS", {NUS, Names{NUS_TX, NUS_RX}}, {}, {}, {}, false, R::Default, NUS_TX, NUS_RX, {NUS_RX}, {}},
    {"NUS in the other order", {NUS, Names{NUS_RX, NUS_TX}}, {}, {}, {}, false, R::Default, NUS_TX, NUS_RX, {NUS_RX}, {}},
    {"NUS without data out", {NUS, Names{NUS_RX}}, {}, {}, {}, false, R::Default, "", NUS_RX, {NUS_RX}, {}},
    {"FFE0 without characteristics", {"FFE0", Names{}}, {}, {}, {}, false, R::Default, "", "", {}, {}},
    {"FFE0 with no list", {"FFE0", std::nullopt}, {}, {}, {}, false, R::Default, "", "", {}, {}},
    {"FFE0 with one", {"FFE0", Names{"FFE1"}}, {}, {}, {}, false, R::Default, "FFE1", "FFE1", {"FFE1"}, {}},
    {"FFE0 with two", {"FFE0", Names{"FFE1", "FFE2"}}, {}, {}, {}, false, R::Default, "FFE1", "FFE1", {"FFE1", "FFE2"}, {}},
    {"FFE0 with three", {"FFE0", Names{"FFE1", "FFE2", "FFE3"}}, {}, {}, {}, false, R::Default, "FFE1", "FFE1",
     {"FFE1", "FFE2"}, {}},
    {"DFB0", {"DFB0", Names{"DFB1"}}, {}, {}, {}, false, R::Default, "DFB1", "DFB1", {"DFB1"}, {}},
    {"unknown service", {"180D", Names{"2A37"}}, {}, {}, {}, false, R::Default, "", "", {}, {}},
    {"configured Tx and Rx", {"FFF0", Names{"FFF1", "FFF2"}}, "FFF1", "FFF2", {}, false, R::Configured, "FFF1", "FFF2",
     {"FFF2"}, {}},
    {"configured Tx only", {"FFF0", Names{"FFF1", "FFF2"}}, "FFF2", {}, {}, false, R::Configured, "FFF2", "", {}, {}},
    {"one characteristic configured both ways binds only Tx", {"FFF0", Names{"FFF1"}}, "FFF1", "FFF1", {}, false,
     R::Configured, "FFF1", "", {}, {}},
    {"configured names replace the serial defaults", {"FFE0", Names{"FFE1"}}, "FFF1", "FFF2", {}, false, R::Configured,
     "", "", {}, {}},
    {"configured names win over requests", {"FFF0", Names{"FFF1", "FFF2"}}, "FFF1", "FFF2", {{"FFF0", {"FFF1"}}}, false,
     R::Configured, "FFF1", "FFF2", {"FFF2"}, {}},
    {"requested subscriptions replace the defaults", {NUS, Names{NUS_TX, NUS_RX}}, {}, {}, {{NUS, {NUS_RX}}}, false,
     R::Requested, "", "", {NUS_RX}, {}},
    {"a requested characteristic the service lacks", {"FFF0", Names{"FFF1", "FFF2"}}, {}, {}, {{"FFF0", {"FFF2", "FFF9"}}},
     false, R::Requested, "", "", {"FFF2"}, {"FFF9"}},
    {"a request for another service binds nothing here", {"FFE0", Names{"FFE1"}}, {}, {}, {{"FFF0", {"FFF1"}}}, false,
     R::Requested, "", "", {}, {}},
    {"requests on a service with no list are all missing", {"FFF0", std::nullopt}, {}, {}, {{"FFF0", {"FFF1", "FFF2"}}},
     false, R::Requested, "", "", {}, {"FFF1", "FFF2"}},
    {"the host's subscribe while connected ignores the configuration", {"FFF0", Names{"FFF1", "FFF2"}}, "FFF1", "FFF2",
     {{"FFF0", {"FFF1"}}}, true, R::Requested, "", "", {"FFF1"}, {}},
};

class BleBindingPlanLayouts : public ::testing::TestWithParam<Case> {};

TEST_P(BleBindingPlanLayouts, DecidesTheBindingNotificationsAndMissingCharacteristics) {
    const Case& c = GetParam();
    const Outcome out = decide(c);
    // EXPECT rather than ASSERT lets one run show every field that differs in a row.
    EXPECT_EQ(out.rule, c.rule);
    EXPECT_EQ(out.tx, c.boundTx);
    EXPECT_EQ(out.rx, c.boundRx);
    EXPECT_EQ(out.notify, c.notify);
    EXPECT_EQ(out.missing, c.missing);
}

INSTANTIATE_TEST_SUITE_P(Table, BleBindingPlanLayouts, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so labels must still differ once other characters are
                             // replaced: "FFE0 with one" becomes "FFE0_with_one".
                             std::string name;
                             for (const char ch : std::string(param.param.label)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(BleBindingPlan, RequestedServicesThePeripheralLacksAreReportedInRequestOrder) {
    // FFE0 is present and drops out, leaving 180D and 180F in the order asked for; 1800 was not
    // requested and does not matter. With no service list at all, as in the next check, both
    // requests are missing.
    EXPECT_EQ(Plan::missingServices({"180D", "FFE0", "180F"}, Names{"FFE0", "1800"}), (Names{"180D", "180F"}));
    EXPECT_EQ(Plan::missingServices({"180D", "FFE0"}, std::nullopt), (Names{"180D", "FFE0"}));
    EXPECT_EQ(Plan::missingServices({}, Names{"FFE0"}), Names{});
}

TEST(BleBindingPlan, APassIsCompleteWhenItsLastServiceIsDoneAndEachPassCountsAfresh) {
    Plan::PassCount count;
    count.startPass();
    count.serviceFound();
    count.serviceFound();
    EXPECT_FALSE(count.serviceDone());
    // Cut short by a disconnection: one service never reported back.
    count.startPass();
    // The first pass left one service open. If startPass() kept that count, this one would make
    // two, and a single serviceDone() would leave one and return false.
    count.serviceFound();
    EXPECT_TRUE(count.serviceDone());
}

}  // namespace
}  // namespace corvel::test
