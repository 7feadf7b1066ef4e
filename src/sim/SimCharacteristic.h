#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/BlePlatform.h"

namespace corvel::sim {

class SimPeripheral;
class SimService;

// A characteristic of a virtual peripheral. Its fields are guarded by the world lock.
class SimCharacteristic final : public ble::Characteristic, public std::enable_shared_from_this<SimCharacteristic> {
public:
    SimCharacteristic(int handle, std::string uuid, unsigned properties, std::weak_ptr<SimService> service);

    std::string uuid() const override { return uuid_; }
    unsigned properties() const override { return properties_; }
    std::shared_ptr<ble::Service> service() const override;

    int handle() const { return handle_; }
    std::shared_ptr<SimService> owner() const { return service_.lock(); }
    std::shared_ptr<SimPeripheral> peripheral() const;

    // Scripting (each takes the world lock).
    void setValue(std::optional<ByteArray> value);
    // The peripheral sends a new value: served from now on, and a value update
    // next turn if notifications are on.
    void notify(std::optional<ByteArray> value);
    bool isNotifying() const;
    void setNotifyError(std::optional<std::string> description);
    void setLoopback(const std::shared_ptr<SimCharacteristic>& to);
    // C++-only test hook: the next write with response to this characteristic
    // is refused with an error of that description (the device never sees it).
    void setWriteError(std::optional<std::string> description);

    // With the world lock held.
    const std::optional<ByteArray>& valueLocked() const { return value_; }
    void notifyLocked(std::optional<ByteArray> value);
    std::shared_ptr<SimCharacteristic> loopbackLocked() const { return loopback_.lock(); }
    void setNotifyingLocked(bool on) { notifying_ = on; }
    std::optional<std::string> takeNotifyErrorLocked();
    std::optional<std::string> takeWriteErrorLocked();
    // The link dropped: notifications are off.
    void linkDownLocked();

private:
    const int handle_;
    const std::string uuid_;
    const unsigned properties_;
    const std::weak_ptr<SimService> service_;
    std::optional<ByteArray> value_;
    bool notifying_ = false;
    std::optional<std::string> notifyError_;
    std::optional<std::string> writeError_;
    std::weak_ptr<SimCharacteristic> loopback_;
};

}  // namespace corvel::sim
