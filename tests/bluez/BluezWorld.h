#pragma once

// A small BlueZ world per test: the test peer (one per process, under
// with-bus), an adapter, and devices built in a line. Everything the plug-in
// does is reached through its exported functions only.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bluez/BluezHost.h"
#include "bluez/support/TestPeer.h"

namespace bluez_test {

inline constexpr const char* kNusService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* kNusTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr const char* kNusRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

// A bus address that leads nowhere: a process that sets it before the
// plug-in's first use has no system bus at all.
inline void withoutSystemBus() { setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/corvel-no-bus", 1); }

class BluezWorld : public ::testing::Test {
protected:
    using Properties = corvel::test::TestPeer::Properties;

    struct Device {
        std::string path;
        std::string address;
        std::string service;
        std::string tx;
        std::string rx;
    };

    corvel::test::TestPeer peer;
    BluezHost& host = BluezHost::get();

    // A Low Energy device; with `rssi` it is heard at once when added during a scan.
    Device addDevice(const std::string& address, std::optional<std::string> name,
                     std::optional<std::int16_t> rssi = std::nullopt, const std::string& adapter = "hci0") {
        Properties properties{{"AddressType", sdbus::Variant(std::string("public"))}};
        if (name) properties["Name"] = sdbus::Variant(*name);
        if (rssi) properties["RSSI"] = sdbus::Variant(*rssi);
        return Device{peer.AddDevice(adapter, address, properties), address, {}, {}, {}};
    }

    // A device offering the Nordic UART service (TX written, RX notifying).
    Device addUartDevice(const std::string& address, const std::string& name,
                         std::optional<std::int16_t> rssi = std::nullopt, const std::string& adapter = "hci0") {
        Device device = addDevice(address, name, rssi, adapter);
        device.service = peer.AddService(device.path, kNusService, true);
        device.tx = peer.AddCharacteristic(device.service, kNusTx, {"write", "write-without-response"});
        device.rx = peer.AddCharacteristic(device.service, kNusRx, {"notify"});
        return device;
    }

    std::size_t callsOf(const std::string& method, const std::string& path = {}) {
        std::size_t count = 0;
        for (const auto& call : peer.GetCalls()) {
            if (call.method == method && (path.empty() || call.path == path)) ++count;
        }
        return count;
    }

    // A shared scan requested through `handle`, with `during` run once the
    // plug-in's discovery has started; returns when OnScanEnded arrived.
    void scan(void* handle, const std::function<void()>& during = {}) {
        const std::int32_t id = __getId(handle);
        const std::size_t ended = host.eventsOf("OnScanEnded", id).size();
        const std::size_t started = callsOf("StartDiscovery");
        ASSERT_TRUE(exported([&] { return __ScanNearbyDevices(handle); }));
        ASSERT_TRUE(eventually([&] { return callsOf("StartDiscovery") > started; }));
        if (during) during();
        ASSERT_TRUE(host.waitFor("OnScanEnded", ended + 1, id));
    }

    // The nearby-device list as (name, address, rssi).
    struct Nearby {
        std::string name;
        std::string address;
        int rssi;
        bool operator==(const Nearby&) const = default;
    };
    std::vector<Nearby> nearby(void* handle) { return entriesOf(__getNearbyDevicesList(handle)); }
    // Any device list (nearby or paired) the same way.
    std::vector<Nearby> entriesOf(void* devices) {
        std::vector<Nearby> list;
        const auto length = static_cast<std::int32_t>(__getDevicesListLength(devices));
        for (std::int32_t i = 0; i < length; ++i) {
            list.push_back({textOf(__getDeviceListNameAt(devices, i)), textOf(__getDeviceListAddressAt(devices, i)),
                            __getDeviceListRssiAt(devices, i)});
        }
        return list;
    }

    // An instance of the named device that has found it in the last scan.
    void* foundInstance(const std::string& name) {
        void* handle = newInstance(name.c_str(), true);
        EXPECT_TRUE(__isDevicePaired(handle)) << name << " not among the last scan's devices";
        return handle;
    }

    // A scan in which `device` is heard, and an instance that found it.
    void* scanned(const Device& device, const std::string& name) {
        void* scanner = newInstance("Scanner", true);
        scan(scanner, [&] { EXPECT_TRUE(peer.Advertise(device.path, -50)); });
        return foundInstance(name);
    }

    // Connects and waits for OnConnected; false when it did not come.
    bool connect(void* handle) {
        const std::int32_t id = __getId(handle);
        const std::size_t before = host.eventsOf("OnConnected", id).size();
        exported([&] { __Connect(handle); });
        return host.waitFor("OnConnected", before + 1, id);
    }
};

}  // namespace bluez_test
