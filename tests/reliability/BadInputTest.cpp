// Bad input at every exported function: handles that are not instances, null
// texts, texts that are not UTF-8, null bytes with a positive length,
// negative lengths, indexes -1 and one past the end. None may crash; each
// gives the documented null, 0, false or empty result and changes nothing
// it should not.

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "ReliabilityHost.h"

namespace reliability {
namespace {

// Not zero-terminated, so it is passed with an explicit length. The largest length used with it is
// 3, the size of the array; a larger one would read past its end.
const unsigned char kSome[] = {'a', 'b', 'c'};
// The last entry begins with the readable text ok. The tests expect the empty text for it as for
// the others, so keeping a valid beginning and dropping the rest would fail them.
const char* const kNotUtf8[] = {"\xFF\xFE", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "ok\xF4\x90\x80\x80"};

// These overloads turn a result into text for the table below. Narrower integers must be converted
// to std::int64_t by the caller: an int32_t converts equally well to bool and to int64_t, so the
// call would be ambiguous.
std::string str(bool value) { return value ? "true" : "false"; }
std::string str(std::int64_t value) { return std::to_string(value); }
// The address itself is left out because it differs from run to run; only null or not null can be
// compared with a fixed text.
std::string str(const void* value) { return value ? "pointer" : "null"; }
// The quotes keep an empty text apart from a missing one: the first prints as two quote marks, the
// second as null.
std::string str(const char* value) { return value ? "\"" + std::string(value) + "\"" : "null"; }

// Every function that takes an instance handle, with the result it must give
// for a handle without a helper behind it.
struct HandleCase {
    const char* name;
    // Returns the result as text so that functions with different return types fit in one table.
    // Functions returning void give the empty string, so for them the check is that the call comes
    // back; side effects are checked in expectNothingHappens.
    std::function<std::string(void*)> call;
    std::string expected;
};

// Apart from the handle, the arguments are ordinary valid ones, so a refusal can only come from
// the handle. The last entry passes the handle twice: when it is a real bridge the second argument
// is valid, and the call must still do nothing.
std::vector<HandleCase> handleCases() {
    return {
        {"__ScanNearbyDevices", [](void* h) { return str(__ScanNearbyDevices(h)); }, "false"},
        {"__Connect", [](void* h) { __Connect(h); return std::string(); }, ""},
        {"__Disconnect", [](void* h) { __Disconnect(h); return std::string(); }, ""},
        {"__startListening", [](void* h) { __startListening(h); return std::string(); }, ""},
        {"__isConnected", [](void* h) { return str(__isConnected(h)); }, "false"},
        {"__isDevicePaired", [](void* h) { return str(__isDevicePaired(h)); }, "false"},
        {"__isBluetoothEnabled", [](void* h) { return str(__isBluetoothEnabled(h)); }, "false"},
        {"__getId", [](void* h) { return str(std::int64_t{__getId(h)}); }, "0"},
        {"__getLastError", [](void* h) { return str(std::int64_t{__getLastError(h)}); }, "0"},
        {"__setDeviceName", [](void* h) { __setDeviceName(h, "x"); return std::string(); }, ""},
        {"__setDeviceAddress", [](void* h) { __setDeviceAddress(h, "x"); return std::string(); }, ""},
        {"__getDeviceName", [](void* h) { return str(__getDeviceName(h)); }, "null"},
        {"__getDeviceAddress", [](void* h) { return str(__getDeviceAddress(h)); }, "null"},
        {"__getBluetoothDeviceName", [](void* h) { return str(__getBluetoothDeviceName(h)); }, "null"},
        {"__getBluetoothDeviceAddress", [](void* h) { return str(__getBluetoothDeviceAddress(h)); }, "null"},
        {"__getBluetoothDeviceRssi", [](void* h) { return str(std::int64_t{__getBluetoothDeviceRssi(h)}); }, "0"},
        {"__setTerminatorBasedStream", [](void* h) { __setTerminatorBasedStream(h, "\n", true); return std::string(); }, ""},
        {"__setBytesTerminatorBasedStream",
         [](void* h) { __setBytesTerminatorBasedStream(h, kSome, 1, true); return std::string(); }, ""},
        {"__setLengthBasedStream", [](void* h) { __setLengthBasedStream(h); return std::string(); }, ""},
        {"__setFixedLengthBasedStream", [](void* h) { __setFixedLengthBasedStream(h, 4); return std::string(); }, ""},
        {"__sendData", [](void* h) { __sendData(h, "x"); return std::string(); }, ""},
        {"__sendBData", [](void* h) { __sendBData(h, kSome, 3); return std::string(); }, ""},
        {"__subscribeCharact", [](void* h) { __subscribeCharact(h, kUartService, kUartRx); return std::string(); }, ""},
        {"__readCharacteristic", [](void* h) { __readCharacteristic(h, kUartService, kUartRx); return std::string(); }, ""},
        {"__writeCharacteristic",
         [](void* h) { __writeCharacteristic(h, kSome, 3, kUartService, kUartTx); return std::string(); }, ""},
        {"__setTxCharacteristic", [](void* h) { __setTxCharacteristic(h, kUartService, kUartTx); return std::string(); }, ""},
        {"__setRxCharacteristic", [](void* h) { __setRxCharacteristic(h, kUartService, kUartRx); return std::string(); }, ""},
        {"__getNearbyDevicesList", [](void* h) { return str(__getNearbyDevicesList(h)); }, "null"},
        {"__getPairedDevicesList", [](void* h) { return str(__getPairedDevicesList(h)); }, "null"},
        {"__getGattServices",
         [](void* h) {
             // Starts at 7 so that the expected "null 0" proves the function wrote the count. Had
             // it left the variable alone, the text would be "null 7".
             std::int64_t count = 7;
             void* list = __getGattServices(h, &count);
             return str(list) + " " + str(count);
         },
         "null 0"},
        {"__setCustomStreamManager", [](void* h) { __setCustomStreamManager(h, h); return std::string(); }, ""},
    };
}

// A host's formatting callback that produces an empty frame: length 0 and no bytes. It writes
// through the length pointer unchecked, so its caller must pass a valid one.
extern "C" unsigned char* formatNothing(int32_t, const unsigned char*, uint64_t, int64_t* length) {
    *length = 0;
    return nullptr;
}
extern "C" void handleNothing(int32_t, const unsigned char*, uint64_t) {}
// The callback below is a plain C function and cannot capture anything, so what it receives is
// kept here. The list outlives a single test, which is why each test that reads it clears it
// first.
std::vector<void*> invokers;
extern "C" void keepInvoker(int32_t, void* invoker) { invokers.push_back(invoker); }

// Runs the whole table against one handle and then looks for side effects. The host's event list
// is not cleared here, so it must already be empty when expectNothingHappens is called.
class BadInput : public HostTest {
protected:
    // Every function of the table on `h`; nothing may reach a device or the host.
    void expectNothingHappens(void* h, const std::string& what) {
        DeviceWrites writes;
        // All calls are made on the same handle one after the other, so the setters and framing
        // choices come before the later sends. A choice wrongly accepted early could show up as a
        // write from a later entry.
        for (const auto& c : handleCases()) EXPECT_EQ(c.call(h), c.expected) << c.name << " on " << what;
        // Simulated time must pass before the checks, or work that was only queued would go
        // unnoticed. The span is the one in which the Classic scan in IndexesOutsideEveryList
        // fills its list, so a scan started by mistake has time to show.
        corvel_sim_run(12.0);
        EXPECT_TRUE(writes.all().empty()) << what;
        EXPECT_TRUE(Host::get().events().empty()) << what;
    }
};

TEST_F(BadInput, HandlesThatAreNoInstanceGiveNothingAndChangeNothing) {
    invokers.clear();
    const Uart uart = Uart::add("dev");
    void* real = foundLowEnergy("dev", uart.peripheral);
    // Drops the events that finding the device caused; expectNothingHappens would otherwise count
    // them as its own.
    Host::get().clear();
    int local = 0;
    // The list and the bridge are real pointers handed out by the library, but of another kind.
    // They check that a handle is refused for not being an instance, not merely for being unknown.
    void* deviceList = __getNearbyDevicesList(real);
    void* bridge = __GetIStreamManagerInstance(1, formatNothing, handleNothing, keepInvoker);
    ASSERT_NE(deviceList, nullptr);
    ASSERT_NE(bridge, nullptr);
    const struct {
        const char* what;
        void* handle;
    } handles[] = {
        {"null", nullptr},
        {"a pointer never handed out", &local},
        {"a device list", deviceList},
        {"a stream manager bridge", bridge},
        {"one past an instance", static_cast<char*>(real) + 1},
    };
    for (const auto& h : handles) expectNothingHappens(h.handle, h.what);

    // The real instance was not touched: still found, no framing chosen.
    EXPECT_TRUE(invokers.empty());
    // The table called __setDeviceName with "x" on each handle, so reading "dev" here shows that
    // none of those calls reached the real instance, not even through the pointer one byte past
    // it.
    EXPECT_STREQ(__getDeviceName(real), "dev");
    EXPECT_TRUE(__isDevicePaired(real));
    connect(real);
    __sendData(real, "x");
    // Error 4 means that no framing is chosen. The table tried every framing setter, so had one of
    // them landed on this instance, the send would have gone through framing instead of failing
    // this way.
    EXPECT_EQ(__getLastError(real), 4);
}

TEST_F(BadInput, AnInstanceWhoseHelperCouldNotBeBuiltGivesNothing) {
    // Only the first Low Energy instance of a process creates the shared
    // central, and only that construction can fail.
    corvel_sim_ble_set_state(2);
    void* h = newInstance("dev", true);
    ASSERT_NE(h, nullptr);
    // An id of 0 marks an instance without a helper. Any other value means construction succeeded
    // because the central was already there, so the failure cannot be produced and there is
    // nothing to test.
    if (__getId(h) != 0) GTEST_SKIP() << "the shared central already exists in this process";
    // Back to a state in which construction works, as the second instance below shows. The empty
    // results that follow then come from the missing helper and not from the simulated Bluetooth
    // state.
    corvel_sim_ble_set_state(5);
    expectNothingHappens(h, "an instance without helper");
    void* next = newInstance("dev", true);
    // Ids of working instances start above 0. If the failed attempt had taken none, this instance
    // could get 1; with one used up it gets at least 2. The check is not for equality because
    // other instances may have taken ids before.
    EXPECT_GE(__getId(next), 2) << "the failed construction used up an id";
}

// One bad argument, what it must do, on an instance of its own.
struct ArgumentCase {
    const char* name;
    std::function<void(void*)> call;
    // Called after the simulation has run, with the same handle and the writes recorded since just
    // before the call.
    std::function<void(void*, const DeviceWrites&)> expect;
};

class BadArguments : public HostTest {
protected:
    // A Low Energy instance connected to a UART peripheral and a Classic one
    // connected to a serial device, both without framing.
    void SetUp() override {
        HostTest::SetUp();
        uart = Uart::add("le");
        serial = Serial::add("cl", "aa-bb-cc-dd-ee-01");
        lowEnergy = foundLowEnergy("le", uart.peripheral);
        connect(lowEnergy);
        classic = newInstance("cl", false);
        connect(classic);
        Host::get().clear();
    }

