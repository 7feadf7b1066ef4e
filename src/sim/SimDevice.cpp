/*
 * Plays a Classic device with at most one current RFCOMM channel. An open request is either
 * refused at once or accepted, and then its result follows later through the channel. Sending,
 * closing and detaching all act on the channel accepted last. State changes happen under the world
 * lock, while references that might be the last to an object are released outside it.
 */
#include "sim/SimDevice.h"

#include <utility>

#include "sim/SimRfcommChannel.h"
#include "sim/SimServiceRecord.h"

namespace corvel::sim {
namespace {

// setOpenMode uses the first and last of these as its bounds, so a new mode must keep the numbers
// contiguous.
constexpr int kOpenSucceeds = 0;
constexpr int kOpenFails = 1;
constexpr int kOpenRefused = 2;
constexpr int kOpenNeverCompletes = 3;

}  // namespace

SimDevice::SimDevice(int handle, std::optional<std::string> name, std::optional<std::string> address,
                     std::int8_t rssi, bool paired, bool inRange)
    : handle_(handle), name_(std::move(name)), address_(std::move(address)), rssi_(rssi), paired_(paired),
      inRange_(inRange) {}

std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> SimDevice::services() const {
    auto lock = SimWorld::instance().lock();
    // A copy, so the caller can walk the list without the lock; records added later do not show up
    // in it.
    return std::vector<std::shared_ptr<classic::ServiceRecord>>(records_.begin(), records_.end());
}

int SimDevice::openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                                      std::weak_ptr<classic::RfcommChannelDelegate> delegate) {
    SimWorld& world = SimWorld::instance();
    std::shared_ptr<SimRfcommChannel> opened;
    {
        auto lock = world.lock();
        if (!attached_ || openMode_ == kOpenRefused) {
            // Overwriting the caller's pointer may destroy an earlier channel, so the lock is
            // released first.
            lock.unlock();
            channel = nullptr;
            return kSimFailure;
        }
        opened = std::make_shared<SimRfcommChannel>(world.nextSerialLocked(), weak_from_this(), channelID,
                                                    std::move(delegate));
        // A scripted failure is still accepted and returns 0; only the completion reports it. In
        // the remaining mode no completion is queued and the channel stays opening until something
        // closes it.
        if (openMode_ == kOpenSucceeds || openMode_ == kOpenFails) {
            opened->completeOpenLocked(openMode_ == kOpenSucceeds);
        }
        channel_ = opened;
    }
    channel = opened;
    return 0;
}

int SimDevice::closeConnection() {
    // Declared before the lock, so it is destroyed after the lock is released. Swapping the two
    // would destroy the removed tasks, and perhaps plug-in objects they hold, under the lock.
    Garbage garbage;
    auto lock = SimWorld::instance().lock();
    if (channel_) {
        channel_->closeLocked(garbage);
    }
    return 0;
}

void SimDevice::setPaired(bool paired) {
    auto lock = SimWorld::instance().lock();
    paired_ = paired;
}

void SimDevice::setInRange(bool inRange) {
    auto lock = SimWorld::instance().lock();
    inRange_ = inRange;
}

void SimDevice::addServiceRecord(int channel) {
    auto record = std::make_shared<SimServiceRecord>(channel);
    auto lock = SimWorld::instance().lock();
    records_.push_back(std::move(record));
}

void SimDevice::setOpenMode(int mode) {
    // An unknown mode such as 4 or -1 leaves the previous one in force.
    if (mode < kOpenSucceeds || mode > kOpenNeverCompletes) {
        return;
    }
    auto lock = SimWorld::instance().lock();
    openMode_ = mode;
}

void SimDevice::setLoopback(bool on) {
    auto lock = SimWorld::instance().lock();
    loopback_ = on;
}

int SimDevice::openChannel() const {
    auto lock = SimWorld::instance().lock();
    // A channel that is still opening, or already closed, counts as none.
    if (!channel_ || channel_->stateLocked() != SimRfcommChannel::State::Open) {
        return -1;
    }
    return channel_->channelID();
}

void SimDevice::send(ByteArray bytes) {
    auto lock = SimWorld::instance().lock();
    if (channel_ && channel_->stateLocked() == SimRfcommChannel::State::Open) {
        channel_->postDataLocked(std::move(bytes));
    }
}

void SimDevice::closeFromDevice() {
    Garbage garbage;
    auto lock = SimWorld::instance().lock();
    if (channel_) {
        channel_->closeLocked(garbage);
    }
}

void SimDevice::detachLocked(Garbage& garbage) {
    attached_ = false;
    if (channel_) {
        channel_->closeLocked(garbage);
    }
}

}  // namespace corvel::sim
