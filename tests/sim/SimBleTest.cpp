// The simulated Low Energy radio as the plug-in's central code relies on it.

#include <algorithm>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "SimTestSupport.h"
#include "platform/Dispatch.h"
#include "sim/SimCentral.h"

namespace corvel::sim::test {
namespace {

using Lines = std::vector<std::string>;

// A central with a recording delegate and one peripheral "Sensor" with a
// service FFE0 (characteristics FFE1 notify+write, FFE2 write without
// response) and a 128-bit service with one read characteristic.
class BleTest : public SimTest {
protected:
    // Both recorders are fixture members because delegates are handed over as weak pointers:
    // something else has to keep them alive. The first state update is run and taken here; left
    // queued, it would turn up as an extra line in tests that compare the central's events.
    void SetUp() override {
        SimTest::SetUp();
        central = ble::bleSystem().createCentral(centralEvents);
        corvel_sim_run(0.0);
        centralEvents->take();  // the state update every new central gets
        p = corvel_sim_ble_add_peripheral("Sensor", nullptr);
        serial = corvel_sim_ble_add_service(p, "ffe0");
        // The masks are the Bluetooth property bits: 0x18 is 0x08 (write) plus 0x10 (notify), 0x04
        // is write without response and 0x02 is read. The UUIDs go in as lower case on purpose;
        // the discovery tests expect them back in upper case.
        tx = corvel_sim_ble_add_characteristic(serial, "ffe1", 0x18);
        txNoResponse = corvel_sim_ble_add_characteristic(serial, "ffe2", 0x04);
        custom = corvel_sim_ble_add_service(p, "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
        readable = corvel_sim_ble_add_characteristic(custom, "6e400003-b5a3-f393-e0a9-e50e24dcca9e", 0x02);
        peripheral = world.peripheral(p);
        peripheral->setDelegate(peripheralEvents);
    }

    std::shared_ptr<ble::Characteristic> characteristic(int handle) { return world.characteristic(handle); }
    std::shared_ptr<ble::Service> service(int handle) { return world.service(handle); }

    // Connected, with services and characteristics discovered and the
    // callbacks so far taken.
    void connectAndDiscover() {
        // Mode 1 makes the whole tree known when the link comes up, so no discovery callbacks are
        // needed and only the central's "connect" line has to be taken.
        corvel_sim_ble_set_discovery(p, 1);
        central->connect(peripheral);
        corvel_sim_run(kSimOutcomeSeconds);
        centralEvents->take();
    }

    // Connected with a paced link, the writes observed by `log` and their
    // outcomes recorded.
    void connectPaced(WriteLog& log, int pace) {
        // The simulator gets the address of the caller's log, so the log must outlive the writes
        // made while it is registered.
        corvel_sim_on_write(&WriteLog::observe, &log);
        connectAndDiscover();
        peripheralEvents->writeOutcomes = true;
        corvel_sim_ble_set_link_pace(p, pace);
    }

    // Needs an open link, since a request without one is not answered. Taking the events drops the
    // "notify" answer and also whatever the peripheral recorder held before, so call it before the
    // steps whose events a test compares.
    void enableNotifications(int c) {
        peripheral->setNotifyValue(true, characteristic(c));
        corvel_sim_run(0.0);
        peripheralEvents->take();
    }

    // The recorders identify peripherals, services and characteristics by handle, so an expected
    // line is built from the number and not from a device name or a UUID. With handle 7 a
    // connection reads "connect 7".
    std::string name(int handle) const { return std::to_string(handle); }

    std::shared_ptr<CentralRecorder> centralEvents = std::make_shared<CentralRecorder>();
    std::shared_ptr<PeripheralRecorder> peripheralEvents = std::make_shared<PeripheralRecorder>();
    std::shared_ptr<ble::Central> central;
    std::shared_ptr<ble::Peripheral> peripheral;
    int p = 0, serial = 0, tx = 0, txNoResponse = 0, custom = 0, readable = 0;
};

// ---- Centrals and scanning ----

TEST_F(BleTest, ANewCentralReportsItsStateOnceOnTheNextTurnAndAPlainOneNever) {
    auto delegate = std::make_shared<CentralRecorder>();
    auto fresh = ble::bleSystem().createCentral(delegate);
    EXPECT_TRUE(delegate->events().empty());
    // A run of zero seconds carries out what is due now without moving the virtual clock. The
    // tests use it to tell an answer on the next turn from one that takes time.
    corvel_sim_run(0.0);
    EXPECT_EQ(delegate->take(), Lines{"state"});

    auto plain = ble::bleSystem().createPlainCentral();
    corvel_sim_ble_set_state(4);
    corvel_sim_run(0.0);
    EXPECT_EQ(delegate->take(), Lines{"state"}) << "a state change reaches every central with a delegate";
    EXPECT_EQ(fresh->state(), 4);

    // A plain central reports the Classic power, whatever the Low Energy state.
    EXPECT_EQ(plain->state(), 5);
    // No run in between: a plain central has no queued update to wait for, and state() already
    // gives the new power when asked.
    corvel_sim_classic_set_power(0);
    EXPECT_EQ(plain->state(), 4);

    // Without a delegate a central gets nothing.
    fresh->setDelegate(std::weak_ptr<ble::CentralDelegate>());
    // The recorder itself is still alive here, so its silence shows that the central let go of it
    // and not that a weak pointer expired.
    corvel_sim_ble_set_state(5);
    corvel_sim_run(0.0);
    EXPECT_TRUE(delegate->events().empty());
}

TEST_F(BleTest, IsScanningFollowsScanAndStop) {
    // Scanning starts and stops inside the calls, so the flag is right without a run.
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 0);
    central->scanForPeripherals(true);
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 1);
    central->stopScan();
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 0);
}

// The two moments at which the radio looks at the scan state, and whether the advertisement gets
// through. It does only when both are true.
struct AdvertisementCase {
    bool scanningAtCall;
    bool scanningWhenDelivered;
    bool reported;
};

