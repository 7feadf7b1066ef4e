// The exported C functions. Each one is a thin adapter and a firewall: it
// converts the host's arguments, forwards to the instance's helper, converts
// the result, and absorbs every failure, so nothing thrown ever reaches the
// host. Failures of helper operations stay recorded in the helper's lastError
// for __getLastError. A handle that is not one the plug-in handed out, a null
// text, or null bytes with a positive length make a function do nothing and
// return null, 0 or false. No lock of the plug-in's is held while a helper
// operation runs, so callbacks raised inside it may call back in.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/BluetoothHelper.h"
#include "corvel/corvel.h"
#include "host/BridgeBluetoothHelper.h"
#include "host/DeviceList.h"
#include "host/GattCatalog.h"
#include "host/HostRegistry.h"
#include "host/IStreamManagerWrapper.h"
#include "platform/Guard.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "stream/IStreamManager.h"

namespace corvel {
namespace {

using TextKind = BridgeBluetoothHelper::TextKind;

// Each exported function's body, behind the boundary guard; the log line
// names the export (the caller, as __builtin_FUNCTION gives it: clang 14 with
// libstdc++ 12 has no std::source_location).
template <class Body>
void absorb(Body&& body, const char* where = __builtin_FUNCTION()) noexcept {
    guarded(where, std::forward<Body>(body));
}

template <class Result, class Body>
Result absorb(Result fallback, Body&& body, const char* where = __builtin_FUNCTION()) noexcept {
    return guardedOr(where, std::move(fallback), std::forward<Body>(body));
}

// The catalog hands out const objects while the C interface uses plain void*. The cast only drops
// the qualifier; the objects must still not be modified through it.
void* handleOf(const void* object) { return const_cast<void*>(object); }

// In a child made by fork() the plug-in's threads do not exist and its
// sockets are the parent's: says so once, and is true for every call there.
bool failsInForkedChild() {
    if (!HostRegistry::inForkedChild()) return false;
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        Log::line("The plug-in does not work in a child made by fork(): every call there fails");
    }
    return true;
}

// Every instance in a forked child is treated like a handle the plug-in did
// not hand out.
BridgeBluetoothHelper* bridgeOf(const void* handle) {
    if (failsInForkedChild()) return nullptr;
    return HostRegistry::instance().findBridge(handle);
}

// Null stands for two cases that callers treat alike: an unknown handle, and a known instance
// whose helper could not be built. The returned shared_ptr keeps the helper alive for the caller's
// whole operation.
std::shared_ptr<BluetoothHelper> helperOf(const void* handle) {
    BridgeBluetoothHelper* bridge = bridgeOf(handle);
    return bridge ? bridge->getHelper() : nullptr;
}

// Compilers may look at a single bit of a bool argument; the flag is received
// as the plain byte (corvel_flag_in) so that any non-zero value means true.
bool flagIn(corvel_flag_in flag) { return flag != 0; }

// Null is no text at all; bytes that are not valid UTF-8 are the empty text.
std::optional<std::string> textIn(const char* text) {
    if (text == nullptr) return std::nullopt;
    // An invalid text therefore still counts as present: a setter given one applies the empty
    // string, whereas null makes it leave the value alone.
    return Text::fromUtf8(text);
}

// A length of 0 or less is no bytes and the pointer is not read; null with a
// positive length cannot be read at all.
std::optional<ByteView> bytesView(const unsigned char* bytes, std::int32_t length) {
    // This test has to come first: (null, 0) is an empty view, while (null, 4) is refused below.
    // It also keeps negative lengths away from the cast, where -1 would turn into a huge size.
    if (length <= 0) return ByteView();
    if (bytes == nullptr) return std::nullopt;
    return ByteView(bytes, static_cast<std::size_t>(length));
}

// Applies the rules of bytesView, then copies, for callers that need an owned array instead of a
// view into the host's memory.
std::optional<ByteArray> bytesIn(const unsigned char* bytes, std::int32_t length) {
    const std::optional<ByteView> view = bytesView(bytes, length);
    if (!view) return std::nullopt;
    return ByteArray(view->begin(), view->end());
}

// The host's text in place (not copied): null is no text, bytes that are not
// valid UTF-8 are the empty text.
std::optional<std::string_view> textView(const char* text) {
    if (text == nullptr) return std::nullopt;
    // The length is found by scanning for the terminating NUL, so the text must have one. The view
    // stays usable only while the host keeps the text unchanged.
    const std::string_view view(text);
    return Text::isValidUtf8(view) ? view : std::string_view();
}

// The constructor takes just the characteristic's name, so the service is set separately before
// the record is passed on. Both parameters are strings, so swapped arguments would still compile.
BluetoothHelperCharacteristic characteristicIn(const std::string& service, const std::string& characteristic) {
    BluetoothHelperCharacteristic record(characteristic);
    record.setService(service);
    return record;
}

// Runs `body(helper, service, characteristic)` when the handle and both names are usable.
template <class Body>
void withCharacteristicNames(void* handle, const char* service, const char* characteristic, Body&& body) {
    // The conversions sit inside absorb because building the strings can throw, for example when
    // memory runs out.
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto serviceName = textIn(service);
        const auto characteristicName = textIn(characteristic);
        // Only null stops the call here; a name that is not valid UTF-8 goes on to the body as an
        // empty string.
        if (!helper || !serviceName || !characteristicName) return;
        body(*helper, *serviceName, *characteristicName);
    });
}

