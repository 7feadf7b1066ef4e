// GATT on BlueZ as a host sees it: the discovery pass and its bindings with
// BlueZ's UUID forms, exchanges through a framing, values (early, many,
// malformed), the GATT list, reads, writes and subscriptions.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bluez/BluezWorld.h"

namespace bluez_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The UUIDs handed to the test peer are written in BlueZ's form, lower case and 128 bits long,
// whatever form the host will later see.
constexpr const char* kGattProfile = "00001801-0000-1000-8000-00805f9b34fb";
constexpr const char* kServiceChanged = "00002a05-0000-1000-8000-00805f9b34fb";
constexpr const char* kBattery = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr const char* kBatteryLevel = "00002a19-0000-1000-8000-00805f9b34fb";
// These two are the form in which callbacks and the GATT list name the Nordic UART service and its
// receiver: upper case, and at full length because they do not lie on the Bluetooth base UUID.
constexpr const char* kUartServiceText = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
constexpr const char* kUartRxText = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

// Takes the characters as they are, without a trailing zero, so "ping\n" becomes five bytes.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The helpers that build devices run before the device is scanned and connected. Of those that
// read results back, written() waits for its bytes, while writeTypes() and valuesOf() return what
// is there at the moment of the call and so belong after a wait.
class GattTest : public BluezWorld {
protected:
    void SetUp() override { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); }

    // A device whose first exported service is GATT (0x1801) with its
    // Service Changed characteristic, as bluetoothd shows every real device:
    // it keeps GAP (0x1800) to itself.
    Device addGattDevice(const std::string& address, const std::string& name) {
        Device device = addDevice(address, name);
        // Added before the services a test adds itself, so it also comes first in path order; the
        // GATT list test relies on that when it expects 1801 at the top.
        const std::string gatt = peer.AddService(device.path, kGattProfile, true);
        peer.AddCharacteristic(gatt, kServiceChanged, {"indicate"});
        return device;
    }

    Device addUartWithGatt(const std::string& address, const std::string& name) {
        // Starts from the GATT service, then stores the object paths of the UART service and its
        // two characteristics in the device, so that tests can notify on rx and read the writes of
        // tx.
        Device device = addGattDevice(address, name);
        device.service = peer.AddService(device.path, kNusService, true);
        device.tx = peer.AddCharacteristic(device.service, kNusTx, {"write", "write-without-response"});
        device.rx = peer.AddCharacteristic(device.service, kNusRx, {"notify"});
        return device;
    }

    // Scanned, found and connected.
    void* connected(const Device& device, const std::string& name) {
        void* handle = scanned(device, name);
        // An ASSERT cannot be used in a function that returns a value, so a failed connection is
        // recorded here and the test goes on with the handle it has.
        EXPECT_TRUE(connect(handle)) << name << " did not connect";
        return handle;
    }

    // Every byte written to the characteristic so far, joined, once `size` have arrived.
    Bytes written(const std::string& characteristic, std::size_t size) {
        Bytes joined;
        // The result of the wait is dropped on purpose: if too few bytes come in time, the
        // caller's comparison fails and shows those that did. Extra bytes show up there as well,
        // because everything written so far is returned and not just the first size bytes.
        eventually([&] {
            // GetWrites gives the whole list again at each try, so without the clear a second try
            // would join the earlier writes twice.
            joined.clear();
            for (const auto& write : peer.GetWrites(characteristic)) {
                joined.insert(joined.end(), write.value.begin(), write.value.end());
            }
            return joined.size() >= size;
        });
        return joined;
    }

    // One entry for each write, in order, so comparing with a vector of one element also proves
    // that the value went out as a single write. It does not wait: call it after written().
    std::vector<std::string> writeTypes(const std::string& characteristic) {
        std::vector<std::string> types;
        for (const auto& write : peer.GetWrites(characteristic)) types.push_back(write.type);
        return types;
    }

    // The payloads of the recorded events of one kind for one instance, in order of arrival. It
    // does not wait, so call it after host.waitFor.
    std::vector<Bytes> valuesOf(const std::string& kind, std::int32_t id) {
        std::vector<Bytes> values;
        for (const auto& event : host.eventsOf(kind, id)) values.push_back(event.bytes);
        return values;
    }

    // Used where a test must show that something does not arrive; there is no event to wait for in
    // that case.
    static void settle() { std::this_thread::sleep_for(300ms); }
};