// GoogleTest finds this function through the argument's type and uses it to show the parameter in
// its output; without it a plain struct is printed as raw bytes.
void PrintTo(const AdvertisementCase& c, std::ostream* os) {
    *os << "{scanning at call " << c.scanningAtCall << ", at delivery " << c.scanningWhenDelivered << "}";
}

// BleTest itself takes no parameter. Adding WithParamInterface here lets the parameterised tests
// share its fixture with the plain TEST_F ones.
class AdvertisementGating : public BleTest, public ::testing::WithParamInterface<AdvertisementCase> {};

TEST_P(AdvertisementGating, ReachesTheCentralOnlyIfItScansAtTheCallAndAtDelivery) {
    const AdvertisementCase c = GetParam();
    if (c.scanningAtCall) {
        central->scanForPeripherals(true);
    }
    // With no scan at this point the advertisement is lost for good: the case {false, true} starts
    // scanning right after it and still gets nothing.
    corvel_sim_ble_advertise(p, -61);
    EXPECT_TRUE(centralEvents->events().empty()) << "never inside the call";
    if (c.scanningWhenDelivered) {
        // In the case {true, true} this is a second scan request without a stop in between. It
        // must neither lose the queued advertisement nor report it twice.
        central->scanForPeripherals(true);
    } else {
        central->stopScan();
    }
    corvel_sim_run(0.0);
    EXPECT_EQ(centralEvents->take(), c.reported ? Lines{"discover " + name(p) + " -61"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(BothMoments, AdvertisementGating,
                         ::testing::Values(AdvertisementCase{true, true, true}, AdvertisementCase{true, false, false},
                                           AdvertisementCase{false, true, false},
                                           AdvertisementCase{false, false, false}));

TEST_F(BleTest, RepeatedAdvertisementsAreAllReportedWithTheSamePeripheralObject) {
    central->scanForPeripherals(true);
    corvel_sim_ble_advertise(p, -70);
    corvel_sim_run(0.0);
    // Shared pointers compare by address, so the checks below ask for the very same object and not
    // for an equal one. The plug-in can therefore recognise a device by its pointer.
    const auto first = centralEvents->lastDiscovered;
    // As a signed byte 200 becomes 200 - 256 = -56. The radio must not do that conversion or clamp
    // the value, or the plug-in's own handling would go untested.
    corvel_sim_ble_advertise(p, 200);  // passed on as given; the plug-in reads it as signed 8 bits
    corvel_sim_run(0.0);
    EXPECT_EQ(centralEvents->take(), (Lines{"discover " + name(p) + " -70", "discover " + name(p) + " 200"}));
    EXPECT_EQ(first, centralEvents->lastDiscovered);
    EXPECT_EQ(first, peripheral);
}

// ---- Names and identifiers ----

TEST_F(BleTest, NamesThatChangeOrVanishAreReportedLive) {
    EXPECT_EQ(peripheral->name(), std::optional<std::string>("Sensor"));
    corvel_sim_ble_set_name(p, "Sensor 2");
    EXPECT_EQ(peripheral->name(), std::optional<std::string>("Sensor 2"));
    // A null name means that the device has none, which is reported as nullopt and not as an empty
    // string.
    corvel_sim_ble_set_name(p, nullptr);
    EXPECT_EQ(peripheral->name(), std::nullopt);

    const int nameless = corvel_sim_ble_add_peripheral(nullptr, nullptr);
    EXPECT_EQ(world.peripheral(nameless)->name(), std::nullopt);
}

TEST_F(BleTest, FreshIdentifiersAreDistinctUpperCaseUuidTexts) {
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, A or B. The groups have 8, 4, 4, 4 and 12 digits, which with four hyphens makes 36
    // characters.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    const int other = corvel_sim_ble_add_peripheral("Other", nullptr);
    // Copied into strings so that the comparison below is one of texts; on two C pointers
    // EXPECT_NE would compare the addresses.
    const std::string first = corvel_sim_ble_identifier(p);
    const std::string second = corvel_sim_ble_identifier(other);
    EXPECT_TRUE(std::regex_match(first, uuid)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid)) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(peripheral->identifier(), std::optional<std::string>(first));
}

TEST_F(BleTest, AGivenIdentifierIsReportedInUpperCase) {
    // This text is not a version 4 UUID, as its third group starts with 1 and its fourth with 2. A
    // given identifier is thus kept digit for digit, and only the case of its letters changes.
    const int given = corvel_sim_ble_add_peripheral("Given", "0a1b2c3d-0000-1111-2222-abcdefabcdef");
    EXPECT_STREQ(corvel_sim_ble_identifier(given), "0A1B2C3D-0000-1111-2222-ABCDEFABCDEF");
    EXPECT_EQ(world.peripheral(given)->identifier(),
              std::optional<std::string>("0A1B2C3D-0000-1111-2222-ABCDEFABCDEF"));
}

TEST_F(BleTest, WithoutIdentifiersPeripheralsReportNone) {
    // The switch hides identifiers from the plug-in's side without discarding them: once it is
    // back on, the peripheral reports the same one as before.
    corvel_sim_ble_set_identifiers(0);
    EXPECT_FALSE(ble::bleSystem().identifiersAvailable());
    EXPECT_EQ(peripheral->identifier(), std::nullopt);
    EXPECT_NE(corvel_sim_ble_identifier(p), nullptr) << "the control side still knows it";
    corvel_sim_ble_set_identifiers(1);
    EXPECT_TRUE(ble::bleSystem().identifiersAvailable());
    EXPECT_EQ(peripheral->identifier(), std::optional<std::string>(corvel_sim_ble_identifier(p)));
}

// ---- Connections ----

struct ConnectCase {
    // The answer holds callback words without a handle, because the parameters are built before
    // any fixture has added a peripheral. The test appends the handle itself.
    const char* label;
    int mode;
    Lines answer;
    int connected;
};

void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.label; }

class ConnectModes : public BleTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectModes, ARequestIsAnsweredAsScriptedAMillisecondLater) {
    const ConnectCase c = GetParam();
    corvel_sim_ble_set_connect_mode(p, c.mode);
    central->connect(peripheral);
    corvel_sim_run(0.0);
    EXPECT_TRUE(centralEvents->events().empty()) << "an outcome takes virtual time";
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    corvel_sim_run(kSimOutcomeSeconds);
    Lines expected;
    for (const std::string& callback : c.answer) expected.push_back(callback + " " + name(p));
    EXPECT_EQ(centralEvents->take(), expected);
    EXPECT_EQ(corvel_sim_ble_is_connected(p), c.connected);
    // An hour of virtual time costs next to nothing and shows that the request got no second
    // answer, and in the mode that never answers, no late one either.
    corvel_sim_run(3600.0);
    EXPECT_TRUE(centralEvents->events().empty());
}

