#pragma once

// A small Classic world per test on the BlueZ test peer: a powered adapter,
// devices with their UUID lists (paired or not), and what a host does with a
// Classic instance, through the exported functions only.

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bluez/BluezWorld.h"

namespace bluez_test {

// BlueZ's texts of the UUIDs the tests give devices.
inline constexpr const char* kSerialPort = "00001101-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kDialUpNetworking = "00001103-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kHeadset = "00001108-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kAudioSink = "0000110b-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kOwnSerial = "5a1e0001-c0de-4e57-a11c-0123456789ab";

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ClassicWorld : public BluezWorld {
protected:
    static constexpr const char* kAdapter = "/org/bluez/hci0";

    void SetUp() override { peer.AddAdapter("hci0", "00:00:00:00:00:01", true); }

    // A Classic device (no AddressType: BlueZ's peer reaches it over BR/EDR).
    std::string addClassicDevice(const std::string& address, std::optional<std::string> name,
                                 const std::vector<std::string>& uuids, bool paired = true,
                                 std::optional<std::int16_t> rssi = std::nullopt) {
        Properties properties{{"Paired", sdbus::Variant(paired)}, {"UUIDs", sdbus::Variant(uuids)}};
        if (name) properties["Name"] = sdbus::Variant(*name);
        if (rssi) properties["RSSI"] = sdbus::Variant(*rssi);
        return peer.AddDevice("hci0", address, properties);
    }

    // Another client registers a profile for each of `uuids` before the
    // plug-in does. BlueZ's peer hands a connection of a UUID to its
    // earliest registration, and this client has no object to take it: a
    // ConnectProfile of one of these UUIDs fails, so an open succeeds only
    // on the UUID the plug-in should have chosen.
    void claimProfiles(const std::vector<std::string>& uuids) {
        if (!rival_) {
            rival_ = sdbus::createSystemBusConnection();
            // Answers BlueZ's NewConnection at once (there is no such object).
            rival_->enterEventLoopAsync();
        }
        auto manager = sdbus::createProxy(*rival_, "org.bluez", "/org/bluez");
        for (const std::string& uuid : uuids) {
            manager->callMethod("RegisterProfile")
                .onInterface("org.bluez.ProfileManager1")
                .withArguments(sdbus::ObjectPath("/rival/profile" + std::to_string(++rivalProfiles_)), uuid,
                               std::map<std::string, sdbus::Variant>{})
                .withTimeout(std::chrono::seconds(10));
        }
    }

    // A Classic instance for the paired device `name`, framed by CR LF both
    // ways, not yet connected.
    void* crLfInstance(const std::string& name) {
        void* handle = newInstance(name.c_str(), false);
        const unsigned char crLf[] = {'\r', '\n'};
        exported([&] { __setBytesTerminatorBasedStream(handle, crLf, 2, true); });
        return handle;
    }

    // Connects, waits for OnConnected and starts listening.
    bool connectAndListen(void* handle) {
        if (!connect(handle)) return false;
        exported([&] { __startListening(handle); });
        return true;
    }

    void send(void* handle, const std::string& text) {
        exported([&] { __sendData(handle, text.c_str()); });
    }

    std::size_t countOf(const std::string& kind, void* handle) { return host.eventsOf(kind, __getId(handle)).size(); }

    // Waits until the instance has received `count` messages; gives them all.
    std::vector<Bytes> messages(void* handle, std::size_t count) {
        host.waitFor("OnBinaryDataReceived", count, __getId(handle));
        std::vector<Bytes> received;
        for (const auto& event : host.eventsOf("OnBinaryDataReceived", __getId(handle))) received.push_back(event.bytes);
        return received;
    }

    // Waits until the device end of the socket has read `expected` in all.
    bool deviceReceived(const std::string& device, const Bytes& expected) {
        return eventually([&] { return peer.SocketReceived(device).size() >= expected.size(); }) &&
               peer.SocketReceived(device) == expected;
    }

    // Every callback of `handle` so far came on the plug-in's queue thread,
    // none inside an exported call.
    void expectAllFromThePluginQueue(void* handle) {
        const std::int32_t id = __getId(handle);
        for (const auto& event : host.events()) {
            if (event.id != id) continue;
            EXPECT_NE(event.thread, std::this_thread::get_id()) << event.kind;
            EXPECT_FALSE(event.insideExportedCall) << event.kind;
        }
    }

private:
    std::unique_ptr<sdbus::IConnection> rival_;
    int rivalProfiles_ = 0;
};

}  // namespace bluez_test