// ---- the default bindings ----

struct BindingCase {
    // Also becomes the last part of the test's name, where googletest accepts only letters, digits
    // and underscores.
    const char* name;
    const char* service;
    // UUID and BlueZ flags of each characteristic, added to the service in this order. The three
    // index fields below count positions in this vector.
    std::vector<std::pair<std::string, std::vector<std::string>>> characteristics;
    // tx and rx may be the same index, when one characteristic carries both directions.
    std::size_t tx;
    std::size_t rx;
    // Indices that must get a StartNotify. This can hold more than rx: SerialDfb0 subscribes 0 and
    // 1, though its stream uses only 0.
    std::vector<std::size_t> subscribed;
    // The type the peer records for a write: "request" is a write with response, "command" one
    // without.
    const char* writeType;
};

// googletest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the raw bytes of the struct.
void PrintTo(const BindingCase& binding, std::ostream* out) { *out << binding.name; }

class BindingTest : public GattTest, public ::testing::WithParamInterface<BindingCase> {};

// The pass binds the serial characteristics from BlueZ's lower-case
// 128-bit UUIDs, subscribes what the binding subscribes, and a line framing
// then carries messages both ways, one split over several notifications.
TEST_P(BindingTest, BindsAndCarriesLines) {
    const BindingCase& binding = GetParam();
    Device device = addGattDevice("AA:00:00:00:00:01", "Serial");
    const std::string service = peer.AddService(device.path, binding.service, true);
    std::vector<std::string> characteristics;
    for (const auto& [uuid, flags] : binding.characteristics) {
        characteristics.push_back(peer.AddCharacteristic(service, uuid, flags));
    }
    void* handle = connected(device, "Serial");
    const std::int32_t id = __getId(handle);

    for (std::size_t i = 0; i < characteristics.size(); ++i) {
        const bool subscribed = std::count(binding.subscribed.begin(), binding.subscribed.end(), i) > 0;
        // The count is exact in both directions: one StartNotify for a subscribed characteristic
        // and none for the others. There is no wait, so the calls must have reached the peer by
        // the time connect() returned.
        EXPECT_EQ(callsOf("StartNotify", characteristics[i]), subscribed ? 1u : 0u) << "characteristic " << i;
    }

    exported([&] { __setTerminatorBasedStream(handle, "\n", true); });
    exported([&] { __startListening(handle); });
    exported([&] { __sendData(handle, "ping"); });
    // Sending adds the terminator, so the four characters of "ping" leave as five bytes.
    EXPECT_EQ(written(characteristics[binding.tx], 5), bytes("ping\n"));
    // A single entry: the whole line went out in one write, of the type the binding calls for.
    EXPECT_EQ(writeTypes(characteristics[binding.tx]), std::vector<std::string>{binding.writeType});

    // The cuts do not fall on the lines. "hel" completes nothing, "lo\nwo" completes "hello" and
    // leaves "wo" waiting, and "rld\n" completes "world": three notifications, two messages, both
    // delivered without the terminator.
    peer.Notify(characteristics[binding.rx], {bytes("hel"), bytes("lo\nwo"), bytes("rld\n")});
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 2, id));
    EXPECT_EQ(valuesOf("OnBinaryDataReceived", id), (std::vector<Bytes>{bytes("hello"), bytes("world")}));
}

