#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace corvel::test {

// Where with-bus put the private bus and the peer: DBUS_SYSTEM_BUS_ADDRESS and
// CORVEL_TEST_PEER (the peer's unique name; empty under `with-bus --no-peer`).
struct TestPeerEnvironment {
    std::string busAddress;
    std::string peerName;
};

// Throws std::runtime_error when the process was not started by with-bus.
TestPeerEnvironment testPeerEnvironment();

// A client of the peer's control interface (org.corvel.TestPeer1, see
// tests/bluez/README.md). It has its own bus connection and addresses the peer
// by its unique name, so it keeps working while org.bluez is released.
//
// Every call is synchronous, answered at once by the peer and bounded by a
// 10 s timeout; a D-Bus error (an unknown object, a bad argument) is thrown as
// sdbus::Error. Not thread-safe: use one TestPeer per thread (the test's).
class TestPeer {
public:
    using Properties = std::map<std::string, sdbus::Variant>;
    using Bytes = std::vector<std::uint8_t>;

    struct Write {
        Bytes value;
        std::string type;  // "request", "command" or "" when absent
    };

    struct Call {
        std::string method;
        std::string path;
        std::string sender;
    };

    // From testPeerEnvironment().
    TestPeer();
    TestPeer(const std::string& busAddress, const std::string& peerName);
    ~TestPeer();

    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // World
    std::string AddAdapter(const std::string& name, const std::string& address, bool powered);
    void SetAdapterPowered(const std::string& name, bool powered);
    void RemoveAdapter(const std::string& name);
    std::string AddDevice(const std::string& adapter, const std::string& address,
                          const Properties& properties = {});
    void SetDeviceProperties(const std::string& device, const Properties& properties);
    void RemoveDevice(const std::string& device);
    bool Advertise(const std::string& device, std::int16_t rssi);

    // GATT
    std::string AddService(const std::string& device, const std::string& uuid, bool primary = true);
    std::string AddCharacteristic(const std::string& service, const std::string& uuid,
                                  const std::vector<std::string>& flags);
    void SetCharacteristic(const std::string& characteristic, const Properties& options);
    void ChangeCharacteristic(const std::string& characteristic, const Properties& changed,
                              const std::vector<std::string>& invalidated);
    void Notify(const std::string& characteristic, const std::vector<Bytes>& values);
    void NotifyBurst(const std::string& characteristic, const Bytes& value, std::uint32_t count,
                     double rate = 0.0);
    std::vector<Write> GetWrites(const std::string& characteristic);
    void ClearWrites(const std::string& characteristic);
    // How many bytes the writes recorded so far hold (cheap to ask often).
    std::uint64_t WrittenBytes(const std::string& characteristic);
    // Closes the peer's end of the characteristic's acquired notification
    // socket, the link left up.
    void HangUpAcquiredNotify(const std::string& characteristic);
    std::vector<Call> GetCalls();

    // Link faults and Classic device ends
    void SetConnectMode(const std::string& device, const std::string& mode);
    void DropLink(const std::string& device);
    void SetMethodFault(const std::string& method, const std::string& mode);
    void SetProfileMode(const std::string& device, const std::string& mode);
    void SocketSend(const std::string& device, const Bytes& data);
    void SocketSendPieces(const std::string& device, const Bytes& data, std::uint32_t seed);
    Bytes SocketReceived(const std::string& device);
    void SocketClose(const std::string& device);
    void SocketStopReading(const std::string& device);
    void RequestDisconnection(const std::string& device);
    void StopService();
    void StartService();
    void EmitMalformed(const std::string& path, const std::string& kind);

    const std::string& peerName() const { return peerName_; }

    // Has with-bus kill the peer and the bus (SIGKILL, as a crash would),
    // and start both again on the same socket (see tests/bluez/README.md),
    // each waiting at most `limit`. Between the two this client must not be
    // used; after the start it talks to the new peer, which has no adapter
    // and no device. Throws std::runtime_error when with-bus failed.
    void StopBusAndPeer(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void StartBusAndPeer(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    template <typename... Args>
    sdbus::MethodReply call(const char* method, const Args&... args);
    template <typename Result, typename... Args>
    Result query(const char* method, const Args&... args);

    std::string peerName_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
};

}  // namespace corvel::test
