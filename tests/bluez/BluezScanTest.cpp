// The shared scan on BlueZ: what counts as an advertisement, names,
// identifiers, smoothing, and the search of the scan's results. Each scan
// takes its real 5 seconds, so one scan serves many cases.

#include "bluez/BluezWorld.h"

namespace bluez_test {
namespace {

class ScanTest : public BluezWorld {
protected:
    void SetUp() override {
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        peer.AddAdapter("hci1", "00:00:00:00:00:02", true);
    }
};

TEST_F(ScanTest, ReportsWhatIsHeardWhileItRuns) {
    // Known to BlueZ before the scan: counted only once heard again.
    const Device cached = addDevice("AA:00:00:00:00:01", "Cached");
    const Device silent = addDevice("AA:00:00:00:00:02", "Silent");
    const Device repeat = addDevice("AA:00:00:00:00:03", "Repeat");
    const Device moving = addDevice("AA:00:00:00:00:04", "Moving");
    void* scanner = newInstance("Scanner", true);

    scan(scanner, [&] {
        EXPECT_TRUE(peer.Advertise(cached.path, -70));
        addDevice("aa:00:00:00:00:05", "MidScan", -50);
        // The same strength again comes as manufacturer data (DuplicateData).
        EXPECT_TRUE(peer.Advertise(repeat.path, -61));
        EXPECT_TRUE(peer.Advertise(repeat.path, -61));
        EXPECT_TRUE(peer.Advertise(moving.path, -60));
        EXPECT_TRUE(peer.Advertise(moving.path, -71));
        addDevice("AA:00:00:00:00:06", std::nullopt, -40);
        // Heard by the other adapter, which is not the one in use.
        addDevice("AA:00:00:00:00:07", "OtherAdapter", -30, "hci1");
        // A second request while the scan runs is refused.
        EXPECT_FALSE(exported([&] { return __ScanNearbyDevices(scanner); }));
    });

    // In order of first sighting; smoothed as (old / 2) + (new / 2).
    const std::vector<Nearby> expected = {
        {"Cached", "AA:00:00:00:00:01", -70},
        {"MidScan", "AA:00:00:00:00:05", -50},
        {"Repeat", "AA:00:00:00:00:03", -60},
        {"Moving", "AA:00:00:00:00:04", -65},
    };
    EXPECT_EQ(nearby(scanner), expected);
    EXPECT_TRUE(eventually([&] { return callsOf("StopDiscovery", "/org/bluez/hci0") == 1; }));
    EXPECT_EQ(callsOf("StartDiscovery", "/org/bluez/hci1"), 0u);
    (void)silent;
}

// BlueZ clears RSSI when discovery stops; a device heard in the last scan
// that stays silent in the next one is not listed again.
TEST_F(ScanTest, ADeviceHeardBeforeMustBeHeardAgain) {
    const Device device = addDevice("AA:00:00:00:00:01", "Once");
    void* scanner = newInstance("Scanner", true);
    scan(scanner, [&] { EXPECT_TRUE(peer.Advertise(device.path, -55)); });
    EXPECT_EQ(nearby(scanner), (std::vector<Nearby>{{"Once", "AA:00:00:00:00:01", -55}}));
    scan(scanner);
    EXPECT_TRUE(nearby(scanner).empty());
}

TEST_F(ScanTest, SearchFindsTheDeviceByExactNameOrByIdentifierInAnyCase) {
    void* scanner = newInstance("Scanner", true);
    scan(scanner, [&] { addDevice("AA:BB:CC:DD:EE:01", "Thermo", -48); });

    void* byName = newInstance("Thermo", true);
    EXPECT_TRUE(__isDevicePaired(byName));
    EXPECT_STREQ(__getBluetoothDeviceName(byName), "Thermo");
    EXPECT_STREQ(__getBluetoothDeviceAddress(byName), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(__getBluetoothDeviceRssi(byName), -48);

    EXPECT_FALSE(__isDevicePaired(newInstance("thermo", true)));
    EXPECT_FALSE(__isDevicePaired(newInstance("Thermo2", true)));

    for (const char* address : {"aa:bb:cc:dd:ee:01", "Aa:bB:cC:Dd:eE:01", "AA:BB:CC:DD:EE:01"}) {
        void* byAddress = newInstance("", true);
        exported([&] { __setDeviceAddress(byAddress, address); });
        EXPECT_TRUE(__isDevicePaired(byAddress)) << address;
        EXPECT_STREQ(__getBluetoothDeviceName(byAddress), "Thermo") << address;
    }
}

}  // namespace
}  // namespace bluez_test
