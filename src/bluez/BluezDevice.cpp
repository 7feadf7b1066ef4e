/*
 * Presents one BlueZ device as a snapshot of its name, address, signal and service UUIDs, and
 * opens serial channels by record number. services() numbers the UUIDs and keeps that list, and
 * openRFCOMMChannelAsync() looks numbers up in it, so a number keeps its meaning even if BlueZ's
 * list changes in between.
 */
#include "bluez/BluezDevice.h"

#include <algorithm>
#include <utility>

#include "bluez/ClassicRegistry.h"
#include "bluez/BluezRfcommChannel.h"
#include "bluez/BluezServiceRecord.h"
#include "bluez/BluezText.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

// Not a radio reading (BlueZ clears RSSI when discovery stops); the product
// shows 127 for those.
constexpr std::int8_t kNoReading = 127;

// Record numbers are one byte: a device listing more UUIDs than that offers no more channels.
constexpr std::size_t kMostRecords = 255;

}  // namespace

std::shared_ptr<BluezDevice> BluezDevice::fromCache(ClassicRegistry& registry, std::string_view path,
                                                    const DeviceProperties& device) {
    // Real readings are held to -128 to 126, so 127 can only mean no reading: -60 stays, 127
    // becomes 126, a missing value becomes 127. Clamping comes before the cast, which would turn
    // 200 into -56.
    const std::int8_t rssi =
        device.rssi ? static_cast<std::int8_t>(std::clamp<int>(*device.rssi, -128, kNoReading - 1)) : kNoReading;
    return std::make_shared<BluezDevice>(registry, std::string(path), device.name, device.address, rssi, device.uuids);
}

BluezDevice::BluezDevice(ClassicRegistry& registry, std::string path, std::optional<std::string> name,
                         std::string address, std::int8_t rssi, std::vector<std::string> uuids)
    : registry_(registry), path_(std::move(path)), name_(std::move(name)), address_([&] {
          // Colons become dashes: 01:02 reads 01-02.
          std::string dashed = BluezText::address(address);
          std::replace(dashed.begin(), dashed.end(), ':', '-');
          return dashed;
      }()),
      rssi_(rssi), uuids_(std::move(uuids)) {}

std::vector<std::string> BluezDevice::currentUuids() const {
    // The UUIDs from construction serve only when the registry has no answer; an empty list is an
    // answer and is kept.
    return registry_.uuidsOf(path_).value_or(uuids_);
}

std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> BluezDevice::services() const {
    std::vector<std::string> uuids = currentUuids();
    // Cut before numbering: the 256th record would get number 256, which wraps to 0 in one byte.
    if (uuids.size() > kMostRecords) uuids.resize(kMostRecords);
    std::vector<std::shared_ptr<classic::ServiceRecord>> records;
    records.reserve(uuids.size());
    for (std::size_t index = 0; index < uuids.size(); ++index) {
        records.push_back(std::make_shared<BluezServiceRecord>(uuids[index], static_cast<std::uint8_t>(index + 1)));
    }
    std::lock_guard lock(listedMutex_);
    // Stored last, since the move empties the list the loop reads. It replaces the numbering of
    // any earlier call.
    listed_ = std::move(uuids);
    return records;
}

int BluezDevice::openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                                        std::weak_ptr<classic::RfcommChannelDelegate> delegate) {
    channel = nullptr;
    std::optional<std::string> uuid;
    // Asked before the lock, which is never held while the registry is asked.
    std::vector<std::string> current = currentUuids();
    {
        std::lock_guard lock(listedMutex_);
        // Without an earlier services() call the current UUIDs become the kept list, for later
        // opens too.
        if (!listed_) listed_ = std::move(current);
        // With three UUIDs, 1 to 3 pick indexes 0 to 2, while 0 and 4 leave `uuid` empty. It is
        // copied out so the lock can end before the registry is called.
        if (channelID >= 1 && channelID <= listed_->size()) uuid = (*listed_)[channelID - 1];
    }
    if (!uuid || !BluezServiceRecord::offersSerialChannel(*uuid)) {
        Log::line("Classic channel: record " + std::to_string(channelID) + " of " + path_ +
                  (uuid ? " (" + *uuid + ") offers no serial channel" : " is not among its records"));
        return BluezRfcommChannel::kFailure;
    }
    channel = registry_.openChannel(path_, *uuid, std::move(delegate));
    return 0;
}

int BluezDevice::closeConnection() {
    // Works by path, so it also covers channels opened through another object for the same device.
    registry_.closeChannelsOf(path_);
    return 0;
}

}  // namespace corvel::bluez
