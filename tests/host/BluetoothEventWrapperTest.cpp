// The event bridge on its own: the system-log lines, the argument order of
// each callback, the buffers handed over, and events without a callback.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/BluetoothEventWrapper.h"
#include "support/LogCapture.h"

namespace corvel {
namespace {

// The callbacks are plain C functions with no context argument, so what they saw has to go into
// variables outside the fixture. These outlive a test, which is why SetUp() clears them.
std::vector<std::string> calls;
const unsigned char* lastBuffer = nullptr;

// The callbacks write their name, id and arguments into one string in the order received, so a
// single comparison catches a swapped argument as well as a missing call.
extern "C" void connected(int32_t id) { calls.push_back("connected " + std::to_string(id)); }
extern "C" void failed(int32_t id) { calls.push_back("failed " + std::to_string(id)); }
extern "C" void scanEnded(int32_t id) { calls.push_back("scan " + std::to_string(id)); }
extern "C" void text(int32_t id, const char* value) { calls.push_back("text " + std::to_string(id) + " " + value); }
// The bytes are copied into the string while the callback runs. The address is kept just for
// comparison and is not read through later.
extern "C" void binary(int32_t id, const unsigned char* bytes, uint64_t length) {
    lastBuffer = bytes;
    calls.push_back("binary " + std::to_string(id) + " " + std::string(bytes, bytes + length) + " " +
                    std::to_string(length));
}
extern "C" void serviceMissing(int32_t id, const char* service) {
    calls.push_back("service " + std::to_string(id) + " " + service);
}
extern "C" void characteristicMissing(int32_t id, const char* service, const char* characteristic) {
    calls.push_back("missing " + std::to_string(id) + " " + service + " " + characteristic);
}
// The characteristic comes before the service here, the reverse of characteristicMissing above.
// Both are C strings, so the compiler would not notice a swap.
extern "C" void changed(int32_t id, const unsigned char* bytes, uint64_t length, const char* characteristic,
                        const char* service) {
    lastBuffer = bytes;
    calls.push_back("changed " + std::to_string(id) + " " + std::string(bytes, bytes + length) + " " +
                    characteristic + " " + service);
}

class EventWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        lastBuffer = nullptr;
    }
    // The id is set after the callbacks, so an event has to carry the id current when it fires and
    // not one captured at registration.
    void registerAll(std::int32_t id) {
        wrapper.setOnConnected(connected);
        wrapper.setOnConnectionFailed(failed);
        wrapper.setOnScanEnded(scanEnded);
        wrapper.setOnDataReceived(text);
        wrapper.setOnBinaryDataReceived(binary);
        wrapper.setOnServiceNotFound(serviceMissing);
        wrapper.setOnCharacteristicNotFound(characteristicMissing);
        wrapper.setOnCharacteristicChanged(changed);
        wrapper.setId(id);
    }

    // Declared before the wrapper, so the capture is constructed first and destroyed last and
    // covers the wrapper's whole lifetime.
    test::LogCapture log;
    BluetoothEventWrapper wrapper;
};

// A negative id must pass through unchanged in both the log text and the callback. These lines
// belong to the system log, and the helper's ordinary log stays empty.
TEST_F(EventWrapper, ConnectionAndScanEventsAreLoggedThenDelivered) {
    registerAll(-3);
    wrapper.OnConnected();
    wrapper.OnConnectionFailed();
    wrapper.OnScanEnded();
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{"OnConnected triggered for id -3",
                                                           "OnConnectionFailed triggered for id -3",
                                                           "OnScanEnded triggered for id -3"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"connected -3", "failed -3", "scan -3"}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventWrapper, DataAndGattEventsPassTheirArgumentsInOrder) {
    registerAll(7);
    const ByteArray bytes{'o', 'k'};
    // Given in lower case but expected as 2A37 and 180D below, because the record stores upper
    // case.
    BluetoothHelperCharacteristic characteristic("2a37");
    characteristic.setService("180d");
    wrapper.OnDataReceived("line");
    wrapper.OnBinaryDataReceived(bytes);
    // The callback received a different address from the caller's array: the bridge hands over a
    // buffer of its own.
    EXPECT_NE(lastBuffer, bytes.data());
    wrapper.OnServiceNotFound("FFE0");
    wrapper.OnCharacteristicNotFound("FFE0", "FFE1");
    wrapper.OnCharacteristicChanged(bytes, characteristic);
    EXPECT_EQ(calls, (std::vector<std::string>{"text 7 line", "binary 7 ok 2", "service 7 FFE0", "missing 7 FFE0 FFE1",
                                               "changed 7 ok 2A37 180D"}));
    // Unlike the connection and scan events, these five leave no line in the system log.
    EXPECT_TRUE(log.systemLines().empty());
}

// An empty view may hold a null pointer, but the host still gets a usable address with length 0.
// In the expected strings the two adjacent spaces are where the empty payload would stand.
TEST_F(EventWrapper, EmptyByteMessagesStillGetABuffer) {
    registerAll(1);
    wrapper.OnBinaryDataReceived(ByteView());
    EXPECT_NE(lastBuffer, nullptr);
    // Cleared so that the second check can't pass on the address left by the first event.
    lastBuffer = nullptr;
    wrapper.OnCharacteristicChanged(ByteView(), BluetoothHelperCharacteristic("2A37"));
    EXPECT_NE(lastBuffer, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"binary 1  0", "changed 1  2A37 0000"}));
}

// No callback is registered, so each call must return without jumping through a null function
// pointer. The log line of OnConnected does not depend on a callback, hence one line from six
// events.
TEST_F(EventWrapper, EventsWithoutACallbackAreSkippedButStillLogged) {
    wrapper.setId(4);
    wrapper.OnConnected();
    wrapper.OnDataReceived("x");
    wrapper.OnBinaryDataReceived(ByteView());
    wrapper.OnServiceNotFound("x");
    wrapper.OnCharacteristicNotFound("x", "y");
    wrapper.OnCharacteristicChanged(ByteView(), BluetoothHelperCharacteristic());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{"OnConnected triggered for id 4"}));
}

// setId() is not called here, so the id must start at a defined 0.
TEST_F(EventWrapper, ANewBridgeReportsIdZero) {
    wrapper.setOnScanEnded(scanEnded);
    wrapper.OnScanEnded();
    EXPECT_EQ(calls, (std::vector<std::string>{"scan 0"}));
    EXPECT_EQ(log.systemLines(), (std::vector<std::string>{"OnScanEnded triggered for id 0"}));
}

}  // namespace
}  // namespace corvel
