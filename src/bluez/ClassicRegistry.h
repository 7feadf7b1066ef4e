#pragma once

// What the Classic system keeps and its parts need: the running inquiries,
// the serial channels opening or open, the Profile1 objects through which
// BlueZ hands their sockets over (one per UUID on one connection), and the
// DisconnectProfile calls still unanswered per device. The inquiries,
// channels, profiles and devices are handed this registry, not the system:
// it is all of the system's state they need.
//
// Threads: the lists are the Classic role's bus thread's own (or the main
// queue's while no connection runs: BusRole::post), as are the parts' own
// fields; the seam's calls post to it (post(), run()). The entries that
// touch them assert so (owns()).

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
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
    // Not where the role's state is owned: it may wait for the bus thread.
    std::shared_ptr<BusConnection> connection() { return role_.firstUse(); }
    // Runs `task` where the role's state is owned (BusRole::post).
    void post(BusRole::Task task) const { role_.post(std::move(task)); }
    // The same, waiting until it has run (BusRole::run).
    void run(const BusRole::Task& task) const { role_.run(task); }
    // A reply handler that runs `body` where the role's state is owned: at
    // once on the bus thread (a reply), posted there from the main queue (a
    // timeout, a call that could not be sent; an error only, no message).
    BusConnection::ReplyHandler replyHere(BusConnection::ReplyHandler body) const;
    // Where the role's state may be touched (asserted): the role's bus
    // thread, or the main queue running a task in its stead (BusRole::owns).
    bool owns() const { return role_.owns(); }
    // The device's UUIDs as the cache holds them now; absent when it holds no such device.
    std::optional<std::vector<std::string>> uuidsOf(const std::string& devicePath) const;

    // Seam calls (any thread but a bus thread).
    // A channel for the serial profile `uuid` of the device, already opening.
    std::shared_ptr<BluezRfcommChannel> openChannel(const std::string& devicePath, const std::string& uuid,
                                                    std::weak_ptr<classic::RfcommChannelDelegate> delegate);
    // Closes the device's channels that are opening or open.
    void closeChannelsOf(const std::string& devicePath);

    // The rest where the role's state is owned (owns()).
    // Channels: `channel` has ended.
    void channelEnded(const BluezRfcommChannel& channel);
    // Sends DisconnectProfile(uuid) to the device; nothing waits for it,
    // but the device's next ConnectProfile waits for its answer (bounded).
    void disconnectProfile(const std::shared_ptr<BusConnection>& connection, const std::string& devicePath,
                           const std::string& uuid);
    // Runs `next` once every DisconnectProfile of the device has been
    // answered: at once, inside this call, when none is pending.
    void afterDisconnects(const std::string& devicePath, std::function<void()> next);

    // Profile1, on the bus thread itself. Takes `fd` in every case; true when a
    // channel of that device and UUID was waiting for it.
    bool newConnection(const std::string& uuid, std::string_view devicePath, int fd);
    void requestDisconnection(const std::string& uuid, std::string_view devicePath);

    // Inquiries: kept from start until their complete callback has run.
    void keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry);
    void inquiryDone(const BluezDeviceInquiry& inquiry);

    // What the system's observer calls walk, copied: a walk may end what it walks.
    std::vector<std::shared_ptr<BluezDeviceInquiry>> inquiries() const;
    std::vector<std::shared_ptr<BluezProfile>> profiles() const;
    // The channels `matches` picks.
    template <typename Matches>
    std::vector<std::shared_ptr<BluezRfcommChannel>> channelsWhere(Matches&& matches) const {
        assert(owns());
        std::vector<std::shared_ptr<BluezRfcommChannel>> found;
        for (const auto& channel : channels_) {
            if (matches(*channel)) found.push_back(channel);
        }
        return found;
    }

private:
    std::shared_ptr<BluezProfile> profileFor(const std::shared_ptr<BusConnection>& connection, const std::string& uuid);
    void disconnectAnswered(const std::string& devicePath);

    BusRole& role_;

    // Where the role's state is owned only (owns()).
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
