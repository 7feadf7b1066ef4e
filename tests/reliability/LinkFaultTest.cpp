// The remote device drops the link at the worst moments: during discovery,
// in the middle of a framed message, between frames, during a send. After
// each drop the host hears OnConnectionFailed once, can connect again, and
// every whole message the device sent while the link was up (after
// listening) reaches the host exactly once and in order. Each connection
// starts the framing's receive state empty: a message cut by the drop is
// lost, never joined to the first bytes of the next connection.

#include <memory>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace reliability {
namespace {

// 0x55 0x55, the 16-bit length, the payload: the frame the length framing cuts.
Bytes frame(const std::string& payload) {
    Bytes out{0x55, 0x55, static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size() & 0xFF)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes slice(const Bytes& data, std::size_t from, std::size_t to) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<std::string> messagesOf(std::int32_t id) {
    std::vector<std::string> out;
    for (const auto& e : Host::get().eventsOf("OnBinaryDataReceived", id)) out.push_back(text(e.data));
    return out;
}

// One radio's device and a connected, listening instance with the length framing.
class Link {
public:
    virtual ~Link() = default;
    void* instance = nullptr;
    std::int32_t id = 0;

    virtual void deviceSends(const Bytes& data) = 0;
    // The device drops the link now (the platform reports it on its next turn).
    virtual void dropNow() = 0;
    virtual const char* name() const = 0;

    void drop() {
        dropNow();
        corvel_sim_run(1.0);
    }
    void send(const Bytes& data) {
        deviceSends(data);
        corvel_sim_run(0.5);
    }
    std::size_t failures() const { return Host::get().eventsOf("OnConnectionFailed", id).size(); }
    std::size_t connections() const { return Host::get().eventsOf("OnConnected", id).size(); }
};

class LowEnergyLink : public Link {
public:
    LowEnergyLink() : uart(Uart::add("le")) {
        instance = newInstance("le", true);
        __ScanNearbyDevices(instance);
        corvel_sim_ble_advertise(uart.peripheral, -40);
        corvel_sim_run(6.0);
        id = __getId(instance);
    }
    void deviceSends(const Bytes& data) override { uart.notify(data); }
    void dropNow() override { corvel_sim_ble_disconnect(uart.peripheral); }
    const char* name() const override { return "Low Energy"; }
    Uart uart;
};

class ClassicLink : public Link {
public:
    ClassicLink() : serial(Serial::add("cl", "aa-bb-cc-dd-ee-01")) {
        instance = newInstance("cl", false);
        id = __getId(instance);
    }
    void deviceSends(const Bytes& data) override { serial.send(data); }
    void dropNow() override { corvel_sim_classic_close(serial.device); }
    const char* name() const override { return "Classic"; }
    Serial serial;
};

using MakeLink = std::unique_ptr<Link> (*)();

class LinkFault : public HostTest, public ::testing::WithParamInterface<MakeLink> {
protected:
    void SetUp() override {
        HostTest::SetUp();
        link = GetParam()();
        __setLengthBasedStream(link->instance);
        connect(link->instance);
        __startListening(link->instance);
        ASSERT_EQ(__getLastError(link->instance), 0);
    }
    void reconnect() {
        const std::size_t before = link->connections();
        connect(link->instance);
        EXPECT_EQ(link->connections(), before + 1) << link->name();
    }

    std::unique_ptr<Link> link;
};

TEST_P(LinkFault, AMessageCutByADropIsNeverJoinedToTheNextConnection) {
    // Drops inside a frame at different places: in the preamble, in the
    // length, right after the header, inside and before the last byte; and a
    // header announcing 65,535 bytes of which 1,000 came.
    const std::vector<std::string> payloads = {"first", "second message", "third", "xyz", "the fifth one", "hello"};
    std::vector<Bytes> cutFrames;
    const std::vector<std::size_t> cuts = {1, 3, 4, 6, 16};
    for (std::size_t k = 0; k < cuts.size(); ++k) cutFrames.push_back(slice(frame(payloads[k]), 0, cuts[k]));
    Bytes longHeader{0x55, 0x55, 0xFF, 0xFF};
    longHeader.insert(longHeader.end(), 1000, 0x41);
    cutFrames.push_back(longHeader);
    for (std::size_t k = 0; k < payloads.size(); ++k) {
        link->send(cutFrames[k]);
        EXPECT_EQ(messagesOf(link->id).size(), k) << "a part of a message was delivered";
        link->drop();
        EXPECT_EQ(link->failures(), k + 1) << link->name();
        EXPECT_FALSE(__isConnected(link->instance));
        reconnect();
        link->send(frame(payloads[k]));
        EXPECT_EQ(messagesOf(link->id).size(), k + 1) << link->name() << ": the message after cut " << k;
    }
    EXPECT_EQ(messagesOf(link->id), payloads) << link->name();
}

TEST_P(LinkFault, ADropBetweenFramesLosesNothingAndAddsNothing) {
    link->send(frame("one"));
    link->send(frame("two"));
    link->drop();
    reconnect();
    // Several frames in one chunk, then a frame split over chunks.
    Bytes burst = frame("three");
    const Bytes four = frame("four");
    burst.insert(burst.end(), four.begin(), four.end());
    link->send(burst);
    const Bytes five = frame("five");
    for (std::uint8_t b : five) link->send(Bytes{b});
    EXPECT_EQ(messagesOf(link->id), (std::vector<std::string>{"one", "two", "three", "four", "five"})) << link->name();
    EXPECT_EQ(link->failures(), 1u);
}

// The write observer runs inside the plug-in's write: the device drops the
// link right there, in the middle of the host's send.
struct DropInsideWrite {
    Link* link = nullptr;
    int writes = 0;
    static void observe(void* context, int, int, const unsigned char*, uint64_t, int) {
        auto* self = static_cast<DropInsideWrite*>(context);
        if (++self->writes == 1) self->link->dropNow();
    }
};

TEST_P(LinkFault, ADropDuringASendLeavesTheInstanceAbleToReconnectAndSend) {
    DropInsideWrite dropper{link.get()};
    corvel_sim_on_write(&DropInsideWrite::observe, &dropper);
    __sendData(link->instance, "cut short");
    corvel_sim_on_write(nullptr, nullptr);
    EXPECT_EQ(dropper.writes, 1);
    corvel_sim_run(1.0);
    EXPECT_EQ(link->failures(), 1u) << link->name();

    // Not connected now: a send is refused with 9 and reaches nothing.
    DeviceWrites writes;
    __sendData(link->instance, "refused");
    EXPECT_EQ(__getLastError(link->instance), 9);
    reconnect();
    __sendData(link->instance, "after");
    link->send(frame("reply"));
    ASSERT_EQ(writes.all().size(), 1u) << link->name();
    EXPECT_EQ(writes.all().front().data, frame("after"));
    EXPECT_EQ(messagesOf(link->id), std::vector<std::string>{"reply"});
}

TEST_P(LinkFault, ASendRightAfterTheLinkDroppedDoesNotReachTheDevice) {
    // The device has dropped the link, the platform has not reported it yet.
    DeviceWrites writes;
    link->dropNow();
    __sendData(link->instance, "into the void");
    corvel_sim_run(1.0);
    EXPECT_EQ(link->failures(), 1u);
    reconnect();
    __sendData(link->instance, "ok");
    corvel_sim_run(0.5);
    const auto all = writes.all();
    ASSERT_EQ(all.size(), 1u) << link->name();
    EXPECT_EQ(all.front().data, frame("ok")) << link->name();
}

// A reset takes every device out of range at once: the host hears of the
// lost link as from a real radio, and a send is refused instead of vanishing.
TEST_P(LinkFault, AResetOfTheWorldEndsTheLinkAsALostDevice) {
    DeviceWrites writes;
    corvel_sim_reset();
    corvel_sim_run(1.0);
    EXPECT_EQ(link->failures(), 1u) << link->name();
    EXPECT_FALSE(__isConnected(link->instance)) << link->name();
    __sendData(link->instance, "gone");
    EXPECT_EQ(__getLastError(link->instance), 9) << link->name();
    EXPECT_TRUE(writes.all().empty());
}

const std::vector<MakeLink> kRadios = {
    +[]() -> std::unique_ptr<Link> { return std::make_unique<LowEnergyLink>(); },
    +[]() -> std::unique_ptr<Link> { return std::make_unique<ClassicLink>(); },
};

std::string radioName(const ::testing::TestParamInfo<MakeLink>& radio) {
    return radio.index == 0 ? "LowEnergy" : "Classic";
}

INSTANTIATE_TEST_SUITE_P(Radios, LinkFault, ::testing::ValuesIn(kRadios), radioName);

// Every built-in framing starts each connection empty; a host-defined
// framing is handed the chunks as they come and keeps its own state.
class FramingPerConnection : public HostTest, public ::testing::WithParamInterface<MakeLink> {};

TEST_P(FramingPerConnection, EachConnectionStartsTheFramingEmpty) {
    struct Case {
        const char* name;
        void (*choose)(void* instance);
        Bytes cut;      // what the lost link left unfinished
        Bytes message;  // the new connection's first message
        std::string delivered;
    };
    const auto bytes = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    const std::vector<Case> cases = {
        {"one-byte terminator", [](void* h) { __setTerminatorBasedStream(h, "\n", true); }, bytes("abc"),
         bytes("hello\n"), "hello"},
        {"text terminator", [](void* h) { __setTerminatorBasedStream(h, "END", true); }, bytes("abcE"),
         bytes("NDhelloEND"), "NDhello"},
        {"byte terminator",
         [](void* h) {
             const unsigned char terminator[] = {0xAA, 0xBB};
             __setBytesTerminatorBasedStream(h, terminator, 2, true);
         },
         Bytes{'a', 'b', 0xAA}, Bytes{0xBB, 'h', 'i', 0xAA, 0xBB}, "\xBBhi"},
        {"fixed length", [](void* h) { __setFixedLengthBasedStream(h, 4); }, bytes("ab"), bytes("wxyz"), "wxyz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        corvel_sim_reset();
        Host::get().clear();
        const std::unique_ptr<Link> link = GetParam()();
        c.choose(link->instance);
        connect(link->instance);
        __startListening(link->instance);
        link->send(c.cut);
        link->drop();
        connect(link->instance);
        ASSERT_TRUE(__isConnected(link->instance)) << link->name();
        link->send(c.message);
        std::vector<std::string> delivered = messagesOf(link->id);
        for (const auto& e : Host::get().eventsOf("OnDataReceived", link->id)) delivered.push_back(e.first);
        EXPECT_EQ(delivered, std::vector<std::string>{c.delivered}) << link->name();
    }
}

INSTANTIATE_TEST_SUITE_P(Radios, FramingPerConnection, ::testing::ValuesIn(kRadios), radioName);

class DiscoveryFault : public HostTest {};

TEST_F(DiscoveryFault, LowEnergyDeviceDropsTheLinkDuringGattDiscovery) {
    // The Tx and Rx characteristics are configured, and a service the device
    // lacks is requested: its OnServiceNotFound comes in the middle of the
    // discovery pass, after the services were reported and before their
    // characteristics were, and the device drops the link right there.
    const Uart uart = Uart::add("le");
    void* h = foundLowEnergy("le", uart.peripheral);
    const std::int32_t id = __getId(h);
    __setTxCharacteristic(h, kUartService, kUartTx);
    __setRxCharacteristic(h, kUartService, kUartRx);
    __subscribeCharact(h, "180F", "2A19");
    __setLengthBasedStream(h);
    bool dropOnce = true;
    Host::get().setHook([&](const Event& e) {
        if (e.kind == "OnServiceNotFound" && dropOnce) {
            dropOnce = false;
            corvel_sim_ble_disconnect(uart.peripheral);
        }
    });
    __Connect(h);
    corvel_sim_run(2.0);
    ASSERT_FALSE(dropOnce) << "the discovery pass never reached its service check";
    EXPECT_FALSE(__isConnected(h));
    EXPECT_TRUE(Host::get().eventsOf("OnConnected", id).empty());
    EXPECT_EQ(Host::get().eventsOf("OnConnectionFailed", id).size(), 1u);

    // Connecting again runs a whole new pass, which completes.
    __Connect(h);
    corvel_sim_run(2.0);
    ASSERT_TRUE(__isConnected(h)) << "the pass after a cut-short one never completed";
    EXPECT_EQ(Host::get().eventsOf("OnConnected", id).size(), 1u);
    __startListening(h);
    uart.notify(frame("after discovery"));
    corvel_sim_run(0.5);
    EXPECT_EQ(messagesOf(id), std::vector<std::string>{"after discovery"});
}

TEST_F(DiscoveryFault, ClassicDeviceDropsTheLinkWhileTheChannelOpens) {
    const Serial serial = Serial::add("cl", "aa-bb-cc-dd-ee-01");
    void* h = newInstance("cl", false);
    const std::int32_t id = __getId(h);
    __setLengthBasedStream(h);
    corvel_sim_classic_set_open_mode(serial.device, 3);  // accepted, never completes
    __Connect(h);
    corvel_sim_run(1.0);
    corvel_sim_classic_close(serial.device);
    corvel_sim_run(1.0);
    EXPECT_EQ(Host::get().eventsOf("OnConnectionFailed", id).size(), 1u);
    EXPECT_FALSE(__isConnected(h));

    corvel_sim_classic_set_open_mode(serial.device, 0);
    connect(h);
    __startListening(h);
    serial.send(frame("opened"));
    corvel_sim_run(0.5);
    EXPECT_EQ(messagesOf(id), std::vector<std::string>{"opened"});
}

TEST_F(DiscoveryFault, ClassicDeviceDropsTheLinkDuringAnInquiry) {
    const Serial serial = Serial::add("cl", "aa-bb-cc-dd-ee-01");
    Serial::add("other", "aa-bb-cc-dd-ee-02");
    void* h = newInstance("cl", false);
    const std::int32_t id = __getId(h);
    __setLengthBasedStream(h);
    connect(h);
    __startListening(h);
    serial.send(slice(frame("split by the inquiry"), 0, 9));
    corvel_sim_run(0.5);
    ASSERT_TRUE(__ScanNearbyDevices(h));
    corvel_sim_run(1.0);
    corvel_sim_classic_close(serial.device);
    corvel_sim_run(12.0);
    EXPECT_EQ(Host::get().eventsOf("OnConnectionFailed", id).size(), 1u);
    EXPECT_EQ(Host::get().eventsOf("OnScanEnded", id).size(), 1u);
    EXPECT_EQ(__getDevicesListLength(__getNearbyDevicesList(h)), 2u);

    // The new connection starts the framing empty: the rest of the cut frame
    // is no message, the next whole frame is.
    connect(h);
    const Bytes whole = frame("split by the inquiry");
    serial.send(slice(whole, 9, whole.size()));
    serial.send(frame("after"));
    corvel_sim_run(0.5);
    EXPECT_EQ(messagesOf(id), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace reliability
