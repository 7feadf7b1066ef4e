#pragma once

// What a bus connection reports about BlueZ's objects, after its object
// cache has taken each change in.
//
// Every call runs on the connection's bus thread, without any lock of the
// connection held; the `object` references are the cache's own entries,
// valid for the call. An observer must not block, must not wait for another
// thread and never calls into the host: whatever the plug-in's delegates
// must hear is posted to the main queue. Observers are held weakly.
//
// Observers added with BusConnection::addObserver hear everything; those
// given to BusConnection::watch hear the events of one path only (no
// cacheLoaded / bluezVanished, which concern every path).

#include <cstdint>
#include <string_view>

#include "ble/BlePlatform.h"
#include "bluez/BluezObject.h"

namespace corvel::bluez {

class BusObserver {
public:
    virtual ~BusObserver() = default;

    // The cache now holds a fresh reading of all of BlueZ's objects.
    virtual void cacheLoaded() {}
    // org.bluez lost its owner, or the bus connection ended: the cache is empty.
    virtual void bluezVanished() {}
    virtual void interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
        (void)path, (void)added, (void)object;
    }
    // `before` is the object as it was; the interfaces are gone from the cache.
    virtual void interfacesRemoved(std::string_view path, unsigned removed, const BluezObject& before) {
        (void)path, (void)removed, (void)before;
    }
    // Stored properties of `interface` changed (`changed`: Property bits,
    // including properties BlueZ invalidated).
    virtual void propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                   const BluezObject& object) {
        (void)path, (void)interface, (void)changed, (void)object;
    }
    // A characteristic's Value changed: a notification, or the echo of a
    // read. The bytes are valid for the call only. True when the observer
    // kept the value in a batch of its own instead of handing it on at once:
    // valuesEnded() then follows before anything else the connection
    // delivers (another event, a reply, another path's value), so the order
    // of everything stays as it arrived.
    virtual bool valueChanged(std::string_view path, ByteView value) {
        (void)path, (void)value;
        return false;
    }
    // The run of values kept by valueChanged() is over: hand it on.
    virtual void valuesEnded() {}
};

}  // namespace corvel::bluez
