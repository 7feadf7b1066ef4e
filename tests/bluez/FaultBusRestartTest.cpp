// The system bus itself going away under the plug-in and coming back: the
// bus daemon and BlueZ killed in the middle of an exchange of values and
// started again on the same socket. The host hears the end; while the bus is
// gone a new Low Energy instance is one of a machine without a radio;
// afterwards the state follows the new BlueZ, and an instance made before and
// one made after scan, connect and exchange values on the new bus.

#include <string>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

class FaultBusRestartTest : public FaultWorld {
protected:
    void buildWorld() {
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        uartDevice = addUart("hci0", "AA:00:00:00:00:01", "Uart");
        otherDevice = addUart("hci0", "AA:00:00:00:00:02", "Other");
    }

    Device uartDevice;
    Device otherDevice;
};

TEST_F(FaultBusRestartTest, LowEnergyWorksOnTheNewBusForOldAndNewInstances) {
    buildWorld();
    void* old = found(uartDevice, "Uart");
    const std::int32_t oldId = __getId(old);
    ASSERT_NE(oldId, 0);
    ASSERT_TRUE(connect(old));
    peer.NotifyBurst(uartDevice.rx, corvel::test::TestPeer::Bytes(8, 0), 4000, 2000.0);
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 100, oldId));

    peer.StopBusAndPeer();
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, oldId));
    EXPECT_FALSE(__isConnected(old));
    EXPECT_TRUE(eventually([&] { return !__isBluetoothEnabled(old); }));
    // No bus: a new instance is refused as on a machine without a radio.
    EXPECT_EQ(__getId(newInstance("Other", true)), 0);
    const std::size_t valuesBefore = numbers(oldId).size();
    EXPECT_TRUE(inSequence(numbers(oldId), 0, 0));

    peer.StartBusAndPeer();
    buildWorld();
    EXPECT_TRUE(eventually([&] { return __isBluetoothEnabled(old); })) << "the state does not follow the new BlueZ";
    void* fresh = instanceOnceRead("Other");
    ASSERT_NE(fresh, nullptr);
    const std::int32_t freshId = __getId(fresh);

    ASSERT_TRUE(scanFinds(old, uartDevice));
    ASSERT_TRUE(scanFinds(fresh, otherDevice));
    ASSERT_TRUE(connect(old));
    ASSERT_TRUE(connect(fresh));
    EXPECT_TRUE(__isConnected(old));
    EXPECT_TRUE(__isConnected(fresh));
    EXPECT_EQ(callsOf("Connect", uartDevice.path), 1u) << "the old instance's Connect did not reach the new BlueZ";
    EXPECT_EQ(callsOf("Connect", otherDevice.path), 1u);
    // The old instance's values of the new link follow those of the old one.
    EXPECT_EQ(numbers(oldId).size(), valuesBefore);
    EXPECT_TRUE(burstArrivesWhole(oldId, uartDevice, 500));
    EXPECT_TRUE(burstArrivesWhole(freshId, otherDevice, 500));
    EXPECT_EQ(host.eventsOf("OnConnectionFailed", oldId).size(), 1u);
    EXPECT_EQ(host.eventsOf("OnConnectionFailed", freshId).size(), 0u);
}

}  // namespace
}  // namespace bluez_test