// The cases differ in what the pass has to choose. NordicUart has a characteristic for each
// direction, and its tx allows both write types, where the one with response wins. SerialFfe0 has
// one characteristic for both directions and no write with response. SerialDfb0 also subscribes a
// second characteristic that carries no stream.
INSTANTIATE_TEST_SUITE_P(
    Bluez, BindingTest,
    ::testing::Values(
        BindingCase{"NordicUart", kNusService,
                    {{kNusTx, {"write", "write-without-response"}}, {kNusRx, {"notify"}}}, 0, 1, {1}, "request"},
        BindingCase{"SerialFfe0", "0000ffe0-0000-1000-8000-00805f9b34fb",
                    {{"0000ffe1-0000-1000-8000-00805f9b34fb", {"read", "write-without-response", "notify"}}}, 0, 0,
                    {0}, "command"},
        BindingCase{"SerialDfb0", "0000dfb0-0000-1000-8000-00805f9b34fb",
                    {{"0000dfb1-0000-1000-8000-00805f9b34fb", {"write", "notify"}},
                     {"0000dfb2-0000-1000-8000-00805f9b34fb", {"notify"}}},
                    0, 0, {0, 1}, "request"}),
    [](const ::testing::TestParamInfo<BindingCase>& param) { return std::string(param.param.name); });

TEST_F(GattTest, LengthFramingCarriesA300ByteMessageBothWays) {
    const Device device = addUartWithGatt("AA:00:00:00:00:01", "Uart");
    void* handle = connected(device, "Uart");
    const std::int32_t id = __getId(handle);
    exported([&] { __setLengthBasedStream(handle); });
    exported([&] { __startListening(handle); });

    Bytes payload(300);
    // The cast keeps the low eight bits, so the values run through the whole byte range, zeros
    // included: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    // The frame's header ends in the payload length, high byte first: 0x012C is 256 + 44 = 300. A
    // length above 255 is what puts both length bytes to use.
    Bytes frame = {0x55, 0x55, 0x01, 0x2C};
    frame.insert(frame.end(), payload.begin(), payload.end());

    exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });
    EXPECT_EQ(written(device.tx, frame.size()), frame);

    std::vector<Bytes> pieces;
    // The 304 bytes are cut into 15 pieces of 20 and a last one of 4. The first piece holds the
    // header and 16 bytes of payload, so the receiver has to keep count across notifications.
    for (std::size_t at = 0; at < frame.size(); at += 20) {
        pieces.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(at),
                            frame.begin() + static_cast<std::ptrdiff_t>(std::min(frame.size(), at + 20)));
    }
    peer.Notify(device.rx, pieces);
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 1, id));
    // One event for the 16 notifications, with the header removed.
    EXPECT_EQ(valuesOf("OnBinaryDataReceived", id), std::vector<Bytes>{payload});
}

// A framed message longer than one write of the link goes out as
// consecutive writes of at most that length, which join into the frame:
// without response the characteristic's MTU less 3, or 20 without an MTU.
struct LinkCase {
    const char* name;
    // Empty means that the characteristic never gets an MTU property, which is different from one
    // with the value 23.
    std::optional<std::uint16_t> mtu;
    // The longest write expected for this MTU, and the exact length of all writes but the last.
    std::size_t piece;
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class LinkFitTest : public GattTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LinkFitTest, AFrameLongerThanAWriteGoesOutInPiecesThatJoinIntoIt) {
    Device device = addGattDevice("AA:00:00:00:00:01", "Serial");
    const std::string service = peer.AddService(device.path, "0000ffe0-0000-1000-8000-00805f9b34fb", true);
    const std::string serial =
        peer.AddCharacteristic(service, "0000ffe1-0000-1000-8000-00805f9b34fb", {"write-without-response", "notify"});
    // Set before connecting, so the value is already there when the plug-in meets the
    // characteristic. The next test covers an MTU that changes on a live link.
    if (GetParam().mtu) peer.SetCharacteristic(serial, {{"MTU", sdbus::Variant(*GetParam().mtu)}});
    void* handle = connected(device, "Serial");
    exported([&] { __setLengthBasedStream(handle); });

    Bytes payload(300);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    Bytes frame = {0x55, 0x55, 0x01, 0x2C};
    frame.insert(frame.end(), payload.begin(), payload.end());
    exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });

    EXPECT_EQ(written(serial, frame.size()), frame);
    const auto writes = peer.GetWrites(serial);
    // Division rounded up: the 304 bytes need (304 + 19) / 20 = 16 writes at 20 bytes, and (304 +
    // 181) / 182 = 2 writes at 182.
    ASSERT_EQ(writes.size(), (frame.size() + GetParam().piece - 1) / GetParam().piece);
    // The last write holds the remainder, 4 bytes after pieces of 20 or 122 after one of 182, so
    // it is left out. Writing the bound as i + 1 avoids subtracting from an unsigned size.
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_EQ(writes[i].value.size(), GetParam().piece) << i;
    for (const auto& write : writes) EXPECT_EQ(write.type, "command");
}