// The last argument turns the label into the end of the test's name, so labels must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, ConnectModes,
                         ::testing::Values(ConnectCase{"Answered", 0, {"connect"}, 1},
                                           ConnectCase{"NeverAnswered", 1, {}, 0},
                                           ConnectCase{"Fails", 2, {"fail"}, 0}),
                         [](const ::testing::TestParamInfo<ConnectCase>& param) { return std::string(param.param.label); });

TEST_F(BleTest, AConnectionThatIsNeverAnsweredCanBeCancelledSilently) {
    corvel_sim_ble_set_connect_mode(p, 1);
    central->connect(peripheral);
    corvel_sim_run(3600.0);
    EXPECT_TRUE(centralEvents->events().empty());
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    // A request that is never answered leaves no task in the queue. Nothing but the radio's own
    // record of the attempt remains, and that is what the cancel below has to clear.
    EXPECT_EQ(corvel_sim_pending(), 0);

    central->cancelConnection(peripheral);
    corvel_sim_run(0.0);
    EXPECT_TRUE(centralEvents->events().empty()) << "a dropped attempt reports nothing";

    corvel_sim_ble_set_connect_mode(p, 0);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_EQ(centralEvents->take(), Lines{"connect " + name(p)});
}

TEST_F(BleTest, CancellingBeforeTheAnswerDropsTheAttemptAndItsOutcome) {
    // In both modes an outcome is already on its way when the cancel comes, a success in mode 0
    // and a failure in mode 2, and neither may reach the delegate. The plain connection after the
    // loop shows that cancelled attempts leave nothing behind to block a new one.
    for (const int mode : {0, 2}) {
        corvel_sim_ble_set_connect_mode(p, mode);
        central->connect(peripheral);
        central->cancelConnection(peripheral);
        corvel_sim_run(1.0);
        EXPECT_TRUE(centralEvents->events().empty()) << "mode " << mode;
        EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
        EXPECT_EQ(corvel_sim_pending(), 0);
    }
    corvel_sim_ble_set_connect_mode(p, 0);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_EQ(centralEvents->take(), Lines{"connect " + name(p)});
}

// A delegate that asks again from every failure moves the clock on by one
// outcome delay per attempt instead of keeping a run busy at one instant.
TEST_F(BleTest, RetryingFromEveryFailureAdvancesTheClock) {
    // Records the failure first, then asks again from inside the callback. The radio must accept a
    // new request there, so the failed attempt has to be over before the delegate hears of it.
    class Retrier : public CentralRecorder {
    public:
        void centralDidFailToConnect(const std::shared_ptr<ble::Peripheral>& failed,
                                     const std::optional<std::string>& error) override {
            CentralRecorder::centralDidFailToConnect(failed, error);
            // Bounded, so that a radio answering at once cannot hang the test.
            if (++attempts < 1000) central->connect(failed);
        }
        std::shared_ptr<ble::Central> central;
        int attempts = 0;
    };
    auto retrier = std::make_shared<Retrier>();
    retrier->central = central;
    central->setDelegate(retrier);
    corvel_sim_ble_set_connect_mode(p, 2);
    const double start = corvel_sim_now();
    central->connect(peripheral);
    // Failures fall due after 1, 2, up to 10 delays, and the eleventh would come at 11. Stopping
    // at 10.5 keeps the count clear of rounding at the boundary: ten failures have been reported
    // and an eleventh request is waiting.
    corvel_sim_run(10 * kSimOutcomeSeconds + kSimOutcomeSeconds / 2);
    EXPECT_EQ(retrier->attempts, 10);
    EXPECT_NEAR(corvel_sim_now() - start, 10.5 * kSimOutcomeSeconds, 1e-9);
    retrier->central.reset();
}

TEST_F(BleTest, CancellingAnOpenLinkDropsItAtOnceAndReportsTheDisconnection) {
    connectAndDiscover();
    central->cancelConnection(peripheral);
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    EXPECT_TRUE(centralEvents->events().empty());
    corvel_sim_run(0.0);
    // No "error" at the end of the line: a link closed by the central ends without one, while a
    // drop by the device carries one. The tests rely on this difference to tell the two apart.
    EXPECT_EQ(centralEvents->take(), Lines{"disconnect " + name(p)});
}

TEST_F(BleTest, TheDeviceDroppingTheLinkDiscardsQueuedGattCallbacks) {
    connectAndDiscover();
    enableNotifications(tx);
    peripheral->discoverServices();
    peripheral->readValue(characteristic(readable));
    corvel_sim_ble_notify(tx, bytesOf({1, 2}).data(), 2);
    // The three are the answer to the service discovery, the answer to the read and the notified
    // value. The answer to enabling notifications is not among them, as enableNotifications has
    // already run it.
    EXPECT_EQ(corvel_sim_pending(), 3);

    corvel_sim_ble_disconnect(p);
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 0);
    EXPECT_EQ(corvel_sim_pending(), 1) << "only the disconnection is left";
    corvel_sim_run(0.0);
    EXPECT_TRUE(peripheralEvents->events().empty());
    EXPECT_EQ(centralEvents->take(), Lines{"disconnect " + name(p) + " error"});

    // Notifications stay off after the drop, and a second drop reports nothing.
    corvel_sim_ble_notify(tx, bytesOf({3}).data(), 1);
    // The link is already down, so there is nothing to drop and no second disconnection may be
    // queued.
    corvel_sim_ble_disconnect(p);
    corvel_sim_run(0.0);
    EXPECT_TRUE(peripheralEvents->events().empty());
    EXPECT_TRUE(centralEvents->events().empty());
}

