#include "bluez/BluezServiceRecord.h"

#include <string_view>
#include <utility>

#include "platform/Text.h"

namespace corvel::bluez {
namespace {

constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805F9B34FB";
constexpr std::string_view kSerialPort = "00001101-0000-1000-8000-00805F9B34FB";
constexpr std::string_view kDialUpNetworking = "00001103-0000-1000-8000-00805F9B34FB";

bool offersSerialChannel(const std::string& uuid) {
    const std::string upper = Text::upper(uuid);
    if (upper == kSerialPort || upper == kDialUpNetworking) return true;
    return upper.size() != 36 || std::string_view(upper).substr(8) != kBaseSuffix;
}

}  // namespace

BluezServiceRecord::BluezServiceRecord(std::string uuid, std::uint8_t position)
    : uuid_(std::move(uuid)), position_(position) {}

int BluezServiceRecord::getRFCOMMChannelID(std::uint8_t& channelID) const {
    if (!offersSerialChannel(uuid_)) return -1;
    channelID = position_;
    return 0;
}

}  // namespace corvel::bluez