// 23 - 3 = 20 gives the same piece as no MTU at all, while 185 - 3 = 182 shows that the property
// is really used.
INSTANTIATE_TEST_SUITE_P(Bluez, LinkFitTest,
                         ::testing::Values(LinkCase{"NoMtu", std::nullopt, 20}, LinkCase{"Mtu23", 23, 20},
                                           LinkCase{"Mtu185", 185, 182}),
                         [](const ::testing::TestParamInfo<LinkCase>& param) { return std::string(param.param.name); });

// A notification usually comes as a Value alone; when BlueZ signals other
// changes with it, the value still arrives and the rest is applied too:
// here the link's MTU, which decides how a frame is cut into writes.
TEST_F(GattTest, AValueSignalledWithOtherChangesArrivesAndTheOthersApply) {
    Device device = addGattDevice("AA:00:00:00:00:01", "Serial");
    const std::string service = peer.AddService(device.path, "0000ffe0-0000-1000-8000-00805f9b34fb", true);
    const std::string serial =
        peer.AddCharacteristic(service, "0000ffe1-0000-1000-8000-00805f9b34fb", {"write-without-response", "notify"});
    void* handle = connected(device, "Serial");
    const std::int32_t id = __getId(handle);
    exported([&] { __setLengthBasedStream(handle); });
    exported([&] { __startListening(handle); });
    const Bytes payload(100, 0x5A);
    // 0x0064 is the payload length of 100, which makes a frame of 104 bytes, longer than either
    // piece expected below.
    Bytes frame = {0x55, 0x55, 0x00, 0x64};
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Each value is a whole one-byte message; the length of the first write
    // of a 104-byte frame tells the MTU in use.
    const auto pieceAfter = [&](std::uint8_t message, std::optional<std::uint16_t> mtu,
                                const std::vector<std::string>& invalidated) {
        // A complete frame with length 1, so the message is delivered from this one signal without
        // waiting for more.
        corvel::test::TestPeer::Properties changed{{"Value", sdbus::Variant(Bytes{0x55, 0x55, 0x00, 0x01, message})}};
        // Put in the same signal as the value, since the point is that neither hides the other.
        if (mtu) changed["MTU"] = sdbus::Variant(*mtu);
        peer.ChangeCharacteristic(serial, changed, invalidated);
        // The message byte is also the number of events to wait for, so the calls must pass 1, 2
        // and so on in order. Waiting here also means the signal has been handled before the next
        // frame is sent.
        EXPECT_TRUE(host.waitFor("OnBinaryDataReceived", message, id));
        // Drops the previous call's frame; otherwise written() would be satisfied by the old bytes
        // and front() would give the old piece length.
        peer.ClearWrites(serial);
        exported([&] { __sendBData(handle, payload.data(), static_cast<std::int32_t>(payload.size())); });
        EXPECT_EQ(written(serial, frame.size()), frame);
        const auto writes = peer.GetWrites(serial);
        // With nothing written this gives 0, which fails the caller's comparison instead of
        // reading the front of an empty vector.
        return writes.empty() ? std::size_t{0} : writes.front().value.size();
    };

    // 53 - 3 = 50.
    EXPECT_EQ(pieceAfter(1, 53, {}), 50u);
    // Here the MTU is named as invalidated and comes without a new value. The length must fall
    // back to 20 and not stay at the 50 of the call before.
    EXPECT_EQ(pieceAfter(2, std::nullopt, {"MTU"}), 20u);
    EXPECT_EQ(valuesOf("OnBinaryDataReceived", id), (std::vector<Bytes>{{1}, {2}}));
}

