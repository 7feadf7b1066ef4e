#pragma once

// One BlueZ GattCharacteristic1, and the route of its values.
//
// Its values arrive as PropertiesChanged of Value on the bus thread, through
// a watch of its path that is in place before the first StartNotify or
// ReadValue is sent, so that a value arriving before that call's reply is
// not lost. That path takes no lock of the backend and decodes nothing but
// the bytes: they are copied once (the copy the host is handed) and posted
// to the main queue in arrival order; the post (one task, under the queue's
// own lock) is the only other cost. A Value
// that arrives while a read of this characteristic is pending is that read's
// echo (BlueZ signals the value before it replies) and is not delivered
// twice.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ble/BlePlatform.h"
#include "bluez/BusConnection.h"

namespace corvel::bluez {

class BluezService;

class BluezCharacteristic final : public ble::Characteristic,
                                  public BusObserver,
                                  public std::enable_shared_from_this<BluezCharacteristic> {
public:
    BluezCharacteristic(std::shared_ptr<BluezService> service, std::string path, std::string uuid,
                        unsigned properties);

    const std::string& path() const { return path_; }

    std::string uuid() const override { return uuid_; }
    unsigned properties() const override { return properties_; }
    std::shared_ptr<ble::Service> service() const override;
    const std::shared_ptr<BluezService>& owner() const { return service_; }

    // Before a call whose answer may come as values: the watch of this path
    // on `connection`, added once per connection.
    void watchValues(const std::shared_ptr<BusConnection>& connection);
    void readStarted() { pendingReads_.fetch_add(1); }
    void readEnded() { pendingReads_.fetch_sub(1); }

    // BusObserver, on the bus thread.
    void valueChanged(std::string_view path, ByteView value) override;

private:
    const std::shared_ptr<BluezService> service_;
    const std::string path_;
    const std::string uuid_;
    const unsigned properties_;
    std::atomic<int> pendingReads_{0};

    std::mutex watchMutex_;
    std::unique_ptr<BusConnection::Watch> watch_;
    std::weak_ptr<BusConnection> watchedOn_;
};

}  // namespace corvel::bluez
