// The paired Classic devices on BlueZ as a host sees them: the list, the
// search for the target by name or address, and pairings that change.

#include "bluez/ClassicWorld.h"

namespace bluez_test {
namespace {

class ClassicPairedTest : public ClassicWorld {};

TEST_F(ClassicPairedTest, ListsThePairedDevicesWithANameAndFindsTheTargetByAddressInAnyCase) {
    addClassicDevice("00:1A:7D:DA:71:13", "Meter", {kSerialPort}, true, -42);
    addClassicDevice("00:1A:7D:DA:71:14", std::nullopt, {kSerialPort});
    addClassicDevice("00:1A:7D:DA:71:15", "Stranger", {kSerialPort}, false);

    void* handle = newInstance("Anything", false);
    EXPECT_FALSE(__isDevicePaired(handle));
    exported([&] { __setDeviceAddress(handle, "00:1a:7d:da:71:13"); });
    EXPECT_TRUE(__isDevicePaired(handle));
    EXPECT_STREQ(__getBluetoothDeviceName(handle), "Meter");
    EXPECT_STREQ(__getBluetoothDeviceAddress(handle), "00:1A:7D:DA:71:13");
    EXPECT_EQ(__getBluetoothDeviceRssi(handle), 127) << "a paired record is not a radio reading";

    // The nameless paired device is left out, the unpaired one is not paired.
    EXPECT_EQ(entriesOf(__getPairedDevicesList(handle)), (std::vector<Nearby>{{"Meter", "00:1A:7D:DA:71:13", 127}}));
    exported([&] { __setDeviceAddress(handle, "00:1A:7D:DA:71:15"); });
    EXPECT_FALSE(__isDevicePaired(handle));
    exported([&] { __setDeviceName(handle, "meter"); });
    EXPECT_FALSE(__isDevicePaired(handle)) << "names match exactly";
}

// The plug-in follows BlueZ's signals: a device paired (outside the plug-in)
// after its first use is found by the next search, one unpaired is not.
TEST_F(ClassicPairedTest, PairingsMadeAfterFirstUseAreFound) {
    const std::string later = addClassicDevice("00:1A:7D:DA:71:20", "Later", {kSerialPort}, false);
    const std::string former = addClassicDevice("00:1A:7D:DA:71:21", "Former", {kSerialPort}, true);
    void* handle = newInstance("Later", false);
    EXPECT_FALSE(__isDevicePaired(handle));

    // Signalled in this order: once the second change shows, so does the first.
    peer.SetDeviceProperties(former, {{"Paired", sdbus::Variant(false)}});
    peer.SetDeviceProperties(later, {{"Paired", sdbus::Variant(true)}});
    EXPECT_TRUE(eventually([&] { return __isDevicePaired(handle); }));
    void* other = newInstance("Former", false);
    EXPECT_FALSE(__isDevicePaired(other));
}

}  // namespace
}  // namespace bluez_test
