#include "bluez/BluezDevice.h"

#include <algorithm>
#include <utility>

#include "bluez/BluezServiceRecord.h"
#include "bluez/BluezText.h"

namespace corvel::bluez {

BluezDevice::BluezDevice(std::string path, std::optional<std::string> name, std::string address, std::int8_t rssi,
                         std::vector<std::string> uuids)
    : path_(std::move(path)), name_(std::move(name)), address_([&] {
          std::string dashed = BluezText::address(address);
          std::replace(dashed.begin(), dashed.end(), ':', '-');
          return dashed;
      }()),
      rssi_(rssi), uuids_(std::move(uuids)) {}

std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> BluezDevice::services() const {
    std::vector<std::shared_ptr<classic::ServiceRecord>> records;
    records.reserve(uuids_.size());
    std::uint8_t position = 0;
    for (const std::string& uuid : uuids_) {
        // Record numbers are one byte; a device listing more UUIDs than that offers no more channels.
        if (position == 255) break;
        records.push_back(std::make_shared<BluezServiceRecord>(uuid, ++position));
    }
    return records;
}

int BluezDevice::openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>&, std::uint8_t,
                                        std::weak_ptr<classic::RfcommChannelDelegate>) {
    return -1;
}

}  // namespace corvel::bluez
