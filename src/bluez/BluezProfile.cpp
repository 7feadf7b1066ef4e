/*
 * Exports a bus object that BlueZ calls to hand over sockets for one service UUID, and registers
 * it with BlueZ once a channel needs it. create() exports the object; whenRegistered() queues a
 * callback and starts a registration if none is running or held; registrationAnswered() settles
 * the state and runs the queue. The generation number ties an answer to its attempt, so forget()
 * can void one in flight. In the other direction, BlueZ's calls arrive on the bus thread, are
 * checked against the current owner of org.bluez, and go on to the registry or, for Release, to
 * forget().
 */
#include "bluez/BluezProfile.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cassert>
#include <string_view>
#include <utility>

#include "bluez/ClassicRegistry.h"
#include "bluez/MessageReader.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

constexpr const char* kProfileInterface = "org.bluez.Profile1";
constexpr const char* kProfileManagerInterface = "org.bluez.ProfileManager1";
constexpr std::chrono::seconds kRegisterTimeout{10};

void replyOk(const sdbus::MethodCall& call) {
    try {
        call.createReply().send();
    } catch (...) {
        // The caller has gone; nobody waits for the answer any more.
    }
}

void replyError(const sdbus::MethodCall& call, const char* name, const char* message) {
    try {
        call.createErrorReply(sdbus::Error(name, message)).send();
    } catch (...) {
    }
}

}  // namespace

std::shared_ptr<BluezProfile> BluezProfile::create(ClassicRegistry& registry,
                                                   const std::shared_ptr<BusConnection>& connection, std::string uuid,
                                                   std::string path) {
    assert(registry.owns());
    // The private constructor rules out std::make_shared. A shared_ptr must own the profile before
    // whenRegistered() runs, since weak_from_this() is empty until then.
    std::shared_ptr<BluezProfile> profile(new BluezProfile(registry, connection, std::move(uuid), std::move(path)));
    if (!profile->exportOn(*connection)) return nullptr;
    return profile;
}

BluezProfile::BluezProfile(ClassicRegistry& registry, std::weak_ptr<BusConnection> connection, std::string uuid,
                           std::string path)
    : registry_(registry), connection_(std::move(connection)), uuid_(std::move(uuid)), path_(std::move(path)) {}

bool BluezProfile::exportOn(BusConnection& connection) {
    object_ = connection.createObject(path_);
    if (!object_) return false;
    try {
        // The object dies with this profile, and its handlers with it.
        object_->registerMethod(kProfileInterface, "NewConnection", "oha{sv}", "",
                                [this](sdbus::MethodCall call) { onNewConnection(std::move(call)); });
        object_->registerMethod(kProfileInterface, "RequestDisconnection", "o", "",
                                [this](sdbus::MethodCall call) { onRequestDisconnection(std::move(call)); });
        object_->registerMethod(kProfileInterface, "Release", "", "",
                                [this](sdbus::MethodCall call) { onRelease(std::move(call)); });
        // The object's methods are published on the bus only here, so all three are registered
        // first.
        object_->finishRegistration();
    } catch (const std::exception&) {
        // Drops the half-built object; create() then returns null.
        object_.reset();
        return false;
    }
    return true;
}

// Callbacks collect while an attempt runs: three channels opening together send one
// RegisterProfile, and its single answer runs all three callbacks. `next` also runs inside this
// call when the bus connection is gone.
void BluezProfile::whenRegistered(Registered next) {
    assert(registry_.owns());
    if (state_ == State::Registered) {
        next({});
        return;
    }
    waiting_.push_back(std::move(next));
    if (state_ == State::Registering) return;
    state_ = State::Registering;
    // If attempt 1 is voided by forget(), the counter goes to 2 and the next attempt takes 3. A
    // late answer to 1 is then ignored, although the state is Registering again.
    const std::uint64_t generation = ++generation_;
    const auto connection = connection_.lock();
    if (!connection) {
        // Answered through the normal path so that the state leaves Registering; otherwise later
        // callers would queue behind an attempt that was never sent.
        registrationAnswered(generation, {nullptr, CallError::of(errors::kDisconnected, "no bus connection")});
        return;
    }
    connection->call(
        kBluezRoot, kProfileManagerInterface, "RegisterProfile",
        [this](sd_bus_message* message) {
            // The 2 counts the dictionary entries, each given as key, variant signature and value.
            // These are C varargs, so count and types must agree with the signature.
            return sd_bus_message_append(message, "osa{sv}", path_.c_str(), uuid_.c_str(), 2, "Role", "s", "client",
                                         "AutoConnect", "b", 0) >= 0;
        },
        kRegisterTimeout,
        registry_.replyHere([weak = weak_from_this(), generation](const BusConnection::Reply& reply) {
            if (const auto self = weak.lock()) self->registrationAnswered(generation, reply);
        }));
}

