// The shared central: scans, the device search, connection routing and the
// construction of the shared central.

#include <optional>
#include <string>
#include <vector>

#include "BleWorld.h"

namespace corvel::test {
namespace {

using Error = BluetoothHelperError;
using Events = std::vector<std::string>;

// Upper-case spelling of the identifier. Two tests register the lower-case form and expect this
// one back, which pins that the address and the log lines carry it in upper case with its hyphens.
constexpr const char* kIdentifier = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Adds one peripheral builder to the simulated world of BleWorld. The tests drive the radio by
// handle and read the outcome from a helper's recorded events, the log and the shared central.
class BleScan : public BleWorld {
protected:
    // A peripheral with a serial service, so that a connection completes.
    static int serialPeripheral(const char* name) {
        const int p = corvel_sim_ble_add_peripheral(name, nullptr);
        // The inner call runs first, because the characteristic is attached to the service handle
        // it returns.
        corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(p, "FFE0"), "FFE1", 0x1A);
        return p;
    }
};

TEST_F(BleScan, TypicalScanFindsTheDeviceAndRebuildsTheNearbyList) {
    const int p = corvel_sim_ble_add_peripheral("Sensor", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    Helper a = make("Sensor");
    // No scan has run yet, so the helper has no device to connect to. The call throws, and the
    // same failure stays readable afterwards as last error 3.
    EXPECT_EQ(failureOf([&] { a->Connect(); }), Error::BluetoothNotReadyError);
    EXPECT_EQ(a->getLastError(), 3);

    scan(a, {{p, -60}});

    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_TRUE(log.contains("found device new scanning"));
    // The name is followed by two spaces and then the identifier. With an empty name the line
    // therefore shows three spaces in a row, which the test for nameless advertisements relies on.
    EXPECT_TRUE(log.contains(std::string("found device Sensor  ") + kIdentifier));
    EXPECT_TRUE(log.contains("adding device [Sensor]"));
    EXPECT_EQ(log.count("Searching for [Sensor] []"), 2u);  // at construction and at the scan's end

    const auto nearby = a->getNearbyDevices();
    ASSERT_EQ(nearby.size(), 1u);
    EXPECT_EQ(nearby[0].getDeviceName(), "Sensor");
    EXPECT_EQ(nearby[0].getDeviceAddress(), kIdentifier);  // hyphens kept
    EXPECT_EQ(nearby[0].getRssi(), -60);
    EXPECT_EQ(a->getBluetoothDeviceName(), "Sensor");
    EXPECT_EQ(a->getBluetoothDeviceAddress(), kIdentifier);
    EXPECT_EQ(a->getBluetoothDeviceRssi(), -60);
    EXPECT_TRUE(a->isDevicePaired());
    const auto shared = BLECentralManager::getSharedPeripherals();
    ASSERT_EQ(shared.size(), 1u);
    // The helper's peripheral is the one held in the shared scan results, not a separate record
    // for the same device.
    EXPECT_EQ(shared[0]->getPeripheral(), a->getPeriferal());

    // A scan that sees nothing empties the results and still reports its end.
    scan(a, {});
    // The recording listener keeps its events for the whole test, so each expectation lists the
    // earlier events as well as the new one.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnScanEnded"}));
    EXPECT_TRUE(a->getNearbyDevices().empty());
    EXPECT_TRUE(BLECentralManager::getSharedPeripherals().empty());
    EXPECT_FALSE(a->isDevicePaired());
    // Once the device has gone from the results the reading is 127, not the last measured -60.
    EXPECT_EQ(a->getBluetoothDeviceRssi(), 127);
}


// Every advertisement is reported, and a device that advertises thousands of
// times in a scan writes its lines once a second, each device apart.
TEST_F(BleScan, AnAdvertisementFloodWritesEachDevicesLinesOnceASecond) {
    const int sensor = corvel_sim_ble_add_peripheral("Sensor", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    const int other = corvel_sim_ble_add_peripheral("Other", "11111111-2222-3333-4444-555555555555");
    Helper a = make("Sensor");
    std::vector<std::pair<int, int>> adverts;
    // Even turns go to Sensor and odd ones to Other, so each advertises 1000 times, interleaved. A
    // limit shared by both devices would let one suppress the other's lines.
    for (int i = 0; i < 2000; ++i) adverts.push_back({i % 2 == 0 ? sensor : other, -60});
    scan(a, adverts);
    EXPECT_EQ(log.count(std::string("found device Sensor  ") + kIdentifier), 1u);
    EXPECT_EQ(log.count("adding device [Sensor]"), 1u);
    EXPECT_EQ(log.count("adding device [Other]"), 1u);
    std::size_t lines = 0;
    // rfind with position 0 can only match at the start of the line, so this counts lines that
    // begin with the prefix, whatever the device name.
    for (const auto& line : log.lines()) lines += line.rfind("adding device [", 0) == 0 ? 1u : 0u;
    EXPECT_LT(lines, 50u);
    // The limit applies to the log alone: both devices still reach the nearby list.
    EXPECT_EQ(a->getNearbyDevices().size(), 2u);
}
TEST_F(BleScan, HelperCreatedAfterAScanFindsItsDeviceAtOnce) {
    const int meter = serialPeripheral("Meter");
    const int other = corvel_sim_ble_add_peripheral("Other", nullptr);
    // This helper only supplies the scan. Its results are shared through the central, which is
    // what lets a helper built later find Meter without scanning.
    Helper scanner = make("Other");
    scan(scanner, {{meter, -40}, {other, -45}});

    Helper b = make("Meter");
    EXPECT_TRUE(b->isDevicePaired());
    EXPECT_EQ(b->getBluetoothDeviceRssi(), -40);
    b->Connect();
    settle();
    EXPECT_EQ(corvel_sim_ble_is_connected(meter), 1);
    // There is no OnScanEnded here, because the scan was requested by the other helper.
    EXPECT_EQ(events(b), Events{"OnConnected"});

    // Names match exactly; addresses match in any letter case the host gives.
    for (const char* name : {"meter", "Mete", "Meter "}) {
        SCOPED_TRACE(name);
        // The three near misses differ in letter case, by a missing last letter and by a trailing
        // space, which rules out case folding, prefix matching and trimming.
        EXPECT_FALSE(make(name)->isDevicePaired());
    }
    // No peripheral has this name, so a match can only come from the address set below.
    Helper byAddress = make("unused");
    std::string lower = corvel_sim_ble_identifier(meter);
    // std::tolower is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Setting the address searches the existing results at once; no further scan is needed.
    byAddress->setDeviceAddress(lower);
    EXPECT_TRUE(byAddress->isDevicePaired());
    EXPECT_EQ(byAddress->getPeriferal(), b->getPeriferal());
}

TEST_F(BleScan, RequestDuringAScanIsRefusedAndOnlyTheFirstRequesterHearsTheEnd) {
    const int p = corvel_sim_ble_add_peripheral("B-device", nullptr);
    Helper a = make("A-device");
    Helper b = make("B-device");
    settle();
    ASSERT_TRUE(a->ScanNearbyDevices());
    // Unlike a request made before power-on, one refused during a running scan does not make its
    // caller the one to be notified.
    EXPECT_FALSE(b->ScanNearbyDevices());
    corvel_sim_ble_advertise(p, -50);
    corvel_sim_run(BLECentralManager::kScanSeconds);

    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_TRUE(events(b).empty());
    // Only the requester searched again; B finds its device once it searches.
    EXPECT_FALSE(b->getDevice().has_value());
    // The name is unchanged, but setting it repeats the search, and that search now sees the
    // finished scan's results.
    b->setDeviceName("B-device");
    EXPECT_TRUE(b->getDevice().has_value());
}

TEST_F(BleScan, TwoRequestsBeforePowerOnNotifyTheSecondRequester) {
    corvel_sim_ble_set_state(0);
    Helper a = make("A");
    Helper b = make("B");
    settle();  // the central's first state update, before any request

    EXPECT_TRUE(a->ScanNearbyDevices());   // deferred
    EXPECT_FALSE(b->ScanNearbyDevices());  // refused, but B is now the one waiting
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 0);

    // State 5 is powered on. The deferred scan starts from this state change alone, without a new
    // request.
    corvel_sim_ble_set_state(5);
    settle();
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 1);
    corvel_sim_run(BLECentralManager::kScanSeconds);
    // A hears nothing although its request returned true, because a single waiting requester is
    // kept and B replaced it.
    EXPECT_TRUE(events(a).empty());
    EXPECT_EQ(events(b), Events{"OnScanEnded"});
}

TEST_F(BleScan, DeferredRequestMetByPoweredOffIsDroppedAndTheDeferralIsUsedUp) {
    corvel_sim_ble_set_state(0);
    Helper a = make("A");
    settle();
    EXPECT_TRUE(a->ScanNearbyDevices());
    // State 4 is powered off. It settles the deferred request by dropping it, so the later change
    // to 5 does not revive it.
    corvel_sim_ble_set_state(4);
    // Two scan lengths leave time for a wrongly started scan to run to its end and raise its
    // event.
    corvel_sim_run(2 * BLECentralManager::kScanSeconds);
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 0);
    EXPECT_TRUE(events(a).empty());