// A drop discards from the tasks due now while the plug-in's own delayed
// tasks, queued before and after, keep their places and their order.
TEST_F(BleTest, ADropKeepsDelayedPluginTasksInOrder) {
    connectAndDiscover();
    enableNotifications(tx);
    std::vector<std::string> ran;
    // The tasks are queued out of order on purpose. They must run by due time, and those due at
    // the same time in the order they were queued: "now" at 0, "one-a" before "one-b" at 1, then
    // "two" at 2.
    mainQueue().asyncAfter(2.0, [&ran] { ran.push_back("two"); });
    mainQueue().asyncAfter(1.0, [&ran] { ran.push_back("one-a"); });
    corvel_sim_ble_notify(tx, bytesOf({1}).data(), 1);
    mainQueue().async([&ran] { ran.push_back("now"); });
    mainQueue().asyncAfter(1.0, [&ran] { ran.push_back("one-b"); });
    corvel_sim_ble_disconnect(p);
    // There were five before the drop as well, four plug-in tasks and the notified value. The drop
    // takes the value out and puts the disconnection in, so the count alone does not show the
    // swap; the two event checks at the end do.
    EXPECT_EQ(corvel_sim_pending(), 5) << "four plug-in tasks and the disconnection";

    corvel_sim_run(3.0);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "one-a", "one-b", "two"}));
    EXPECT_TRUE(peripheralEvents->events().empty()) << "the queued value was discarded";
    EXPECT_EQ(centralEvents->take(), Lines{"disconnect " + name(p) + " error"});
}

TEST_F(BleTest, ConnectionCallbacksGoToTheDelegateTheCentralHasWhenTheyRun) {
    central->connect(peripheral);
    // The outcome is already queued at this point. Taking the delegate away still silences it,
    // because the delegate is looked up when the callback runs and not when it is queued. The link
    // comes up all the same, as the disconnection reported further down shows.
    central->setDelegate(std::weak_ptr<ble::CentralDelegate>());
    corvel_sim_run(kSimOutcomeSeconds);
    EXPECT_TRUE(centralEvents->events().empty());

    auto replacement = std::make_shared<CentralRecorder>();
    central->setDelegate(replacement);
    corvel_sim_ble_disconnect(p);
    corvel_sim_run(0.0);
    EXPECT_EQ(replacement->take(), Lines{"disconnect " + name(p) + " error"});
}

TEST_F(BleTest, ADelegateMayCallBackIntoTheRadioFromItsCallback) {
    // The discovery chain a helper runs: connect -> discover services ->
    // discover characteristics, each call made from inside a callback.
    class Chain : public PeripheralRecorder {
    public:
        void peripheralDidDiscoverServices(const std::shared_ptr<ble::Peripheral>& per,
                                           const std::optional<std::string>& error) override {
            PeripheralRecorder::peripheralDidDiscoverServices(per, error);
            // value_or returns a vector by value, which the loop keeps alive even though the
            // optional it came from is gone. With no services known the loop does nothing.
            for (const auto& s : per->services().value_or(std::vector<std::shared_ptr<ble::Service>>{})) {
                per->discoverCharacteristics(s);
            }
        }
    };
    auto chain = std::make_shared<Chain>();
    peripheral->setDelegate(chain);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    peripheral->discoverServices();
    // One run of zero seconds covers the whole chain. The requests made inside the services
    // callback queue their answers for the same instant, and a run goes on until nothing due is
    // left.
    corvel_sim_run(0.0);
    EXPECT_EQ(chain->take(),
              (Lines{"services " + name(p), "characteristics " + name(serial), "characteristics " + name(custom)}));
}

// ---- Discovery modes ----

TEST_F(BleTest, DiscoveryOnRequestReportsEachLevelOnTheNextTurnAndForgetsItWithTheLink) {
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    // nullopt stands for not discovered yet, which a caller can tell from a discovered but empty
    // list.
    EXPECT_EQ(peripheral->services(), std::nullopt);

    peripheral->discoverServices();
    EXPECT_EQ(peripheral->services(), std::nullopt) << "known only once the answer arrives";
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"services " + name(p)});
    const auto services = peripheral->services();
    ASSERT_TRUE(services.has_value());
    ASSERT_EQ(services->size(), 2u);
    EXPECT_EQ((*services)[0]->uuid(), "FFE0");
    EXPECT_EQ((*services)[1]->uuid(), "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
    // The service handed to the plug-in is the object the world holds under that handle, so tests
    // may use either one.
    EXPECT_EQ((*services)[0], service(serial));

    EXPECT_EQ((*services)[0]->characteristics(), std::nullopt);
    peripheral->discoverCharacteristics((*services)[0]);
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"characteristics " + name(serial)});
    const auto characteristics = (*services)[0]->characteristics();
    ASSERT_TRUE(characteristics.has_value());
    ASSERT_EQ(characteristics->size(), 2u);
    EXPECT_EQ((*characteristics)[0]->uuid(), "FFE1");
    EXPECT_EQ((*characteristics)[0]->properties(), 0x18u);
    EXPECT_EQ((*characteristics)[1]->uuid(), "FFE2");
    EXPECT_EQ((*characteristics)[0]->service(), (*services)[0]);
    EXPECT_EQ((*services)[1]->characteristics(), std::nullopt) << "each service is discovered on its own";

    // The next connection discovers again.
    central->cancelConnection(peripheral);
    // The vector fetched earlier still holds its services, so the objects outlive the link. What
    // they knew of their characteristics is cleared on them as well, and a caller that kept one
    // cannot go on using old results.
    EXPECT_EQ(peripheral->services(), std::nullopt);
    EXPECT_EQ((*services)[0]->characteristics(), std::nullopt);
}

TEST_F(BleTest, DiscoveryIsNotAnsweredWithoutALink) {
    peripheral->discoverServices();
    peripheral->discoverCharacteristics(service(serial));
    peripheral->setNotifyValue(true, characteristic(tx));
    peripheral->readValue(characteristic(readable));
    // Without a link the four requests are dropped silently: they queue neither an answer nor an
    // error, so a caller waiting for a callback would wait forever.
    EXPECT_EQ(corvel_sim_pending(), 0);
}

