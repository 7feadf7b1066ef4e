#include "bluez/BluezRfcommChannel.h"

#include <unistd.h>

#include <cassert>
#include <string_view>
#include <utility>

#include "bluez/ClassicRegistry.h"
#include "bluez/BluezProfile.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace corvel::bluez {

BluezRfcommChannel::BluezRfcommChannel(ClassicRegistry& registry, std::shared_ptr<BusConnection> connection,
                                       std::string devicePath, std::string uuid,
                                       std::weak_ptr<classic::RfcommChannelDelegate> delegate)
    : registry_(registry), connection_(std::move(connection)), devicePath_(std::move(devicePath)),
      uuid_(std::move(uuid)), delegate_(std::move(delegate)) {}

// A socket still running is stopped by its own destructor; its I/O thread
// never holds this channel, so that is never the thread that gets here.
BluezRfcommChannel::~BluezRfcommChannel() = default;

bool BluezRfcommChannel::opening() const {
    assert(registry_.owns());
    return state_ == State::Opening;
}

template <typename Call>
void BluezRfcommChannel::postToDelegate(Call&& call) {
    mainQueue().async([self = shared_from_this(), call = std::forward<Call>(call)] {
        if (const auto delegate = self->delegate_.lock()) call(*delegate, self);
    });
}

bool BluezRfcommChannel::caughtUp() const {
    assert(registry_.owns());
    return caughtUp_;
}

// ---- opening ----

void BluezRfcommChannel::open(const std::shared_ptr<BluezProfile>& profile) {
    assert(registry_.owns());
    // The host may open again the moment it hears that a connection ended,
    // and the socket's end can reach it before the bus thread has taken the
    // bus's news of the same event (org.bluez changing hands, an adapter
    // powered off): the profile would still look registered with a daemon
    // that is gone, and that news, taken late, would end this new channel
    // too. A round trip to the bus first lets every such news reach the
    // plug-in; the open goes on whatever the answer (a late or failed one
    // only loses that ordering; BlueZ's own replies then decide).
    connection_->afterBusNews(kBusNewsTimeout,
                              registry_.replyHere([weak = weak_from_this(), profile](const BusConnection::Reply&) {
                                  const auto self = weak.lock();
                                  if (!self) return;
                                  self->caughtUp_ = true;
                                  if (self->opening()) self->openWith(profile);
                              }));
}

void BluezRfcommChannel::openWith(const std::shared_ptr<BluezProfile>& profile) {
    profile->whenRegistered([weak = weak_from_this()](const std::string& error) {
        const auto self = weak.lock();
        if (!self) return;
        if (!error.empty()) {
            self->end(End::OpenFailed);
            return;
        }
        // A profile connection BlueZ is still taking down would refuse the new one.
        self->registry_.afterDisconnects(self->devicePath_, [weak] {
            if (const auto channel = weak.lock()) channel->connectProfile();
        });
    });
}

void BluezRfcommChannel::connectProfile() {
    if (!opening()) return;
    connection_->call(
        devicePath_, kDeviceInterface, "ConnectProfile",
        [this](sd_bus_message* message) { return sd_bus_message_append(message, "s", uuid_.c_str()) >= 0; },
        kConnectProfileTimeout, registry_.replyHere([weak = weak_from_this()](const BusConnection::Reply& reply) {
            if (const auto self = weak.lock()) self->connectAnswered(reply);
        }));
}

// NewConnection comes before BlueZ answers ConnectProfile, and the bus keeps
// that order: a channel still opening here was not handed a socket.
void BluezRfcommChannel::connectAnswered(const BusConnection::Reply& reply) {
    if (!opening()) return;
    // BlueZ holds a profile connection it reported (or may still make one it
    // did not answer for): it is taken down before the next attempt.
    const bool leftOver = reply.outcome("ConnectProfile") != Outcome::Failed;
    if (leftOver) registry_.disconnectProfile(connection_, devicePath_, uuid_);
    end(End::OpenFailed);
}

