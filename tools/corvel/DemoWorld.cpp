/*
 * Sets up the simulated devices once in the constructor and then plays their part over virtual
 * time in tick(). It keeps a reference into the Plugin it is given, so that Plugin must outlive it
 * and must have been loaded with the simulation functions.
 */
#include "DemoWorld.h"

namespace corvel::tool {
namespace {

const char* const nusService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
const char* const nusTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";  // written by the host
const char* const nusRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";  // notifies the host

// Characteristic properties, in the platform's bits.
constexpr unsigned read = 0x02;
constexpr unsigned writeWithoutResponse = 0x04;
constexpr unsigned write = 0x08;
constexpr unsigned notify = 0x10;

// What the host writes to tx comes back as a notification on rx; the returned number identifies
// the peripheral in later calls.
int addUart(const Plugin::Sim& sim, const char* name) {
    const int peripheral = sim.ble_add_peripheral(name, nullptr);
    const int service = sim.ble_add_service(peripheral, nusService);
    const int tx = sim.ble_add_characteristic(service, nusTx, write | writeWithoutResponse);
    const int rx = sim.ble_add_characteristic(service, nusRx, notify);
    sim.ble_loopback(tx, rx);
    return peripheral;
}

}  // namespace

DemoWorld::DemoWorld(const Plugin& plugin) : sim_(plugin.sim) {
    advertisers_.push_back({addUart(sim_, "Corvel UART"), -48});

    const int serial = sim_.ble_add_peripheral("Corvel Serial", nullptr);
    const int data = sim_.ble_add_characteristic(sim_.ble_add_service(serial, "FFE0"), "FFE1", write | notify);
    // One characteristic serves both directions here, so it loops back to itself.
    sim_.ble_loopback(data, data);
    const int manufacturer = sim_.ble_add_characteristic(sim_.ble_add_service(serial, "180A"), "2A29", read);
    // 6 is the length of "Corvel" without its terminating null.
    sim_.ble_set_value(manufacturer, reinterpret_cast<const unsigned char*>("Corvel"), 6);
    advertisers_.push_back({serial, -61});

    flaky_ = addUart(sim_, "Corvel Flaky");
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
    // The start value 0 lets the first scan be answered at the first tick.
    if (sim_.ble_is_scanning() != 0 && now >= nextAdvertisement_) {
        for (const Advertiser& advertiser : advertisers_) {
            sim_.ble_advertise(advertiser.peripheral, advertiser.rssi);
        }
        // Counted from now, not from the missed time, so a long step causes no burst of
        // advertisements.
        nextAdvertisement_ = now + 1.0;
    }
    // -1 means no link. The second starts at the first tick that sees the link: seen at 2.50, it
    // is dropped at the first tick from 3.50 on. The next tick without a link resets the mark for
    // another connection.
    if (sim_.ble_is_connected(flaky_) == 0) {
        flakyConnectedAt_ = -1.0;
    } else if (flakyConnectedAt_ < 0.0) {
        flakyConnectedAt_ = now;
    } else if (now - flakyConnectedAt_ >= 1.0) {
        sim_.ble_disconnect(flaky_);
    }
}

}  // namespace corvel::tool