TEST_F(BleTest, KnownDiscoveryHasTheWholeTreeAtConnectionTimeAndKeepsIt) {
    corvel_sim_ble_set_discovery(p, 1);
    // Even with known discovery there is nothing to see before the first connection.
    EXPECT_EQ(peripheral->services(), std::nullopt);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    const auto services = peripheral->services();
    ASSERT_TRUE(services.has_value());
    ASSERT_EQ(services->size(), 2u);
    ASSERT_TRUE((*services)[1]->characteristics().has_value());
    EXPECT_EQ((*services)[1]->characteristics()->front()->uuid(), "6E400003-B5A3-F393-E0A9-E50E24DCCA9E");

    corvel_sim_ble_disconnect(p);
    // Unlike discovery on request, the tree survives the drop, both the list of services and the
    // characteristics of a service fetched before it.
    EXPECT_TRUE(peripheral->services().has_value());
    EXPECT_TRUE((*services)[0]->characteristics().has_value());

    // Asking again is still answered, without an error.
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    peripheral->discoverServices();
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"services " + name(p)});
}

TEST_F(BleTest, FailingDiscoveryAnswersWithAnErrorAndNoServices) {
    corvel_sim_ble_set_discovery(p, 2);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    peripheral->discoverServices();
    corvel_sim_run(0.0);
    const Lines events = peripheralEvents->take();
    ASSERT_EQ(events.size(), 1u);
    // rfind with position 0 tests for a prefix. The wording of the error after it is left open, so
    // it may change without breaking this test.
    EXPECT_EQ(events[0].rfind("services " + name(p) + " error ", 0), 0u) << events[0];
    EXPECT_EQ(peripheral->services(), std::nullopt);
}

// ---- Notifications and values ----

TEST_F(BleTest, NotificationsTurnOnWithTheRequestAndAreAnsweredOnTheNextTurn) {
    connectAndDiscover();
    peripheral->setNotifyValue(true, characteristic(tx));
    // The device starts notifying at the request and not at the answer. A value sent in between is
    // therefore queued behind the answer, and the plug-in hears "notify" before "value".
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 1);
    EXPECT_TRUE(peripheralEvents->events().empty());
    corvel_sim_ble_notify(tx, bytesOf({9}).data(), 1);  // sent after the request reached the device
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), (Lines{"notify " + name(tx), "value " + name(tx) + " 09"}));
}

TEST_F(BleTest, NotificationsQueuedBackToBackEachCarryTheirOwnValueInOrder) {
    connectAndDiscover();
    enableNotifications(tx);
    const unsigned char first[] = {0x48, 0x69};
    unsigned char second[] = {0x0A};
    corvel_sim_ble_notify(tx, first, 2);
    corvel_sim_ble_notify(tx, second, 1);
    second[0] = 0xFF;  // the sim copied it
    // A length of 0 is a real notification with an empty value. It has to be delivered like the
    // others, and its line ends right after the space.
    corvel_sim_ble_notify(tx, second, 0);
    EXPECT_TRUE(peripheralEvents->events().empty());
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(),
              (Lines{"value " + name(tx) + " 48 69", "value " + name(tx) + " 0A", "value " + name(tx) + " "}));
}

TEST_F(BleTest, NotificationsOfOtherCharacteristicsOrAfterDisablingAreNotDelivered) {
    connectAndDiscover();
    enableNotifications(tx);
    // This characteristic was never enabled, so its value is not queued. The value sent below is
    // dropped too, since disabling works from the request on, before its answer has come.
    corvel_sim_ble_notify(txNoResponse, bytesOf({1}).data(), 1);
    peripheral->setNotifyValue(false, characteristic(tx));
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 0);
    corvel_sim_ble_notify(tx, bytesOf({2}).data(), 1);
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"notify " + name(tx)}) << "only the answer to disabling";
}

TEST_F(BleTest, DisablingBeforeTheEnableAnswerArrivesLeavesNotificationsOff) {
    connectAndDiscover();
    peripheral->setNotifyValue(true, characteristic(tx));
    // Two answers are now waiting. The one for the earlier enabling must not switch notifications
    // on again when it runs, so the last request decides.
    peripheral->setNotifyValue(false, characteristic(tx));
    corvel_sim_run(0.0);
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 0);
}

TEST_F(BleTest, ANotifyErrorAnswersOnlyTheNextRequest) {
    connectAndDiscover();
    // The error is armed for one request. That request is answered with it and leaves
    // notifications off; the next one finds no error and succeeds.
    corvel_sim_ble_set_notify_error(tx, "Not permitted");
    peripheral->setNotifyValue(true, characteristic(tx));
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"notify " + name(tx) + " error Not permitted"});
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 0);
    corvel_sim_ble_notify(tx, bytesOf({1}).data(), 1);
    corvel_sim_run(0.0);
    EXPECT_TRUE(peripheralEvents->events().empty());

    peripheral->setNotifyValue(true, characteristic(tx));
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"notify " + name(tx)});
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 1);
}

TEST_F(BleTest, ANewConnectionStartsWithNotificationsOff) {
    connectAndDiscover();
    enableNotifications(tx);
    // No run before connecting again: the disconnection is still queued when the new request is
    // made. The new link must come up regardless and must not inherit the old subscription.
    central->cancelConnection(peripheral);
    central->connect(peripheral);
    corvel_sim_run(kSimOutcomeSeconds);
    ASSERT_EQ(corvel_sim_ble_is_connected(p), 1);
    EXPECT_EQ(corvel_sim_ble_is_notifying(tx), 0);
}

// Bytes and length are separate so that they can disagree. A length shorter than the bytes serves
// a prefix, while a null pointer or a negative length means that there is no value, recorded as
// "none" and distinct from an empty one.
struct ReadCase {
    const char* label;
    std::vector<std::uint8_t> bytes;
    bool nullPointer;
    int length;
    std::string delivered;
};