void BluezProfile::registrationAnswered(std::uint64_t generation, const BusConnection::Reply& reply) {
    assert(registry_.owns());
    if (generation != generation_ || state_ != State::Registering) return;
    // A registration BlueZ already holds (an earlier answer that came too late) serves as well.
    const bool registered = reply.outcome("RegisterProfile") == Outcome::Done;
    state_ = registered ? State::Registered : State::Unregistered;
    std::string error;
    // Callbacks take an empty text for success, so a failure that brings no error text is given
    // one.
    if (!registered) error = reply.error.empty() ? "org.bluez.Error.Failed: not registered" : reply.error.text();
    // Emptied before any callback runs, because a callback may call whenRegistered() again and
    // would otherwise append to the vector being walked.
    std::vector<Registered> waiting = std::move(waiting_);
    waiting_.clear();
    // bluetoothd keeps one profile per UUID for the whole daemon: while
    // another process holds this one, no channel of this UUID can be opened
    // from here (a profile of a UUID of our own for the same remote service
    // does not help: ConnectProfile picks the first profile registered for
    // that remote service, the other process's).
    if (std::string_view(error).starts_with("org.bluez.Error.NotPermitted")) {
        Log::line("Classic channel: BlueZ refused the profile " + uuid_ + " (" + error +
                  "): another process on this machine holds it; the channel cannot be opened while it does");
    } else if (!error.empty()) {
        Log::line("Classic channel: BlueZ refused the profile " + uuid_ + " (" + error + ")");
    }
    for (const Registered& next : waiting) next(error);
}

// `reason` must not be empty: the waiting callbacks would take that for a successful registration.
void BluezProfile::forget(const std::string& reason) {
    assert(registry_.owns());
    ++generation_;
    state_ = State::Unregistered;
    std::vector<Registered> waiting = std::move(waiting_);
    waiting_.clear();
    for (const Registered& next : waiting) next(reason);
}

// With the bus connection gone this is false, so the handlers refuse the call.
bool BluezProfile::fromBluez(const sdbus::MethodCall& call) const {
    const auto connection = connection_.lock();
    return connection && connection->isBluezOwner(sd_bus_message_get_sender(MessageReader::raw(call)));
}

void BluezProfile::onNewConnection(sdbus::MethodCall call) {
    try {
        if (!fromBluez(call)) return replyError(call, "org.bluez.Error.Rejected", "Only BlueZ hands over connections");
        const char* device = nullptr;
        int fd = -1;
        // `device` and `fd` still belong to the message here. The trailing a{sv} is left unread.
        if (sd_bus_message_read(MessageReader::raw(call), "oh", &device, &fd) < 0 || !device || fd < 0) {
            return replyError(call, "org.bluez.Error.InvalidArguments", "Invalid arguments");
        }
        // The message keeps its own descriptor and closes it with the message.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) return replyError(call, "org.bluez.Error.Failed", "Out of descriptors");
        // The reply waits for the registry's verdict, so BlueZ learns from it whether the socket
        // was taken.
        if (!registry_.newConnection(uuid_, device, own)) {
            return replyError(call, "org.bluez.Error.Rejected", "No connection was asked for");
        }
        replyOk(call);
    } catch (...) {
        // Never out of the bus thread.
    }
}

void BluezProfile::onRequestDisconnection(sdbus::MethodCall call) {
    try {
        if (!fromBluez(call)) return replyError(call, "org.bluez.Error.Rejected", "Only BlueZ asks for that");
        const char* device = nullptr;
        if (sd_bus_message_read(MessageReader::raw(call), "o", &device) < 0 || !device) {
            return replyError(call, "org.bluez.Error.InvalidArguments", "Invalid arguments");
        }
        registry_.requestDisconnection(uuid_, device);
        replyOk(call);
    } catch (...) {
    }
}

void BluezProfile::onRelease(sdbus::MethodCall call) {
    try {
        if (!fromBluez(call)) return replyError(call, "org.bluez.Error.Rejected", "Only BlueZ releases profiles");
        // Channels waiting in openWith() get this text and end as OpenFailed. The exported object
        // stays, so the next whenRegistered() only has to send RegisterProfile again.
        forget("org.bluez.Error.Failed: BlueZ released the profile");
        replyOk(call);
    } catch (...) {
    }
}

}  // namespace corvel::bluez
