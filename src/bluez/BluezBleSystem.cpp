/*
 * Turns BlueZ changes seen on the bus thread into callbacks on the main queue. Adapter news is
 * reduced to one state number and posted when it differs from the last; an advertisement that
 * passes the adapter's heard check becomes one task per live central. Tasks hold their central
 * weakly, so one released meanwhile is skipped. Losing BlueZ or an adapter ends the affected links
 * before the state is looked at again.
 */
#include "bluez/BluezBleSystem.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezCentral.h"
#include "bluez/BluezPeripheral.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {
namespace {

}  // namespace

BluezBleSystem& BluezBleSystem::instance() {
    static std::shared_ptr<BluezBleSystem>* const holder =
        BusRole::keepForever(new BluezBleSystem(), &BluezBleSystem::role_);
    return **holder;
}

// The registry and the adapter are built from role_, so it must stay declared before them: members
// are initialised in declaration order, not in the order of this list.
BluezBleSystem::BluezBleSystem() : role_("ble"), registry_(role_), adapter_(role_) {}

std::shared_ptr<BluezCentral> BluezBleSystem::makeCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    return std::make_shared<BluezCentral>(adapter_, registry_, std::move(delegate));
}

std::shared_ptr<ble::Central> BluezBleSystem::createCentral(std::weak_ptr<ble::CentralDelegate> delegate) {
    role_.firstUse();
    auto central = makeCentral(std::move(delegate));
    // Added before the first state is posted, so that a change seen on the bus thread from here on
    // reaches this central too. The post below is still needed: stateMayHaveChanged() stays silent
    // while the state is unchanged.
    registry_.addCentral(central);
    mainQueue().async([weak = std::weak_ptr<BluezCentral>(central)] {
        if (const auto target = weak.lock()) target->deliverState();
    });
    return central;
}

std::shared_ptr<ble::Central> BluezBleSystem::createPlainCentral() {
    role_.firstUse();
    // Not added to the registry, so no state change or advertisement is posted to it.
    return makeCentral(std::weak_ptr<ble::CentralDelegate>());
}

bool BluezBleSystem::reachable() { return adapter_.stateNow() != ble::kStateUnsupported; }

void BluezBleSystem::stateMayHaveChanged() {
    assert(BusConnection::onABusThread());
    const int now = adapter_.state();
    // Starting from -1, a first reading of 4 is stored and posted; a second 4 returns here.
    if (lastState_ == now) return;
    lastState_ = now;
    for (const auto& central : registry_.liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central)] {
            if (const auto target = weak.lock()) target->deliverState();
        });
    }
}

// ---- discovery ----

void BluezBleSystem::advertisement(std::string_view path, const BluezObject& object, bool onlyIfHeard) {
    if (!adapter_.heard(path, object, onlyIfHeard)) return;
    const auto peripheral = registry_.peripheralFor(path);
    // Copied now, because the tasks run later on another thread and must not touch `object`. The
    // peripheral is captured strongly and so lives until they have run.
    const int rssi = *object.device.rssi;
    for (const auto& central : registry_.liveCentrals()) {
        mainQueue().async([weak = std::weak_ptr<BluezCentral>(central), peripheral, rssi] {
            if (const auto target = weak.lock()) target->deliverDiscover(peripheral, rssi);
        });
    }
}

// ---- links ----

void BluezBleSystem::endLinks(std::string_view prefix, const std::string& reason) {
    for (const auto& peripheral : registry_.linksUnder(prefix)) peripheral->linkLost(reason);
}

// ---- observer ----

void BluezBleSystem::cacheLoaded() { stateMayHaveChanged(); }

void BluezBleSystem::bluezVanished() {
    assert(BusConnection::onABusThread());
    endLinks({}, "org.freedesktop.DBus.Error.ServiceUnknown: org.bluez has gone");
    stateMayHaveChanged();
}

void BluezBleSystem::interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if ((added & kAdapter) != 0) stateMayHaveChanged();
    if ((added & kDevice) != 0) advertisement(path, object, false);
}

void BluezBleSystem::interfacesRemoved(std::string_view path, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kAdapter) != 0) {
        // For /org/bluez/hci0 this takes the links below it but not those below /org/bluez/hci01,
        // since a slash must follow the prefix.
        endLinks(path, "org.bluez.Error.DoesNotExist: adapter removed");
        stateMayHaveChanged();
    }
}

void BluezBleSystem::propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                                       const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if (interface == kAdapter && (changed & kPowered) != 0) {
        if (!object.adapter.powered) endLinks(path, "org.bluez.Error.NotReady: adapter powered off");
        stateMayHaveChanged();
    } else if (interface == kDevice) {
        // BlueZ signals RSSI only when it changes, but repeats the data of
        // every advertisement while DuplicateData is set.
        if ((changed & kRssi) != 0) {
            // Tested first, so a signal with both RSSI and data is reported once.
            advertisement(path, object, false);
        } else if ((changed & (kManufacturerData | kServiceData)) != 0) {
            // No new RSSI came with this data, so the reading already in `object` is delivered
            // again.
            advertisement(path, object, true);
        }
    }
}

}  // namespace corvel::bluez

namespace corvel::ble {

BleSystem& bleSystem() { return bluez::BluezBleSystem::instance(); }

}  // namespace corvel::ble