// The helper's optional text, stored in the instance's slot of that kind.
template <class Read>
const char* textOut(void* handle, TextKind kind, Read&& read) {
    // The bridge is looked up here instead of through helperOf because both parts are needed: the
    // helper supplies the text and the bridge owns the slot that stores it.
    return absorb<const char*>(nullptr, [&]() -> const char* {
        BridgeBluetoothHelper* bridge = bridgeOf(handle);
        const auto helper = bridge ? bridge->getHelper() : nullptr;
        if (!helper) return nullptr;
        const std::optional<std::string> text = read(*helper);
        // An absent text gives null, while a present but empty one is stored like any other text.
        if (!text) return nullptr;
        return bridge->textSlot(kind).store(*text);
    });
}

// The member pointer selects which of the instance's two lists is refilled, so the nearby and
// paired requests share this code.
template <class Read>
void* deviceListOut(void* handle, DeviceList& (BridgeBluetoothHelper::*list)(), Read&& read) {
    return absorb<void*>(nullptr, [&]() -> void* {
        BridgeBluetoothHelper* bridge = bridgeOf(handle);
        const auto helper = bridge ? bridge->getHelper() : nullptr;
        if (!helper) return nullptr;
        // Reading finishes before the list is touched, so a read that throws leaves the earlier
        // entries in place.
        const std::vector<BluetoothDevice> devices = read(*helper);
        DeviceList& target = (bridge->*list)();
        target.replace(devices);
        // The address is the same on every request, so a handle the host already holds shows the
        // new entries too. With no devices the result is still a non-null handle, of length 0.
        return &target;
    });
}

// The host may pass null for the count when it does not want it.
void writeCount(std::int64_t* count, std::size_t value) {
    if (count) *count = static_cast<std::int64_t>(value);
}

}  // namespace
}  // namespace corvel

using namespace corvel;