    EXPECT_FALSE(a->ScanNearbyDevices());  // not powered on, no second deferral
    corvel_sim_ble_set_state(5);
    settle();
    // A spent deferral matters only while the radio is off; with power on, the request starts a
    // scan directly.
    EXPECT_TRUE(a->ScanNearbyDevices());
    EXPECT_EQ(corvel_sim_ble_is_scanning(), 1);
    corvel_sim_run(BLECentralManager::kScanSeconds);
    EXPECT_EQ(events(a), Events{"OnScanEnded"});
}

TEST_F(BleScan, NamelessAdvertisementsAreLoggedButNeverRecorded) {
    const int nameless = corvel_sim_ble_add_peripheral(nullptr, kIdentifier);
    const int named = corvel_sim_ble_add_peripheral("Named", nullptr);
    Helper a = make("Named");
    scan(a, {{nameless, -50}, {named, -55}});

    // One space after "found device", an empty name, then the two separating spaces make the three
    // spaces expected here.
    EXPECT_TRUE(log.contains(std::string("found device   ") + kIdentifier));
    EXPECT_EQ(log.count("adding device [Named]"), 1u);
    EXPECT_EQ(log.count("adding device []"), 0u);
    // The nameless peripheral is missing from the shared scan results too, not just from the
    // nearby list.
    ASSERT_EQ(BLECentralManager::getSharedPeripherals().size(), 1u);
    const auto nearby = a->getNearbyDevices();
    ASSERT_EQ(nearby.size(), 1u);
    EXPECT_EQ(nearby[0].getDeviceName(), "Named");
}