    // Cases are numbered from 1 in table order and their devices are named after that number. The
    // first two cases expect "case1" and "case2" literally, so putting a new case ahead of them
    // breaks their expectations.
    void run(const std::vector<ArgumentCase>& cases, bool onLowEnergy) {
        int k = 0;
        for (const auto& c : cases) {
            // A fresh device and instance per case: framing choices last for
            // an instance's life.
            const std::string name = "case" + std::to_string(++k);
            void* h = nullptr;
            if (onLowEnergy) {
                h = foundLowEnergy(name.c_str(), Uart::add(name.c_str()).peripheral);
            } else {
                Serial::add(name.c_str(), nullptr);
                h = newInstance(name.c_str(), false);
            }
            connect(h);
            // Read and dropped, so that an error left from setting up is not taken for one the
            // case caused.
            __getLastError(h);
            Host::get().clear();
            DeviceWrites writes;
            c.call(h);
            corvel_sim_run(1.0);
            // Many cases share one expectation function, so a failure's own location would not
            // tell which case it belongs to; the trace adds the name.
            SCOPED_TRACE(c.name);
            c.expect(h, writes);
        }
    }

    Uart uart;
    Serial serial;
    void* lowEnergy = nullptr;
    void* classic = nullptr;
};

// After a refused framing choice the instance has none (sending fails with
// 4), and a later valid choice still works.
void expectNoFraming(void* h, const DeviceWrites& writes) {
    // Must come before the valid choice below, since it is the missing framing that makes it fail.
    // It also must write nothing: the final check allows a single frame, the one for "A".
    __sendData(h, "x");
    EXPECT_EQ(__getLastError(h), 4);
    __setLengthBasedStream(h);
    __sendData(h, "A");
    corvel_sim_run(1.0);
    // The frame is two fixed bytes, a two-byte length of 1, then the message: 5 bytes. The size is
    // given because the text holds a zero byte, and the literal is split because "\x01A" would be
    // read as one hexadecimal escape.
    EXPECT_EQ(writes.texts(), std::vector<std::string>{std::string("\x55\x55\0\x01" "A", 5)});
}

void expectWrites(const DeviceWrites& writes, const std::vector<std::string>& expected) { EXPECT_EQ(writes.texts(), expected); }

TEST_F(BadArguments, NullAndUnreadableTextsAndBytes) {
    // The length frame of an empty message: the same two leading bytes and a length of 0. Without
    // the explicit 4 the string would end before the first zero byte.
    const std::string emptyFrame("\x55\x55\0\0", 4);
    // The cases capture this and emptyFrame by reference, which holds because run finishes before
    // the test body ends.
    const auto lengthFraming = [](void* h) { __setLengthBasedStream(h); };
    std::vector<ArgumentCase> cases = {
        {"name null keeps the name", [](void* h) { __setDeviceName(h, nullptr); },
         [](void* h, const DeviceWrites&) { EXPECT_STREQ(__getDeviceName(h), "case1"); }},
        {"address null keeps the name", [](void* h) { __setDeviceAddress(h, nullptr); },
         [](void* h, const DeviceWrites&) {
             EXPECT_STREQ(__getDeviceName(h), "case2");
             EXPECT_EQ(__getDeviceAddress(h), nullptr);
         }},
        {"address not UTF-8 is the empty address", [](void* h) { __setDeviceAddress(h, "\xC3"); },
         [](void* h, const DeviceWrites&) {
             // Setting an address replaces the name even when the address comes out empty, unlike
             // the null address above, which leaves the name in place.
             EXPECT_EQ(__getDeviceName(h), nullptr);
             EXPECT_STREQ(__getDeviceAddress(h), "");
         }},
        {"terminator null: no framing", [](void* h) { __setTerminatorBasedStream(h, nullptr, true); }, expectNoFraming},
        {"terminator not UTF-8 is the empty text: terminator byte 0",
         [](void* h) {
             __setTerminatorBasedStream(h, "\xFF", true);
             __sendData(h, "ab");
         },
         [](void*, const DeviceWrites& w) { expectWrites(w, {std::string("ab\0", 3)}); }},
        {"terminator bytes null with a length: no framing",
         [](void* h) { __setBytesTerminatorBasedStream(h, nullptr, 2, true); }, expectNoFraming},
        {"terminator bytes of length 0: refused", [](void* h) { __setBytesTerminatorBasedStream(h, kSome, 0, true); },
         expectNoFraming},
        {"terminator bytes of length -1: refused", [](void* h) { __setBytesTerminatorBasedStream(h, kSome, -1, true); },
         expectNoFraming},
        {"fixed length 0: refused", [](void* h) { __setFixedLengthBasedStream(h, 0); }, expectNoFraming},
        {"fixed length -1: refused", [](void* h) { __setFixedLengthBasedStream(h, -1); }, expectNoFraming},
        {"fixed length INT_MIN: refused", [](void* h) { __setFixedLengthBasedStream(h, INT_MIN); }, expectNoFraming},
        {"custom framing null: refused", [](void* h) { __setCustomStreamManager(h, nullptr); }, expectNoFraming},
        {"custom framing an instance: refused", [](void* h) { __setCustomStreamManager(h, h); }, expectNoFraming},
        {"send null text: nothing",
         [&](void* h) {
             // Framing is chosen first, because without it the send would report error 4 and hide
             // how the null text itself is treated.
             lengthFraming(h);
             __sendData(h, nullptr);
         },
         [](void* h, const DeviceWrites& w) {
             // No write at all, which differs from an empty text: that one would still produce the
             // 4-byte empty frame.
             expectWrites(w, {});
             EXPECT_EQ(__getLastError(h), 0);
         }},
        {"send text not UTF-8: the empty text",
         [&](void* h) {
             lengthFraming(h);
             for (const char* bad : kNotUtf8) __sendData(h, bad);
         },
         [&](void*, const DeviceWrites& w) { expectWrites(w, std::vector<std::string>(std::size(kNotUtf8), emptyFrame)); }},
        {"send null bytes with a length: nothing",
         [&](void* h) {
             lengthFraming(h);
             __sendBData(h, nullptr, 5);
         },
         [](void* h, const DeviceWrites& w) {
             expectWrites(w, {});
             EXPECT_EQ(__getLastError(h), 0);
         }},
        {"send bytes with length 0, -1, INT_MIN or null with 0: empty messages",
         [&](void* h) {
             lengthFraming(h);
             __sendBData(h, kSome, 0);
             __sendBData(h, kSome, -1);
             // The most negative value has no positive counterpart in 32 bits, so code that
             // negated the length would overflow; it must count as empty like -1.
             __sendBData(h, kSome, INT_MIN);
             __sendBData(h, nullptr, 0);
             __sendBData(h, nullptr, -4);
         },
         [&](void*, const DeviceWrites& w) { expectWrites(w, std::vector<std::string>(5, emptyFrame)); }},
        {"characteristic write of null bytes with a length: nothing",
         [](void* h) { __writeCharacteristic(h, nullptr, 3, kUartService, kUartTx); },
         [](void* h, const DeviceWrites& w) {
             expectWrites(w, {});
             EXPECT_EQ(__getLastError(h), 0);
         }},
        {"characteristic write of length -1: an empty write",
         [](void* h) { __writeCharacteristic(h, kSome, -1, kUartService, kUartTx); },
         [](void*, const DeviceWrites& w) { expectWrites(w, {""}); }},
        {"characteristic null names: nothing",
         [](void* h) {
             __writeCharacteristic(h, kSome, 3, nullptr, kUartTx);
             __writeCharacteristic(h, kSome, 3, kUartService, nullptr);
             __readCharacteristic(h, nullptr, kUartRx);
             __readCharacteristic(h, kUartService, nullptr);
             __subscribeCharact(h, nullptr, kUartRx);
             __subscribeCharact(h, kUartService, nullptr);
             __setTxCharacteristic(h, nullptr, kUartTx);
             __setRxCharacteristic(h, kUartService, nullptr);
         },
         [](void* h, const DeviceWrites& w) {
             expectWrites(w, {});
             EXPECT_EQ(__getLastError(h), 0);
             EXPECT_TRUE(Host::get().events().empty());
         }},
        {"characteristic service not UTF-8 is the empty name: not found",
         [](void* h) { __writeCharacteristic(h, kSome, 3, "\xFF", kUartTx); },
         [](void* h, const DeviceWrites& w) {
             expectWrites(w, {});
             // An unknown service gives 6. The next case names a known service but an unknown
             // characteristic and gives 7.
             EXPECT_EQ(__getLastError(h), 6);
         }},
        {"read of a characteristic not UTF-8: not found",
         [](void* h) { __readCharacteristic(h, kUartService, "\xC0\xAF"); },
         [](void* h, const DeviceWrites&) { EXPECT_EQ(__getLastError(h), 7); }},
    };
    // On Low Energy, since the characteristic cases need a peripheral with GATT services.
    run(cases, true);
}

TEST_F(BadArguments, InstanceNamesThatAreNotUtf8AreTheEmptyName) {
    for (const char* bad : kNotUtf8) {
        void* h = newInstance(bad, false);
        EXPECT_STREQ(__getDeviceName(h), "") << str(bad);
        // The same rule for renaming: classic already has a readable name, which must be replaced
        // by the empty one rather than kept.
        __setDeviceName(classic, bad);
        EXPECT_STREQ(__getDeviceName(classic), "") << str(bad);
    }
}

TEST_F(BadArguments, IndexesOutsideEveryList) {
    // Two devices in the nearby list, from a Classic inquiry.
    Serial::add("cl2", "aa-bb-cc-dd-ee-02");
    ASSERT_TRUE(__ScanNearbyDevices(classic));
    corvel_sim_run(12.0);
    void* list = __getNearbyDevicesList(classic);
    const auto length = static_cast<std::int32_t>(__getDevicesListLength(list));
    // The serial device from SetUp and the one added here; the Low Energy peripheral is not in a
    // Classic inquiry's list. With length 2 the loop tries -1, 2, 3 and both ends of the integer
    // range.
    ASSERT_EQ(length, 2);
    for (std::int32_t bad : {-1, length, length + 1, INT_MAX, INT_MIN}) {
        EXPECT_EQ(__getDeviceListNameAt(list, bad), nullptr) << bad;
        EXPECT_EQ(__getDeviceListAddressAt(list, bad), nullptr) << bad;
        EXPECT_EQ(__getDeviceListRssiAt(list, bad), 0) << bad;
    }
    // Index 1, the last valid one, still answers, so the refusals above are not simply a list that
    // gives nothing.
    EXPECT_NE(__getDeviceListNameAt(list, length - 1), nullptr);
    EXPECT_EQ(__getDevicesListLength(nullptr), 0u);
    EXPECT_EQ(__getDeviceListNameAt(nullptr, 0), nullptr);
    EXPECT_EQ(__getDeviceListAddressAt(nullptr, 0), nullptr);
    EXPECT_EQ(__getDeviceListRssiAt(nullptr, 0), 0);

    // Low Energy has no paired list: null, length 0, error 8.
    void* paired = __getPairedDevicesList(lowEnergy);
    EXPECT_EQ(paired, nullptr);
    EXPECT_EQ(__getDevicesListLength(paired), 0u);
    EXPECT_EQ(__getLastError(lowEnergy), 8);

    // GATT lists of the connected UART peripheral: one service, two characteristics.
    void* services = __getGattServices(lowEnergy, nullptr);
    ASSERT_NE(services, nullptr);
    std::int64_t count = -1;
    // Asking again while connected gives the same list pointer, and the earlier call shows that
    // the count may be left out by passing null.
    EXPECT_EQ(__getGattServices(lowEnergy, &count), services);
    ASSERT_EQ(count, 1);
    for (std::int32_t bad : {-1, 1, 2, INT_MAX, INT_MIN}) EXPECT_EQ(__getServiceAt(services, bad), nullptr) << bad;
    void* service = __getServiceAt(services, 0);
    ASSERT_NE(service, nullptr);
    EXPECT_STREQ(__getServiceName(service), kUartService);
    EXPECT_EQ(__getServiceAt(nullptr, 0), nullptr);
    EXPECT_EQ(__getServiceName(nullptr), nullptr);
    EXPECT_EQ(__getServiceName(services), nullptr) << "a service list is not a service";
    std::int64_t characteristicCount = -1;
    void* characteristics = __getGattServiceCharacteristics(service, &characteristicCount);
    ASSERT_EQ(characteristicCount, 2);
    EXPECT_EQ(__getGattServiceCharacteristics(service, nullptr), characteristics);
    for (std::int32_t bad : {-1, 2, 3, INT_MAX, INT_MIN}) EXPECT_EQ(__getCharacteristicAt(characteristics, bad), nullptr) << bad;
    EXPECT_STREQ(__getCharacteristicAt(characteristics, 1), kUartRx);
    std::int64_t none = 9;
    EXPECT_EQ(__getGattServiceCharacteristics(nullptr, &none), nullptr);
    // The count is set to 0 even when the service is null, so a host looping up to it does no
    // rounds on a stale value, here 9.
    EXPECT_EQ(none, 0);
    EXPECT_EQ(__getCharacteristicAt(nullptr, 0), nullptr);
    EXPECT_EQ(__getCharacteristicAt(service, 0), nullptr) << "a service is not a characteristic list";

    // Classic has no GATT: null, 0, error 8.
    std::int64_t classicCount = 5;
    EXPECT_EQ(__getGattServices(classic, &classicCount), nullptr);
    EXPECT_EQ(classicCount, 0);
    EXPECT_EQ(__getLastError(classic), 8);
}

TEST_F(BadArguments, InvokersAndBytesOfAHostDefinedFraming) {
    invokers.clear();
    void* bridge = __GetIStreamManagerInstance(7, formatNothing, handleNothing, keepInvoker);
    __setCustomStreamManager(classic, bridge);
    // Choosing the bridge hands the host its invoker exactly once; creating the bridge alone does
    // not, as the first BadInput test checks.
    ASSERT_EQ(invokers.size(), 1u);
    void* invoker = invokers.front();
    int local = 0;
    __InvokeOnDataReceived(nullptr, kSome, 3);
    __InvokeOnDataReceived(&local, kSome, 3);
    // The bridge belongs to the same framing but is not the invoker it handed out, so it is
    // refused like the unknown pointers.
    __InvokeOnDataReceived(bridge, kSome, 3);
    __InvokeOnDataReceived(invoker, nullptr, 3);
    EXPECT_TRUE(Host::get().events().empty());
    // Length 0 or below: one empty message each, with a readable pointer.
    __InvokeOnDataReceived(invoker, kSome, 0);
    __InvokeOnDataReceived(invoker, kSome, -1);
    __InvokeOnDataReceived(invoker, nullptr, INT_MIN);
    const auto messages = Host::get().eventsOf("OnBinaryDataReceived");
    // Only the last three calls count: the four before them delivered nothing, and null bytes with
    // INT_MIN are an empty message while null bytes with length 3 are dropped.
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& m : messages) {
        EXPECT_TRUE(m.bytes.empty());
        EXPECT_FALSE(m.nullBytes);
    }
    // A second choice is ignored: the host's setInvokeOnDataReceived is not called again.
    __setCustomStreamManager(classic, bridge);
    EXPECT_EQ(invokers.size(), 1u);
}

}  // namespace
}  // namespace reliability
