// Writes on BlueZ at the pace BlueZ takes them: the peer answers each write
// with response after a delay and, as BlueZ 5.66 does, refuses any other
// write of the characteristic meanwhile (InProgress). The stream must wait
// for each answer, so everything arrives whole, in order, none refused.

#include <cstdint>
#include <string>
#include <vector>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class WriteTest : public BluezWorld {
protected:
    void SetUp() override { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); }

    // A Nordic UART device whose TX (write and write without response) is
    // sent back on RX, and whose writes with response are answered late.
    Device delayingUart(double replyDelay) {
        Device device = addUartDevice("AA:00:00:00:00:01", "Uart");
        peer.SetCharacteristic(device.tx, {{"LoopbackTo", sdbus::Variant(sdbus::ObjectPath(device.rx))},
                                           {"WriteReplyDelay", sdbus::Variant(replyDelay)}});
        return device;
    }

    void* connectedWith(const Device& device, const std::function<void(void*)>& framing) {
        void* handle = scanned(device, "Uart");
        exported([&] { framing(handle); });
        EXPECT_TRUE(connect(handle));
        exported([&] { __startListening(handle); });
        return handle;
    }

    // The writes of `characteristic` once `count` have arrived.
    std::vector<corvel::test::TestPeer::Write> writesOnce(const std::string& characteristic, std::size_t count) {
        std::vector<corvel::test::TestPeer::Write> writes;
        eventually([&] {
            writes = peer.GetWrites(characteristic);
            return writes.size() >= count;
        });
        return writes;
    }
};

// Three lines sent at once over the Nordic UART service go out as three
// writes, each after the answer to the one before, and come back as three.
TEST_F(WriteTest, ThreeLinesOverTheNordicUartArriveAsThreeLines) {
    const Device device = delayingUart(0.05);
    void* handle = connectedWith(device, [](void* h) { __setTerminatorBasedStream(h, "\n", true); });
    const std::int32_t id = __getId(handle);
    for (const char* line : {"one", "two", "three"}) exported([&] { __sendData(handle, line); });

    const auto writes = writesOnce(device.tx, 3);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].value, bytes("one\n"));
    EXPECT_EQ(writes[1].value, bytes("two\n"));
    EXPECT_EQ(writes[2].value, bytes("three\n"));
    for (const auto& write : writes) EXPECT_EQ(write.type, "request");
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 3, id));
    std::vector<Bytes> received;
    for (const auto& event : host.eventsOf("OnBinaryDataReceived", id)) received.push_back(event.bytes);
    EXPECT_EQ(received, (std::vector<Bytes>{bytes("one"), bytes("two"), bytes("three")}));
    EXPECT_EQ(callsOf("WriteValue", device.tx), 3u) << "none refused";
}

// A 1,000-byte length-framed message is two writes with response (512 bytes
// at most each); the second waits for the first's answer, and the message
// reaches the device, and comes back, whole.
TEST_F(WriteTest, AThousandByteLengthFramedMessageArrivesWhole) {
    const Device device = delayingUart(0.05);
    void* handle = connectedWith(device, [](void* h) { __setLengthBasedStream(h); });
    const std::int32_t id = __getId(handle);
    Bytes payload(1000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + 5);
    Bytes frame = {0x55, 0x55, 0x03, 0xE8};
    frame.insert(frame.end(), payload.begin(), payload.end());
    exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });

    const auto writes = writesOnce(device.tx, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value.size(), 512u);
    Bytes joined = writes[0].value;
    joined.insert(joined.end(), writes[1].value.begin(), writes[1].value.end());
    EXPECT_EQ(joined, frame);
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 1, id));
    EXPECT_EQ(host.eventsOf("OnBinaryDataReceived", id)[0].bytes, payload);
    EXPECT_EQ(callsOf("WriteValue", device.tx), 2u) << "none refused";
}

// A hundred line messages with response, sent as fast as the host can: every
// one arrives, in order, and BlueZ refuses none.
TEST_F(WriteTest, AHundredLinesWithResponseArriveInOrderNoneRefused) {
    const Device device = delayingUart(0.002);
    void* handle = connectedWith(device, [](void* h) { __setTerminatorBasedStream(h, "\n", true); });
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        const std::string line = "line " + std::to_string(i);
        exported([&] { __sendData(handle, line.c_str()); });
        expected += line + "\n";
    }
    const auto writes = writesOnce(device.tx, 100);
    Bytes joined;
    for (const auto& write : writes) joined.insert(joined.end(), write.value.begin(), write.value.end());
    EXPECT_EQ(joined, bytes(expected));
    EXPECT_EQ(writes.size(), 100u);
    EXPECT_EQ(callsOf("WriteValue", device.tx), 100u) << "none refused";
}

// Writes without response are calls whose replies are awaited, at most 16
// unanswered at once: with the replies held back, the 17th piece waits until
// a reply comes, and then every piece arrives, in order.
TEST_F(WriteTest, AtMostSixteenWritesWithoutResponseAreUnanswered) {
    Device device = addDevice("AA:00:00:00:00:01", "Uart");
    const std::string service = peer.AddService(device.path, "0000ffe0-0000-1000-8000-00805f9b34fb", true);
    const std::string serial =
        peer.AddCharacteristic(service, "0000ffe1-0000-1000-8000-00805f9b34fb", {"write-without-response", "notify"});
    peer.SetCharacteristic(serial, {{"MTU", sdbus::Variant(std::uint16_t{23})},
                                    {"CommandReplyDelay", sdbus::Variant(2.0)}});
    void* handle = connectedWith(device, [](void* h) { __setLengthBasedStream(h); });
    Bytes payload(400);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 3 + 1);
    Bytes frame = {0x55, 0x55, 0x01, 0x90};
    frame.insert(frame.end(), payload.begin(), payload.end());
    exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });

    EXPECT_EQ(writesOnce(serial, 16).size(), 16u) << "no reply yet: the window is full";
    const auto writes = writesOnce(serial, 21);
    ASSERT_EQ(writes.size(), 21u);
    Bytes joined;
    for (const auto& write : writes) {
        EXPECT_EQ(write.type, "command");
        joined.insert(joined.end(), write.value.begin(), write.value.end());
    }
    EXPECT_EQ(joined, frame);
}

// A write the device refuses: one diagnostic line with the D-Bus error name
// and message, and the next frame still goes out.
TEST_F(WriteTest, ARefusedWriteIsToldAndTheStreamGoesOn) {
    const CapturedOutput output;
    const Device device = delayingUart(0.01);
    void* handle = connectedWith(device, [](void* h) { __setTerminatorBasedStream(h, "\n", true); });
    peer.SetCharacteristic(device.tx, {{"WriteError", sdbus::Variant(std::string("org.bluez.Error.Failed"))}});
    exported([&] { __sendData(handle, "refused"); });
    exported([&] { __sendData(handle, "taken"); });

    const auto writes = writesOnce(device.tx, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value, bytes("taken\n"));
    ASSERT_TRUE(output.waitForLine("failed"));
    const auto lines = output.linesWith("failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Low Energy link: a write to 6E400002-B5A3-F393-E0A9-E50E24DCCA9E failed: "
                            "org.bluez.Error.Failed: Write failed"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(callsOf("WriteValue", device.tx), 2u);
}

}  // namespace
}  // namespace bluez_test
