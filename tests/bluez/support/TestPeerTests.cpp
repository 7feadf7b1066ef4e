// The C++ client of the test peer against the peer itself: each control call
// reaches the peer with the signature it expects, and what it builds is what a
// BlueZ client sees on org.bluez.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bluez/support/TestPeer.h"

namespace corvel::test {
namespace {

using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

// Serves both as the interface to call and as the key under which GetManagedObjects lists the
// properties.
const char* const kDevice1 = "org.bluez.Device1";
const char* const kCharacteristic1 = "org.bluez.GattCharacteristic1";

// A BlueZ client of its own beside the control client, as the plug-in is.
class ProfileObject;

// Gives each test two connections to the same bus: peer_ builds and changes the world through the
// control interface, while client_ looks at org.bluez from outside. Keeping them apart means a
// result seen through client_ really crossed the bus, and that the recorded sender can be told
// from the control client.
class TestPeerClient : public ::testing::Test {
protected:
    // An adapter and a paired device with the serial port profile, connected
    // through `profile`: the device's path and the client's end of the socket.
    std::pair<std::string, int> connectSerialPort(ProfileObject& profile, const std::string& address);

    TestPeerClient()
        : client_(sdbus::createSessionBusConnectionWithAddress(testPeerEnvironment().busAddress)) {}

    // Asks anew on each call and returns a copy, so a test must call it again to see a change made
    // since.
    ManagedObjects managedObjects() {
        auto root = sdbus::createProxy(*client_, "org.bluez", "/");
        ManagedObjects objects;
        root->callMethod("GetManagedObjects").onInterface("org.freedesktop.DBus.ObjectManager").storeResultsTo(objects);
        return objects;
    }

    // Creates the proxy on client_, so the result must not outlive the fixture. Calls made through
    // it carry client_'s unique name as sender.
    std::unique_ptr<sdbus::IProxy> bluez(const std::string& path) {
        return sdbus::createProxy(*client_, "org.bluez", path);
    }

