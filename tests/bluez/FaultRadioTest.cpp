// The radio going away under the plug-in and coming back: org.bluez stopping
// and starting again, the adapter powered off and on, removed and added
// again, replaced by another adapter; each in the middle of a scan, a
// connection attempt and an exchange of values. The host hears what it
// would hear of a radio that fails on its own, the state follows, and
// afterwards a new scan, connect and exchange work.

#include <functional>
#include <string>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

enum class Fault { BluezRestarts, PoweredOffAndOn, AdapterRemovedAndBack, AnotherAdapterComes };
enum class During { Scan, Connect, Exchange };

struct Case {
    Fault fault;
    During during;
};

constexpr const char* kFaultNames[] = {"BluezRestarts", "PoweredOffAndOn", "AdapterRemovedAndBack",
                                       "AnotherAdapterComes"};
constexpr const char* kPhaseNames[] = {"MidScan", "MidConnect", "MidExchange"};

void PrintTo(const Case& c, std::ostream* out) { *out << kFaultNames[int(c.fault)] << kPhaseNames[int(c.during)]; }

class FaultRadioTest : public FaultWorld, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); }

    Device uart(const std::string& adapter) { return addUart(adapter, "AA:00:00:00:00:01", "Uart"); }

    void cause(Fault fault) {
        switch (fault) {
        case Fault::BluezRestarts: peer.StopService(); break;
        case Fault::PoweredOffAndOn: peer.SetAdapterPowered("hci0", false); break;
        case Fault::AdapterRemovedAndBack:
        case Fault::AnotherAdapterComes: peer.RemoveAdapter("hci0"); break;
        }
    }

    // Gives the device to use from then on: a removed adapter took its
    // devices with it.
    Device repair(Fault fault, const Device& device) {
        switch (fault) {
        case Fault::BluezRestarts: peer.StartService(); break;
        case Fault::PoweredOffAndOn: peer.SetAdapterPowered("hci0", true); break;
        case Fault::AdapterRemovedAndBack:
            peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
            return uart("hci0");
        // The only adapter went and a second one comes: the plug-in moves to it.
        case Fault::AnotherAdapterComes:
            peer.AddAdapter("hci1", "00:00:00:00:00:02", true);
            return uart("hci1");
        }
        return device;
    }

    void expectRadioState(void* lowEnergy, void* classic, bool on) {
        EXPECT_TRUE(eventually([&] { return __isBluetoothEnabled(lowEnergy) == on; })) << "Low Energy " << on;
        EXPECT_TRUE(eventually([&] { return __isBluetoothEnabled(classic) == on; })) << "Classic " << on;
    }

    static void settle() { std::this_thread::sleep_for(300ms); }
};

TEST_P(FaultRadioTest, TheHostHearsTheEndAndEverythingWorksAfterwards) {
    const Fault fault = GetParam().fault;
    Device device = uart("hci0");
    void* classic = newInstance("Anything", false);
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_NE(id, 0);
    ASSERT_TRUE(__isBluetoothEnabled(classic));

    std::size_t valuesBefore = 0;
    switch (GetParam().during) {
    case During::Scan: {
        const std::size_t ended = host.eventsOf("OnScanEnded", id).size();
        const std::size_t started = callsOf("StartDiscovery");
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") > started; }));
        cause(fault);
        // The scan ends as it would have on its own.
        ASSERT_TRUE(host.waitFor("OnScanEnded", ended + 1, id));
        break;
    }
    case During::Connect:
        peer.SetConnectMode(device.path, "never");
        exported([&] { __Connect(handle); });
        ASSERT_TRUE(eventually([&] { return callsOf("Connect", device.path) == 1; }));
        cause(fault);
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
        break;
    case During::Exchange: {
        ASSERT_TRUE(connect(handle));
        // Values keep coming while the radio goes, until the burst's end.
        constexpr std::uint32_t kBurst = 4000;
        peer.NotifyBurst(device.rx, corvel::test::TestPeer::Bytes(8, 0), kBurst, 2000.0);
        ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 100, id));
        cause(fault);
        ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
        ASSERT_TRUE(burstSent(device.rx, kBurst));
        EXPECT_FALSE(__isConnected(handle));
        settle();
        // Whatever arrived is the burst's beginning: nothing lost or repeated.
        const auto list = numbers(id);
        EXPECT_GE(list.size(), 100u);
        EXPECT_TRUE(inSequence(list, 0, 0));
        valuesBefore = list.size();
        break;
    }
    }
    expectRadioState(handle, classic, false);
    settle();
    EXPECT_LE(host.eventsOf("OnConnectionFailed", id).size(), 1u);
    EXPECT_TRUE(host.eventsOf("OnConnected", id).size() == (GetParam().during == During::Exchange ? 1u : 0u));
    EXPECT_EQ(numbers(id).size(), valuesBefore) << "values after the link ended";

    device = repair(fault, device);
    expectRadioState(handle, classic, true);
    peer.SetConnectMode(device.path, "ok");
    ASSERT_TRUE(scanFinds(handle, device));
    ASSERT_TRUE(connect(handle));
    EXPECT_TRUE(__isConnected(handle));
    // The new link's values start from the new burst's first.
    const std::size_t before = numbers(id).size();
    peer.NotifyBurst(device.rx, corvel::test::TestPeer::Bytes(8, 0), 500, 0.0);
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", before + 500, id, 30s));
    settle();
    const auto list = numbers(id);
    EXPECT_EQ(list.size(), before + 500);
    EXPECT_TRUE(inSequence(list, before, 0));
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (Fault fault : {Fault::BluezRestarts, Fault::PoweredOffAndOn, Fault::AdapterRemovedAndBack,
                        Fault::AnotherAdapterComes}) {
        for (During during : {During::Scan, During::Connect, During::Exchange}) all.push_back({fault, during});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Bluez, FaultRadioTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(kFaultNames[int(param.param.fault)]) +
                                    kPhaseNames[int(param.param.during)];
                         });

}  // namespace
}  // namespace bluez_test
