// The Classic inquiry on BlueZ as a host sees it: what it finds while it
// runs, how it ends when it cannot start, and how it ends when BlueZ or the
// adapter goes away. An inquiry that runs to its end takes its real length
// (10.24 s), so those cases are grouped into one test.

#include <functional>
#include <ostream>

#include "bluez/ClassicWorld.h"

namespace bluez_test {
namespace {

class ClassicInquiryTest : public ClassicWorld {
protected:
    // Starts an inquiry through `handle` and returns once BlueZ runs it.
    void startInquiry(void* handle) {
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") == 1; }));
    }

    static Nearby entry(const char* name, const char* address, int rssi) { return Nearby{name, address, rssi}; }
};

TEST_F(ClassicInquiryTest, FindsTheClassicDevicesHeardWhileItRuns) {
    const std::string known = addClassicDevice("00:1A:7D:DA:71:01", "Known", {kSerialPort}, false);
    const std::string nameless = addClassicDevice("00:1A:7D:DA:71:02", std::nullopt, {}, false);
    const Device lowEnergy = addDevice("00:1A:7D:DA:71:03", "LowEnergy");
    void* handle = newInstance("Anything", false);
    EXPECT_FALSE(peer.Advertise(known, -40)) << "nothing is heard before the inquiry";

    startInquiry(handle);
    EXPECT_FALSE(exported([&] { return __ScanNearbyDevices(handle); })) << "one inquiry at a time";
    EXPECT_TRUE(peer.Advertise(known, -40));
    // The Classic filter: a Low Energy device is not heard (with no filter it would be).
    EXPECT_FALSE(peer.Advertise(lowEnergy.path, -50));
    addClassicDevice("00:1A:7D:DA:71:04", "Arrived", {}, false, -60);
    EXPECT_TRUE(peer.Advertise(nameless, -70));
    EXPECT_TRUE(peer.Advertise(known, -45));

    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle), 30s));
    EXPECT_EQ(nearby(handle), (std::vector<Nearby>{entry("Known", "00:1A:7D:DA:71:01", -40),
                                                   entry("Arrived", "00:1A:7D:DA:71:04", -60),
                                                   entry("Known", "00:1A:7D:DA:71:01", -45)}));
    EXPECT_EQ(callsOf("SetDiscoveryFilter"), 1u);
    EXPECT_EQ(callsOf("StopDiscovery"), 1u);
    EXPECT_FALSE(peer.Advertise(known, -30)) << "the inquiry's discovery has stopped";
    expectAllFromThePluginQueue(handle);

    // The next inquiry starts afresh.
    ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
    EXPECT_TRUE(eventually([&] { return callsOf("StartDiscovery") == 2; }));
}

// BlueZ signals what any client's discovery hears. A Low Energy scan that
// runs meanwhile hears a device with a random address, which no Classic
// inquiry can find; the inquiry's list, published last, leaves it out.
TEST_F(ClassicInquiryTest, ALowEnergyDeviceHeardByAScanMeanwhileIsNotFound) {
    const std::string known = addClassicDevice("00:1A:7D:DA:71:01", "Known", {}, false);
    const std::string beacon = peer.AddDevice(
        "hci0", "C0:1A:7D:DA:71:05",
        {{"AddressType", sdbus::Variant(std::string("random"))}, {"Name", sdbus::Variant(std::string("Beacon"))}});
    void* handle = newInstance("Anything", false);
    startInquiry(handle);

    scan(newInstance("Beacon", true), [&] {
        EXPECT_TRUE(peer.Advertise(beacon, -55));
        EXPECT_TRUE(peer.Advertise(known, -40));
    });
    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle), 30s));
    EXPECT_EQ(nearby(handle), std::vector<Nearby>{entry("Known", "00:1A:7D:DA:71:01", -40)});
}

struct StartFault {
    const char* name;
    std::function<void(corvel::test::TestPeer&)> fault;  // before the inquiry
    std::size_t startDiscoveryCalls;
    friend void PrintTo(const StartFault& param, std::ostream* out) { *out << param.name; }
};

class ClassicInquiryStartTest : public ClassicInquiryTest, public ::testing::WithParamInterface<StartFault> {};

// OnScanEnded follows with nothing found, and no discovery is left to stop.
TEST_P(ClassicInquiryStartTest, AnInquiryThatCannotStartEndsWithNothingFound) {
    void* handle = newInstance("Anything", false);
    GetParam().fault(peer);

    ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle)));
    EXPECT_TRUE(nearby(handle).empty());
    EXPECT_EQ(callsOf("StartDiscovery"), GetParam().startDiscoveryCalls);
    EXPECT_EQ(callsOf("StopDiscovery"), 0u) << "it ended without running to its length";
    expectAllFromThePluginQueue(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, ClassicInquiryStartTest,
    ::testing::Values(
        StartFault{"StartDiscoveryFails",
                   [](corvel::test::TestPeer& peer) { peer.SetMethodFault("StartDiscovery", "error:org.bluez.Error.Failed"); },
                   1},
        StartFault{"FilterRefused",
                   [](corvel::test::TestPeer& peer) {
                       peer.SetMethodFault("SetDiscoveryFilter", "error:org.bluez.Error.InvalidArguments");
                   },
                   0},
        StartFault{"AdapterPoweredOff", [](corvel::test::TestPeer& peer) { peer.SetAdapterPowered("hci0", false); },
                   0},
        StartFault{"NoAdapter", [](corvel::test::TestPeer& peer) { peer.RemoveAdapter("hci0"); }, 0}),
    [](const ::testing::TestParamInfo<StartFault>& param) { return std::string(param.param.name); });

struct RunningFault {
    const char* name;
    std::function<void(corvel::test::TestPeer&)> fault;
    friend void PrintTo(const RunningFault& param, std::ostream* out) { *out << param.name; }
};

class ClassicInquiryEndTest : public ClassicInquiryTest, public ::testing::WithParamInterface<RunningFault> {};

// The inquiry ends at once, as if it had run to its end, with what it found.
TEST_P(ClassicInquiryEndTest, AnInquiryEndsWhenItsRadioGoesAway) {
    const std::string known = addClassicDevice("00:1A:7D:DA:71:01", "Known", {}, false);
    void* handle = newInstance("Anything", false);
    startInquiry(handle);
    ASSERT_TRUE(peer.Advertise(known, -40));

    GetParam().fault(peer);
    ASSERT_TRUE(host.waitFor("OnScanEnded", 1, __getId(handle)));
    EXPECT_EQ(nearby(handle), std::vector<Nearby>{entry("Known", "00:1A:7D:DA:71:01", -40)});
    EXPECT_EQ(callsOf("StopDiscovery"), 0u) << "it ended without running to its length";
    expectAllFromThePluginQueue(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, ClassicInquiryEndTest,
    ::testing::Values(RunningFault{"BluezStops", [](corvel::test::TestPeer& peer) { peer.StopService(); }},
                      RunningFault{"AdapterPoweredOff",
                                   [](corvel::test::TestPeer& peer) { peer.SetAdapterPowered("hci0", false); }},
                      RunningFault{"AdapterRemoved", [](corvel::test::TestPeer& peer) { peer.RemoveAdapter("hci0"); }}),
    [](const ::testing::TestParamInfo<RunningFault>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace bluez_test
