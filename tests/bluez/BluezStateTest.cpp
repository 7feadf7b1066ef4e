// What a host sees of the radio's state on BlueZ: the Low Energy state and
// the Classic power from the chosen adapter, and changes that follow.

#include <cstdlib>
#include <functional>

#include "bluez/BluezWorld.h"

namespace bluez_test {
namespace {

// A Low Energy instance is made only while the adapter is powered on;
// unsupported and powered off both leave the host an inert instance of id 0.
constexpr bool kMade = true;
constexpr bool kNotMade = false;

struct StateCase {
    const char* name;
    std::function<void(corvel::test::TestPeer&)> world;  // built before the plug-in's first use
    bool lowEnergyMade;
    bool classicPowered;
};

void PrintTo(const StateCase& state, std::ostream* out) { *out << state.name; }

class StateTest : public BluezWorld, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTest, FirstUseSeesTheAdapterOfThatMoment) {
    GetParam().world(peer);

    void* lowEnergy = newInstance("Anything", true);
    EXPECT_EQ(__getId(lowEnergy) != 0, GetParam().lowEnergyMade);
    EXPECT_EQ(__isBluetoothEnabled(lowEnergy), GetParam().lowEnergyMade);
    void* classic = newInstance("Anything", false);
    EXPECT_EQ(__isBluetoothEnabled(classic), GetParam().classicPowered);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, StateTest,
    ::testing::Values(
        StateCase{"NoSystemBus", [](corvel::test::TestPeer&) { withoutSystemBus(); }, kNotMade, false},
        StateCase{"NoBluezService", [](corvel::test::TestPeer& peer) {
                      peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
                      peer.StopService();
                  }, kNotMade, false},
        StateCase{"NoAdapter", [](corvel::test::TestPeer&) {}, kNotMade, false},
        StateCase{"PoweredOff", [](corvel::test::TestPeer& peer) { peer.AddAdapter("hci0", "00:00:00:00:00:01", false); },
                  kNotMade, false},
        StateCase{"PoweredOn", [](corvel::test::TestPeer& peer) { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); },
                  kMade, true},
        // Lowest by number, not by text: hci2 comes before hci10.
        StateCase{"LowestAdapterNumber", [](corvel::test::TestPeer& peer) {
                      peer.AddAdapter("hci10", "00:00:00:00:00:10", true);
                      peer.AddAdapter("hci2", "00:00:00:00:00:02", false);
                  }, kNotMade, false},
        StateCase{"AdapterNamedByEnvironment", [](corvel::test::TestPeer& peer) {
                      setenv("CORVEL_BLUEZ_ADAPTER", "hci1", 1);
                      peer.AddAdapter("hci0", "00:00:00:00:00:01", false);
                      peer.AddAdapter("hci1", "00:00:00:00:00:02", true);
                  }, kMade, true},
        StateCase{"NamedAdapterMissing", [](corvel::test::TestPeer& peer) {
                      setenv("CORVEL_BLUEZ_ADAPTER", "hci7", 1);
                      peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
                  }, kNotMade, false}),
    [](const ::testing::TestParamInfo<StateCase>& param) { return std::string(param.param.name); });

TEST_F(BluezWorld, PowerChangesReachBothRadios) {
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    void* lowEnergy = newInstance("Anything", true);
    void* classic = newInstance("Anything", false);
    ASSERT_TRUE(__isBluetoothEnabled(lowEnergy));

    peer.SetAdapterPowered("hci0", false);
    EXPECT_TRUE(eventually([&] { return !__isBluetoothEnabled(lowEnergy) && !__isBluetoothEnabled(classic); }));
    peer.SetAdapterPowered("hci0", true);
    EXPECT_TRUE(eventually([&] { return __isBluetoothEnabled(lowEnergy) && __isBluetoothEnabled(classic); }));
}

// A scan asked for while the adapter is off waits for the state update of
// the power coming on, and then runs.
TEST_F(BluezWorld, PowerComingOnStartsTheDeferredScan) {
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    void* handle = newInstance("Anything", true);
    peer.SetAdapterPowered("hci0", false);
    ASSERT_TRUE(eventually([&] { return !__isBluetoothEnabled(handle); }));
    // The first state update after the request uses up its one retry, so the
    // update of the power going off must have run first: a Classic inquiry
    // (which finds nothing here) ends on the same queue, after it.
    void* classic = newInstance("Anything", false);
    ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(classic); }));
    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(classic)));

    ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
    EXPECT_EQ(callsOf("StartDiscovery"), 0u);
    peer.SetAdapterPowered("hci0", true);
    EXPECT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle)));
    EXPECT_EQ(callsOf("StartDiscovery"), 1u);
}

// Neither an adapter nor org.bluez present at first use is final.
TEST_F(BluezWorld, AnAdapterAppearingLaterIsUsed) {
    EXPECT_EQ(__getId(newInstance("Anything", true)), 0);
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    EXPECT_TRUE(eventually([&] { return __getId(newInstance("Anything", true)) != 0; }));
}

TEST_F(BluezWorld, BluezAppearingLaterIsUsed) {
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    peer.StopService();
    EXPECT_EQ(__getId(newInstance("Anything", true)), 0);
    peer.StartService();
    EXPECT_TRUE(eventually([&] { return __getId(newInstance("Anything", true)) != 0; }));
}

// An org.bluez that holds its name but does not answer reads as no radio,
// for both radios at once, and is asked again later rather than waited for.
TEST_F(BluezWorld, ABluezThatDoesNotAnswerIsAskedAgainLater) {
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    peer.SetMethodFault("GetManagedObjects", "never");
    EXPECT_EQ(__getId(newInstance("Anything", true)), 0);
    EXPECT_FALSE(__isBluetoothEnabled(newInstance("Anything", false)));

    peer.SetMethodFault("GetManagedObjects", "");
    EXPECT_TRUE(eventually([&] { return __getId(newInstance("Anything", true)) != 0; }, 30s));
}

TEST_F(BluezWorld, PairedDevicesComeFromTheChosenAdapterInPathOrder) {
    peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    peer.AddAdapter("hci1", "00:00:00:00:00:02", true);
    const auto paired = [](const std::string& name) {
        return Properties{{"Name", sdbus::Variant(name)}, {"Paired", sdbus::Variant(true)}};
    };
    peer.AddDevice("hci0", "AA:00:00:00:00:01", paired("Second"));
    peer.AddDevice("hci0", "11:00:00:00:00:02", paired("First"));
    peer.AddDevice("hci0", "55:00:00:00:00:03", {{"Name", sdbus::Variant(std::string("Unpaired"))}});
    peer.AddDevice("hci1", "22:00:00:00:00:04", paired("OtherAdapter"));

    void* classic = newInstance("First", false);
    EXPECT_TRUE(__isDevicePaired(classic));
    void* list = __getPairedDevicesList(classic);
    ASSERT_EQ(__getDevicesListLength(list), 2u);
    EXPECT_STREQ(__getDeviceListNameAt(list, 0), "First");
    EXPECT_STREQ(__getDeviceListAddressAt(list, 0), "11:00:00:00:00:02");
    EXPECT_STREQ(__getDeviceListNameAt(list, 1), "Second");
    EXPECT_STREQ(__getDeviceListAddressAt(list, 1), "AA:00:00:00:00:01");
}

}  // namespace
}  // namespace bluez_test