    // Asks the bus daemon, not the peer, who holds the name. When nobody does, the daemon's error
    // is thrown as sdbus::Error.
    std::string bluezOwner() {
        auto daemon = sdbus::createProxy(*client_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        std::string owner;
        daemon->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(std::string("org.bluez"))
            .storeResultsTo(owner);
        return owner;
    }

    // Returns an empty string when the action succeeds, so comparing with an expected error name
    // also fails if no error came. Exceptions other than sdbus::Error pass through and fail the
    // test.
    std::string errorName(const std::function<void()>& action) {
        try {
            action();
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
        return "";
    }

    // Built before client_, so a missing environment variable is reported by TestPeer's
    // constructor before the second connection is tried.
    TestPeer peer_;
    std::unique_ptr<sdbus::IConnection> client_;
};

TEST_F(TestPeerClient, WorldBuiltThroughTheClientIsWhatBluezClientsSee) {
    EXPECT_EQ(peer_.AddAdapter("hci0", "00:11:22:33:44:55", true), "/org/bluez/hci0");
    // The address is given in lower case and the UUID in upper case on purpose: the checks below
    // expect the opposite case, so they prove that the peer normalizes both.
    const std::string device = peer_.AddDevice(
        "hci0", "aa:bb:cc:dd:ee:01",
        {{"Name", sdbus::Variant(std::string("Meter"))},
         {"RSSI", sdbus::Variant(std::int16_t{-61})},
         {"AddressType", sdbus::Variant(std::string("random"))},
         {"UUIDs", sdbus::Variant(std::vector<std::string>{"6E400001-B5A3-F393-E0A9-E50E24DCCA9E"})}});
    // The path carries the address in upper case with underscores for colons: aa:bb:cc:dd:ee:01
    // becomes dev_AA_BB_CC_DD_EE_01.
    EXPECT_EQ(device, "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");

    const ManagedObjects objects = managedObjects();
    ASSERT_EQ(objects.count(sdbus::ObjectPath(device)), 1U);
    const auto& props = objects.at(sdbus::ObjectPath(device)).at(kDevice1);
    EXPECT_EQ(props.at("Address").get<std::string>(), "AA:BB:CC:DD:EE:01");
    EXPECT_EQ(props.at("Name").get<std::string>(), "Meter");
    // Checks the type held by the variant before the value, since a client reading an int16 would
    // fail on any wider integer even if it also held -61.
    ASSERT_TRUE(props.at("RSSI").containsValueOfType<std::int16_t>());
    EXPECT_EQ(props.at("RSSI").get<std::int16_t>(), -61);
    EXPECT_FALSE(props.at("Connected").get<bool>());
    EXPECT_EQ(props.at("Adapter").get<sdbus::ObjectPath>(), "/org/bluez/hci0");
    EXPECT_EQ(props.at("UUIDs").get<std::vector<std::string>>(),
              std::vector<std::string>{"6e400001-b5a3-f393-e0a9-e50e24dcca9e"});

    peer_.SetDeviceProperties(device, {{"Paired", sdbus::Variant(true)}});
    // Needs a fresh snapshot, because objects was copied before Paired was set.
    EXPECT_TRUE(managedObjects().at(sdbus::ObjectPath(device)).at(kDevice1).at("Paired").get<bool>());

    peer_.RemoveDevice(device);
    EXPECT_EQ(managedObjects().count(sdbus::ObjectPath(device)), 0U);
}

TEST_F(TestPeerClient, AdvertiseNeedsAFilteredDiscoveryAndCallsAreRecordedWithTheirSender) {
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    const std::string device =
        peer_.AddDevice("hci0", "AA:BB:CC:DD:EE:02", {{"AddressType", sdbus::Variant(std::string("public"))}});
    // Nobody is discovering yet, so the advertisement is reported as not delivered. The same call
    // returns true once client_ has set its filter and started discovery.
    EXPECT_FALSE(peer_.Advertise(device, -50));

    auto adapter = bluez("/org/bluez/hci0");
    std::map<std::string, sdbus::Variant> filter{{"Transport", sdbus::Variant(std::string("le"))},
                                                 {"DuplicateData", sdbus::Variant(true)}};
    adapter->callMethod("SetDiscoveryFilter").onInterface("org.bluez.Adapter1").withArguments(filter);
    adapter->callMethod("StartDiscovery").onInterface("org.bluez.Adapter1");
    EXPECT_TRUE(peer_.Advertise(device, -50));

    const std::vector<TestPeer::Call> calls = peer_.GetCalls();
    // Only the two calls made by client_ are listed; AddAdapter, AddDevice and Advertise came over
    // the control interface and leave no entry. The assertion also guards the indexing below.
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[0].method, "SetDiscoveryFilter");
    EXPECT_EQ(calls[1].method, "StartDiscovery");
    EXPECT_EQ(calls[1].path, "/org/bluez/hci0");
    EXPECT_EQ(calls[1].sender, client_->getUniqueName());
}

TEST_F(TestPeerClient, CharacteristicOptionsWritesAndReadsGoThroughTheClient) {
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    const std::string device =
        peer_.AddDevice("hci0", "AA:BB:CC:DD:EE:03", {{"AddressType", sdbus::Variant(std::string("random"))}});
    const std::string service = peer_.AddService(device, "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
    const std::string rx = peer_.AddCharacteristic(service, "6e400002-b5a3-f393-e0a9-e50e24dcca9e",
                                                   {"write", "write-without-response", "read"});
    EXPECT_EQ(service, device + "/service0001");
    // The characteristic's number follows on from its service's, 0001 and then 0002, and its path
    // is nested under the service.
    EXPECT_EQ(rx, service + "/char0002");
    // The MTU is wrapped as a uint16 because the variant keeps the C++ type it was made from, and
    // the end of this test checks for exactly that type.
    peer_.SetCharacteristic(rx, {{"ReadValue", sdbus::Variant(TestPeer::Bytes{1, 2, 3})},
                                 {"MTU", sdbus::Variant(std::uint16_t{185})}});

    bluez(device)->callMethod("Connect").onInterface(kDevice1);
    auto characteristic = bluez(rx);
    TestPeer::Bytes read;
    characteristic->callMethod("ReadValue").onInterface(kCharacteristic1)
        .withArguments(std::map<std::string, sdbus::Variant>{}).storeResultsTo(read);
    EXPECT_EQ(read, (TestPeer::Bytes{1, 2, 3}));
    // Two writes that differ in their options: the first names its type, the second passes an
    // empty map. GetWrites must keep them in order and give "command" for one and an empty type
    // for the other.
    characteristic->callMethod("WriteValue").onInterface(kCharacteristic1)
        .withArguments(TestPeer::Bytes{9, 8}, std::map<std::string, sdbus::Variant>{
                                                  {"type", sdbus::Variant(std::string("command"))}});
    characteristic->callMethod("WriteValue").onInterface(kCharacteristic1)
        .withArguments(TestPeer::Bytes{7}, std::map<std::string, sdbus::Variant>{});

    const std::vector<TestPeer::Write> writes = peer_.GetWrites(rx);
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[0].value, (TestPeer::Bytes{9, 8}));
    EXPECT_EQ(writes[0].type, "command");
    EXPECT_EQ(writes[1].value, (TestPeer::Bytes{7}));
    EXPECT_EQ(writes[1].type, "");
    // Clearing is checked after the contents, as it leaves nothing to compare.
    peer_.ClearWrites(rx);
    EXPECT_TRUE(peer_.GetWrites(rx).empty());

    const ManagedObjects objects = managedObjects();
    const auto& props = objects.at(sdbus::ObjectPath(rx)).at(kCharacteristic1);
    ASSERT_TRUE(props.at("MTU").containsValueOfType<std::uint16_t>());
    EXPECT_EQ(props.at("MTU").get<std::uint16_t>(), 185);
}

TEST_F(TestPeerClient, ServiceStopReleasesTheNameWhileTheControlInterfaceStaysReachable) {
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    // The peer serves org.bluez and the control interface from one connection, so the owner of the
    // name is the very unique name that peer_ addresses.
    EXPECT_EQ(bluezOwner(), peer_.peerName());

    peer_.StopService();
    // The error comes from the bus daemon and shows that the name is really released, not just
    // that the peer has stopped answering.
    EXPECT_EQ(errorName([&] { bluezOwner(); }), "org.freedesktop.DBus.Error.NameHasNoOwner");
    // Added while org.bluez has no owner. This shows that control calls still work, and the last
    // check shows that the device is there once the name is back.
    const std::string device = peer_.AddDevice("hci0", "AA:BB:CC:DD:EE:04");

    peer_.StartService();
    EXPECT_EQ(bluezOwner(), peer_.peerName());
    EXPECT_EQ(managedObjects().count(sdbus::ObjectPath(device)), 1U);
}

// A Profile1 object on its own connection with its own event loop thread, as
// the plug-in's Classic side has: the socket must survive the trip through
// sd-bus's descriptor passing.
class ProfileObject {
public:
    // The object is fully registered before the event loop starts, so no NewConnection can reach
    // it half set up.
    explicit ProfileObject(const std::string& busAddress)
        : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)),
          object_(sdbus::createObject(*connection_, "/corvel/profile")) {
        object_->registerMethod("NewConnection")
            .onInterface("org.bluez.Profile1")
            .implementedAs([this](const sdbus::ObjectPath& device, const sdbus::UnixFd& fd,
                                  const std::map<std::string, sdbus::Variant>&) {
                // The handler runs on the event loop thread while the test waits in connection(),
                // so the device and the descriptor are set together under the mutex.
                std::lock_guard lock(mutex_);
                device_ = device;
                // Copying an sdbus::UnixFd duplicates the descriptor, so fd_ stays open after the
                // message that brought it is gone.
                fd_ = fd;
                changed_.notify_all();
            });
        object_->finishRegistration();
        connection_->enterEventLoopAsync();
    }