extern "C" {

void* __GetInstance(const char* deviceName, corvel_flag_in isLowEnergy, corvel_on_connected_fn onConnected,
                    corvel_on_connection_failed_fn onConnectionFailed, corvel_on_scan_ended_fn onScanEnded,
                    corvel_on_data_received_fn onDataReceived, corvel_on_binary_data_received_fn onBinaryDataReceived,
                    corvel_on_service_not_found_fn onServiceNotFound,
                    corvel_on_characteristic_not_found_fn onCharacteristicNotFound,
                    corvel_on_characteristic_changed_fn onCharacteristicChanged) {
    return absorb<void*>(nullptr, [&]() -> void* {
        // Made first, so that a fork from here on marks its child.
        HostRegistry& registry = HostRegistry::instance();
        auto bridge = std::make_shared<BridgeBluetoothHelper>();
        // A null name is treated like an unreadable one: the empty name, which
        // the host can replace later with __setDeviceName. In a forked child
        // the instance gets no helper: id 0, like a radio that is not there.
        try {
            if (failsInForkedChild()) {
                bridge->initWithoutHelper();
            } else {
                bridge->initHelper(Text::fromUtf8(deviceName), flagIn(isLowEnergy));
            }
        } catch (const InstanceIdsExhausted&) {
            Log::line("No instance id left: all 65535 instance ids are in use, no instance is created");
            return nullptr;
        }
        BluetoothEventWrapper& wrapper = *bridge->getWrapper();
        wrapper.setOnConnected(onConnected);
        wrapper.setOnConnectionFailed(onConnectionFailed);
        wrapper.setOnDataReceived(onDataReceived);
        wrapper.setOnBinaryDataReceived(onBinaryDataReceived);
        wrapper.setOnScanEnded(onScanEnded);
        wrapper.setOnServiceNotFound(onServiceNotFound);
        wrapper.setOnCharacteristicNotFound(onCharacteristicNotFound);
        wrapper.setOnCharacteristicChanged(onCharacteristicChanged);
        const auto helper = bridge->getHelper();
        wrapper.setId(helper ? std::int32_t{helper->getId()} : 0);
        return registry.add(std::move(bridge));
    });
}

// False covers an unknown handle, an absent helper and an exception as well as the helper's own
// false.
bool __ScanNearbyDevices(void* handle) {
    return absorb(false, [&] {
        const auto helper = helperOf(handle);
        return helper && helper->ScanNearbyDevices();
    });
}

void __Connect(void* handle) {
    absorb([&] {
        if (failsInForkedChild()) {
            // No queue runs in the child: the failure is raised here, at once.
            BridgeBluetoothHelper* bridge = HostRegistry::instance().findBridge(handle);
            if (bridge) bridge->getWrapper()->OnConnectionFailed();
            return;
        }
        if (const auto helper = helperOf(handle)) helper->Connect();
    });
}

void __Disconnect(void* handle) {
    absorb([&] {
        if (const auto helper = helperOf(handle)) helper->Disconnect();
    });
}

void __startListening(void* handle) {
    absorb([&] {
        if (const auto helper = helperOf(handle)) helper->startListening();
    });
}

// An unknown handle or a query that throws reads as not connected, so false alone does not prove
// that the instance exists.
bool __isConnected(void* handle) {
    return absorb(false, [&] {
        const auto helper = helperOf(handle);
        return helper && helper->isConnected();
    });
}

bool __isDevicePaired(void* handle) {
    return absorb(false, [&] {
        const auto helper = helperOf(handle);
        return helper && helper->isDevicePaired();
    });
}

bool __isBluetoothEnabled(void* handle) {
    return absorb(false, [&] {
        const auto helper = helperOf(handle);
        return helper && helper->isBluetoothEnabled();
    });
}

int32_t __getId(void* handle) {
    return absorb(std::int32_t{0}, [&] {
        const auto helper = helperOf(handle);
        return helper ? std::int32_t{helper->getId()} : 0;
    });
}

// An absent helper also yields 0, so an instance whose helper failed to build reports 0 here and
// not the cause of that failure.
int32_t __getLastError(void* handle) {
    return absorb(std::int32_t{0}, [&] {
        const auto helper = helperOf(handle);
        return helper ? std::int32_t{helper->getLastError()} : 0;
    });
}

// Null keeps the current name, whereas an empty or invalid text replaces it with the empty name.
void __setDeviceName(void* handle, const char* name) {
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto text = textIn(name);
        if (helper && text) helper->setDeviceName(*text);
    });
}