TEST_F(BleScan, PeripheralThatLosesItsNameKeepsItsScanRecordButGetsNoDeviceRecord) {
    const int fading = corvel_sim_ble_add_peripheral("Fading", nullptr);
    const int stays = corvel_sim_ble_add_peripheral("Stays", nullptr);
    Helper a = make("Stays");
    settle();
    ASSERT_TRUE(a->ScanNearbyDevices());
    corvel_sim_ble_advertise(fading, -50);
    corvel_sim_ble_advertise(stays, -60);
    // Lets both sightings be handled while Fading still has its name. It is recorded as a named
    // peripheral and loses the name only afterwards, with the scan still running.
    settle();
    corvel_sim_ble_set_name(fading, nullptr);
    corvel_sim_run(BLECentralManager::kScanSeconds);

    // The scan record was made at the sighting and survives. The nearby list is built when the
    // scan ends and leaves out a peripheral that has no name by then.
    EXPECT_EQ(BLECentralManager::getSharedPeripherals().size(), 2u);
    const auto nearby = a->getNearbyDevices();
    ASSERT_EQ(nearby.size(), 1u);
    EXPECT_EQ(nearby[0].getDeviceName(), "Stays");

    // Found by address, it gets the empty name.
    Helper b = make("unused");
    b->setDeviceAddress(corvel_sim_ble_identifier(fading));
    EXPECT_TRUE(b->isDevicePaired());
    EXPECT_EQ(b->getBluetoothDeviceName(), "");
    EXPECT_EQ(b->getBluetoothDeviceAddress(), corvel_sim_ble_identifier(fading));
    EXPECT_EQ(b->getBluetoothDeviceRssi(), -50);
}

