/*
 * Answers questions about the adapter and its paired devices from the connection's object cache,
 * and passes BlueZ's changes on to the running inquiries, channels and profiles. Queries open the
 * connection on first use and hold the cache's read lock while they look. Observer calls run on
 * the bus thread, pick the affected entries from the registry and notify each: a fresh RSSI feeds
 * the inquiries, while a lost adapter, device or BlueZ ends what depended on it.
 */
#include "bluez/BluezClassicSystem.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezDevice.h"
#include "bluez/BluezDeviceInquiry.h"
#include "bluez/BluezProfile.h"
#include "bluez/BluezRfcommChannel.h"

namespace corvel::bluez {

BluezClassicSystem& BluezClassicSystem::instance() {
    static std::shared_ptr<BluezClassicSystem>* const holder =
        BusRole::keepForever(new BluezClassicSystem(), &BluezClassicSystem::role_);
    return **holder;
}

// ---- the seam ----

std::shared_ptr<classic::DeviceInquiry> BluezClassicSystem::createInquiry(
    std::weak_ptr<classic::DeviceInquiryDelegate> delegate) {
    return std::make_shared<BluezDeviceInquiry>(registry_, std::move(delegate));
}

bool BluezClassicSystem::isPoweredOn() {
    const auto connection = role_.firstUse();
    if (!connection) return false;
    // Taken before the adapter is chosen and held until the return, so the path, the object found
    // by it and its power flag come from the same state of the cache.
    const auto lock = connection->cache().lockForReading();
    const auto adapter = connection->adapterPath();
    const BluezObject* object = adapter ? connection->cache().find(*adapter) : nullptr;
    return object && object->adapter.powered;
}

std::optional<std::vector<std::shared_ptr<classic::Device>>> BluezClassicSystem::pairedDevices() {
    std::vector<std::shared_ptr<classic::Device>> devices;
    const auto connection = role_.firstUse();
    // Gives an empty list, not nullopt: having no connection or no adapter looks to the caller
    // like having no paired devices.
    if (!connection) return devices;
    const ObjectCache& cache = connection->cache();
    const auto lock = cache.lockForReading();
    const auto adapter = connection->adapterPath();
    if (!adapter) return devices;
    for (const std::string& path : cache.childrenOf(*adapter)) {
        const BluezObject* object = cache.find(path);
        // A child of the adapter need not carry the device interface, so the mask is tested before
        // `paired` is read.
        if (!object || (object->interfaces & kDevice) == 0 || !object->device.paired) continue;
        // The device gets its own copies of path, name, address and UUIDs, so it stays usable
        // after the cache lock is released.
        devices.push_back(BluezDevice::fromCache(registry_, path, object->device));
    }
    return devices;
}

// ---- observer ----

void BluezClassicSystem::bluezVanished() {
    assert(BusConnection::onABusThread());
    for (const auto& profile : registry_.profiles()) {
        profile->forget("org.freedesktop.DBus.Error.ServiceUnknown: org.bluez has gone");
    }
    // A channel that has not caught up with the bus was opened after this
    // news was sent: it has nothing with the BlueZ that went.
    for (const auto& channel :
         registry_.channelsWhere([](const BluezRfcommChannel& channel) { return channel.caughtUp(); })) {
        channel->end(BluezRfcommChannel::End::Gone);
    }
    // The empty path stands for every adapter; adapterGone() passes a real one to end only the
    // inquiries there.
    for (const auto& inquiry : registry_.inquiries()) inquiry->endNow({});
}

void BluezClassicSystem::adapterGone(std::string_view adapter) {
    assert(BusConnection::onABusThread());
    // A channel on /org/bluez/hci0/dev_1 has the parent /org/bluez/hci0 and is matched by that
    // exact path. One that has not caught up is newer than this news and is left alone.
    for (const auto& channel : registry_.channelsWhere([&](const BluezRfcommChannel& channel) {
             return channel.caughtUp() && ObjectCache::parentOf(channel.devicePath()) == adapter;
         })) {
        channel->end(BluezRfcommChannel::End::Gone);
    }
    for (const auto& inquiry : registry_.inquiries()) inquiry->endNow(adapter);
}

void BluezClassicSystem::interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    // A device can be added without having been heard by the radio; only one with an RSSI counts
    // as found.
    if ((added & kDevice) != 0 && object.device.rssi) {
        for (const auto& inquiry : registry_.inquiries()) inquiry->heard(path, object);
    }
}

void BluezClassicSystem::interfacesRemoved(std::string_view path, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kAdapter) != 0) adapterGone(path);
    // Tested separately from the adapter bit, since `removed` is a mask and may hold both.
    if ((removed & kDevice) != 0) {
        for (const auto& channel : registry_.channelsWhere([&](const BluezRfcommChannel& channel) {
                 return channel.caughtUp() && channel.devicePath() == path;
             })) {
            channel->end(BluezRfcommChannel::End::Gone);
        }
    }
}

void BluezClassicSystem::propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                           const BluezObject& object) {
    assert(BusConnection::onABusThread());
    // Only switching off matters here. Switching on needs no action, because isPoweredOn() reads
    // the cache on each call.
    if (interface == kAdapter && (changed & kPowered) != 0 && !object.adapter.powered) {
        adapterGone(path);
    } else if (interface == kDevice && (changed & kRssi) != 0 && object.device.rssi) {
        for (const auto& inquiry : registry_.inquiries()) inquiry->heard(path, object);
    }
}

}  // namespace corvel::bluez

namespace corvel::classic {

ClassicSystem& classicSystem() { return bluez::BluezClassicSystem::instance(); }

}  // namespace corvel::classic
