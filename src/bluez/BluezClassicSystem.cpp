#include "bluez/BluezClassicSystem.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezDevice.h"
#include "bluez/BluezDeviceInquiry.h"
#include "bluez/BluezProfile.h"
#include "bluez/BluezRfcommChannel.h"

namespace corvel::bluez {
namespace {

constexpr std::chrono::seconds kDisconnectProfileTimeout{10};
constexpr const char* kProfilePathPrefix = "/org/corvel/classic/profile";

}  // namespace

BluezClassicSystem& BluezClassicSystem::instance() {
    static std::shared_ptr<BluezClassicSystem>* const holder =
        BusRole::keepForever(new BluezClassicSystem(), &BluezClassicSystem::role_);
    return **holder;
}

// ---- the seam ----

std::shared_ptr<classic::DeviceInquiry> BluezClassicSystem::createInquiry(
    std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    return std::make_shared<BluezDeviceInquiry>(*this, std::move(delegate));
}

bool BluezClassicSystem::isPoweredOn() {
    const auto connection = role_.firstUse();
    if (!connection) return false;
    const auto lock = connection->cache().lockForReading();
    const auto adapter = connection->adapterPath();
    const BluezObject* object = adapter ? connection->cache().find(*adapter) : nullptr;
    return object && object->adapter.powered;
}

std::optional<std::vector<std::shared_ptr<classic::Device>>> BluezClassicSystem::pairedDevices() {
    std::vector<std::shared_ptr<classic::Device>> devices;
    const auto connection = role_.firstUse();
    if (!connection) return devices;
    const ObjectCache& cache = connection->cache();
    const auto lock = cache.lockForReading();
    const auto adapter = connection->adapterPath();
    if (!adapter) return devices;
    for (const std::string& path : cache.childrenOf(*adapter)) {
        const BluezObject* object = cache.find(path);
        if (!object || (object->interfaces & kDevice) == 0 || !object->device.paired) continue;
        devices.push_back(BluezDevice::fromCache(path, object->device));
    }
    return devices;
}

std::optional<std::vector<std::string>> BluezClassicSystem::uuidsOf(const std::string& devicePath) const {
    const auto connection = role_.current();
    if (!connection) return std::nullopt;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(devicePath);
    if (!object || (object->interfaces & kDevice) == 0) return std::nullopt;
    return object->device.uuids;
}

// ---- channels ----

std::shared_ptr<BluezRfcommChannel> BluezClassicSystem::openChannel(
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

std::shared_ptr<BluezProfile> BluezClassicSystem::profileFor(const std::shared_ptr<BusConnection>& connection,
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

template <typename Matches>
std::vector<std::shared_ptr<BluezRfcommChannel>> BluezClassicSystem::channelsWhere(Matches&& matches) {
    std::vector<std::shared_ptr<BluezRfcommChannel>> found;
    std::lock_guard lock(mutex_);
    for (const auto& channel : channels_) {
        if (matches(*channel)) found.push_back(channel);
    }
    return found;
}

void BluezClassicSystem::closeChannelsOf(const std::string& devicePath) {
    for (const auto& channel :
         channelsWhere([&](const BluezRfcommChannel& channel) { return channel.devicePath() == devicePath; })) {
        channel->closeChannel();
    }
}

void BluezClassicSystem::channelEnded(const BluezRfcommChannel& channel) {
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&](const std::shared_ptr<BluezRfcommChannel>& kept) { return kept.get() == &channel; });
}

void BluezClassicSystem::disconnectProfile(const std::shared_ptr<BusConnection>& connection,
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

void BluezClassicSystem::disconnectAnswered(const std::string& devicePath) {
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

void BluezClassicSystem::afterDisconnects(const std::string& devicePath, std::function<void()> next) {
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

bool BluezClassicSystem::newConnection(const std::string& uuid, std::string_view devicePath, int fd) {
    assert(BusConnection::onABusThread());
    const auto waiting = channelsWhere([&](const BluezRfcommChannel& channel) {
        return channel.devicePath() == devicePath && channel.uuid() == uuid && channel.opening();
    });
    if (waiting.empty()) {
        close(fd);
        return false;
    }
    return waiting.front()->attach(fd);
}

void BluezClassicSystem::requestDisconnection(const std::string& uuid, std::string_view devicePath) {
    assert(BusConnection::onABusThread());
    for (const auto& channel : channelsWhere([&](const BluezRfcommChannel& channel) {
             return channel.devicePath() == devicePath && channel.uuid() == uuid;
         })) {
        channel->endLater(BluezRfcommChannel::End::Requested);
    }
}

// ---- inquiries ----

void BluezClassicSystem::keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry) {
    std::lock_guard lock(mutex_);
    inquiries_.push_back(std::move(inquiry));
}

void BluezClassicSystem::inquiryDone(const BluezDeviceInquiry& inquiry) {
    std::shared_ptr<BluezDeviceInquiry> done;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto kept = std::find_if(inquiries_.begin(), inquiries_.end(),
                                   [&](const std::shared_ptr<BluezDeviceInquiry>& entry) { return entry.get() == &inquiry; });
    if (kept == inquiries_.end()) return;
    done = std::move(*kept);
    inquiries_.erase(kept);
}

std::vector<std::shared_ptr<BluezDeviceInquiry>> BluezClassicSystem::inquiries() {
    std::lock_guard lock(mutex_);
    return inquiries_;
}

// ---- observer ----

void BluezClassicSystem::bluezVanished() {
    assert(BusConnection::onABusThread());
    std::vector<std::shared_ptr<BluezProfile>> profiles;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [uuid, profile] : profiles_) profiles.push_back(profile);
    }
    for (const auto& profile : profiles) profile->forget("org.freedesktop.DBus.Error.ServiceUnknown: org.bluez has gone");
    // A channel that has not caught up with the bus was opened after this
    // news was sent: it has nothing with the BlueZ that went.
    for (const auto& channel : channelsWhere([](const BluezRfcommChannel& channel) { return channel.caughtUp(); })) {
        channel->endLater(BluezRfcommChannel::End::Gone);
    }
    for (const auto& inquiry : inquiries()) inquiry->endNow({});
}

void BluezClassicSystem::adapterGone(std::string_view adapter) {
    for (const auto& channel : channelsWhere([&](const BluezRfcommChannel& channel) {
             return channel.caughtUp() && ObjectCache::parentOf(channel.devicePath()) == adapter;
         })) {
        channel->endLater(BluezRfcommChannel::End::Gone);
    }
    for (const auto& inquiry : inquiries()) inquiry->endNow(adapter);
}

void BluezClassicSystem::interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if ((added & kDevice) != 0 && object.device.rssi) {
        for (const auto& inquiry : inquiries()) inquiry->heard(path, object);
    }
}

void BluezClassicSystem::interfacesRemoved(std::string_view path, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kAdapter) != 0) adapterGone(path);
    if ((removed & kDevice) != 0) {
        for (const auto& channel : channelsWhere([&](const BluezRfcommChannel& channel) {
                 return channel.caughtUp() && channel.devicePath() == path;
             })) {
            channel->endLater(BluezRfcommChannel::End::Gone);
        }
    }
}

void BluezClassicSystem::propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                           const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if (interface == kAdapter && (changed & kPowered) != 0 && !object.adapter.powered) {
        adapterGone(path);
    } else if (interface == kDevice && (changed & kRssi) != 0 && object.device.rssi) {
        for (const auto& inquiry : inquiries()) inquiry->heard(path, object);
    }
}

}  // namespace corvel::bluez

namespace corvel::classic {

ClassicSystem& classicSystem() { return bluez::BluezClassicSystem::instance(); }

}  // namespace corvel::classic
