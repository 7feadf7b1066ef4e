#pragma once

// A BlueZ Device1 as a Classic device: name, address and signal strength as
// the object cache showed them when the device was listed (paired devices)
// or heard (an inquiry), and its service records and serial channels.
//
// BlueZ keeps service records and RFCOMM channel numbers to itself; what it
// shows is the device's UUIDs. services() gives one record per UUID, as the
// cache holds them now (as they were when listed, once the device has left
// the cache). A record with a serial channel names itself by its place in
// that list (from 1), and openRFCOMMChannelAsync() takes that number back to
// the record's UUID and asks BlueZ for the profile connection of that UUID.
//
// Threads: any.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bluez/BluezObject.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class ClassicRegistry;

class BluezDevice final : public classic::Device {
public:
    // The device at `path` with the properties the cache holds for it.
    static std::shared_ptr<BluezDevice> fromCache(ClassicRegistry& registry, std::string_view path,
                                                  const DeviceProperties& device);

    BluezDevice(ClassicRegistry& registry, std::string path, std::optional<std::string> name, std::string address,
                std::int8_t rssi, std::vector<std::string> uuids);

    std::optional<std::string> name() const override { return name_; }
    // BlueZ's address with "-" between the groups, upper case.
    std::optional<std::string> addressString() const override { return address_; }
    std::int8_t rawRSSI() const override { return rssi_; }
    // One record per UUID, in BlueZ's order.
    std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> services() const override;
    // 0 when `channelID` names a record with a serial channel: the outcome
    // follows through the delegate. Anything else is refused.
    int openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                               std::weak_ptr<classic::RfcommChannelDelegate> delegate) override;
    // Closes the plug-in's channels to the device. BlueZ drops the link by
    // itself once no profile uses it; Device1.Disconnect would also end the
    // device's other profiles (audio, input), which are not the plug-in's.
    int closeConnection() override;

    const std::string& path() const { return path_; }

private:
    std::vector<std::string> currentUuids() const;

    // Where its channels are opened and found.
    ClassicRegistry& registry_;
    const std::string path_;
    const std::optional<std::string> name_;
    const std::string address_;
    const std::int8_t rssi_;
    const std::vector<std::string> uuids_;

    // Lock (hand-off): the records services() listed pass to a later openRFCOMMChannelAsync, maybe on another host thread.
    mutable std::mutex listedMutex_;
    // The UUIDs of the records services() gave last: what their numbers
    // mean. Under listedMutex_.
    mutable std::optional<std::vector<std::string>> listed_;
};

}  // namespace corvel::bluez
