/*
 * Holds the value, notification switch and scripted errors of one simulated characteristic. A
 * notified value is stored for later reads and, while notifications are on and the link is up,
 * also queued through the owning peripheral as a delegate callback. The public setters take the
 * world lock; the functions ending in Locked expect it to be held already.
 */
#include "sim/SimCharacteristic.h"

#include <utility>

#include "sim/SimPeripheral.h"
#include "sim/SimService.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

SimCharacteristic::SimCharacteristic(int handle, std::string uuid, unsigned properties,
                                     std::weak_ptr<SimService> service)
    : handle_(handle), uuid_(std::move(uuid)), properties_(properties), service_(std::move(service)) {}

std::shared_ptr<ble::Service> SimCharacteristic::service() const { return service_.lock(); }

std::shared_ptr<SimPeripheral> SimCharacteristic::peripheral() const {
    // The service is held weakly, so a characteristic that outlives it has no peripheral, and
    // SimPeripheral then refuses it as not its own.
    const std::shared_ptr<SimService> owning = service_.lock();
    return owning ? owning->peripheral() : nullptr;
}

void SimCharacteristic::setValue(std::optional<ByteArray> value) {
    // Changes what later reads return, without telling the delegate.
    auto lock = SimWorld::instance().lock();
    value_ = std::move(value);
}

void SimCharacteristic::notify(std::optional<ByteArray> value) {
    auto lock = SimWorld::instance().lock();
    notifyLocked(std::move(value));
}

void SimCharacteristic::notifyLocked(std::optional<ByteArray> value) {
    // Without notifications or a live link the value is still stored, but no callback is queued.
    const std::shared_ptr<SimPeripheral> owner = notifying_ ? peripheral() : nullptr;
    if (!owner || !owner->linkUpLocked()) {
        value_ = std::move(value);
        return;
    }
    value_ = value;
    // The update carries its own copy, so updates queued back to back each
    // deliver their own value.
    std::shared_ptr<SimCharacteristic> self = shared_from_this();
    owner->postGattLocked(nullptr, [owner, self, value = std::move(value)](ble::PeripheralDelegate& delegate) {
        delegate.peripheralDidUpdateValue(owner, self, value, std::nullopt);
    });
}

bool SimCharacteristic::isNotifying() const {
    auto lock = SimWorld::instance().lock();
    const std::shared_ptr<SimPeripheral> owner = peripheral();
    return notifying_ && owner && owner->linkUpLocked();
}

void SimCharacteristic::setNotifyError(std::optional<std::string> description) {
    auto lock = SimWorld::instance().lock();
    notifyError_ = std::move(description);
}

void SimCharacteristic::setLoopback(const std::shared_ptr<SimCharacteristic>& to) {
    // Only a weak reference is kept, so two characteristics may loop back to each other without
    // keeping themselves alive.
    auto lock = SimWorld::instance().lock();
    loopback_ = to;
}

void SimCharacteristic::setWriteError(std::optional<std::string> description) {
    auto lock = SimWorld::instance().lock();
    writeError_ = std::move(description);
}

// Taking the error also clears it, so one scripted error refuses one write.
std::optional<std::string> SimCharacteristic::takeWriteErrorLocked() { return std::exchange(writeError_, std::nullopt); }

std::optional<std::string> SimCharacteristic::takeNotifyErrorLocked() { return std::exchange(notifyError_, std::nullopt); }

void SimCharacteristic::linkDownLocked() {
    // The stored value survives the drop; notifications must be requested again after
    // reconnecting.
    notifying_ = false;
}

}  // namespace corvel::sim