bool BluezRfcommChannel::attach(int fd) {
    assert(BusConnection::onABusThread());
    if (state_ != State::Opening) {
        close(fd);
        return false;
    }
    const std::weak_ptr<BluezRfcommChannel> weak = weak_from_this();
    BluezRfcommSocket::Handlers handlers;
    // The I/O thread holds the channel only weakly, so it never ends up
    // destroying the channel (and waiting for itself).
    handlers.data = [weak, inbox = inbox_](const std::uint8_t* bytes, std::size_t count) {
        bool post = false;
        {
            std::lock_guard guard(inbox->mutex);
            inbox->reads.bytes.insert(inbox->reads.bytes.end(), bytes, bytes + count);
            inbox->reads.ends.push_back(inbox->reads.bytes.size());
            post = !inbox->posted;
            inbox->posted = true;
        }
        if (post) {
            mainQueue().async([weak] {
                if (const auto self = weak.lock()) self->deliverReads();
            });
        }
    };
    // Through the main queue, behind the reads already posted there.
    handlers.ended = [weak] {
        mainQueue().async([weak] {
            const auto self = weak.lock();
            if (!self) return;
            self->registry_.post([self](const std::shared_ptr<BusConnection>&) { self->end(End::EndOfStream); });
        });
    };
    if (endClaimed()) {
        // closeChannel() claimed the end; its task here follows.
        close(fd);
        return false;
    }
    state_ = State::Open;
    socket_ = BluezRfcommSocket::prepare(fd, std::move(handlers));
    {
        // Writable before the host hears of the open. Not when closeChannel()
        // claimed the end meanwhile: its task here follows, and stops the socket.
        std::lock_guard lock(handOffMutex_);
        if (!endClaimed_) writer_ = socket_;
    }
    // Posted before the I/O thread starts, so it comes before the first read.
    postToDelegate([](classic::RfcommChannelDelegate& delegate, const std::shared_ptr<BluezRfcommChannel>& self) {
        delegate.rfcommChannelOpenComplete(self, 0);
    });
    if (!socket_ || !socket_->begin()) {
        registry_.post([self = shared_from_this()](const std::shared_ptr<BusConnection>&) {
            self->end(End::EndOfStream);
        });
    }
    return true;
}

// ---- open ----

int BluezRfcommChannel::writeAsync(const std::uint8_t* data, std::uint16_t length) {
    if (data == nullptr && length > 0) return kFailure;
    std::shared_ptr<BluezRfcommSocket> socket;
    {
        std::lock_guard lock(handOffMutex_);
        socket = writer_;
    }
    if (!socket) return kFailure;
    switch (socket->write(data, length)) {
        case BluezRfcommSocket::Queued::Yes:
            return 0;
        case BluezRfcommSocket::Queued::Full:
            log_.line("queue full", "Classic channel: a frame of " + std::to_string(length) + " bytes dropped, the write queue of " +
                      std::to_string(BluezRfcommSocket::kWriteQueueLimit) + " bytes is full");
            return kFailure;
        case BluezRfcommSocket::Queued::Closed:
            break;
    }
    return kFailure;
}

void BluezRfcommChannel::deliverReads() {
    assert(mainQueue().isCurrent());
    {
        // The emptied buffers go back to the inbox, keeping their capacity.
        std::lock_guard lock(inbox_->mutex);
        inbox_->posted = false;
        std::swap(taken_, inbox_->reads);
    }
    const auto delegate = delegate_.lock();
    const std::shared_ptr<BluezRfcommChannel> self = shared_from_this();
    std::size_t begin = 0;
    for (const std::size_t end : taken_.ends) {
        if (delegate) delegate->rfcommChannelData(self, taken_.bytes.data() + begin, end - begin);
        begin = end;
    }
    std::shared_ptr<BluezRfcommSocket> socket;
    {
        std::lock_guard lock(handOffMutex_);
        socket = writer_;
    }
    // Counted once the host has taken the bytes: a slow host slows reading down.
    if (socket) socket->delivered(taken_.bytes.size());
    taken_.bytes.clear();
    taken_.ends.clear();
}

// ---- ending ----

bool BluezRfcommChannel::endClaimed() const {
    std::lock_guard lock(handOffMutex_);
    return endClaimed_;
}

bool BluezRfcommChannel::claimEnd() {
    std::lock_guard lock(handOffMutex_);
    if (endClaimed_) return false;
    endClaimed_ = true;
    writer_.reset();
    return true;
}

int BluezRfcommChannel::closeChannel() {
    assert(!BusConnection::onABusThread());
    // Decided here and at once: a host thread cannot wait for the main
    // queue, which owns the state while no connection runs.
    if (!claimEnd()) return kFailure;
    // Waited for where it can be: the socket is closed, DisconnectProfile
    // sent and the closed callback posted when this returns.
    registry_.run([self = shared_from_this()](const std::shared_ptr<BusConnection>&) { self->end(End::Local); });
    return 0;
}

bool BluezRfcommChannel::end(End reason) {
    assert(registry_.owns());
    if (state_ == State::Closed) return false;
    // Claimed already while not closed here: by closeChannel(), whose task follows.
    if (!claimEnd()) reason = End::Local;
    const State was = state_;
    state_ = State::Closed;
    // Returns once the I/O thread has shut the socket down and closed it;
    // every read it made is on the main queue by then, before what follows.
    if (const auto socket = std::move(socket_)) socket->stop();
    if (reason == End::Local || reason == End::EndOfStream) {
        registry_.disconnectProfile(connection_, devicePath_, uuid_);
    }
    registry_.channelEnded(*this);
    if (was == State::Opening && reason != End::Local) {
        postToDelegate([](classic::RfcommChannelDelegate& delegate, const std::shared_ptr<BluezRfcommChannel>& self) {
            delegate.rfcommChannelOpenComplete(self, kFailure);
        });
    } else {
        postToDelegate([](classic::RfcommChannelDelegate& delegate, const std::shared_ptr<BluezRfcommChannel>& self) {
            delegate.rfcommChannelClosed(self);
        });
    }
    return true;
}

}  // namespace corvel::bluez
