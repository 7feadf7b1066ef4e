// The corvel_sim_* control functions: a thin C layer over SimWorld. Every
// function absorbs every failure, so nothing thrown ever leaves it.

#include "corvel/corvel_sim.h"

#include <optional>
#include <string>

#include "platform/Guard.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimDevice.h"
#include "sim/SimPeripheral.h"
#include "sim/SimService.h"
#include "sim/SimWorld.h"

namespace {

using corvel::ByteArray;
using corvel::sim::SimWorld;

// Each exported function's body, behind the boundary guard; the log line
// names the export (the caller, as __builtin_FUNCTION gives it: clang 14 with
// libstdc++ 12 has no std::source_location).
template <typename Action>
void guarded(Action&& action, const char* where = __builtin_FUNCTION()) noexcept {
    corvel::guarded(where, std::forward<Action>(action));
}

template <typename Result, typename Action>
Result guardedOr(Result fallback, Action&& action,
                 const char* where = __builtin_FUNCTION()) noexcept {
    return corvel::guardedOr(where, std::move(fallback), std::forward<Action>(action));
}

// Called only inside the guarded lambdas, so an exception thrown while obtaining the instance is
// absorbed as well.
SimWorld& world() { return SimWorld::instance(); }

// Keeps null apart from "": null becomes nullopt, while "" becomes a present but empty string. The
// test must come first, since a std::string cannot be built from a null pointer.
std::optional<std::string> optionalText(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// bytes null or length below 0: no value.
std::optional<ByteArray> optionalBytes(const unsigned char* bytes, int length) {
    // Length 0 with a non-null pointer passes this test and yields a present, empty value. So
    // (null, 3) and (p, -1) give no value, (p, 0) gives an empty array and (p, 3) gives a copy of
    // three bytes.
    if (bytes == nullptr || length < 0) {
        return std::nullopt;
    }
    return ByteArray(bytes, bytes + length);
}

}  // namespace

void corvel_sim_reset(void) {
    guarded([] { world().reset(); });
}

double corvel_sim_now(void) {
    return guardedOr(0.0, [] { return world().now(); });
}

void corvel_sim_run(double seconds) {
    guarded([seconds] { world().run(seconds); });
}

int corvel_sim_pending(void) {
    return guardedOr(0, [] { return world().pending(); });
}

void corvel_sim_ble_set_state(int state) {
    guarded([state] { world().setBleState(state); });
}

void corvel_sim_ble_set_identifiers(int available) {
    guarded([available] { world().setIdentifiersAvailable(available != 0); });
}

int corvel_sim_ble_is_scanning(void) {
    return guardedOr(0, [] { return world().isScanning() ? 1 : 0; });
}

int corvel_sim_ble_add_peripheral(const char* name, const char* identifier) {
    // 0 can stand for failure because nextHandleLocked increments before it returns, which makes 1
    // the first handle.
    return guardedOr(0, [name, identifier] { return world().addPeripheral(name, identifier); });
}

void corvel_sim_ble_set_name(int p, const char* name) {
    guarded([p, name] {
        // An unknown handle gives null and the call does nothing. The shared_ptr keeps the
        // peripheral alive through the setter even if another thread resets the world after the
        // lookup. The other handle-based setters follow the same pattern.
        if (auto peripheral = world().peripheral(p)) {
            peripheral->setName(optionalText(name));
        }
    });
}

const char* corvel_sim_ble_identifier(int p) {
    // The result type is spelled out because a bare nullptr fallback would deduce std::nullptr_t.
    return guardedOr<const char*>(nullptr, [p]() -> const char* {
        // The text is immutable and the world holds the peripheral until the next reset.
        auto peripheral = world().peripheral(p);
        return peripheral ? peripheral->identifierText().c_str() : nullptr;
    });
}

void corvel_sim_ble_advertise(int p, int rssi) {
    guarded([p, rssi] { world().advertise(p, rssi); });
}

int corvel_sim_ble_add_service(int p, const char* uuid) {
    return guardedOr(0, [p, uuid] { return world().addService(p, uuid); });
}

int corvel_sim_ble_add_characteristic(int service, const char* uuid, unsigned properties) {
    return guardedOr(0, [service, uuid, properties] { return world().addCharacteristic(service, uuid, properties); });
}

void corvel_sim_ble_set_discovery(int p, int mode) {
    guarded([p, mode] {
        if (auto peripheral = world().peripheral(p)) {
            peripheral->setDiscoveryMode(mode);
        }
    });
}

void corvel_sim_ble_set_connect_mode(int p, int mode) {
    guarded([p, mode] {
        if (auto peripheral = world().peripheral(p)) {
            peripheral->setConnectMode(mode);
        }
    });
}

int corvel_sim_ble_is_connected(int p) {
    return guardedOr(0, [p] {
        auto peripheral = world().peripheral(p);
        // The && binds tighter than the ?:, so an unknown handle reads as 0, the same as a
        // peripheral without a connection.
        return peripheral && peripheral->isConnected() ? 1 : 0;
    });
}

void corvel_sim_ble_set_mtu(int p, int mtu) {
    guarded([p, mtu] {
        if (auto peripheral = world().peripheral(p)) {
            peripheral->setMtu(mtu);
        }
    });
}

void corvel_sim_ble_set_link_pace(int p, int writes_per_ms) {
    guarded([p, writes_per_ms] {
        if (auto peripheral = world().peripheral(p)) {
            peripheral->setLinkPace(writes_per_ms);
        }
    });
}

int corvel_sim_ble_lost_writes(int p) {
    return guardedOr(0, [p] {
        auto peripheral = world().peripheral(p);
        return peripheral ? peripheral->lostWrites() : 0;
    });
}

void corvel_sim_ble_disconnect(int p) {
    guarded([p] {
        if (auto peripheral = world().peripheral(p)) {
            peripheral->dropLink();
        }
    });
}

void corvel_sim_ble_set_value(int c, const unsigned char* bytes, int length) {
    guarded([c, bytes, length] {
        if (auto characteristic = world().characteristic(c)) {
            // The bytes are copied only once the handle is found. A null pointer or negative
            // length sets no value, which differs from setting an empty one with length 0.
            characteristic->setValue(optionalBytes(bytes, length));
        }
    });
}

void corvel_sim_ble_notify(int c, const unsigned char* bytes, int length) {
    // The argument is built before notify is entered, so the copy is made before that function
    // takes the world lock.
    guarded([c, bytes, length] { world().notify(c, optionalBytes(bytes, length)); });
}

int corvel_sim_ble_is_notifying(int c) {
    return guardedOr(0, [c] {
        auto characteristic = world().characteristic(c);
        return characteristic && characteristic->isNotifying() ? 1 : 0;
    });
}

void corvel_sim_ble_set_notify_error(int c, const char* description) {
    guarded([c, description] {
        if (auto characteristic = world().characteristic(c)) {
            characteristic->setNotifyError(optionalText(description));
        }
    });
}

void corvel_sim_ble_loopback(int from, int to) {
    guarded([from, to] {
        auto source = world().characteristic(from);
        if (!source) {
            return;
        }
        // 0 is tested before the target lookup because it is no handle: the lookup would give null
        // and leave the old loopback in place instead of removing it.
        if (to == 0) {
            source->setLoopback(nullptr);
            return;
        }
        auto target = world().characteristic(to);
        // An unknown target, or one on another peripheral, leaves the current loopback unchanged.
        // Nothing here stops a characteristic from being its own target.
        if (target && target->peripheral() == source->peripheral()) {
            source->setLoopback(target);
        }
    });
}

void corvel_sim_classic_set_power(int on) {
    guarded([on] { world().setClassicPower(on != 0); });
}

void corvel_sim_classic_set_inquiry_length(double seconds) {
    guarded([seconds] { world().setInquiryLength(seconds); });
}

int corvel_sim_classic_add_device(const char* name, const char* address, int rssi, int paired, int in_range) {
    return guardedOr(0, [=] { return world().addDevice(name, address, rssi, paired != 0, in_range != 0); });
}

void corvel_sim_classic_set_paired(int d, int paired) {
    guarded([d, paired] {
        if (auto device = world().device(d)) {
            device->setPaired(paired != 0);
        }
    });
}

void corvel_sim_classic_set_in_range(int d, int in_range) {
    guarded([d, in_range] {
        if (auto device = world().device(d)) {
            device->setInRange(in_range != 0);
        }
    });
}

void corvel_sim_classic_add_service_record(int d, int channel) {
    guarded([d, channel] {
        if (auto device = world().device(d)) {
            device->addServiceRecord(channel);
        }
    });
}

void corvel_sim_classic_set_open_mode(int d, int mode) {
    guarded([d, mode] {
        if (auto device = world().device(d)) {
            device->setOpenMode(mode);
        }
    });
}

int corvel_sim_classic_open_channel(int d) {
    // -1 answers for both an unknown device and an exception; anything openChannel returns is
    // passed on as it is.
    return guardedOr(-1, [d] {
        auto device = world().device(d);
        return device ? device->openChannel() : -1;
    });
}

void corvel_sim_classic_send(int d, const unsigned char* bytes, int length) {
    guarded([d, bytes, length] {
        // Unlike optionalBytes, this accepts null with length 0 as an empty send: (null, 0) sends
        // an empty array, while (null, 4) and (p, -1) are ignored.
        if (length < 0 || (bytes == nullptr && length > 0)) {
            return;
        }
        if (auto device = world().device(d)) {
            device->send(length > 0 ? ByteArray(bytes, bytes + length) : ByteArray());
        }
    });
}

void corvel_sim_classic_close(int d) {
    guarded([d] {
        if (auto device = world().device(d)) {
            device->closeFromDevice();
        }
    });
}

void corvel_sim_classic_loopback(int d, int on) {
    guarded([d, on] {
        if (auto device = world().device(d)) {
            device->setLoopback(on != 0);
        }
    });
}

void corvel_sim_on_write(corvel_sim_write_fn fn, void* context) {
    // Only the two pointers are handed over, so the caller still owns whatever context points to.
    // The world lock is not held while the observer runs, so fn can call functions such as
    // corvel_sim_now without deadlocking.
    guarded([fn, context] { world().setWriteObserver(fn, context); });
}
