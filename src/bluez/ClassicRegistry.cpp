/*
 * Keeps the Classic role's channels, profiles, inquiries and unanswered disconnects in containers
 * without a lock of their own: seam calls reach them through run(), and the other entries assert
 * the owning thread. Opening a channel lists it, finds or exports the profile object for its UUID
 * and starts it; the socket BlueZ later hands over comes in through newConnection(), which matches
 * it back by device path and UUID. Disconnects are counted per device, and work left with
 * afterDisconnects() runs when that count returns to zero.
 */
#include "bluez/ClassicRegistry.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "bluez/BluezDeviceInquiry.h"
#include "bluez/BluezProfile.h"
#include "bluez/BluezRfcommChannel.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

constexpr std::chrono::seconds kDisconnectProfileTimeout{10};
constexpr const char* kProfilePathPrefix = "/org/corvel/classic/profile";

}  // namespace

BusConnection::ReplyHandler ClassicRegistry::replyHere(BusConnection::ReplyHandler body) const {
    return [this, body = std::move(body)](const BusConnection::Reply& reply) {
        if (BusConnection::onABusThread()) {
            body(reply);
            return;
        }
        // Only the error is copied into the task, so a body must cope with a null message. Since
        // post() never runs a task inside the call, the body cannot re-enter the code that was
        // sending.
        post([body, error = reply.error](const std::shared_ptr<BusConnection>&) {
            body(BusConnection::Reply{nullptr, error});
        });
    };
}

// Reads through current(), so asking never opens a connection. A known device without UUIDs gives
// an empty list, not an absent one; the list is copied out while the cache lock still protects the
// object.
std::optional<std::vector<std::string>> ClassicRegistry::uuidsOf(const std::string& devicePath) const {
    const auto connection = role_.current();
    if (!connection) return std::nullopt;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(devicePath);
    if (!object || (object->interfaces & kDevice) == 0) return std::nullopt;
    return object->device.uuids;
}

// ---- channels ----

std::shared_ptr<BluezRfcommChannel> ClassicRegistry::openChannel(
    const std::string& devicePath, const std::string& uuid, std::weak_ptr<classic::RfcommChannelDelegate> delegate) {
    assert(!BusConnection::onABusThread());
    const auto connection = role_.firstUse();
    auto channel = std::make_shared<BluezRfcommChannel>(*this, connection, devicePath, uuid, std::move(delegate));
    // Waited for: the open has gone out to the bus when this returns.
    run([this, channel, connection, uuid](const std::shared_ptr<BusConnection>&) {
        // Listed before open(), because newConnection() finds a waiting channel only through this
        // list.
        channels_.push_back(channel);
        const auto profile = connection ? profileFor(connection, uuid) : nullptr;
        if (profile) {
            channel->open(profile);
        } else {
            // Said, since nothing has gone to BlueZ that could tell why.
            Log::line(std::string("Classic channel: ") +
                      (connection ? "the profile object for " + uuid + " could not be put on the bus"
                                  : "no connection to the system bus"));
            channel->end(BluezRfcommChannel::End::OpenFailed);
        }
    });
    return channel;
}

std::shared_ptr<BluezProfile> ClassicRegistry::profileFor(const std::shared_ptr<BusConnection>& connection,
                                                             const std::string& uuid) {
    assert(owns());
    // profilesOn_ holds a reference, so the old connection's address cannot be reused and mistaken
    // for the same connection here.
    if (profilesOn_ != connection) {
        // A new connection is a new client: BlueZ knows none of its profiles.
        profiles_.clear();
        profilesOn_ = connection;
    }
    const auto found = profiles_.find(uuid);
    if (found != profiles_.end()) return found->second;
    // Exported here, where the connection's bus thread runs it itself (or,
    // with no running connection, on the main queue, where an ended
    // connection exports nothing): nothing waits for that thread.
    auto made = BluezProfile::create(*this, connection, uuid, kProfilePathPrefix + std::to_string(++profilesMade_));
    // A failure is not stored, so the next channel for this UUID tries again.
    if (!made) return nullptr;
    profiles_.emplace(uuid, made);
    return made;
}

