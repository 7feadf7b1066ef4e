#include "bluez/ClassicRegistry.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezDeviceInquiry.h"
#include "bluez/BluezProfile.h"
#include "bluez/BluezRfcommChannel.h"

namespace corvel::bluez {
namespace {

constexpr std::chrono::seconds kDisconnectProfileTimeout{10};
constexpr const char* kProfilePathPrefix = "/org/corvel/classic/profile";

}  // namespace

std::optional<std::vector<std::string>> ClassicRegistry::uuidsOf(const std::string& devicePath) const {
    const auto connection = role_.current();
    if (!connection) return std::nullopt;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(devicePath);
    if (!object || (object->interfaces & kDevice) == 0) return std::nullopt;
    return object->device.uuids;
}

// ---- channels ----

std::shared_ptr<BluezRfcommChannel> ClassicRegistry::openChannel(
    const std::string& devicePath, const std::string& uuid, std::weak_ptr<classic::RfcommChannelDelegate> delegate) {
    const auto connection = role_.firstUse();
    auto channel = std::make_shared<BluezRfcommChannel>(*this, connection, devicePath, uuid, std::move(delegate));
    {
        std::lock_guard lock(mutex_);
        channels_.push_back(channel);
    }
    const auto profile = connection ? profileFor(connection, uuid) : nullptr;
    if (profile) {
        channel->open(profile);
    } else {
        channel->endLater(BluezRfcommChannel::End::OpenFailed);
    }
    return channel;
}

std::shared_ptr<BluezProfile> ClassicRegistry::profileFor(const std::shared_ptr<BusConnection>& connection,
                                                             const std::string& uuid) {
    // Declared first, so that they are destroyed after the lock is released.
    std::unordered_map<std::string, std::shared_ptr<BluezProfile>> retired;
    std::shared_ptr<BluezProfile> made;
    std::string path;
    {
        std::lock_guard lock(mutex_);
        if (profilesOn_ != connection) {
            // A new connection is a new client: BlueZ knows none of its profiles.
            retired.swap(profiles_);
            profilesOn_ = connection;
        }
        const auto found = profiles_.find(uuid);
        if (found != profiles_.end()) return found->second;
        path = kProfilePathPrefix + std::to_string(++profilesMade_);
    }
    // Exported without the lock: sdbus-c++ may wait for the bus thread, which may wait for the lock.
    made = BluezProfile::create(*this, connection, uuid, path);
    if (!made) return nullptr;
    std::lock_guard lock(mutex_);
    if (profilesOn_ != connection) return made;
    // Two first opens of one UUID at once: the profile stored first serves both.
    return profiles_.emplace(uuid, made).first->second;
}

void ClassicRegistry::closeChannelsOf(const std::string& devicePath) {
    for (const auto& channel :
         channelsWhere([&](const BluezRfcommChannel& channel) { return channel.devicePath() == devicePath; })) {
        channel->closeChannel();
    }
}

void ClassicRegistry::channelEnded(const BluezRfcommChannel& channel) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const std::shared_ptr<BluezRfcommChannel>& kept) { return kept.get() == &channel; });
}

void ClassicRegistry::disconnectProfile(const std::shared_ptr<BusConnection>& connection,
                                           const std::string& devicePath, const std::string& uuid) {
    if (!connection) return;
    {
        std::lock_guard lock(mutex_);
        ++disconnects_[devicePath].pending;
    }
    connection->call(
        devicePath, kDeviceInterface, "DisconnectProfile",
        [&uuid](sd_bus_message* message) { return sd_bus_message_append(message, "s", uuid.c_str()) >= 0; },
        kDisconnectProfileTimeout,
        [this, devicePath](const BusConnection::Reply&) { disconnectAnswered(devicePath); });
}

void ClassicRegistry::disconnectAnswered(const std::string& devicePath) {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        const auto entry = disconnects_.find(devicePath);
        if (entry == disconnects_.end() || --entry->second.pending > 0) return;
        waiting.swap(entry->second.waiting);
        disconnects_.erase(entry);
    }
    for (const auto& next : waiting) next();
}

void ClassicRegistry::afterDisconnects(const std::string& devicePath, std::function<void()> next) {
    {
        std::lock_guard lock(mutex_);
        const auto entry = disconnects_.find(devicePath);
        if (entry != disconnects_.end()) {
            entry->second.waiting.push_back(std::move(next));
            return;
        }
    }
    next();
}

bool ClassicRegistry::newConnection(const std::string& uuid, std::string_view devicePath, int fd) {
    assert(BusConnection::onABusThread());
    const auto waiting = channelsWhere([&](const BluezRfcommChannel& channel) {
        return channel.devicePath() == devicePath && channel.uuid() == uuid && channel.openingLocked();
    });
    if (waiting.empty()) {
        close(fd);
        return false;
    }
    return waiting.front()->attach(fd);
}

void ClassicRegistry::requestDisconnection(const std::string& uuid, std::string_view devicePath) {
    assert(BusConnection::onABusThread());
    for (const auto& channel : channelsWhere([&](const BluezRfcommChannel& channel) {
             return channel.devicePath() == devicePath && channel.uuid() == uuid;
         })) {
        channel->endLater(BluezRfcommChannel::End::Requested);
    }
}

// ---- inquiries ----

void ClassicRegistry::keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry) {
    std::lock_guard lock(mutex_);
    inquiries_.push_back(std::move(inquiry));
}

void ClassicRegistry::inquiryDone(const BluezDeviceInquiry& inquiry) {
    std::shared_ptr<BluezDeviceInquiry> done;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto kept = std::find_if(inquiries_.begin(), inquiries_.end(),
                                   [&](const std::shared_ptr<BluezDeviceInquiry>& entry) { return entry.get() == &inquiry; });
    if (kept == inquiries_.end()) return;
    done = std::move(*kept);
    inquiries_.erase(kept);
}

std::vector<std::shared_ptr<BluezDeviceInquiry>> ClassicRegistry::inquiries() {
    std::lock_guard lock(mutex_);
    return inquiries_;
}

std::vector<std::shared_ptr<BluezProfile>> ClassicRegistry::profiles() {
    std::vector<std::shared_ptr<BluezProfile>> profiles;
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, profile] : profiles_) profiles.push_back(profile);
    return profiles;
}

}  // namespace corvel::bluez
