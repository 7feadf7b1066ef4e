/*
 * Builds a fixed set of simulated peripherals in the constructor and then plays their part in
 * virtual time. Each tick() compares the radio's clock with stored deadlines to advertise, notify
 * the battery level and drop the flaky link. The records kept while building answer properties(),
 * and the advertisements sent by tick() feed the count behind heard().
 */
#include "DemoWorld.h"

namespace corvel::tool {
namespace {

const char* const nusService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
const char* const nusTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";  // written by the host
const char* const nusRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";  // notifies the host

using property::notify;
using property::read;
using property::write;
using property::writeWithoutResponse;

}  // namespace

int DemoWorld::addCharacteristic(int peripheral, int service, const char* serviceUuid, const char* uuid,
                                 unsigned properties) {
    const int characteristic = sim_.ble_add_characteristic(service, uuid, properties);
    const char* identifier = sim_.ble_identifier(peripheral);
    // The record is kept under the peripheral's identifier, because properties() is asked by
    // identifier and not by the radio's handle. A null identifier is stored as empty text.
    characteristics_.push_back({identifier != nullptr ? identifier : "", serviceUuid, uuid, properties});
    return characteristic;
}

int DemoWorld::addUart(const char* name) {
    const int peripheral = sim_.ble_add_peripheral(name, nullptr);
    const int service = sim_.ble_add_service(peripheral, nusService);
    const int tx = addCharacteristic(peripheral, service, nusService, nusTx, write | writeWithoutResponse);
    const int rx = addCharacteristic(peripheral, service, nusService, nusRx, notify);
    sim_.ble_loopback(tx, rx);
    return peripheral;
}

// Only a reference to the plug-in's function table is kept, so the plugin must outlive this world.
DemoWorld::DemoWorld(const Plugin& plugin) : sim_(plugin.sim) {
    advertisers_.push_back({addUart("Corvel UART"), -48});

    const int serial = sim_.ble_add_peripheral("Corvel Serial", nullptr);
    const int data = addCharacteristic(serial, sim_.ble_add_service(serial, "FFE0"), "FFE0", "FFE1", write | notify);
    // One characteristic is both ends of the loop: what is written to FFE1 comes back as its own
    // notification.
    sim_.ble_loopback(data, data);
    const int manufacturer =
        addCharacteristic(serial, sim_.ble_add_service(serial, "180A"), "180A", "2A29", read);
    // The length 6 leaves out the terminating zero of the literal.
    sim_.ble_set_value(manufacturer, reinterpret_cast<const unsigned char*>("Corvel"), 6);
    battery_ = addCharacteristic(serial, sim_.ble_add_service(serial, "180F"), "180F", "2A19", read | notify);
    sim_.ble_set_value(battery_, &batteryLevel_, 1);
    // Alert Level of Immediate Alert takes writes without response only.
    addCharacteristic(serial, sim_.ble_add_service(serial, "1802"), "1802", "2A06", writeWithoutResponse);
    advertisers_.push_back({serial, -61});

    flaky_ = addUart("Corvel Flaky");
    advertisers_.push_back({flaky_, -75});

    const int classic = sim_.classic_add_device("Corvel Classic", "00-1a-7d-da-71-13", -62, 1, 1);
    sim_.classic_add_service_record(classic, -1);  // a record without an RFCOMM channel
    sim_.classic_add_service_record(classic, 4);
    sim_.classic_loopback(classic, 1);
    const int headset = sim_.classic_add_device("Corvel Headset", "00-1a-7d-da-71-14", -70, 1, 1);
    sim_.classic_add_service_record(headset, -1);
    sim_.classic_add_device("Corvel Speaker", "00-1a-7d-00-00-2b", -75, 0, 1);
    sim_.classic_set_inquiry_length(3.0);
}

void DemoWorld::tick() {
    const double now = sim_.now();
    // The deadline starts at 0, so the first scan is served on its first tick. A scan seen at 10.0
    // advertises then and again from 11.0; time without a scan is not made up for.
    if (sim_.ble_is_scanning() != 0 && now >= nextAdvertisement_) {
        for (const Advertiser& advertiser : advertisers_) {
            sim_.ble_advertise(advertiser.peripheral, advertiser.rssi);
            if (counting_) heard_.insert(advertiser.peripheral);
        }
        nextAdvertisement_ = now + 1.0;
    }
    // The battery runs down a percent a second while someone listens.
    if (sim_.ble_is_notifying(battery_) == 0) {
        // A negative deadline means nobody listens. A listener first seen at 5.0 sets it to 6.0,
        // and the first notification then carries 99.
        nextBatteryNotification_ = -1.0;
    } else if (nextBatteryNotification_ < 0.0) {
        nextBatteryNotification_ = now + 1.0;
    } else if (now >= nextBatteryNotification_) {
        // The level stops at 1, which keeps the unsigned byte from wrapping; notifications go on
        // with that value.
        if (batteryLevel_ > 1) --batteryLevel_;
        sim_.ble_notify(battery_, &batteryLevel_, 1);
        nextBatteryNotification_ = now + 1.0;
    }
    if (sim_.ble_is_connected(flaky_) == 0) {
        // Clearing the start time gives the next connection its full second. Without it, a
        // reconnection would be measured from the old start and dropped at once.
        flakyConnectedAt_ = -1.0;
    } else if (flakyConnectedAt_ < 0.0) {
        flakyConnectedAt_ = now;
    } else if (now - flakyConnectedAt_ >= 1.0) {
        sim_.ble_disconnect(flaky_);
    }
}

}  // namespace corvel::tool

namespace corvel::tool {

std::optional<unsigned> DemoWorld::properties(const std::string& device, const std::string& service,
                                              const std::string& characteristic) {
    for (const Characteristic& known : characteristics_) {
        // The three texts must match exactly as the constructor stored them, so a service added as
        // "FFE0" is found under "FFE0".
        if (known.device == device && known.service == service && known.uuid == characteristic) return known.properties;
    }
    return std::nullopt;
}

void DemoWorld::startCounting(bool lowEnergy) {
    // Every count starts from nothing, and passing false also ends a running one.
    heard_.clear();
    counting_ = lowEnergy;
}

std::optional<int> DemoWorld::heard() {
    // The advertisements are the world's own doing; an inquiry's answers come from inside the radio.
    if (!counting_) return std::nullopt;
    // The set holds each peripheral once however often it advertised. Zero means that counting
    // runs but nothing was heard yet, unlike nullopt.
    return static_cast<int>(heard_.size());
}

}  // namespace corvel::tool
