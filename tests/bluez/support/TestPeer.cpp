/*
 * Drives a test peer over D-Bus: each control method packs its arguments into one synchronous call
 * through the call template, and those that want a result go through query, which decodes it.
 * Starting and stopping the bus itself takes another route, a command written to a FIFO and an
 * answer polled from a file, because no D-Bus call can work while the bus is down. The
 * constructors and StartBusAndPeer set up the connection and proxy that the control calls need,
 * and StopBusAndPeer drops them, so control calls are valid only while both exist.
 */
#include "bluez/support/TestPeer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvel::test {

namespace {

const char* const kInterface = "org.corvel.TestPeer1";
const char* const kPath = "/org/corvel/TestPeer";
// The peer answers every control call at once; this only bounds a broken one.
constexpr std::chrono::seconds kCallTimeout{10};

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// test empty().
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

TestPeerEnvironment testPeerEnvironment() {
    TestPeerEnvironment environment{environmentValue("DBUS_SYSTEM_BUS_ADDRESS"),
                                    environmentValue("CORVEL_TEST_PEER")};
    // Only the address is required here. The peer name may be empty, because a bus can run without
    // a peer; the TestPeer constructor makes that check for those who need one.
    if (environment.busAddress.empty()) {
        throw std::runtime_error("DBUS_SYSTEM_BUS_ADDRESS is not set: run the test under tests/bluez/with-bus");
    }
    return environment;
}

TestPeer::TestPeer() : TestPeer(testPeerEnvironment().busAddress, testPeerEnvironment().peerName) {}

TestPeer::TestPeer(const std::string& busAddress, const std::string& peerName)
    : peerName_(peerName) {
    // Checked before anything is opened, so a missing peer is reported by its cause and not as a
    // failed call later on.
    if (peerName_.empty()) {
        throw std::runtime_error("CORVEL_TEST_PEER is not set: the bus has no test peer (with-bus --no-peer?)");
    }
    // Despite its name this opens a bus client connection to any address.
    connection_ = sdbus::createSessionBusConnectionWithAddress(busAddress);
    // The proxy works through *connection_, so the connection has to exist first and outlive it.
    proxy_ = sdbus::createProxy(*connection_, peerName_, kPath);
}

// Members are destroyed in reverse order of declaration, so proxy_ goes before the connection_ it
// refers to.
TestPeer::~TestPeer() = default;

namespace {

// Gives with-bus one command (see with-bus) and waits, at most `limit`, for
// its answer; the words after the number (the new peer's name for `start`).
std::string busCommand(const std::string& verb, const std::string& expected, std::chrono::milliseconds limit) {
    const std::string control = environmentValue("CORVEL_TEST_BUS_CONTROL");
    if (control.empty()) throw std::runtime_error("CORVEL_TEST_BUS_CONTROL is not set: run under tests/bluez/with-bus");
    // Counts commands for the whole process, from 1, so that each answer can be told from earlier
    // ones: the first stop is sent as "stop 1" and a following start as "start 2". A command that
    // fails still uses up its number.
    static int commands = 0;
    const std::string number = std::to_string(++commands);
    // with-bus holds the FIFO open for reading, so this open does not block.
    const int fifo = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once, so this also catches a
    // with-bus that is gone.
    if (fifo < 0) throw std::runtime_error("cannot open " + control);
    const std::string command = verb + " " + number + "\n";
    // The command goes out in one write, and a short write counts as a failure, since half a
    // command could not be understood.
    const bool written = write(fifo, command.data(), command.size()) == static_cast<ssize_t>(command.size());
    close(fifo);
    if (!written) throw std::runtime_error("cannot write to " + control);

    // The limit runs from after the write, on the steady clock, so a change of the system time
    // neither shortens nor stretches it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Reopened on each round to read from the top. A file that does not exist yet gives no
        // lines and simply leads to another round.
        std::ifstream replies(control + ".reply");
        for (std::string line; std::getline(replies, line);) {
            std::istringstream words(line);
            std::string outcome, n, rest;
            // An answer is an outcome, a number and perhaps one more word: "started 2 :1.0" gives
            // outcome "started", n "2" and then rest ":1.0".
            words >> outcome >> n;
            if (n != number) continue;
            // The right number with another outcome is a definite failure, so it throws now and
            // does not wait for the deadline.
            if (outcome != expected) throw std::runtime_error("with-bus: " + verb + " failed");
            // Leaves rest empty when the line has no third word, which is why StartBusAndPeer
            // checks the name.
            words >> rest;
            return rest;
        }
        // Tested after the file was read, so even a limit of zero gets one look, and an answer
        // that arrives during the last sleep is still found.
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("with-bus: no answer to " + verb);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

// Lets go of the proxy and then its connection before the bus is killed, so this client holds no
// connection that dies with it. If the command throws, the client stays disconnected.
void TestPeer::StopBusAndPeer(std::chrono::milliseconds limit) {
    proxy_.reset();
    connection_.reset();
    busCommand("stop", "stopped", limit);
}

void TestPeer::StartBusAndPeer(std::chrono::milliseconds limit) {
    const std::string name = busCommand("start", "started", limit);
    // Thrown before a member is changed, so peerName_ keeps its old value.
    if (name.empty()) throw std::runtime_error("with-bus: the new peer has no name");
    // Unique names are given out by the running bus, so the old one means nothing on the new bus.
    // The name must come from the answer, as nothing here updates CORVEL_TEST_PEER.
    peerName_ = name;
    connection_ = sdbus::createSessionBusConnectionWithAddress(testPeerEnvironment().busAddress);
    proxy_ = sdbus::createProxy(*connection_, peerName_, kPath);
}

// The fold appends the arguments from left to right, and their C++ types fix the D-Bus signature:
// a std::string goes as s, an sdbus::ObjectPath as o, a bool as b. Passing a plain string where
// the peer expects a path therefore changes the signature, hence the ObjectPath wrapping in the
// methods below.
template <typename... Args>
sdbus::MethodReply TestPeer::call(const char* method, const Args&... args) {
    sdbus::MethodCall message = proxy_->createMethodCall(kInterface, method);
    (static_cast<void>(message << args), ...);
    return proxy_->callMethod(message, kCallTimeout);
}

// Result has to match the type in the reply, since sdbus-c++ refuses to read a value as another
// type. That is why paths are read as sdbus::ObjectPath and only then returned as std::string.
template <typename Result, typename... Args>
Result TestPeer::query(const char* method, const Args&... args) {
    sdbus::MethodReply reply = call(method, args...);
    Result result{};
    reply >> result;
    return result;
}

std::string TestPeer::AddAdapter(const std::string& name, const std::string& address, bool powered) {
    return query<sdbus::ObjectPath>("AddAdapter", name, address, powered);
}

void TestPeer::SetAdapterPowered(const std::string& name, bool powered) {
    call("SetAdapterPowered", name, powered);
}

void TestPeer::RemoveAdapter(const std::string& name) { call("RemoveAdapter", name); }

std::string TestPeer::AddDevice(const std::string& adapter, const std::string& address,
                                const Properties& properties) {
    return query<sdbus::ObjectPath>("AddDevice", adapter, address, properties);
}

void TestPeer::SetDeviceProperties(const std::string& device, const Properties& properties) {
    call("SetDeviceProperties", sdbus::ObjectPath(device), properties);
}

void TestPeer::RemoveDevice(const std::string& device) {
    call("RemoveDevice", sdbus::ObjectPath(device));
}

bool TestPeer::Advertise(const std::string& device, std::int16_t rssi) {
    return query<bool>("Advertise", sdbus::ObjectPath(device), rssi);
}

std::string TestPeer::AddService(const std::string& device, const std::string& uuid, bool primary) {
    return query<sdbus::ObjectPath>("AddService", sdbus::ObjectPath(device), uuid, primary);
}

std::string TestPeer::AddCharacteristic(const std::string& service, const std::string& uuid,
                                        const std::vector<std::string>& flags) {
    return query<sdbus::ObjectPath>("AddCharacteristic", sdbus::ObjectPath(service), uuid, flags);
}

void TestPeer::SetCharacteristic(const std::string& characteristic, const Properties& options) {
    call("SetCharacteristic", sdbus::ObjectPath(characteristic), options);
}

void TestPeer::ChangeCharacteristic(const std::string& characteristic, const Properties& changed,
                                    const std::vector<std::string>& invalidated) {
    call("ChangeCharacteristic", sdbus::ObjectPath(characteristic), changed, invalidated);
}

void TestPeer::Notify(const std::string& characteristic, const std::vector<Bytes>& values) {
    call("Notify", sdbus::ObjectPath(characteristic), values);
}

void TestPeer::NotifyBurst(const std::string& characteristic, const Bytes& value, std::uint32_t count,
                           double rate) {
    call("NotifyBurst", sdbus::ObjectPath(characteristic), value, count, rate);
}

std::vector<TestPeer::Write> TestPeer::GetWrites(const std::string& characteristic) {
    // The reply is an array of structs, a(ays), decoded whole and then moved entry by entry into
    // Write, in the order the peer gave.
    auto raw = query<std::vector<sdbus::Struct<Bytes, std::string>>>("GetWrites", sdbus::ObjectPath(characteristic));
    std::vector<Write> writes;
    writes.reserve(raw.size());
    for (auto& entry : raw) {
        writes.push_back(Write{std::move(entry.get<0>()), std::move(entry.get<1>())});
    }
    return writes;
}

void TestPeer::ClearWrites(const std::string& characteristic) {
    call("ClearWrites", sdbus::ObjectPath(characteristic));
}

std::uint64_t TestPeer::WrittenBytes(const std::string& characteristic) {
    return query<std::uint64_t>("WrittenBytes", sdbus::ObjectPath(characteristic));
}

std::vector<TestPeer::Call> TestPeer::GetCalls() {
    auto raw = query<std::vector<sdbus::Struct<std::string, sdbus::ObjectPath, std::string>>>("GetCalls");
    std::vector<Call> calls;
    calls.reserve(raw.size());
    for (auto& entry : raw) {
        // The second field is an sdbus::ObjectPath on the wire and becomes a plain string in Call,
        // so tests can compare it with a literal.
        calls.push_back(Call{std::move(entry.get<0>()), std::move(entry.get<1>()), std::move(entry.get<2>())});
    }
    return calls;
}

void TestPeer::SetConnectMode(const std::string& device, const std::string& mode) {
    call("SetConnectMode", sdbus::ObjectPath(device), mode);
}

void TestPeer::DropLink(const std::string& device) { call("DropLink", sdbus::ObjectPath(device)); }

void TestPeer::HangUpAcquiredNotify(const std::string& characteristic) {
    call("HangUpAcquiredNotify", sdbus::ObjectPath(characteristic));
}

void TestPeer::SetMethodFault(const std::string& method, const std::string& mode) {
    call("SetMethodFault", method, mode);
}

void TestPeer::SetProfileMode(const std::string& device, const std::string& mode) {
    call("SetProfileMode", sdbus::ObjectPath(device), mode);
}

void TestPeer::SocketSend(const std::string& device, const Bytes& data) {
    call("SocketSend", sdbus::ObjectPath(device), data);
}

void TestPeer::SocketSendPieces(const std::string& device, const Bytes& data, std::uint32_t seed) {
    call("SocketSendPieces", sdbus::ObjectPath(device), data, seed);
}

TestPeer::Bytes TestPeer::SocketReceived(const std::string& device) {
    return query<Bytes>("SocketReceived", sdbus::ObjectPath(device));
}

void TestPeer::SocketClose(const std::string& device) {
    call("SocketClose", sdbus::ObjectPath(device));
}

void TestPeer::SocketStopReading(const std::string& device) {
    call("SocketStopReading", sdbus::ObjectPath(device));
}

void TestPeer::RequestDisconnection(const std::string& device) {
    call("RequestDisconnection", sdbus::ObjectPath(device));
}

// Unlike StopBusAndPeer this is an ordinary control call: the connection and the proxy stay in
// use, and StartService can follow on them.
void TestPeer::StopService() { call("StopService"); }

void TestPeer::StartService() { call("StartService"); }

void TestPeer::EmitMalformed(const std::string& path, const std::string& kind) {
    call("EmitMalformed", sdbus::ObjectPath(path), kind);
}

}  // namespace corvel::test
