#pragma once

// A BlueZ Device1 as a Classic device, as the object cache showed it when the
// list was made (name, address, signal strength, UUIDs). Opening a channel
// is refused for now: the serial profile connection comes with the Classic
// part of this backend.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezDevice final : public classic::Device {
public:
    BluezDevice(std::string path, std::optional<std::string> name, std::string address, std::int8_t rssi,
                std::vector<std::string> uuids);

    std::optional<std::string> name() const override { return name_; }
    // BlueZ's address with "-" between the groups, upper case.
    std::optional<std::string> addressString() const override { return address_; }
    std::int8_t rawRSSI() const override { return rssi_; }
    // One record per UUID, in BlueZ's order.
    std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> services() const override;
    int openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                               std::weak_ptr<classic::RfcommChannelDelegate> delegate) override;
    int closeConnection() override { return 0; }

    const std::string& path() const { return path_; }

private:
    const std::string path_;
    const std::optional<std::string> name_;
    const std::string address_;
    const std::int8_t rssi_;
    const std::vector<std::string> uuids_;
};

}  // namespace corvel::bluez