void __setDeviceAddress(void* handle, const char* address) {
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto text = textIn(address);
        if (helper && text) helper->setDeviceAddress(*text);
    });
}

const char* __getDeviceName(void* handle) {
    return textOut(handle, TextKind::DeviceName, [](BluetoothHelper& helper) { return helper.getDeviceName(); });
}

const char* __getDeviceAddress(void* handle) {
    return textOut(handle, TextKind::DeviceAddress, [](BluetoothHelper& helper) { return helper.getDeviceAddress(); });
}

// Uses a slot apart from that of __getDeviceName, so fetching one of the two names does not
// overwrite the other.
const char* __getBluetoothDeviceName(void* handle) {
    return textOut(handle, TextKind::BluetoothDeviceName,
                   [](BluetoothHelper& helper) { return std::optional(helper.getBluetoothDeviceName()); });
}

const char* __getBluetoothDeviceAddress(void* handle) {
    return textOut(handle, TextKind::BluetoothDeviceAddress,
                   [](BluetoothHelper& helper) { return std::optional(helper.getBluetoothDeviceAddress()); });
}

// A result of 0 may also mean an unknown handle, an absent helper or an exception.
int32_t __getBluetoothDeviceRssi(void* handle) {
    return absorb(std::int32_t{0}, [&] {
        const auto helper = helperOf(handle);
        return helper ? std::int32_t{helper->getBluetoothDeviceRssi()} : 0;
    });
}

// A null terminator leaves the present framing as it is; an empty or invalid one reaches the
// helper as an empty string.
void __setTerminatorBasedStream(void* handle, const char* terminator, corvel_flag_in appendTerminator) {
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto text = textIn(terminator);
        if (helper && text) helper->setTerminatorBasedStream(*text, flagIn(appendTerminator));
    });
}

void __setBytesTerminatorBasedStream(void* handle, const unsigned char* terminator, int32_t length,
                                     corvel_flag_in appendTerminator) {
    absorb([&] {
        const auto helper = helperOf(handle);
        // A length of 0 or less passes an empty terminator to the helper; null with a positive
        // length changes nothing.
        const auto bytes = bytesIn(terminator, length);
        if (helper && bytes) helper->setBytesTerminatorBasedStream(*bytes, flagIn(appendTerminator));
    });
}

void __setLengthBasedStream(void* handle) {
    absorb([&] {
        if (const auto helper = helperOf(handle)) helper->setLengthBasedStream();
    });
}

void __setFixedLengthBasedStream(void* handle, int32_t length) {
    absorb([&] {
        // No range is checked at this level: zero and negative lengths reach the helper too,
        // widened to 64 bits.
        if (const auto helper = helperOf(handle)) helper->setFixedLengthBasedStream(std::int64_t{length});
    });
}

// Both read the host's message in place: a message the framing refuses (the
// length framing's limit) is never copied.
void __sendData(void* handle, const char* text) {
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto message = textView(text);
        // Text that is not valid UTF-8 still leads to a sendData call, with an empty message.
        if (helper && message) helper->sendData(*message);
    });
}

void __sendBData(void* handle, const unsigned char* bytes, int32_t length) {
    absorb([&] {
        const auto helper = helperOf(handle);
        // The view borrows the host's buffer, so the host must leave it unchanged until the call
        // returns. A length of 0 or less passes an empty message on.
        const auto message = bytesView(bytes, length);
        if (helper && message) helper->sendBData(*message);
    });
}

// The handle, the names and any exception are dealt with by withCharacteristicNames; the lambda
// only builds the record and forwards it.
void __subscribeCharact(void* handle, const char* service, const char* characteristic) {
    withCharacteristicNames(handle, service, characteristic,
                            [](BluetoothHelper& helper, const std::string& s, const std::string& c) {
                                helper.subscribe(characteristicIn(s, c));
                            });
}

