#pragma once

// What the object cache keeps of one BlueZ object on the bus: the properties
// of the four BlueZ interfaces the plug-in reads, typed. Plain data; the
// cache (ObjectCache.h) says who may read it when.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::bluez {

inline constexpr const char* kBluezName = "org.bluez";
inline constexpr const char* kBluezRoot = "/org/bluez";
inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kGattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kGattCharacteristicInterface = "org.bluez.GattCharacteristic1";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// The interfaces the cache keeps, as bits of BluezObject::interfaces.
enum Interface : unsigned {
    kAdapter = 1u << 0,
    kDevice = 1u << 1,
    kGattService = 1u << 2,
    kGattCharacteristic = 1u << 3,
};

// Properties as bits, for reports of what a change touched. One set for all
// interfaces: a report always names its interface too.
enum Property : std::uint32_t {
    kAddress = 1u << 0,
    kName = 1u << 1,
    kPowered = 1u << 2,
    kDiscovering = 1u << 3,
    kRssi = 1u << 4,
    kConnected = 1u << 5,
    kServicesResolved = 1u << 6,
    kPaired = 1u << 7,
    kUuids = 1u << 8,
    kAdapterPath = 1u << 9,
    kAddressType = 1u << 10,
    kManufacturerData = 1u << 11,
    kServiceData = 1u << 12,
    kUuid = 1u << 13,
    kPrimary = 1u << 14,
    kDevicePath = 1u << 15,
    kServicePath = 1u << 16,
    kFlags = 1u << 17,
    kNotifying = 1u << 18,
    kMtu = 1u << 19,
    kValue = 1u << 20,
    kWriteAcquired = 1u << 21,
    kNotifyAcquired = 1u << 22,
};

struct AdapterProperties {
    std::string address;
    std::optional<std::string> name;
    bool powered = false;
    bool discovering = false;
};

struct DeviceProperties {
    std::string address;
    std::optional<std::string> name;
    // Absent until the device is heard in a discovery; BlueZ clears it when discovery stops.
    std::optional<std::int16_t> rssi;
    std::string adapter;
    std::optional<std::string> addressType;
    bool connected = false;
    bool servicesResolved = false;
    bool paired = false;
    std::vector<std::string> uuids;
};

struct GattServiceProperties {
    std::string uuid;
    bool primary = false;
    std::string device;
};

// The characteristic's Value is not kept: every value travels with its own
// report (BusObserver::valueChanged), never through the cache.
struct GattCharacteristicProperties {
    std::string uuid;
    std::string service;
    std::vector<std::string> flags;
    std::optional<std::uint16_t> mtu;
    bool notifying = false;
    // Present where BlueZ offers the characteristic's acquired socket
    // (AcquireWrite, AcquireNotify); true while some client holds it.
    std::optional<bool> writeAcquired;
    std::optional<bool> notifyAcquired;
};

struct BluezObject {
    unsigned interfaces = 0;
    AdapterProperties adapter;
    DeviceProperties device;
    GattServiceProperties service;
    GattCharacteristicProperties characteristic;
};

}  // namespace corvel::bluez
