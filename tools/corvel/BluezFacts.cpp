/*
 * Asks BlueZ over the system bus for two things the tool reports: what a characteristic allows,
 * and how many devices a running search has heard. The first is answered from a snapshot of
 * BlueZ's objects that is kept and read again when it lacks the answer. The second listens for
 * signals on a connection of its own, whose event loop runs beside the caller, so the set of heard
 * devices is guarded by a mutex. heard() gives a number only after startCounting() has succeeded.
 * Bus errors do not reach the caller; they become empty results.
 */
#include "BluezFacts.h"

namespace corvel::tool {
namespace {

constexpr const char* device1 = "org.bluez.Device1";

}  // namespace

// The loop is stopped first, because its handlers use this object's mutex and set. The error is
// swallowed, since an exception leaving a destructor ends the program.
BluezFacts::~BluezFacts() {
    if (watch_) {
        try {
            watch_->leaveEventLoop();
        } catch (const sdbus::Error&) {
        }
    }
    // The matches are registered on watch_, so they are released while that connection still
    // exists.
    matches_.clear();
}

std::optional<unsigned> BluezFacts::properties(const std::string& device, const std::string& service,
                                               const std::string& characteristic) {
    if (objects_) {
        // A hit is answered from the old snapshot without asking the bus. A miss may only mean
        // that the object appeared later, so everything is read once more before giving up.
        if (const auto found = lookUp(*objects_, device, service, characteristic)) return found;
    }
    try {
        if (!queries_) queries_ = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error&) {
        return std::nullopt;
    }
    std::string errorName;
    std::string errorText;
    objects_ = BluezObjects::read(*queries_, errorName, errorText);
    // A failed read leaves the snapshot empty, so the next call tries again.
    if (!objects_) return std::nullopt;
    return lookUp(*objects_, device, service, characteristic);
}

std::optional<unsigned> BluezFacts::lookUp(const BluezObjects& objects, const std::string& device,
                                           const std::string& service, const std::string& characteristic) const {
    const std::string devicePath = objects.deviceByAddress(device);
    if (devicePath.empty()) return std::nullopt;
    // Both sides of each comparison go through fullUuid, so a short form such as 180F can match
    // the long one.
    const std::string wantedService = BluezObjects::fullUuid(service);
    const std::string wantedCharacteristic = BluezObjects::fullUuid(characteristic);
    for (const std::string& path : objects.withInterface("org.bluez.GattCharacteristic1")) {
        const auto& properties = *objects.find(path, "org.bluez.GattCharacteristic1");
        const auto uuid = BluezObjects::get<std::string>(properties, "UUID");
        const auto servicePath = BluezObjects::get<sdbus::ObjectPath>(properties, "Service");
        if (!uuid || !servicePath || BluezObjects::fullUuid(*uuid) != wantedCharacteristic) continue;
        // The UUID alone is not enough, as another device or service may have the same
        // characteristic. The path is followed upwards, from characteristic to service to device,
        // and both must fit.
        const auto* serviceProperties = objects.find(*servicePath, "org.bluez.GattService1");
        if (serviceProperties == nullptr) continue;
        const auto serviceUuid = BluezObjects::get<std::string>(*serviceProperties, "UUID");
        const auto owner = BluezObjects::get<sdbus::ObjectPath>(*serviceProperties, "Device");
        if (!serviceUuid || !owner || *owner != devicePath || BluezObjects::fullUuid(*serviceUuid) != wantedService) {
            continue;
        }
        const auto flags = BluezObjects::get<std::vector<std::string>>(properties, "Flags");
        // A characteristic without Flags still counts as found, with an empty list; nullopt is
        // left for one that was not found.
        return BluezObjects::propertiesOf(flags.value_or(std::vector<std::string>{}));
    }
    return std::nullopt;
}

void BluezFacts::heardAt(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A set of paths, so a device that reports its strength many times counts once.
    heard_.insert(path);
}

void BluezFacts::startCounting(bool) {
    {
        // Cleared before the check for a running watch, so a second search starts from zero on the
        // same connection. The braces release the lock before any work on the bus.
        std::lock_guard lock(mutex_);
        heard_.clear();
    }
    if (watch_) return;
    try {
        watch_ = sdbus::createSystemBusConnection();
        // A device is heard when BlueZ reports its signal strength: as it
        // appears during the search, or as its RSSI changes.
        matches_.push_back(watch_->addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
            "member='PropertiesChanged',arg0='org.bluez.Device1'",
            [this](sdbus::Message& message) {
                try {
                    std::string interface;
                    std::map<std::string, sdbus::Variant> changed;
                    message >> interface >> changed;
                    if (changed.count("RSSI") != 0) heardAt(message.getPath());
                } catch (const sdbus::Error&) {
                }
            }));
        matches_.push_back(watch_->addMatch(
            "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
            [this](sdbus::Message& message) {
                try {
                    // The device's path is taken from the body: the signal is sent by the object
                    // manager, so the message's own path would not name the device.
                    sdbus::ObjectPath path;
                    std::map<std::string, std::map<std::string, sdbus::Variant>> interfaces;
                    message >> path >> interfaces;
                    const auto device = interfaces.find(device1);
                    if (device != interfaces.end() && device->second.count("RSSI") != 0) heardAt(path);
                } catch (const sdbus::Error&) {
                }
            }));
        // Started only when both matches are in place. watching_ follows last, so it is not set if
        // any step throws.
        watch_->enterEventLoopAsync();
        watching_ = true;
    } catch (const sdbus::Error&) {
        // Undoes a half-finished setup, matches before connection. With watch_ empty again, the
        // next search makes a new attempt.
        matches_.clear();
        watch_.reset();
    }
}

std::optional<int> BluezFacts::heard() {
    // No value means that nothing can be counted, which differs from 0, a search that has heard no
    // device yet.
    if (!watching_) return std::nullopt;
    std::lock_guard lock(mutex_);
    return static_cast<int>(heard_.size());
}

}  // namespace corvel::tool
