// Messages from BlueZ of an unexpected shape: signals with the wrong
// signature, properties of the wrong type, properties the plug-in does not
// know, values longer than any attribute, and replies with the wrong
// signature. Each is ignored with a diagnostic line; the link it arrived on
// survives, and its values keep arriving whole and in order.

#include <string>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

enum class On { Device, Receiver };

struct Malformed {
    const char* kind;  // EmitMalformed's kind
    On on;
    const char* line;  // what the diagnostic line says after the object's path
};

void PrintTo(const Malformed& malformed, std::ostream* out) { *out << malformed.kind; }

class FaultMessageTest : public FaultWorld {
protected:
    void SetUp() override {
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
        device = addUart("hci0", "AA:00:00:00:00:01", "Uart");
    }

    // Connected, values flowing, and still connected after a pause.
    void expectTheLinkSurvives(void* handle) {
        const std::int32_t id = __getId(handle);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(__isConnected(handle));
        EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
        EXPECT_TRUE(burstArrivesWhole(id, device, 200));
    }

    CapturedOutput output;
    Device device;
};

class MalformedSignalTest : public FaultMessageTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedSignalTest, IsIgnoredWithADiagnosticLine) {
    const Malformed& malformed = GetParam();
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));
    const std::string& path = malformed.on == On::Device ? device.path : device.rx;

    // Twice: a repeated fault does not change the outcome.
    peer.EmitMalformed(path, malformed.kind);
    peer.EmitMalformed(path, malformed.kind);
    const std::string line = "BlueZ: ignored " + std::string(malformed.line);
    const std::string expected = line.find("%s") == std::string::npos
                                     ? line
                                     : line.substr(0, line.find("%s")) + path + line.substr(line.find("%s") + 2);
    EXPECT_TRUE(output.waitForLine(expected)) << expected;
    EXPECT_TRUE(host.eventsOf("OnCharacteristicChanged", id).empty());
    expectTheLinkSurvives(handle);
}

INSTANTIATE_TEST_SUITE_P(
    Bluez, MalformedSignalTest,
    ::testing::Values(
        Malformed{"value-not-bytes", On::Receiver, "org.bluez.GattCharacteristic1.Value of %s: type s, expected ay"},
        Malformed{"connected-not-bool", On::Device, "org.bluez.Device1.Connected of %s: type s, expected b"},
        Malformed{"rssi-not-int16", On::Device, "org.bluez.Device1.RSSI of %s: type i, expected n"},
        Malformed{"bad-signature", On::Device, "PropertiesChanged of %s: signature s, expected sa{sv}as"},
        Malformed{"unknown-property", On::Device,
                  "org.bluez.Device1.CorvelUnknownProperty of %s: not a property the plug-in knows"},
        Malformed{"huge-value", On::Receiver,
                  "org.bluez.GattCharacteristic1.Value of %s: 1048576 bytes, longer than any attribute (512)"}),
    [](const ::testing::TestParamInfo<Malformed>& param) {
        std::string name;
        for (const char* c = param.param.kind; *c; ++c) {
            if (*c != '-') name += *c;
        }
        return name;
    });

TEST_F(FaultMessageTest, AReadingOfTheWrongShapeIsIgnoredAndALaterOneIsTaken) {
    peer.SetMethodFault("GetManagedObjects", "malformed");
    EXPECT_EQ(__getId(newInstance("Uart", true)), 0);
    EXPECT_TRUE(output.waitForLine("BlueZ: ignored the reply of GetManagedObjects: signature s, expected a{oa{sa{sv}}}"));

    peer.SetMethodFault("GetManagedObjects", "");
    void* handle = instanceOnceRead("Uart");
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(scanFinds(handle, device));
    ASSERT_TRUE(connect(handle));
    expectTheLinkSurvives(handle);
}

TEST_F(FaultMessageTest, AReadAnsweredWithTheWrongShapeDeliversNothing) {
    const std::string level = peer.AddCharacteristic(device.service, "2a19", {"read"});
    void* handle = found(device, "Uart");
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(connect(handle));
    peer.SetMethodFault("ReadValue", "malformed");

    exported([&] { __readCharacteristic(handle, "6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "2A19"); });
    EXPECT_TRUE(output.waitForLine("BlueZ: ignored the reply of ReadValue of " + level + ": signature s, expected ay"));
    EXPECT_TRUE(host.eventsOf("OnCharacteristicChanged", id).empty());
    expectTheLinkSurvives(handle);
}

}  // namespace
}  // namespace bluez_test
