#pragma once

// One entry of a BlueZ device's UUIDs as a Classic service record. BlueZ
// keeps the RFCOMM channel numbers to itself; a record that offers a serial
// channel hands out its place in the device's list (from 1) as its number,
// which names the record for the open that follows (BluezDevice.h).

#include <cstdint>
#include <string>

#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezServiceRecord final : public classic::ServiceRecord {
public:
    BluezServiceRecord(std::string uuid, std::uint8_t position);

    // 0 with the record's number when it offers a serial channel; non-zero otherwise.
    int getRFCOMMChannelID(std::uint8_t& channelID) const override;

    // The Serial Port and Dial-up Networking profiles, and any UUID outside
    // the Bluetooth base range (an application's own serial service).
    static bool offersSerialChannel(const std::string& uuid);

    const std::string& uuid() const { return uuid_; }

private:
    const std::string uuid_;
    const std::uint8_t position_;
};

}  // namespace corvel::bluez
