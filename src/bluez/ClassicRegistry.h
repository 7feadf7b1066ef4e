#pragma once

// What the Classic system keeps and its parts need: the running inquiries,
// the serial channels opening or open, the Profile1 objects through which
// BlueZ hands their sockets over (one per UUID on one connection), and the
// DisconnectProfile calls still unanswered per device. The inquiries,
// channels, profiles and devices are handed this registry, not the system:
// it is all of the system's state they need.
//
// Threads: any. One lock (mutex()), which the parts share for their own
// few fields, never held while the bus, a channel, a profile, an inquiry or
// a delegate is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bluez/BusRole.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezDeviceInquiry;
class BluezProfile;
class BluezRfcommChannel;

class ClassicRegistry {
public:
    explicit ClassicRegistry(BusRole& role) : role_(role) {}
    ClassicRegistry(const ClassicRegistry&) = delete;
    ClassicRegistry& operator=(const ClassicRegistry&) = delete;

    // The Classic role's connection, opened on first use; null without a bus.
    std::shared_ptr<BusConnection> connection() { return role_.firstUse(); }
    // The device's UUIDs as the cache holds them now; absent when it holds no such device.
    std::optional<std::vector<std::string>> uuidsOf(const std::string& devicePath) const;

    // A channel for the serial profile `uuid` of the device, already opening.
    std::shared_ptr<BluezRfcommChannel> openChannel(const std::string& devicePath, const std::string& uuid,
                                                    std::weak_ptr<classic::RfcommChannelDelegate> delegate);
    // Closes the device's channels that are opening or open.
    void closeChannelsOf(const std::string& devicePath);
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

    // Inquiries: kept from start until their complete callback has run.
    void keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry);
    void inquiryDone(const BluezDeviceInquiry& inquiry);

    // What the system's observer calls walk, copied out of the lock.
    std::vector<std::shared_ptr<BluezDeviceInquiry>> inquiries();
    std::vector<std::shared_ptr<BluezProfile>> profiles();
    // The channels `matches` picks; it runs under the lock, so it reads a
    // channel's state with the *Locked getters.
    template <typename Matches>
    std::vector<std::shared_ptr<BluezRfcommChannel>> channelsWhere(Matches&& matches) {
        std::vector<std::shared_ptr<BluezRfcommChannel>> found;
        std::lock_guard lock(mutex_);
        for (const auto& channel : channels_) {
            if (matches(*channel)) found.push_back(channel);
        }
        return found;
    }

    // The one lock of the Classic role's bookkeeping. The profiles, inquiries,
    // channels and devices take it for their own few fields too: each holds it only
    // for a few assignments, never while the bus, a delegate or any other
    // part (nor this registry) is called, so it is never taken twice.
    std::mutex& mutex() const { return mutex_; }

private:
    std::shared_ptr<BluezProfile> profileFor(const std::shared_ptr<BusConnection>& connection, const std::string& uuid);
    void disconnectAnswered(const std::string& devicePath);

    BusRole& role_;

    // Lock: the lists and the parts' fields move by seam calls (any thread), the bus thread and the main queue.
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
