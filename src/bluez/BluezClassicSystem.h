#pragma once

// The Classic system on BlueZ: its own bus connection (its own BlueZ client,
// so that an inquiry's filter mixes with no Low Energy discovery), the power
// of the chosen adapter, the paired devices from the object cache, the
// running inquiries, the serial channels opening or open, and the Profile1
// objects through which BlueZ hands their sockets over.
//
// Faults: BlueZ vanishing ends every channel and inquiry and makes BlueZ's
// registrations forgotten (profiles are registered again when next needed);
// an adapter powered off or removed ends those on it; a device removed ends
// its channels.
//
// Threads: the seam's calls from any thread (first use waits, bounded, for
// BlueZ's objects); the observer and Profile1 calls on the bus thread, which
// they never block (anything that waits is posted to the main queue). The
// lists here are guarded by one lock, never held while the bus, a channel or
// an inquiry is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bluez/BusObserver.h"
#include "bluez/BusRole.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezDeviceInquiry;
class BluezProfile;
class BluezRfcommChannel;

class BluezClassicSystem final : public classic::ClassicSystem, public BusObserver {
public:
    // The process's instance; never destroyed.
    static BluezClassicSystem& instance();

    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override;
    // The devices under the chosen adapter with Paired true, in object-path order.
    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override;
    // The chosen adapter's Powered; off without bus, org.bluez or adapter.
    bool isPoweredOn() override;

    // The Classic role's connection, opened on first use; null without a bus.
    std::shared_ptr<BusConnection> connection() { return role_.firstUse(); }
    // The device's UUIDs as the cache holds them now; absent when it holds no such device.
    std::optional<std::vector<std::string>> uuidsOf(const std::string& devicePath) const;

    // A channel for the serial profile `uuid` of the device, already opening.
    std::shared_ptr<BluezRfcommChannel> openChannel(const std::string& devicePath, const std::string& uuid,
                                                    std::weak_ptr<classic::RfcommChannelDelegate> delegate);
    // Closes the device's channels that are opening or open.
    void closeChannelsOf(const std::string& devicePath);

    // Inquiries: kept from start until their complete callback has run.
    void keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry);
    void inquiryDone(const BluezDeviceInquiry& inquiry);

    // Channels: `channel` has ended.
    void channelEnded(const BluezRfcommChannel& channel);
    // Sends DisconnectProfile(uuid) to the device; nothing waits for it,
    // but the device's next ConnectProfile waits for its answer (bounded).
    void disconnectProfile(const std::shared_ptr<BusConnection>& connection, const std::string& devicePath,
                           const std::string& uuid);
    // Runs `next` once every DisconnectProfile of the device has been
    // answered: at once, inside this call, when none is pending.
    void afterDisconnects(const std::string& devicePath, std::function<void()> next);

    // Profile1, on the bus thread. Takes `fd` in every case; true when a
    // channel of that device and UUID was waiting for it.
    bool newConnection(const std::string& uuid, std::string_view devicePath, int fd);
    void requestDisconnection(const std::string& uuid, std::string_view devicePath);

    // BusObserver, on the bus thread.
    void bluezVanished() override;
    void interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) override;
    void interfacesRemoved(std::string_view path, unsigned removed, const BluezObject& before) override;
    void propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                           const BluezObject& object) override;

private:
    BluezClassicSystem() : role_("classic") {}

    std::shared_ptr<BluezProfile> profileFor(const std::shared_ptr<BusConnection>& connection, const std::string& uuid);
    template <typename Matches>
    std::vector<std::shared_ptr<BluezRfcommChannel>> channelsWhere(Matches&& matches);
    std::vector<std::shared_ptr<BluezDeviceInquiry>> inquiries();
    // The channels and inquiries on the adapter at `adapter` end.
    void adapterGone(std::string_view adapter);
    void disconnectAnswered(const std::string& devicePath);

    BusRole role_;

    // Lock: profiles, channels and inquiries are added by seam calls (any thread) and found on the bus thread.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<BluezDeviceInquiry>> inquiries_;
    std::vector<std::shared_ptr<BluezRfcommChannel>> channels_;
    // The profiles exported on `profilesOn_`, by UUID.
    std::shared_ptr<BusConnection> profilesOn_;
    std::unordered_map<std::string, std::shared_ptr<BluezProfile>> profiles_;
    std::uint64_t profilesMade_ = 0;
    struct Disconnects {
        int pending = 0;
        std::vector<std::function<void()>> waiting;
    };
    std::unordered_map<std::string, Disconnects> disconnects_;
};

}  // namespace corvel::bluez
