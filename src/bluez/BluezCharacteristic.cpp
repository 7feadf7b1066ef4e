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
    assert(BusConnection::onABusThread() || mainQueue().isCurrent());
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
    // Not joined to a batch already posted: another characteristic's may
    // have been posted since, and the bus's order holds across them.
    postValues(kept_, false);
}

void BluezCharacteristic::postValues(Values& run, bool mayJoin) {
    if (run.ends.empty()) return;
    // Counted from here until the host has taken them (bounded per device).
    const std::size_t admitted = service_->peripheral()->admitValues(run.ends.size());
    if (admitted < run.ends.size()) {
        run.bytes.resize(admitted == 0 ? 0 : run.ends[admitted - 1]);
        run.ends.resize(admitted);
        if (admitted == 0) return;
    }
    bool post = false;
    {
        std::lock_guard lock(batchMutex_);
        if (batches_.empty() || !mayJoin) {
            batches_.push_back(std::move(run));
            run = std::move(spare_);
            spare_ = Values();
            post = true;
        } else {
            // The main queue has not taken the last batch yet: these join it,
            // behind its values, and cost no task (nor wake-up) of their own.
            Values& last = batches_.back();
            const std::size_t offset = last.bytes.size();
            last.bytes.insert(last.bytes.end(), run.bytes.begin(), run.bytes.end());
            for (const std::size_t end : run.ends) last.ends.push_back(offset + end);
        }
    }
    run.bytes.clear();
    run.ends.clear();
    if (post) mainQueue().async([self = shared_from_this()] { self->deliverBatch(); });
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
    peripheral->deliverValues(self, taken_);
    taken_.bytes.clear();
    taken_.ends.clear();
    std::lock_guard lock(batchMutex_);
    if (spare_.bytes.capacity() < taken_.bytes.capacity()) std::swap(spare_, taken_);
}

}  // namespace corvel::bluez