// ---- values ----

// The watch of the characteristic is in place before StartNotify goes out.
TEST_F(GattTest, AValueSentBeforeTheStartNotifyReplyArrives) {
    const Device device = addUartWithGatt("AA:00:00:00:00:01", "Uart");
    // Has to be set before connecting, because the pass sends the StartNotify that triggers the
    // early value.
    peer.SetCharacteristic(device.rx, {{"EarlyValue", sdbus::Variant(Bytes{1, 2, 3})}});
    void* handle = connected(device, "Uart");
    const std::int32_t id = __getId(handle);

    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    const auto events = host.eventsOf("OnCharacteristicChanged", id);
    EXPECT_EQ(events.front().bytes, (Bytes{1, 2, 3}));
    // In this event first is the characteristic and second the service.
    EXPECT_EQ(events.front().first, kUartRxText);
    EXPECT_EQ(events.front().second, kUartServiceText);
}

TEST_F(GattTest, TenThousandNotificationsArriveInOrder) {
    const Device device = addUartWithGatt("AA:00:00:00:00:01", "Uart");
    void* handle = connected(device, "Uart");
    const std::int32_t id = __getId(handle);
    constexpr std::uint32_t kCount = 10000;

    // The peer writes a running number over the four zeros, high byte first, and leaves 0xAB as it
    // is: notification 258 is 00 00 01 02 AB. The numbers make a lost, doubled or swapped
    // notification visible.
    peer.NotifyBurst(device.rx, Bytes{0, 0, 0, 0, 0xAB}, kCount, 0.0);
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", kCount, id, 120s));
    const auto values = valuesOf("OnCharacteristicChanged", id);
    // Stops the test before values is indexed up to kCount, and also catches surplus events, which
    // the wait alone would let through.
    ASSERT_EQ(values.size(), kCount);
    for (std::uint32_t i = 0; i < kCount; ++i) {
        const Bytes expected = {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                                static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 0xAB};
        // ASSERT ends the test at the first mismatch; after one lost notification all later ones
        // would differ too.
        ASSERT_EQ(values[i], expected) << "notification " << i;
    }
}