TEST_F(BleScan, RepeatedSightingsAreSmoothedAndKeepTheOrderOfFirstSighting) {
    // A repeated reading becomes half the old value plus half the new one, each half truncated
    // before the addition. Averaging the sum instead would give -61 for p2 and -1 for p3, so these
    // cases tell the two methods apart.
    struct Case {
        const char* name;
        int first;
        int second;
        int smoothed;
    };
    const std::vector<Case> cases = {
        {"p1", -60, -71, -65},     // -30 + -35
        {"p2", -61, -61, -60},     // -30 + -30: each half truncated toward zero
        {"p3", -1, -1, 0},         //  0 +  0
        {"p4", -128, -128, -128},  // -64 + -64
        {"p5", 127, 127, 126},     //  63 + 63
        {"p6", -60, 300, -8},      // 300 as signed 8 bits is 44: -30 + 22
    };
    std::vector<int> handles;
    for (const auto& c : cases) handles.push_back(corvel_sim_ble_add_peripheral(c.name, nullptr));
    std::vector<std::pair<int, int>> adverts;
    for (std::size_t i = 0; i < cases.size(); ++i) adverts.emplace_back(handles[i], cases[i].first);
    // The second round runs backwards, from p6 to p1, so a list ordered by latest sighting would
    // fail the checks below. The decrement sits in the condition because an unsigned index cannot
    // go below zero: the body sees 5 down to 0.
    for (std::size_t i = cases.size(); i-- > 0;) adverts.emplace_back(handles[i], cases[i].second);
    Helper a = make("p1");
    scan(a, adverts);

    const auto nearby = a->getNearbyDevices();
    ASSERT_EQ(nearby.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(nearby[i].getDeviceName(), cases[i].name);
        EXPECT_EQ(nearby[i].getRssi(), cases[i].smoothed);
    }
}

TEST_F(BleScan, OfTwoPeripheralsWithTheSameNameTheFirstSeenWins) {
    const int first = corvel_sim_ble_add_peripheral("Twin", nullptr);
    const int second = corvel_sim_ble_add_peripheral("Twin", nullptr);
    Helper a = make("Twin");
    // The peripheral created second advertises first, which separates order of sighting from order
    // of creation. Its repeated reading stays at -70, since -35 + -35 gives the same value.
    scan(a, {{second, -70}, {first, -40}, {second, -70}});
    EXPECT_EQ(a->getBluetoothDeviceAddress(), corvel_sim_ble_identifier(second));
    EXPECT_EQ(a->getBluetoothDeviceRssi(), -70);
    EXPECT_EQ(a->getNearbyDevices().size(), 2u);
}

TEST_F(BleScan, WithoutIdentifiersPeripheralsAreKeyedByNameAndHaveNoAddress) {
    // From here the radio gives no identifiers, so the central has to tell peripherals apart by
    // name.
    corvel_sim_ble_set_identifiers(0);
    const int p = serialPeripheral("Dev");
    Helper a = make("Dev");
    scan(a, {{p, -50}});

    EXPECT_TRUE(log.contains("found device Dev "));
    const auto nearby = a->getNearbyDevices();
    ASSERT_EQ(nearby.size(), 1u);
    EXPECT_EQ(nearby[0].getDeviceAddress(), "");
    EXPECT_EQ(a->getBluetoothDeviceAddress(), "");
    // The key falls back to the name, while the address shown to the host stays empty rather than
    // borrowing it.
    EXPECT_EQ(BLECentralManager::peripheralKey(*a->getPeriferal()), "Dev");

    a->Connect();
    settle();
    corvel_sim_ble_disconnect(p);
    settle();
    // The final event shows that a dropped link still finds its helper when the registration is
    // keyed by name.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected", "OnConnectionFailed"}));
}

TEST_F(BleScan, ConnectionEventsReachOnlyTheHelperOfThatPeripheral) {
    const int one = serialPeripheral("One");
    const int two = serialPeripheral("Two");
    // Matches neither peripheral; it exists to fill the shared results that both helpers below
    // search when they are built.
    Helper scanner = make("None");
    scan(scanner, {{one, -50}, {two, -50}});
    Helper a = make("One");
    Helper b = make("Two");
    a->Connect();
    b->Connect();
    settle();
    // The central returns its listener as a delegate, so the helper pointer is converted to that
    // base type before the addresses are compared.
    EXPECT_EQ(BLECentralManager::getBleManager()->getEventListener(a->getPeriferal()).get(),
              static_cast<BLECentralManagerDelegate*>(a.helper.get()));

    corvel_sim_ble_disconnect(two);
    settle();
    EXPECT_EQ(events(a), Events{"OnConnected"});
    EXPECT_EQ(events(b), (Events{"OnConnected", "OnConnectionFailed"}));
    EXPECT_TRUE(a->isConnected());
    EXPECT_FALSE(b->isConnected());
    // A dropped link also removes the registration, so a later Connect has to register again.
    EXPECT_EQ(BLECentralManager::getBleManager()->getEventListener(b->getPeriferal()), nullptr);
}