    // Stops the loop and joins its thread before the members go. Without it the handler could
    // still use the mutex or fd_ while they are being destroyed.
    ~ProfileObject() { connection_->leaveEventLoop(); }

    // Has to go out on connection_, because the profile is called back on the connection that
    // registered it, at the object path given here. That path must be the one the constructor
    // registered.
    void registerSerialPort() {
        auto manager = sdbus::createProxy(*connection_, "org.bluez", "/org/bluez");
        manager->callMethod("RegisterProfile").onInterface("org.bluez.ProfileManager1")
            .withArguments(sdbus::ObjectPath("/corvel/profile"), std::string(kSerialPort),
                           std::map<std::string, sdbus::Variant>{{"Role", sdbus::Variant(std::string("client"))}});
    }

    // The descriptor handed over, and the device it is for; waits (bounded) for it.
    std::pair<std::string, int> connection() {
        std::unique_lock lock(mutex_);
        // The predicate covers both a descriptor that came before the wait began and a spurious
        // wakeup. After 10 s without one, the result is an empty device and -1, which callers
        // catch with ASSERT_GE(fd, 0).
        changed_.wait_for(lock, std::chrono::seconds(10), [this] { return fd_.isValid(); });
        // Hands out the bare number while fd_ keeps ownership: the caller must not close it, nor
        // use it after this object is destroyed.
        return {device_, fd_.get()};
    }