// A signal of the wrong shape changes nothing: the next value still
// arrives and the link stays up. A huge value is a value like any other.
TEST_F(GattTest, MalformedSignalsAreIgnored) {
    const Device device = addUartWithGatt("AA:00:00:00:00:01", "Uart");
    void* handle = connected(device, "Uart");
    const std::int32_t id = __getId(handle);

    // Each kind goes with the object that emits it, a characteristic or the device, as both have
    // properties the plug-in watches. "bad-signature" is tried on both.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"value-not-bytes", device.rx}, {"bad-signature", device.rx},  {"unknown-property", device.rx},
        {"connected-not-bool", device.path}, {"rssi-not-int16", device.path}, {"bad-signature", device.path},
    };
    // Serves as the value of the next good notification and as the number of events expected so
    // far. The first one sent is 1, because it is raised before use.
    std::uint8_t marker = 0;
    for (const auto& [kind, path] : kinds) {
        peer.EmitMalformed(path, kind);
        peer.Notify(device.rx, {Bytes{++marker}});
        // A good value after each malformed signal proves that the watch survived it, and spares a
        // wait for something that should not come.
        ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", marker, id)) << kind;
        EXPECT_EQ(valuesOf("OnCharacteristicChanged", id).back(), Bytes{marker}) << kind;
    }
    // Concerns "connected-not-bool" above all: a Connected of the wrong type must not be taken for
    // false.
    EXPECT_TRUE(__isConnected(handle));

    // Longer than any attribute: not a value, so it is ignored too (and
    // what waits for the host stays bounded); the next one arrives.
    peer.EmitMalformed(device.rx, "huge-value");
    peer.Notify(device.rx, {Bytes{++marker}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", marker, id));
    EXPECT_EQ(valuesOf("OnCharacteristicChanged", id).back(), Bytes{marker});
    // The marker stands at 7 here, six from the loop and one after the huge value. Seven events in
    // total mean that no malformed signal was delivered as a value.
    EXPECT_EQ(valuesOf("OnCharacteristicChanged", id).size(), std::size_t{marker});
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
}

// ---- the GATT list ----

TEST_F(GattTest, GattServicesListThePrimaryServicesInPathOrderInTheProductsForms) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Tree");
    const std::string custom = peer.AddService(device.path, "12345678-0000-1000-8000-00805f9b34fb", true);
    peer.AddCharacteristic(custom, "a1b2c3d4-0000-1000-8000-0123456789ab", {"read"});
    // The last argument makes this service a secondary one. It has a characteristic of its own,
    // yet neither may appear in the tree.
    const std::string secondary = peer.AddService(device.path, "0000aaaa-0000-1000-8000-00805f9b34fb", false);
    peer.AddCharacteristic(secondary, "0000aaab-0000-1000-8000-00805f9b34fb", {"read"});
    void* handle = connected(device, "Tree");

    std::int64_t count = 0;
    void* services = __getGattServices(handle, &count);
    std::vector<std::pair<std::string, std::vector<std::string>>> tree;
    // The count comes back as 64 bits while the accessors take a 32-bit index, hence the casts
    // here and in the inner loop.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
        void* service = __getServiceAt(services, i);
        std::int64_t characteristicCount = 0;
        void* characteristics = __getGattServiceCharacteristics(service, &characteristicCount);
        std::vector<std::string> names;
        for (std::int32_t c = 0; c < static_cast<std::int32_t>(characteristicCount); ++c) {
            names.push_back(textOf(__getCharacteristicAt(characteristics, c)));
        }
        tree.emplace_back(textOf(__getServiceName(service)), names);
    }
    // A UUID on the Bluetooth base is shortened to four digits when its upper half is zero
    // (00001801 gives 1801) and to eight otherwise (12345678).
    // a1b2c3d4-0000-1000-8000-0123456789ab looks similar, but its last group is not the base's, so
    // it stays at full length. All forms are in upper case.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"1801", {"2A05"}},
        {kUartServiceText, {"6E400002-B5A3-F393-E0A9-E50E24DCCA9E", kUartRxText}},
        {"12345678", {"A1B2C3D4-0000-1000-8000-0123456789AB"}},
    };
    EXPECT_EQ(tree, expected);
}

// ---- reads, writes, subscriptions ----

// BlueZ signals the value it read before it answers; the host hears one value
// per read, and nothing for a failed read.
TEST_F(GattTest, AReadGivesOneValueAndAFailedReadNone) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Battery");
    const std::string battery = peer.AddService(device.path, kBattery, true);
    const std::string level = peer.AddCharacteristic(battery, kBatteryLevel, {"read", "notify"});
    const std::string broken = peer.AddCharacteristic(battery, "00002a1a-0000-1000-8000-00805f9b34fb", {"read"});
    // The peer answers reads of level with this value and reads of broken with an error, so both
    // outcomes come from the same service.
    peer.SetCharacteristic(level, {{"ReadValue", sdbus::Variant(Bytes{0x64})}});
    peer.SetCharacteristic(broken, {{"ReadError", sdbus::Variant(std::string("org.bluez.Error.NotPermitted"))}});
    void* handle = connected(device, "Battery");
    const std::int32_t id = __getId(handle);

    // Asked for in lower case and short form; the event checked below names the same
    // characteristic in upper case.
    exported([&] { __readCharacteristic(handle, "180f", "2a19"); });
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    const auto first = host.eventsOf("OnCharacteristicChanged", id).front();
    EXPECT_EQ(first.bytes, Bytes{0x64});
    EXPECT_EQ(first.first, "2A19");
    EXPECT_EQ(first.second, "180F");

    // The failed read comes first, so anything it gave would arrive before the second read's value.
    exported([&] { __readCharacteristic(handle, "180F", "2A1A"); });
    // A new value, so that the second read's event cannot be confused with a repeat of the first.
    peer.SetCharacteristic(level, {{"ReadValue", sdbus::Variant(Bytes{0x63})}});
    // Makes sure that the failing read has reached the peer before the next is asked for.
    EXPECT_TRUE(eventually([&] { return callsOf("ReadValue", broken) == 1; }));
    exported([&] { __readCharacteristic(handle, "180F", "2A19"); });
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 2, id));
    // A value delivered twice, once from the signal and once from the reply, could still be on its
    // way when the second event has arrived.
    settle();
    EXPECT_EQ(valuesOf("OnCharacteristicChanged", id), (std::vector<Bytes>{{0x64}, {0x63}}));
    // The refused read leaves no error behind on the instance.
    EXPECT_EQ(__getLastError(handle), 0);
}

