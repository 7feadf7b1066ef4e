#include "bluez/BluezServiceRecord.h"

#include <utility>

#include "bluez/BluezText.h"

namespace corvel::bluez {
namespace {

constexpr const char* kSerialPort = "1101";
constexpr const char* kDialUpNetworking = "1103";
// The product's text of a UUID outside the Bluetooth base range is all 36 characters.
constexpr std::size_t kFullUuidLength = 36;

}  // namespace

BluezServiceRecord::BluezServiceRecord(std::string uuid, std::uint8_t position)
    : uuid_(std::move(uuid)), position_(position) {}

bool BluezServiceRecord::offersSerialChannel(const std::string& uuid) {
    const std::string text = BluezText::uuid(uuid);
    return text == kSerialPort || text == kDialUpNetworking || text.size() == kFullUuidLength;
}

int BluezServiceRecord::getRFCOMMChannelID(std::uint8_t& channelID) const {
    if (!offersSerialChannel(uuid_)) return -1;
    channelID = position_;
    return 0;
}

}  // namespace corvel::bluez