void ClassicRegistry::closeChannelsOf(const std::string& devicePath) {
    assert(!BusConnection::onABusThread());
    run([this, devicePath](const std::shared_ptr<BusConnection>&) {
        // The walk is over copied references, so channelEnded() may erase from channels_
        // meanwhile.
        for (const auto& channel :
             channelsWhere([&](const BluezRfcommChannel& channel) { return channel.devicePath() == devicePath; })) {
            channel->end(BluezRfcommChannel::End::Local);
        }
    });
}

// This may drop the last reference to the channel; a caller that goes on using it must hold its
// own.
void ClassicRegistry::channelEnded(const BluezRfcommChannel& channel) {
    assert(owns());
    std::erase_if(channels_, [&](const std::shared_ptr<BluezRfcommChannel>& kept) { return kept.get() == &channel; });
}

void ClassicRegistry::disconnectProfile(const std::shared_ptr<BusConnection>& connection,
                                           const std::string& devicePath, const std::string& uuid) {
    assert(owns());
    if (!connection) return;
    // Counted before sending, so that the answer finds its entry. Without a connection nothing is
    // counted, and nobody waits.
    ++disconnects_[devicePath].pending;
    connection->call(
        devicePath, kDeviceInterface, "DisconnectProfile",
        [&uuid](sd_bus_message* message) { return sd_bus_message_append(message, "s", uuid.c_str()) >= 0; },
        kDisconnectProfileTimeout,
        replyHere([this, devicePath](const BusConnection::Reply&) { disconnectAnswered(devicePath); }));
}

void ClassicRegistry::disconnectAnswered(const std::string& devicePath) {
    assert(owns());
    const auto entry = disconnects_.find(devicePath);
    // An error counts as an answer too. With two calls pending, the first answer leaves 1 and
    // returns; the second reaches 0 and goes on.
    if (entry == disconnects_.end() || --entry->second.pending > 0) return;
    std::vector<std::function<void()>> waiting = std::move(entry->second.waiting);
    // Erased before the waiting work runs: that work may call afterDisconnects() again, and would
    // be queued on an entry no answer is left to release.
    disconnects_.erase(entry);
    for (const auto& next : waiting) next();
}

void ClassicRegistry::afterDisconnects(const std::string& devicePath, std::function<void()> next) {
    assert(owns());
    const auto entry = disconnects_.find(devicePath);
    // An entry exists only while its count is above zero, so finding one is enough to know that an
    // answer is due.
    if (entry != disconnects_.end()) {
        entry->second.waiting.push_back(std::move(next));
        return;
    }
    next();
}

bool ClassicRegistry::newConnection(const std::string& uuid, std::string_view devicePath, int fd) {
    assert(BusConnection::onABusThread());
    const auto waiting = channelsWhere([&](const BluezRfcommChannel& channel) {
        return channel.devicePath() == devicePath && channel.uuid() == uuid && channel.opening();
    });
    if (waiting.empty()) {
        close(fd);
        return false;
    }
    // Channels are appended as they open, so of two opening for the same device and UUID the
    // earlier gets the socket. From here the descriptor is the channel's.
    return waiting.front()->attach(fd);
}

void ClassicRegistry::requestDisconnection(const std::string& uuid, std::string_view devicePath) {
    assert(BusConnection::onABusThread());
    // Unlike newConnection(), this does not ask for opening(): channels still opening are ended as
    // well.
    for (const auto& channel : channelsWhere([&](const BluezRfcommChannel& channel) {
             return channel.devicePath() == devicePath && channel.uuid() == uuid;
         })) {
        channel->end(BluezRfcommChannel::End::Requested);
    }
}

// ---- inquiries ----

void ClassicRegistry::keepInquiry(std::shared_ptr<BluezDeviceInquiry> inquiry) {
    assert(owns());
    inquiries_.push_back(std::move(inquiry));
}

void ClassicRegistry::inquiryDone(const BluezDeviceInquiry& inquiry) {
    assert(owns());
    std::erase_if(inquiries_, [&](const std::shared_ptr<BluezDeviceInquiry>& entry) { return entry.get() == &inquiry; });
}

std::vector<std::shared_ptr<BluezDeviceInquiry>> ClassicRegistry::inquiries() const {
    assert(owns());
    return inquiries_;
}

std::vector<std::shared_ptr<BluezProfile>> ClassicRegistry::profiles() const {
    assert(owns());
    std::vector<std::shared_ptr<BluezProfile>> profiles;
    for (const auto& [uuid, profile] : profiles_) profiles.push_back(profile);
    return profiles;
}

}  // namespace corvel::bluez
