// The acquired sockets on BlueZ: writes without response as datagrams on
// AcquireWrite's socket, at the pace the socket takes them, and
// notifications as datagrams on AcquireNotify's socket, delivered as Value
// changes are; and every way back to WriteValue and StartNotify (refused,
// not offered, indicate only, CORVEL_BLUEZ_ACQUIRE=off).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bluez/FaultWorld.h"

namespace bluez_test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Write = corvel::test::TestPeer::Write;

constexpr const char* kSerialService = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr const char* kSerial = "0000ffe1-0000-1000-8000-00805f9b34fb";
constexpr std::uint16_t kMtu = 247;

std::uint32_t numberOf(const Bytes& value) {
    if (value.size() < 4) return 0xffffffffu;
    return static_cast<std::uint32_t>(value[0]) << 24 | static_cast<std::uint32_t>(value[1]) << 16 |
           static_cast<std::uint32_t>(value[2]) << 8 | value[3];
}

// A length-framed message of `size` bytes (at most 65,535), each byte from `seed`.
Bytes payloadOf(std::size_t size, unsigned seed) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return payload;
}

Bytes framed(const Bytes& payload) {
    Bytes frame = {0x55, 0x55, static_cast<std::uint8_t>(payload.size() >> 8),
                   static_cast<std::uint8_t>(payload.size() & 0xff)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

class AcquiredTest : public BluezWorld {
protected:
    void SetUp() override {
        // The sockets are opt-in (bluetoothd 5.66 crashes when a client
        // holding an acquired notification socket leaves the bus first).
        setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
        peer.AddAdapter("hci0", "00:00:00:00:00:01", true);
    }

    // A serial device: one characteristic written without response and
    // notifying, offering both sockets, at MTU 247.
    Device serialDevice(const Properties& options = {}) {
        Device device = addDevice("AA:00:00:00:00:01", "Serial");
        device.service = peer.AddService(device.path, kSerialService, true);
        device.tx = device.rx = peer.AddCharacteristic(device.service, kSerial, {"write-without-response", "notify"});
        Properties all = {{"MTU", sdbus::Variant(kMtu)}, {"Acquired", sdbus::Variant(true)}};
        for (const auto& [key, value] : options) all[key] = value;
        peer.SetCharacteristic(device.tx, all);
        return device;
    }

    // A UART device whose RX (with `flags`) offers its socket where the flags allow.
    Device uartDevice(const std::vector<std::string>& rxFlags, const Properties& rxOptions = {}) {
        Device device = addDevice("AA:00:00:00:00:02", "Uart");
        device.service = peer.AddService(device.path, kNusService, true);
        device.tx = peer.AddCharacteristic(device.service, kNusTx, {"write"});
        device.rx = peer.AddCharacteristic(device.service, kNusRx, rxFlags);
        Properties all = {{"Acquired", sdbus::Variant(true)}};
        for (const auto& [key, value] : rxOptions) all[key] = value;
        peer.SetCharacteristic(device.rx, all);
        return device;
    }

    void* connectedWith(const Device& device, const std::string& name, const std::function<void(void*)>& framing) {
        void* handle = scanned(device, name);
        if (framing) exported([&] { framing(handle); });
        EXPECT_TRUE(connect(handle));
        exported([&] { __startListening(handle); });
        return handle;
    }

    // Once the writes hold `bytes` bytes (or the time is up).
    std::vector<Write> writesHolding(const std::string& characteristic, std::size_t bytes) {
        std::vector<Write> writes;
        eventually(
            [&] {
                writes = peer.GetWrites(characteristic);
                std::size_t total = 0;
                for (const Write& write : writes) total += write.value.size();
                return total >= bytes;
            },
            30s);
        return writes;
    }

    static Bytes joined(const std::vector<Write>& writes) {
        Bytes all;
        for (const Write& write : writes) all.insert(all.end(), write.value.begin(), write.value.end());
        return all;
    }

    void sendFrames(void* handle, const std::vector<Bytes>& payloads) {
        for (const Bytes& payload : payloads) {
            exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });
        }
    }

    std::vector<Bytes> changedValues(std::int32_t id) {
        std::vector<Bytes> values;
        for (const HostEvent& event : host.eventsOf("OnCharacteristicChanged", id)) values.push_back(event.bytes);
        return values;
    }
};

