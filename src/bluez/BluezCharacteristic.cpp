#include "bluez/BluezCharacteristic.h"

#include <cassert>
#include <utility>

#include "bluez/BluezPeripheral.h"
#include "bluez/BluezService.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {

BluezCharacteristic::BluezCharacteristic(std::shared_ptr<BluezService> service, std::string path, std::string uuid,
                                         unsigned properties)
    : service_(std::move(service)), path_(std::move(path)), uuid_(std::move(uuid)), properties_(properties) {}

std::shared_ptr<ble::Service> BluezCharacteristic::service() const { return service_; }

void BluezCharacteristic::watchValues(const std::shared_ptr<BusConnection>& connection) {
    std::lock_guard lock(watchMutex_);
    if (watchedOn_.lock() == connection) return;
    watch_ = connection->watch(path_, weak_from_this());
    watchedOn_ = connection;
}

bool BluezCharacteristic::valueChanged(std::string_view, ByteView value) {
    assert(BusConnection::onABusThread());
    if (pendingReads_.load() > 0) return false;
    kept_.bytes.insert(kept_.bytes.end(), value.begin(), value.end());
    kept_.ends.push_back(kept_.bytes.size());
    return true;
}

void BluezCharacteristic::valuesEnded() {
    assert(BusConnection::onABusThread());
    if (kept_.ends.empty()) return;
    // Counted from here until the host has taken them (bounded per device).
    const std::size_t admitted = service_->peripheral()->admitValues(kept_.ends.size());
    if (admitted < kept_.ends.size()) {
        kept_.bytes.resize(admitted == 0 ? 0 : kept_.ends[admitted - 1]);
        kept_.ends.resize(admitted);
        if (admitted == 0) return;
    }
    {
        std::lock_guard lock(batchMutex_);
        batches_.push_back(std::move(kept_));
        kept_ = std::move(spare_);
        spare_ = Values();
    }
    mainQueue().async([self = shared_from_this()] { self->deliverBatch(); });
}

void BluezCharacteristic::deliverBatch() {
    assert(mainQueue().isCurrent());
    {
        std::lock_guard lock(batchMutex_);
        if (batches_.empty()) return;
        std::swap(taken_, batches_.front());
        batches_.pop_front();
    }
    const std::shared_ptr<BluezPeripheral> peripheral = service_->peripheral();
    const std::shared_ptr<BluezCharacteristic> self = shared_from_this();
    // The whole batch is taken however its delivery ends, so the count never
    // keeps a value that has gone.
    struct Taken {
        BluezPeripheral& peripheral;
        std::size_t count;
        ~Taken() { peripheral.valuesTaken(count); }
    } taken{*peripheral, taken_.ends.size()};
    // One value object for the whole batch: each value reuses its capacity.
    std::optional<ByteArray> value(std::in_place);
    std::size_t begin = 0;
    for (const std::size_t end : taken_.ends) {
        const auto first = taken_.bytes.begin() + static_cast<std::ptrdiff_t>(begin);
        value->assign(first, taken_.bytes.begin() + static_cast<std::ptrdiff_t>(end));
        peripheral->deliverValue(self, value, std::nullopt);
        begin = end;
    }
    taken_.bytes.clear();
    taken_.ends.clear();
    std::lock_guard lock(batchMutex_);
    if (spare_.bytes.capacity() < taken_.bytes.capacity()) std::swap(spare_, taken_);
}

}  // namespace corvel::bluez
