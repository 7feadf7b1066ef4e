/*
 * Carries bytes and status between a caller and a virtual Classic device over one channel. The
 * state goes from opening to open or closed and is read and changed under the world lock. Outcomes
 * and data reach the delegate as tasks on the world's clock, so no delegate is called from inside
 * these methods.
 */
#include "sim/SimRfcommChannel.h"

#include <utility>

#include "sim/SimDevice.h"

namespace corvel::sim {

// The delegate is looked up through the weak pointer only when the task runs. The captured `self`
// keeps the channel alive while the task is queued.
template <class Arrive, class Call>
void SimRfcommChannel::postLocked(double delay, TaskTag tag, Arrive arrive, Call call) {
    SimWorld::instance().postCallbackLocked<classic::RfcommChannelDelegate>(
        delay, tag, [self = shared_from_this()] { return self->delegate_.lock(); }, std::move(arrive), std::move(call));
}

SimRfcommChannel::SimRfcommChannel(std::uint64_t serial, std::weak_ptr<SimDevice> device, std::uint8_t channelID,
                                   std::weak_ptr<classic::RfcommChannelDelegate> delegate)
    : serial_(serial), device_(std::move(device)), channelID_(channelID), delegate_(std::move(delegate)) {}

// Fails while the channel is still opening, once it is closed, or when the device object is gone.
int SimRfcommChannel::writeAsync(const std::uint8_t* data, std::uint16_t length) {
    if (data == nullptr && length > 0) {
        return kSimFailure;
    }
    SimWorld& world = SimWorld::instance();
    SimWorld::WriteObserver observer;
    std::shared_ptr<SimDevice> device;
    bool loopback = false;
    {
        auto lock = world.lock();
        device = device_.lock();
        if (state_ != State::Open || !device) {
            return kSimFailure;
        }
        observer = world.writeObserverLocked();
        loopback = device->loopbackLocked();
    }
    // The lock is released by now: the world's mutex is not recursive, so an observer that calls
    // back into the world would otherwise deadlock.
    const ByteArray bytes(data, data + length);
    if (observer.fn != nullptr) {
        observer.fn(observer.context, device->handle(), 0, bytes.data(), bytes.size(), 2);
    }
    if (loopback) {
        device->send(bytes);
    }
    return 0;
}

int SimRfcommChannel::closeChannel() {
    // Declared before the lock, so the discarded tasks are destroyed after it is released.
    Garbage garbage;
    auto lock = SimWorld::instance().lock();
    if (state_ == State::Closed) {
        return kSimFailure;
    }
    closeLocked(garbage);
    return 0;
}

// The state stays Opening until the answer arrives, so writes fail until then. The serial in the
// tag lets closeLocked() find and drop this answer.
void SimRfcommChannel::completeOpenLocked(bool succeeds) {
    TaskTag tag;
    tag.openingChannel = serial_;
    std::shared_ptr<SimRfcommChannel> self = shared_from_this();
    const int status = succeeds ? 0 : kSimFailure;
    postLocked(
        kAnswerDelaySeconds, tag, [this, succeeds] { state_ = succeeds ? State::Open : State::Closed; },
        [self, status](classic::RfcommChannelDelegate& delegate) { delegate.rfcommChannelOpenComplete(self, status); });
}

void SimRfcommChannel::closeLocked(Garbage& garbage) {
    if (state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    // Dropping the unanswered open keeps a late outcome from reopening a closed channel.
    const std::uint64_t serial = serial_;
    SimWorld::instance().discardLocked([serial](const TaskTag& tag) { return tag.openingChannel == serial; },
                                       garbage);
    std::shared_ptr<SimRfcommChannel> self = shared_from_this();
    postLocked(0.0, TaskTag{}, nullptr,
               [self](classic::RfcommChannelDelegate& delegate) { delegate.rfcommChannelClosed(self); });
}

// The task owns the bytes, so the pointer the delegate gets is valid only during the callback.
void SimRfcommChannel::postDataLocked(ByteArray bytes) {
    std::shared_ptr<SimRfcommChannel> self = shared_from_this();
    postLocked(0.0, TaskTag{}, nullptr, [self, bytes = std::move(bytes)](classic::RfcommChannelDelegate& delegate) {
        delegate.rfcommChannelData(self, bytes.data(), bytes.size());
    });
}

}  // namespace corvel::sim