// ---- writes without response ----

// Three length-framed messages go out as datagrams of at most the MTU less
// its header, every byte in order, with no WriteValue; the device sends them
// back as notifications on the other socket, and they arrive whole.
TEST_F(AcquiredTest, WritesGoOutOnTheSocketInOrderAndComeBackOnTheOther) {
    Device device = serialDevice();
    peer.SetCharacteristic(device.tx, {{"LoopbackTo", sdbus::Variant(sdbus::ObjectPath(device.rx))}});
    void* handle = connectedWith(device, "Serial", [](void* h) { __setLengthBasedStream(h); });
    const std::int32_t id = __getId(handle);
    const std::vector<Bytes> payloads = {payloadOf(1000, 1), payloadOf(3000, 2), payloadOf(17, 3)};
    Bytes expected;
    for (const Bytes& payload : payloads) {
        const Bytes frame = framed(payload);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    sendFrames(handle, payloads);

    const auto writes = writesHolding(device.tx, expected.size());
    EXPECT_EQ(joined(writes), expected);
    for (const Write& write : writes) {
        EXPECT_EQ(write.type, "acquired");
        EXPECT_LE(write.value.size(), kMtu - 3u);
    }
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", payloads.size(), id));
    std::vector<Bytes> received;
    for (const HostEvent& event : host.eventsOf("OnBinaryDataReceived", id)) received.push_back(event.bytes);
    EXPECT_EQ(received, payloads);
    EXPECT_EQ(callsOf("AcquireWrite", device.tx), 1u);
    EXPECT_EQ(callsOf("AcquireNotify", device.rx), 1u);
    EXPECT_EQ(callsOf("WriteValue", device.tx), 0u);
    EXPECT_EQ(callsOf("StartNotify", device.rx), 0u);
}

// A device that stops taking writes: the socket fills, the pieces wait
// (nothing is sent blind and lost), and once it takes them again every byte
// arrives in order.
TEST_F(AcquiredTest, APausedSocketHoldsThePiecesUntilItHasRoomAgain) {
    Device device = serialDevice({{"AcquiredWritePaused", sdbus::Variant(true)}});
    void* handle = connectedWith(device, "Serial", [](void* h) { __setLengthBasedStream(h); });
    std::vector<Bytes> payloads;
    Bytes expected;
    for (unsigned i = 0; i < 8; ++i) {
        payloads.push_back(payloadOf(60000, i));
        const Bytes frame = framed(payloads.back());
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    sendFrames(handle, payloads);
    ASSERT_TRUE(eventually([&] { return callsOf("AcquireWrite", device.tx) == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer.GetWrites(device.tx).empty()) << "the device took nothing while paused";

    peer.SetCharacteristic(device.tx, {{"AcquiredWritePaused", sdbus::Variant(false)}});
    const auto writes = writesHolding(device.tx, expected.size());
    EXPECT_EQ(joined(writes), expected);
    EXPECT_EQ(callsOf("WriteValue", device.tx), 0u);
}

// AcquireWrite refused, whatever the reason: the writes go as WriteValue
// commands, every byte in order.
class AcquireWriteRefusedTest : public AcquiredTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AcquireWriteRefusedTest, TheWritesGoAsWriteValueCommands) {
    Device device = serialDevice({{"AcquireWriteError", sdbus::Variant(std::string(GetParam()))}});
    void* handle = connectedWith(device, "Serial", [](void* h) { __setLengthBasedStream(h); });
    const Bytes payload = payloadOf(2000, 9);
    sendFrames(handle, {payload});
    const Bytes expected = framed(payload);
    const auto writes = writesHolding(device.tx, expected.size());
    EXPECT_EQ(joined(writes), expected);
    for (const Write& write : writes) EXPECT_EQ(write.type, "command");
    EXPECT_EQ(callsOf("AcquireWrite", device.tx), 1u);
}

INSTANTIATE_TEST_SUITE_P(Refusals, AcquireWriteRefusedTest,
                         ::testing::Values("org.bluez.Error.NotSupported", "org.bluez.Error.NotPermitted",
                                           "org.bluez.Error.Failed"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             const std::string name = param.param;
                             return name.substr(name.rfind('.') + 1);
                         });

// A link lost and made again: the socket hung up with it, and the next
// connection's writes acquire a new one.
TEST_F(AcquiredTest, TheNextConnectionAcquiresAgain) {
    Device device = serialDevice();
    void* handle = connectedWith(device, "Serial", [](void* h) { __setTerminatorBasedStream(h, "\n", true); });
    const std::int32_t id = __getId(handle);
    exported([&] { __sendData(handle, "before"); });
    ASSERT_EQ(joined(writesHolding(device.tx, 7)), Bytes({'b', 'e', 'f', 'o', 'r', 'e', '\n'}));
    peer.DropLink(device.path);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
    peer.ClearWrites(device.tx);
    ASSERT_TRUE(connect(handle));
    exported([&] { __sendData(handle, "after"); });
    const auto writes = writesHolding(device.tx, 6);
    EXPECT_EQ(joined(writes), Bytes({'a', 'f', 't', 'e', 'r', '\n'}));
    for (const Write& write : writes) EXPECT_EQ(write.type, "acquired");
    EXPECT_EQ(callsOf("AcquireWrite", device.tx), 2u);
}

// ---- notifications ----

// A flood of numbered notifications over the socket: every one, once, in order.
TEST_F(AcquiredTest, NotificationsOnTheSocketArriveOnceAndInOrder) {
    const Device device = uartDevice({"notify"});
    void* handle = connectedWith(device, "Uart", {});
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(eventually([&] { return callsOf("AcquireNotify", device.rx) == 1; }));
    constexpr std::uint32_t kCount = 2000;
    for (const std::size_t size : {20u, 244u}) {
        SCOPED_TRACE(size);
        const std::size_t before = host.eventsOf("OnCharacteristicChanged", id).size();
        peer.NotifyBurst(device.rx, Bytes(size, 0x5a), kCount, 0);
        ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", before + kCount, id, 30s));
        const auto values = changedValues(id);
        for (std::uint32_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(values[before + i].size(), size);
            ASSERT_EQ(numberOf(values[before + i]), i) << "value " << i;
        }
    }
    EXPECT_EQ(callsOf("StartNotify", device.rx), 0u);
}

// Values the socket still holds when the link ends reach the host before
// its end, and none after.
TEST_F(AcquiredTest, ValuesBeforeTheLinkEndsArriveBeforeItsEnd) {
    const Device device = uartDevice({"notify"});
    void* handle = connectedWith(device, "Uart", {});
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(eventually([&] { return callsOf("AcquireNotify", device.rx) == 1; }));
    std::vector<Bytes> values;
    for (std::uint32_t i = 0; i < 100; ++i) values.push_back({0, 0, static_cast<std::uint8_t>(i >> 8),
                                                              static_cast<std::uint8_t>(i), 0x5a});
    peer.Notify(device.rx, values);
    peer.DropLink(device.path);
    ASSERT_TRUE(host.waitFor("OnConnectionFailed", 1, id));
    std::uint32_t seen = 0;
    for (const HostEvent& event : host.events()) {
        if (event.id != id) continue;
        if (event.kind == "OnConnectionFailed") break;
        if (event.kind != "OnCharacteristicChanged") continue;
        ASSERT_EQ(numberOf(event.bytes), seen);
        ++seen;
    }
    EXPECT_EQ(seen, values.size()) << "values that came after the end of the link, or never";
}

// BlueZ ends the notification socket while the link stays (another
// client's StopNotify does): StartNotify takes over, the values keep coming
// as Value changes, and the host hears of no change.
TEST_F(AcquiredTest, AHangUpWhileConnectedFallsBackToStartNotify) {
    const Device device = uartDevice({"notify"});
    void* handle = connectedWith(device, "Uart", {});
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(eventually([&] { return callsOf("AcquireNotify", device.rx) == 1; }));
    peer.Notify(device.rx, {{1}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    peer.HangUpAcquiredNotify(device.rx);
    ASSERT_TRUE(eventually([&] { return callsOf("StartNotify", device.rx) == 1; }));
    peer.Notify(device.rx, {{2, 3}, {4}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 3, id));
    EXPECT_EQ(changedValues(id), (std::vector<Bytes>{{1}, {2, 3}, {4}}));
    EXPECT_EQ(callsOf("AcquireNotify", device.rx), 1u);
    EXPECT_TRUE(exported([&] { return __isConnected(handle); }));
}

// Where the socket is refused or not to be used, StartNotify serves, and
// the values come as Value changes.
struct NotifyFallback {
    const char* name;
    friend void PrintTo(const NotifyFallback& fallback, std::ostream* out) { *out << fallback.name; }
    std::vector<std::string> flags;
    const char* acquireNotifyError;  // "" for none
    bool acquireOff;
    std::size_t acquireCalls;
};

class AcquiredFallbackTest : public AcquiredTest, public ::testing::WithParamInterface<NotifyFallback> {};

TEST_P(AcquiredFallbackTest, StartNotifyServesAndTheValuesArrive) {
    const NotifyFallback& fallback = GetParam();
    if (fallback.acquireOff) setenv("CORVEL_BLUEZ_ACQUIRE", "off", 1);
    Properties options;
    if (*fallback.acquireNotifyError) options["AcquireNotifyError"] = sdbus::Variant(std::string(fallback.acquireNotifyError));
    const Device device = uartDevice(fallback.flags, options);
    void* handle = connectedWith(device, "Uart", {});
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(eventually([&] { return callsOf("StartNotify", device.rx) == 1; }));
    EXPECT_EQ(callsOf("AcquireNotify", device.rx), fallback.acquireCalls);
    peer.Notify(device.rx, {{1, 2}, {3}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 2, id));
    EXPECT_EQ(changedValues(id), (std::vector<Bytes>{{1, 2}, {3}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcquiredFallbackTest,
    ::testing::Values(
        NotifyFallback{"NotPermitted", {"notify"}, "org.bluez.Error.NotPermitted", false, 1},
        NotifyFallback{"Failed", {"notify"}, "org.bluez.Error.Failed", false, 1},
        NotifyFallback{"InProgress", {"notify"}, "org.bluez.Error.InProgress", false, 1},
        NotifyFallback{"IndicateOnly", {"indicate"}, "", false, 0},
        NotifyFallback{"AcquireOff", {"notify"}, "", true, 0}),
    [](const ::testing::TestParamInfo<NotifyFallback>& param) { return std::string(param.param.name); });

// With CORVEL_BLUEZ_ACQUIRE=off the writes without response are WriteValue
// commands too.
TEST_F(AcquiredTest, AcquireOffWritesWithWriteValueCommands) {
    setenv("CORVEL_BLUEZ_ACQUIRE", "off", 1);
    Device device = serialDevice();
    void* handle = connectedWith(device, "Serial", [](void* h) { __setTerminatorBasedStream(h, "\n", true); });
    exported([&] { __sendData(handle, "plain"); });
    const auto writes = writesHolding(device.tx, 6);
    EXPECT_EQ(joined(writes), Bytes({'p', 'l', 'a', 'i', 'n', '\n'}));
    for (const Write& write : writes) EXPECT_EQ(write.type, "command");
    EXPECT_EQ(callsOf("AcquireWrite"), 0u);
    EXPECT_EQ(callsOf("AcquireNotify"), 0u);
}

// While notifications are acquired, Value stands still: a read's value
// comes from its reply.
TEST_F(AcquiredTest, AReadWhileAcquiredGivesTheValueOfItsReply) {
    const Device device = uartDevice({"notify", "read"}, {{"ReadValue", sdbus::Variant(Bytes{0x42, 0x43})}});
    void* handle = connectedWith(device, "Uart", {});
    const std::int32_t id = __getId(handle);
    ASSERT_TRUE(eventually([&] { return callsOf("AcquireNotify", device.rx) == 1; }));
    exported([&] { __readCharacteristic(handle, kNusService, kNusRx); });
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    EXPECT_EQ(changedValues(id), (std::vector<Bytes>{{0x42, 0x43}}));
    EXPECT_EQ(callsOf("ReadValue", device.rx), 1u);
}

}  // namespace
}  // namespace bluez_test