TEST_F(BleScan, DisconnectRaisesNothingWhileADroppedLinkRaisesExactlyOneFailure) {
    const int p = serialPeripheral("Dev");
    Helper a = connectTo(p, "Dev");
    ASSERT_TRUE(a->isConnected());

    a->Disconnect();
    settle();
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 0);
    EXPECT_FALSE(a->isConnected());
    // The link is down, yet no event was added: a disconnection the host asked for is not reported
    // as a failure.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));

    a->Connect();
    settle();
    // This time the link is dropped from the radio's side, without a call to Disconnect, and that
    // is what raises OnConnectionFailed.
    corvel_sim_ble_disconnect(p);
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected", "OnConnected", "OnConnectionFailed"}));
}

// The last registration going away in the middle of a scan must not silence
// the rest of that scan.
TEST_F(BleScan, DisconnectingDuringAScanKeepsTheScansLaterSightings) {
    const int p = serialPeripheral("Dev");
    const int late = corvel_sim_ble_add_peripheral("Late", nullptr);
    Helper a = connectTo(p, "Dev");
    ASSERT_TRUE(a->ScanNearbyDevices());
    // Removes the only connection registration while the scan is running. The scan's callbacks
    // must not depend on a registered listener.
    a->Disconnect();
    settle();
    corvel_sim_ble_advertise(late, -40);
    corvel_sim_run(BLECentralManager::kScanSeconds);

    const auto nearby = a->getNearbyDevices();
    // Dev is absent although it was seen in the earlier scan, because the list is rebuilt from the
    // sightings of this scan alone.
    ASSERT_EQ(nearby.size(), 1u);
    EXPECT_EQ(nearby[0].getDeviceName(), "Late");
}

// The old link's disconnection is reported after the new attempt registered;
// it must not end that attempt.
TEST_F(BleScan, ConnectRightAfterDisconnectCompletes) {
    const int p = serialPeripheral("Dev");
    Helper a = connectTo(p, "Dev");
    a->Disconnect();
    // Nothing runs between the two calls, so the old link's end is still unreported when the new
    // attempt registers. A settle in between would remove the overlap this test is about.
    a->Connect();
    settle();
    // An OnConnectionFailed in this list would mean that the old link's report had been taken for
    // the outcome of the new attempt.
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected", "OnConnected"}));
    EXPECT_TRUE(a->isConnected());
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 1);

    // The new link is watched as before.
    corvel_sim_ble_disconnect(p);
    settle();
    EXPECT_EQ(a.events->count("OnConnectionFailed"), 1u);
}

TEST_F(BleScan, AttemptThatIsNeverAnsweredIsCancelledByDisconnect) {
    const int p = serialPeripheral("Dev");
    // Mode 1 leaves a connection request unanswered, mode 2 makes it fail, and mode 0 lets it
    // complete again.
    corvel_sim_ble_set_connect_mode(p, 1);
    Helper a = make("Dev");
    scan(a, {{p, -50}});
    a->Connect();
    a->Connect();  // already connecting: nothing
    a->Disconnect();
    // A simulated minute passes without any event, so neither the cancellation nor a leftover
    // timer reports a failure for the abandoned attempt.
    corvel_sim_run(60);
    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_EQ(a->getLastError(), 0);
    EXPECT_FALSE(a->isConnected());
    EXPECT_EQ(BLECentralManager::getBleManager()->getEventListener(a->getPeriferal()), nullptr)
        << "the request was cancelled and unregistered";

    // An answer to the cancelled request that comes late anyway changes nothing.
    BLECentralManager::getBleManager()->centralDidConnect(a->getPeriferal());
    settle();
    EXPECT_EQ(events(a), Events{"OnScanEnded"});
    EXPECT_FALSE(a->isConnected());

    // The cancelled attempt must leave nothing behind that blocks a new one: the same helper
    // connects as soon as the radio answers again.
    corvel_sim_ble_set_connect_mode(p, 0);
    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnected"}));
}

TEST_F(BleScan, FailedConnectionAttemptRaisesOnConnectionFailedAndCanBeRetried) {
    const int p = serialPeripheral("Dev");
    corvel_sim_ble_set_connect_mode(p, 2);
    Helper a = make("Dev");
    scan(a, {{p, -50}});
    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed"}));
    // The failed attempt has been unregistered before the retry, so the second Connect starts from
    // a clean registration.
    EXPECT_EQ(BLECentralManager::getBleManager()->getEventListener(a->getPeriferal()), nullptr);

    corvel_sim_ble_set_connect_mode(p, 0);
    a->Connect();
    settle();
    EXPECT_EQ(events(a), (Events{"OnScanEnded", "OnConnectionFailed", "OnConnected"}));
}

