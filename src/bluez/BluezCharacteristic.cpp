#include "bluez/BluezCharacteristic.h"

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

void BluezCharacteristic::valueChanged(std::string_view, ByteView value) {
    if (pendingReads_.load() > 0) return;
    if (!service_->peripheral()->admitValue()) return;
    mainQueue().async([self = shared_from_this(), bytes = ByteArray(value.begin(), value.end())]() mutable {
        const auto& peripheral = self->service_->peripheral();
        // Taken however the delivery ends, so the count never keeps a value that has gone.
        struct Taken {
            BluezPeripheral& peripheral;
            ~Taken() { peripheral.valueTaken(); }
        } taken{*peripheral};
        peripheral->deliverValue(self, std::optional<ByteArray>(std::move(bytes)), std::nullopt);
    });
}

}  // namespace corvel::bluez