void __readCharacteristic(void* handle, const char* service, const char* characteristic) {
    withCharacteristicNames(handle, service, characteristic,
                            [](BluetoothHelper& helper, const std::string& s, const std::string& c) {
                                helper.readCharacteristic(characteristicIn(s, c));
                            });
}

void __writeCharacteristic(void* handle, const unsigned char* bytes, int32_t length, const char* service,
                           const char* characteristic) {
    // The value is converted outside withCharacteristicNames, so it needs an absorb of its own; a
    // failed copy ends up as nullopt, just like null with a positive length.
    const auto value = absorb(std::optional<ByteArray>(), [&] { return bytesIn(bytes, length); });
    // An empty value is not a missing one: length 0 passes this test and is written as an empty
    // array.
    if (!value) return;
    withCharacteristicNames(handle, service, characteristic,
                            [&](BluetoothHelper& helper, const std::string& s, const std::string& c) {
                                helper.writeCharacteristic(characteristicIn(s, c), *value);
                            });
}

void __setTxCharacteristic(void* handle, const char* service, const char* characteristic) {
    // The helper takes the characteristic first.
    withCharacteristicNames(handle, service, characteristic,
                            [](BluetoothHelper& helper, const std::string& s, const std::string& c) {
                                helper.setTxCharacteristic(c, s);
                            });
}

void __setRxCharacteristic(void* handle, const char* service, const char* characteristic) {
    withCharacteristicNames(handle, service, characteristic,
                            [](BluetoothHelper& helper, const std::string& s, const std::string& c) {
                                // Swapped as in __setTxCharacteristic. Both arguments are strings,
                                // so the compiler would not notice the wrong order.
                                helper.setRxCharacteristic(c, s);
                            });
}

// The returned list belongs to the instance and is not the host's to free. The next call for the
// same instance refills it, so lengths and indexes read earlier may no longer fit.
void* __getNearbyDevicesList(void* handle) {
    return deviceListOut(handle, &BridgeBluetoothHelper::nearbyDevices,
                         [](BluetoothHelper& helper) { return helper.getNearbyDevices(); });
}

// Fills a list separate from the nearby one, so the host can walk both without one request
// disturbing the other.
void* __getPairedDevicesList(void* handle) {
    return deviceListOut(handle, &BridgeBluetoothHelper::pairedDevices,
                         [](BluetoothHelper& helper) { return helper.getPairedDevicesList(); });
}

// An unknown handle gives 0, just as an empty list does.
uint64_t __getDevicesListLength(void* list) {
    return absorb(std::uint64_t{0}, [&] {
        const DeviceList* devices = HostRegistry::instance().findDeviceList(list);
        return devices ? devices->length() : 0;
    });
}

// The index is checked again on every call, since a refill may have shortened the list after the
// host read its length; outside the list the result is null.
const char* __getDeviceListNameAt(void* list, int32_t index) {
    return absorb<const char*>(nullptr, [&]() -> const char* {
        const DeviceList* devices = HostRegistry::instance().findDeviceList(list);
        return devices ? devices->nameAt(index) : nullptr;
    });
}

const char* __getDeviceListAddressAt(void* list, int32_t index) {
    return absorb<const char*>(nullptr, [&]() -> const char* {
        const DeviceList* devices = HostRegistry::instance().findDeviceList(list);
        return devices ? devices->addressAt(index) : nullptr;
    });
}

int32_t __getDeviceListRssiAt(void* list, int32_t index) {
    return absorb(std::int32_t{0}, [&] {
        const DeviceList* devices = HostRegistry::instance().findDeviceList(list);
        // A missing list and an index outside it both become nullopt here, and 0 for the host.
        const auto rssi = devices ? devices->rssiAt(index) : std::nullopt;
        return rssi ? std::int32_t{*rssi} : 0;
    });
}