// A host may reconnect from inside OnConnectionFailed; the new attempt must
// stay registered with the central so that its outcome reaches the helper.
TEST_F(BleScan, ReconnectingFromInsideOnConnectionFailedCompletes) {
    // Calls back into the helper while the helper is still delivering the failure. If the central
    // removed the registration after this callback, it would remove that of the new attempt.
    class Reconnecting : public RecordingListener {
    public:
        // Weak, so that the listener does not keep the helper alive; lock() gives null once the
        // helper is gone.
        std::weak_ptr<BLEBluetoothHelper> helper;
        void OnConnectionFailed() override {
            RecordingListener::OnConnectionFailed();
            // The event is recorded before this check, so the count is 1 during the first failure
            // and higher from then on. That limits the listener to one reconnect, where a lasting
            // failure would otherwise loop.
            if (auto target = helper.lock(); target && count("OnConnectionFailed") == 1) target->Connect();
        }
    };
    const int p = serialPeripheral("Dev");
    Helper a = connectTo(p, "Dev");
    auto listener = std::make_shared<Reconnecting>();
    listener->helper = a.helper;
    // Replaces the listener installed by make, so the list checked below starts empty and lacks
    // the earlier OnScanEnded and OnConnected.
    a->setOnEventReceivedListener(listener);

    corvel_sim_ble_disconnect(p);
    settle();
    EXPECT_EQ(listener->events(), (Events{"OnConnectionFailed", "OnConnected"}));
    EXPECT_TRUE(a->isConnected());
    EXPECT_EQ(corvel_sim_ble_is_connected(p), 1);
}

TEST_F(BleScan, PowerQueryFollowsTheCentralAndThereAreNoPairedDevices) {
    Helper a = make("Dev");
    EXPECT_TRUE(a->isBluetoothEnabled());
    corvel_sim_ble_set_state(4);
    // Nothing is run after the state change, so the query has to reflect the radio's current state
    // and not the last one delivered by a callback.
    EXPECT_FALSE(a->isBluetoothEnabled());
    EXPECT_EQ(failureOf([&] { a->getPairedDevicesList(); }), Error::MethodNotSupportedException);
    EXPECT_EQ(a->getLastError(), 8);
}

// One starting state of the radio and its expected result. An empty failure means that
// construction succeeds, and number is then not looked at.
struct ConstructionCase {
    const char* name;
    int state;
    std::optional<Error> failure;
    int number;
};

class BleConstruction : public BleWorld, public ::testing::WithParamInterface<ConstructionCase> {};

TEST_P(BleConstruction, CentralStateDecidesWhetherTheFirstHelperCanBeBuilt) {
    const ConstructionCase& c = GetParam();
    // Must come before any helper exists, because building the first helper is what creates the
    // shared central and examines its state.
    corvel_sim_ble_set_state(c.state);
    // The helper is discarded at once. The central checked below therefore outlives the helper
    // that brought it into being.
    const auto failure = failureOf([] { BLEBluetoothHelper::create("Dev"); });
    EXPECT_EQ(failure, c.failure);
    if (!failure) {
        // An unsettled state does not stop construction; it shows in the power query.
        EXPECT_NE(BLECentralManager::getBleManager(), nullptr);
        EXPECT_FALSE(BLECentralManager::getBleManager()->isBluetoothEnabled());
        return;
    }
    EXPECT_EQ(hostErrorNumber(*failure), c.number);
    // A failed construction leaves no shared central behind; a leftover one would carry the bad
    // state over to the next helper.
    EXPECT_EQ(BLECentralManager::getBleManager(), nullptr);

    // The failed construction used up id 1; the next one tries the central again.
    corvel_sim_ble_set_state(5);
    Helper next = make("Dev");
    EXPECT_EQ(next->getId(), 2);
    EXPECT_NE(BLECentralManager::getBleManager(), nullptr);
    // The earlier failure belongs to the helper that was not built and does not show up as the new
    // helper's last error.
    EXPECT_EQ(next->getLastError(), 0);
}

// The case name becomes the last part of the test's name, so it has to be unique and made of
// letters and digits only.
INSTANTIATE_TEST_SUITE_P(States, BleConstruction,
                         ::testing::Values(ConstructionCase{"Unsupported", 2, Error::BluetoothNotSupportedError, 1},
                                           ConstructionCase{"PoweredOff", 4, Error::BlueToothNotEnabledError, 2},
                                           ConstructionCase{"NotYetSettled", 0, std::nullopt, 0}),
                         [](const ::testing::TestParamInfo<ConstructionCase>& param) { return param.param.name; });

}  // namespace
}  // namespace corvel::test