class ReadValues : public BleTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadValues, AReadIsAnsweredWithTheServedValue) {
    const ReadCase c = GetParam();
    connectAndDiscover();
    const unsigned char empty = 0;
    // An empty vector may return a null data pointer, which would turn the "empty" case into the
    // "null" one. Pointing at a dummy byte keeps the pointer valid with a length of 0.
    const unsigned char* pointer = c.nullPointer ? nullptr : (c.bytes.empty() ? &empty : c.bytes.data());
    corvel_sim_ble_set_value(readable, pointer, c.length);
    peripheral->readValue(characteristic(readable));
    corvel_sim_ble_set_value(readable, nullptr, -1);  // the answer carries the value at the request
    EXPECT_TRUE(peripheralEvents->events().empty());
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(readable) + " " + c.delivered});
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReadValues,
    ::testing::Values(ReadCase{"bytes", {0x01, 0xFE}, false, 2, "01 FE"}, ReadCase{"empty", {}, false, 0, ""},
                      ReadCase{"null", {}, true, 3, "none"}, ReadCase{"negative", {0x01}, false, -1, "none"},
                      ReadCase{"prefix", {0x01, 0x02, 0x03}, false, 1, "01"}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.label); });

TEST_F(BleTest, ANotificationBecomesTheServedValue) {
    connectAndDiscover();
    // Storing the value and delivering it are separate steps: without a subscription the
    // notification itself is dropped, but a later read gets its byte 0x33.
    corvel_sim_ble_notify(readable, bytesOf({0x33}).data(), 1);  // not notifying: no update
    peripheral->readValue(characteristic(readable));
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(readable) + " 33"});
}

// ---- Writes ----