void* __getGattServices(void* handle, int64_t* count) {
    // 0 first, so that every way of failing leaves 0.
    writeCount(count, 0);
    return absorb<void*>(nullptr, [&]() -> void* {
        const auto helper = helperOf(handle);
        if (!helper) return nullptr;
        // Equal content gives back the same object, so polling returns an unchanged handle until
        // the services differ.
        const GattCatalog::ServiceList& list = GattCatalog::instance().intern(helper->getGattServices());
        // A helper without services yields a non-null handle with count 0, which separates that
        // case from a failure, where the handle is null.
        writeCount(count, list.services.size());
        return handleOf(&list);
    });
}

void* __getServiceAt(void* services, int32_t index) {
    return absorb<void*>(nullptr, [&]() -> void* {
        const auto* list = GattCatalog::instance().findServiceList(services);
        // With three services, indexes 0 to 2 are accepted, while -1 and 3 give null.
        if (!list || index < 0 || static_cast<std::size_t>(index) >= list->services.size()) return nullptr;
        return handleOf(list->services[static_cast<std::size_t>(index)]);
    });
}

// The text is returned straight from the interned record, not through a slot, so later calls do
// not overwrite it and it stays valid for the rest of the process.
const char* __getServiceName(void* service) {
    return absorb<const char*>(nullptr, [&]() -> const char* {
        const auto* record = GattCatalog::instance().findService(service);
        return record ? record->name.c_str() : nullptr;
    });
}

void* __getGattServiceCharacteristics(void* service, int64_t* count) {
    writeCount(count, 0);
    return absorb<void*>(nullptr, [&]() -> void* {
        const auto* record = GattCatalog::instance().findService(service);
        if (!record) return nullptr;
        // The characteristics pointer needs no null test, because intern sets it for every service
        // it stores, even one without characteristics.
        writeCount(count, record->characteristics->names.size());
        return handleOf(record->characteristics);
    });
}

// Like a service name, the result points into the interned list and needs no copy. Indexes outside
// the list give null.
const char* __getCharacteristicAt(void* characteristics, int32_t index) {
    return absorb<const char*>(nullptr, [&]() -> const char* {
        const auto* list = GattCatalog::instance().findCharacteristicList(characteristics);
        if (!list || index < 0 || static_cast<std::size_t>(index) >= list->names.size()) return nullptr;
        return list->names[static_cast<std::size_t>(index)].c_str();
    });
}

// The id and callbacks are set before the wrapper is registered, so a lookup by handle finds it
// complete. The handle is then what __setCustomStreamManager expects.
void* __GetIStreamManagerInstance(int32_t id, corvel_format_data_to_send_fn formatDataToSend,
                                  corvel_handle_received_data_fn handleReceivedData,
                                  corvel_set_invoke_on_data_received_fn setInvokeOnDataReceived) {
    return absorb<void*>(nullptr, [&] {
        auto manager = std::make_shared<IStreamManagerWrapper>();
        manager->setId(id);
        manager->setformatDataToSend(formatDataToSend);
        manager->setHandleReceivedData(handleReceivedData);
        manager->setSetInvokeOnDataReceived(setInvokeOnDataReceived);
        return HostRegistry::instance().add(std::move(manager));
    });
}

void __setCustomStreamManager(void* handle, void* streamManager) {
    absorb([&] {
        const auto helper = helperOf(handle);
        const auto manager = HostRegistry::instance().findStreamManager(streamManager);
        // An unknown manager leaves the helper's framing unchanged. The manager is passed as a
        // shared_ptr, so its lifetime does not hang on a bare handle.
        if (helper && manager) helper->setCustomStreamManager(manager);
    });
}

void __InvokeOnDataReceived(void* invoker, const unsigned char* bytes, int32_t length) {
    absorb([&] {
        // Only pointers entered through HostRegistry::addInvoker are found; other values give null
        // and the call does nothing.
        IInvokeOnDataReceived* target = HostRegistry::instance().findInvoker(invoker);
        const auto message = bytesIn(bytes, length);
        // The view refers to the local copy, so the target must not keep it beyond this call.
        // Empty messages are delivered as well.
        if (target && message) target->InvokeOnDataReceived(ByteView(*message));
    });
}

}  // extern "C"