// With response when the characteristic allows it (0x08), otherwise without;
// the host's bytes go out as one write either way.
TEST_F(GattTest, WriteCharacteristicChoosesTheTypeByTheWriteProperty) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Writable");
    const std::string service = peer.AddService(device.path, "0000abc0-0000-1000-8000-00805f9b34fb", true);
    const std::string request = peer.AddCharacteristic(service, "0000abc1-0000-1000-8000-00805f9b34fb", {"write"});
    const std::string command =
        peer.AddCharacteristic(service, "0000abc2-0000-1000-8000-00805f9b34fb", {"write-without-response"});
    const std::string both = peer.AddCharacteristic(service, "0000abc3-0000-1000-8000-00805f9b34fb",
                                                    {"write", "write-without-response"});
    void* handle = connected(device, "Writable");

    // At 100 bytes the value is longer than the 20 to which a framed message without response is
    // cut when there is no MTU, so the single write expected below shows that this path does not
    // cut.
    Bytes value(100);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(255 - i);
    // The mixed case is deliberate: UUIDs from the host match in either case.
    for (const char* characteristic : {"ABC1", "abc2", "ABC3"}) {
        exported([&] {
            __writeCharacteristic(handle, value.data(), static_cast<std::int32_t>(value.size()), "ABC0", characteristic);
        });
    }
    // The first element spells out std::pair so that the list's type can be deduced; the other two
    // are converted to it. The characteristic with both properties must use "request".
    for (const auto& [path, type] : {std::pair{request, "request"}, {command, "command"}, {both, "request"}}) {
        EXPECT_EQ(written(path, value.size()), value) << type;
        EXPECT_EQ(writeTypes(path), std::vector<std::string>{type});
    }
}