TEST_F(BleTest, WritesReachTheObserverInsideTheCallInCallOrder) {
    WriteLog log;
    corvel_sim_on_write(&WriteLog::observe, &log);
    peripheral->writeValue(bytesOf({1}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_TRUE(log.writes().empty()) << "no link, no write";

    connectAndDiscover();
    peripheralEvents->writeOutcomes = true;
    peripheral->writeValue(bytesOf({0xA0, 0xA1}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_EQ(log.writes().size(), 1u) << "observed inside the write";
    peripheral->writeValue(bytesOf({0xB0}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    // An empty write is observed like any other. The write type is taken from the call and not
    // checked against the characteristic's properties, as 0x18 does not include write without
    // response.
    peripheral->writeValue(ByteArray{}, characteristic(tx), ble::WriteType::WithoutResponse);
    // The last number in an entry is 1 for a write without response and 0 for one with response.
    EXPECT_EQ(log.writes(), (std::vector<ObservedWrite>{{p, tx, "A0 A1", 0}, {p, txNoResponse, "B0", 1}, {p, tx, "", 1}}));
    EXPECT_EQ(corvel_sim_pending(), 1) << "only the write with response is answered";
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"written " + name(tx)}) << "answered on a later turn";

    // A null function switches observing off. The write after it still goes out, but the log stays
    // at three entries.
    corvel_sim_on_write(nullptr, &log);
    peripheral->writeValue(bytesOf({2}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_EQ(log.writes().size(), 3u);
}

// ---- Paced links ----

// A paced link takes its writes without response per millisecond; one given
// while it cannot send is lost and counted, and the ready callback comes when
// the millisecond is over.
TEST_F(BleTest, APacedLinkTakesItsWritesWithoutResponsePerMillisecondAndLosesTheRest) {
    WriteLog log;
    connectPaced(log, 2);
    EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
    // With a pace of 2 the first write leaves room for one more and the second uses it up. The
    // third is given anyway, ignoring canSendWriteWithoutResponse, so it never reaches the device
    // and the lost count goes from 0 to 1.
    peripheral->writeValue(bytesOf({1}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
    peripheral->writeValue(bytesOf({2}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_FALSE(peripheral->canSendWriteWithoutResponse()) << "two per millisecond";
    peripheral->writeValue(bytesOf({3}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1);
    EXPECT_EQ(log.writes(), (std::vector<ObservedWrite>{{p, txNoResponse, "01", 1}, {p, txNoResponse, "02", 1}}));

    corvel_sim_run(0.0);
    EXPECT_TRUE(peripheralEvents->take().empty()) << "not ready within the millisecond";
    const double start = corvel_sim_now();
    // The ready callback also renews the allowance, so the next write is taken and the lost count
    // stays at 1.
    corvel_sim_run(0.001);
    EXPECT_EQ(peripheralEvents->take(), Lines{"ready " + name(p)});
    EXPECT_NEAR(corvel_sim_now() - start, 0.001, 1e-9);
    EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
    peripheral->writeValue(bytesOf({4}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_EQ(log.writes().size(), 3u);
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1);
}

// One write with response at a time per characteristic, answered 0.001 s after
// it was taken; another given meanwhile is refused, answered with the error,
// and counted. Another characteristic has its own.
TEST_F(BleTest, APacedLinkTakesOneWriteWithResponseAtATimePerCharacteristic) {
    const int other = corvel_sim_ble_add_characteristic(serial, "ffe3", 0x08);
    WriteLog log;
    connectPaced(log, 1);
    // The first write is taken and blocks its characteristic, so the second is refused, while the
    // third goes to a free characteristic. The log therefore goes from 01 straight to 03.
    peripheral->writeValue(bytesOf({1}), characteristic(tx), ble::WriteType::WithResponse);
    peripheral->writeValue(bytesOf({2}), characteristic(tx), ble::WriteType::WithResponse);
    peripheral->writeValue(bytesOf({3}), characteristic(other), ble::WriteType::WithResponse);
    EXPECT_EQ(log.writes(), (std::vector<ObservedWrite>{{p, tx, "01", 0}, {p, other, "03", 0}}));
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1);

    // A refusal is answered on the next turn, ahead of the write it collided with, which needs its
    // full millisecond. Outcomes on one characteristic can thus arrive in a different order from
    // the calls.
    corvel_sim_run(0.0);
    const Lines refused = peripheralEvents->take();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind("written " + name(tx) + " error ", 0), 0u) << refused[0];
    EXPECT_NE(refused[0].find("In progress"), std::string::npos) << refused[0];
    corvel_sim_run(0.001);
    EXPECT_EQ(peripheralEvents->take(), (Lines{"written " + name(tx), "written " + name(other)}));

    peripheral->writeValue(bytesOf({4}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_EQ(log.writes().size(), 3u) << "answered: the next is taken";
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1);
}

// The link's end forgets what was unanswered: the next link takes a write at
// once; a reset forgets the pace and the count.
TEST_F(BleTest, APacedLinksEndForgetsTheUnansweredWriteAndAResetThePace) {
    WriteLog log;
    connectPaced(log, 1);
    peripheral->writeValue(bytesOf({1}), characteristic(tx), ble::WriteType::WithResponse);
    // This is taken although the pace is 1 and a write was made just before: a write with response
    // does not use up the allowance for those without.
    peripheral->writeValue(bytesOf({2}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_FALSE(peripheral->canSendWriteWithoutResponse());
    peripheral->writeValue(bytesOf({9}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1);
    corvel_sim_ble_disconnect(p);
    // Ten times the millisecond that the answer and the ready callback would need, so their
    // absence is not a matter of waiting too briefly.
    corvel_sim_run(0.01);
    EXPECT_TRUE(peripheralEvents->take().empty()) << "the answer and the ready callback went with the link";
    connectAndDiscover();
    EXPECT_TRUE(peripheral->canSendWriteWithoutResponse());
    peripheral->writeValue(bytesOf({3}), characteristic(tx), ble::WriteType::WithResponse);
    // The three are 01 and 02 from the first link and 03 from the second; 09 was lost.
    EXPECT_EQ(log.writes().size(), 3u);
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 1) << "counted since the last reset, across links";

    corvel_sim_reset();
    // The handle belongs to the world before the reset, and asking about it gives 0.
    EXPECT_EQ(corvel_sim_ble_lost_writes(p), 0);
    const int fresh = corvel_sim_ble_add_peripheral("Fresh", nullptr);
    EXPECT_EQ(corvel_sim_ble_lost_writes(fresh), 0);
    EXPECT_TRUE(world.peripheral(fresh)->canSendWriteWithoutResponse());
}

TEST_F(BleTest, AWriteToAnotherPeripheralsCharacteristicIsIgnored) {
    WriteLog log;
    corvel_sim_on_write(&WriteLog::observe, &log);
    const int other = corvel_sim_ble_add_peripheral("Other", nullptr);
    const int otherService = corvel_sim_ble_add_service(other, "FFE0");
    const int foreign = corvel_sim_ble_add_characteristic(otherService, "FFE1", 0x08);
    connectAndDiscover();
    // The characteristic exists and could be written, but it belongs to another device than this
    // link. Both requests are dropped without an answer, so not even an error is queued.
    peripheral->writeValue(bytesOf({1}), characteristic(foreign), ble::WriteType::WithResponse);
    peripheral->setNotifyValue(true, characteristic(foreign));
    EXPECT_TRUE(log.writes().empty());
    EXPECT_EQ(corvel_sim_pending(), 0);
}

TEST_F(BleTest, TheObserverMayCallTheRadio) {
    // The observer is a C function pointer, which only a lambda without captures converts to, so
    // what it needs travels through the context pointer. The struct lives on the stack and has to
    // stay in scope while writes are made.
    struct Context {
        int characteristic;
        int calls = 0;
    } context{readable};
    corvel_sim_on_write(
        [](void* raw, int, int, const unsigned char* bytes, std::uint64_t length, int) {
            auto* ctx = static_cast<Context*>(raw);
            ++ctx->calls;
            // This call enters the simulator again while writeValue is still running. It would
            // deadlock if the observer were called with a non-recursive lock held.
            corvel_sim_ble_set_value(ctx->characteristic, bytes, static_cast<int>(length));
        },
        &context);
    connectAndDiscover();
    peripheral->writeValue(bytesOf({0x5A}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_EQ(context.calls, 1);
    peripheral->readValue(characteristic(readable));
    corvel_sim_run(0.0);
    // The byte went from the write through the observer into the served value and back with the
    // read. The write was answered too, but the recorder lists that only with writeOutcomes set.
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(readable) + " 5A"});
}

TEST_F(BleTest, LoopbackSendsWritesBackAsNotifications) {
    WriteLog log;
    corvel_sim_on_write(&WriteLog::observe, &log);
    corvel_sim_ble_loopback(txNoResponse, tx);
    // A characteristic may loop back to itself. What comes back is a notification and not a write,
    // so it does not start another round.
    corvel_sim_ble_loopback(tx, tx);
    connectAndDiscover();
    enableNotifications(tx);

    peripheral->writeValue(bytesOf({0x10}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    peripheral->writeValue(bytesOf({0x20, 0x21}), characteristic(tx), ble::WriteType::WithResponse);
    EXPECT_EQ(log.writes().size(), 2u) << "the observer sees the write before it loops back";
    EXPECT_TRUE(peripheralEvents->events().empty());
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), (Lines{"value " + name(tx) + " 10", "value " + name(tx) + " 20 21"}));

    // Across peripherals there is no loopback; 0 stops it.
    const int other = corvel_sim_ble_add_peripheral("Other", nullptr);
    const int foreign = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(other, "FFE0"), "FFE1", 0x10);
    // This request crosses peripherals and is ignored, and the earlier route to tx stays in place.
    // That is why 0x40 still comes back below, while 0x30 does not, its route having been removed
    // with 0.
    corvel_sim_ble_loopback(txNoResponse, foreign);
    corvel_sim_ble_loopback(tx, 0);
    peripheral->writeValue(bytesOf({0x30}), characteristic(tx), ble::WriteType::WithResponse);
    peripheral->writeValue(bytesOf({0x40}), characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(tx) + " 40"});
}

// ---- Reset with plug-in objects still held ----

TEST_F(BleTest, AfterAResetHeldPeripheralsKeepTheirNameButNeverConnect) {
    connectAndDiscover();
    corvel_sim_reset();
    corvel_sim_run(0.0);
    EXPECT_EQ(centralEvents->take(), Lines{"disconnect " + name(p) + " error"}) << "the reset ended the link";
    EXPECT_EQ(peripheral->name(), std::optional<std::string>("Sensor"));
    EXPECT_TRUE(peripheral->identifier().has_value());
    // The held object no longer belongs to the world, so the request gets no outcome at all, not
    // even a failure.
    central->connect(peripheral);
    peripheral->discoverServices();
    corvel_sim_run(1.0);
    EXPECT_TRUE(centralEvents->events().empty());
    EXPECT_TRUE(peripheralEvents->events().empty());
}

// Every link ends as if its device went out of range: the connected one with
// a disconnection, the requests not yet answered (never, or not yet) with a
// failure; the radio's other queued callbacks are gone.
TEST_F(BleTest, AResetEndsEveryLinkAsALostDeviceOnTheNextTurn) {
    connectAndDiscover();
    enableNotifications(tx);
    corvel_sim_ble_notify(tx, bytesOf({1}).data(), 1);
    const int silent = corvel_sim_ble_add_peripheral("Silent", nullptr);
    corvel_sim_ble_set_connect_mode(silent, 1);
    central->connect(world.peripheral(silent));
    const int slow = corvel_sim_ble_add_peripheral("Slow", nullptr);
    // Left in the default mode, this attempt has its success already queued. The reset has to take
    // that out and put a failure in its place, or the longer run at the end would record a
    // connection.
    central->connect(world.peripheral(slow));

    corvel_sim_reset();
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    EXPECT_TRUE(centralEvents->events().empty()) << "never inside the call";
    corvel_sim_run(0.0);
    // The link that was up ends with an error, as in a drop by the device, while the two attempts
    // fail without one.
    EXPECT_EQ(centralEvents->take(),
              (Lines{"disconnect " + name(p) + " error", "fail " + name(silent), "fail " + name(slow)}));
    EXPECT_TRUE(peripheralEvents->events().empty()) << "the queued value was discarded";
    corvel_sim_run(1.0);
    EXPECT_TRUE(centralEvents->events().empty());
}

// ---- Link MTU ----

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
// The lowest int marks the case that never sets an MTU, since 0 and -1 are inputs under test
// themselves.
constexpr int kMtuNotSet = std::numeric_limits<int>::min();

// Without response the limit is the MTU less the 3 bytes of the ATT header. With response it is
// 512, the longest value an attribute can have, whatever the MTU.
struct MtuCase {
    const char* label;
    int mtu;
    std::size_t withoutResponse;
    std::size_t withResponse;
};

void PrintTo(const MtuCase& c, std::ostream* os) { *os << c.label; }

class MtuLimits : public BleTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(MtuLimits, TheLinkReportsItsLongestWriteAndCutsLongerWrites) {
    const MtuCase c = GetParam();
    if (c.mtu != kMtuNotSet) corvel_sim_ble_set_mtu(p, c.mtu);
    connectAndDiscover();
    EXPECT_EQ(peripheral->maximumWriteValueLength(ble::WriteType::WithoutResponse), c.withoutResponse);
    EXPECT_EQ(peripheral->maximumWriteValueLength(ble::WriteType::WithResponse), c.withResponse);

    WriteLog log;
    corvel_sim_on_write(&WriteLog::observe, &log);
    // Longer than 512 but shorter than 997, so with an MTU of 1000 the write without response
    // passes whole while the one with response is cut. The values wrap at 256, so byte 256 is 0
    // again.
    ByteArray data(600);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    peripheral->writeValue(data, characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    peripheral->writeValue(data, characteristic(tx), ble::WriteType::WithResponse);
    // The limit can exceed the data or be the largest size_t, so taking the smaller of the two
    // keeps hex from reading past the buffer.
    const auto cut = [&](std::size_t limit) { return hex(data.data(), std::min(limit, data.size())); };
    EXPECT_EQ(log.writes(), (std::vector<ObservedWrite>{{p, txNoResponse, cut(c.withoutResponse), 1},
                                                        {p, tx, cut(c.withResponse), 0}}));
}

// For 247 the limit is 247 - 3 = 244. Values below the minimum of 23, negative ones included,
// count as 23 and give 20, except 0, which lifts the limit.
INSTANTIATE_TEST_SUITE_P(Values, MtuLimits,
                         ::testing::Values(MtuCase{"Default", kMtuNotSet, kNoLimit, kNoLimit},
                                           MtuCase{"Zero", 0, kNoLimit, kNoLimit}, MtuCase{"Minimum", 23, 20, 512},
                                           MtuCase{"Common", 247, 244, 512}, MtuCase{"Large", 1000, 997, 512},
                                           MtuCase{"BelowMinimum", 5, 20, 512}, MtuCase{"Negative", -1, 20, 512}),
                         [](const ::testing::TestParamInfo<MtuCase>& param) { return std::string(param.param.label); });

TEST_F(BleTest, ACutWriteLoopsBackCutAndTheMtuCanBeLifted) {
    corvel_sim_ble_set_mtu(p, 23);
    corvel_sim_ble_loopback(txNoResponse, tx);
    connectAndDiscover();
    enableNotifications(tx);
    ByteArray data(30, 0x41);
    // With an MTU of 23 the device receives 20 of the 30 bytes, and the loopback sends back what
    // was received and not what was given.
    peripheral->writeValue(data, characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(tx) + " " + hex(data.data(), 20)});

    // The change works on the open link: the limit is gone at the next call, without a new
    // connection, and all 30 bytes come back.
    corvel_sim_ble_set_mtu(p, 0);
    EXPECT_EQ(peripheral->maximumWriteValueLength(ble::WriteType::WithoutResponse), kNoLimit);
    peripheral->writeValue(data, characteristic(txNoResponse), ble::WriteType::WithoutResponse);
    corvel_sim_run(0.0);
    EXPECT_EQ(peripheralEvents->take(), Lines{"value " + name(tx) + " " + hex(data)});
}

}  // namespace
}  // namespace corvel::sim::test