    static constexpr const char* kSerialPort = "00001101-0000-1000-8000-00805f9b34fb";

private:
    // Declared before object_, so it is destroyed after the object that was created on it.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string device_;
    // Starts out invalid, holding -1, which is what connection() waits on.
    sdbus::UnixFd fd_;
};

std::pair<std::string, int> TestPeerClient::connectSerialPort(ProfileObject& profile, const std::string& address) {
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    const std::string device = peer_.AddDevice(
        "hci0", address,
        {{"Paired", sdbus::Variant(true)},
         {"UUIDs", sdbus::Variant(std::vector<std::string>{ProfileObject::kSerialPort})}});
    // The profile must be known before ConnectProfile asks for it. The request then goes out on
    // client_, while the descriptor arrives on the profile's own connection.
    profile.registerSerialPort();
    bluez(device)->callMethod("ConnectProfile").onInterface(kDevice1)
        .withArguments(std::string(ProfileObject::kSerialPort));
    const auto [path, fd] = profile.connection();
    // An EXPECT because ASSERT macros return without a value and cannot be used in a function that
    // returns one. Callers check the descriptor themselves.
    EXPECT_EQ(path, device);
    return {device, fd};
}

TEST_F(TestPeerClient, ConnectProfileHandsAnEchoingSocketToAnSdbusProfileObject) {
    ProfileObject profile(testPeerEnvironment().busAddress);
    const auto [device, fd] = connectSerialPort(profile, "AA:BB:CC:DD:EE:06");
    ASSERT_GE(fd, 0);

    // Bounds each read to 10 s, so a missing echo shows up as -1 and fails the test where it would
    // otherwise hang.
    timeval bound{10, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    const std::string sent = "frame";
    ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    std::string echoed;
    char buffer[64];
    // A stream socket may deliver the echo in pieces, for example 3 bytes and then 2 of "frame",
    // so the loop reads until all 5 are there.
    while (echoed.size() < sent.size()) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        echoed.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(echoed, sent);
    EXPECT_EQ(peer_.SocketReceived(device), (TestPeer::Bytes{'f', 'r', 'a', 'm', 'e'}));

    peer_.SocketClose(device);
    // A read of 0 is end of file: the peer has closed its end and no echoed bytes were left over.
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 0);
}

// The device end that stops reading keeps its socket open: the client's
// writes fail, it sees no end of file, and the device can still send.
TEST_F(TestPeerClient, SocketStopReadingRefusesWritesButKeepsTheSocketOpen) {
    ProfileObject profile(testPeerEnvironment().busAddress);
    const auto [device, fd] = connectSerialPort(profile, "AA:BB:CC:DD:EE:07");
    ASSERT_GE(fd, 0);

    peer_.SocketStopReading(device);
    const char byte = 'x';
    // Cleared so that the EPIPE checked below can only come from this send.
    errno = 0;
    // MSG_NOSIGNAL turns the broken pipe into an error; without it SIGPIPE would end the whole
    // test process.
    EXPECT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), -1);
    EXPECT_EQ(errno, EPIPE);
    // Here the read is meant to time out, so the bound is only 200 ms. A result of -1 means that
    // nothing came, whereas 0 would mean the socket had been closed.
    timeval bound{0, 200000};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    char buffer[64];
    EXPECT_EQ(read(fd, buffer, sizeof buffer), -1) << "an end of file, or bytes nobody sent";

    // Back to 10 s, because data is expected from now on and 200 ms might be too short on a busy
    // machine.
    bound = {10, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
    peer_.SocketSend(device, {'o', 'k'});
    std::string got;
    while (got.size() < 2) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "ok");
}

TEST_F(TestPeerClient, BadControlCallsAreErrorsNotSilence) {
    // The adapter hci9 was never added, so the device has no parent to go under.
    EXPECT_EQ(errorName([&] { peer_.AddDevice("hci9", "AA:BB:CC:DD:EE:05"); }), "org.corvel.TestPeer1.Error.NotFound");
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    const std::string device = peer_.AddDevice("hci0", "AA:BB:CC:DD:EE:05");
    // The device exists this time but has no socket, which gives an error of its own and not
    // NotFound.
    EXPECT_EQ(errorName([&] { peer_.SocketSend(device, {1}); }), "org.corvel.TestPeer1.Error.NotConnected");
    EXPECT_EQ(errorName([&] { peer_.SetConnectMode(device, "sometimes"); }), "org.corvel.TestPeer1.Error.InvalidArgs");
    // A D-Bus error name needs at least two parts joined by a dot. "nodots" has none, so the fault
    // is refused when it is set and not later, when Connect is called.
    EXPECT_EQ(errorName([&] { peer_.SetMethodFault("Connect", "error:nodots"); }),
              "org.corvel.TestPeer1.Error.InvalidArgs");
    EXPECT_EQ(errorName([&] { peer_.EmitMalformed(device, "no-such-kind"); }), "org.corvel.TestPeer1.Error.InvalidArgs");
}

}  // namespace
}  // namespace corvel::test