// Subscriptions asked for before connecting take the place of the default
// binding in the pass; missing ones are reported.
TEST_F(GattTest, RequestedSubscriptionsReplaceTheDefaultBinding) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Battery");
    const std::string battery = peer.AddService(device.path, kBattery, true);
    const std::string level = peer.AddCharacteristic(battery, kBatteryLevel, {"read", "notify"});
    void* handle = scanned(device, "Battery");
    const std::int32_t id = __getId(handle);
    // The three requests, made while the device is scanned but not connected, cover the possible
    // outcomes: a characteristic that exists, one missing from an existing service, and a service
    // that is missing itself.
    exported([&] { __subscribeCharact(handle, "180F", "2A19"); });
    exported([&] { __subscribeCharact(handle, "180F", "2A1B"); });
    exported([&] { __subscribeCharact(handle, "FEED", "0001"); });

    ASSERT_TRUE(connect(handle));
    EXPECT_EQ(callsOf("StartNotify", level), 1u);
    // The device does have the UART service, so the default binding would have subscribed rx had
    // it still applied.
    EXPECT_EQ(callsOf("StartNotify", device.rx), 0u);
    ASSERT_EQ(host.eventsOf("OnServiceNotFound", id).size(), 1u);
    EXPECT_EQ(host.eventsOf("OnServiceNotFound", id).front().first, "FEED");
    // Exactly one: the missing FEED service is reported as a service and not a second time for its
    // characteristic 0001. The service's UUID is in first, the characteristic's in second.
    ASSERT_EQ(host.eventsOf("OnCharacteristicNotFound", id).size(), 1u);
    EXPECT_EQ(host.eventsOf("OnCharacteristicNotFound", id).front().second, "2A1B");

    peer.Notify(level, {Bytes{42}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    EXPECT_EQ(host.eventsOf("OnCharacteristicChanged", id).front().first, "2A19");
}

// A subscription while connected starts notifications at once; one that
// BlueZ refuses leaves the link as it was.
TEST_F(GattTest, SubscribingWhileConnectedAndARefusedStartNotify) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Battery");
    const std::string battery = peer.AddService(device.path, kBattery, true);
    const std::string level = peer.AddCharacteristic(battery, kBatteryLevel, {"read", "notify"});
    // Set before connecting, so it is the default binding's own StartNotify that is refused.
    peer.SetCharacteristic(device.rx, {{"StartNotifyError", sdbus::Variant(std::string("org.bluez.Error.NotPermitted"))}});
    void* handle = connected(device, "Battery");
    const std::int32_t id = __getId(handle);
    // The connection came up although this call failed, and the call was made once.
    EXPECT_EQ(callsOf("StartNotify", device.rx), 1u);

    exported([&] { __subscribeCharact(handle, "180F", "2A19"); });
    // The exported call may return before StartNotify goes out, so the test waits for it and
    // notifies only afterwards.
    EXPECT_TRUE(eventually([&] { return callsOf("StartNotify", level) == 1; }));
    peer.Notify(level, {Bytes{7}});
    ASSERT_TRUE(host.waitFor("OnCharacteristicChanged", 1, id));
    EXPECT_EQ(valuesOf("OnCharacteristicChanged", id), std::vector<Bytes>{{7}});
    EXPECT_TRUE(__isConnected(handle));
    EXPECT_TRUE(host.eventsOf("OnConnectionFailed", id).empty());
}

// Configured TX and RX take the place of the default binding.
TEST_F(GattTest, ConfiguredCharacteristicsCarryTheStream) {
    Device device = addUartWithGatt("AA:00:00:00:00:01", "Custom");
    // Added next to the UART service, so the default binding could apply and the test shows that
    // the configuration wins.
    const std::string service = peer.AddService(device.path, "0000beef-0000-1000-8000-00805f9b34fb", true);
    const std::string in = peer.AddCharacteristic(service, "0000bee1-0000-1000-8000-00805f9b34fb", {"notify"});
    const std::string out = peer.AddCharacteristic(service, "0000bee2-0000-1000-8000-00805f9b34fb", {"write"});
    void* handle = scanned(device, "Custom");
    const std::int32_t id = __getId(handle);
    // Both ends are configured before connecting, since the pass does the binding. One pair is in
    // upper case and the other in lower.
    exported([&] { __setTxCharacteristic(handle, "BEEF", "BEE2"); });
    exported([&] { __setRxCharacteristic(handle, "beef", "bee1"); });
    ASSERT_TRUE(connect(handle));
    EXPECT_EQ(callsOf("StartNotify", in), 1u);
    EXPECT_EQ(callsOf("StartNotify", device.rx), 0u);

    exported([&] { __setTerminatorBasedStream(handle, "\n", true); });
    exported([&] { __startListening(handle); });
    exported([&] { __sendData(handle, "up"); });
    EXPECT_EQ(written(out, 3), bytes("up\n"));
    // Checked after the message has arrived at out, so an empty list here means that the stream
    // did not go to the default transmitter.
    EXPECT_TRUE(peer.GetWrites(device.tx).empty());
    peer.Notify(in, {bytes("down\n")});
    ASSERT_TRUE(host.waitFor("OnBinaryDataReceived", 1, id));
    EXPECT_EQ(valuesOf("OnBinaryDataReceived", id), std::vector<Bytes>{bytes("down")});
}

}  // namespace
}  // namespace bluez_test
