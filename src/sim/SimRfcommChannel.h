#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "classic/ClassicPlatform.h"
#include "platform/Bytes.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

class SimDevice;

// An RFCOMM channel to a virtual Classic device. Its fields are guarded by the world lock.
class SimRfcommChannel final : public classic::RfcommChannel, public std::enable_shared_from_this<SimRfcommChannel> {
public:
    enum class State { Opening, Open, Closed };

    SimRfcommChannel(std::uint64_t serial, std::weak_ptr<SimDevice> device, std::uint8_t channelID,
                     std::weak_ptr<classic::RfcommChannelDelegate> delegate);

    // Only while open: the write observer sees the bytes, then a looping device sends them back.
    int writeAsync(const std::uint8_t* data, std::uint16_t length) override;
    int closeChannel() override;

    std::uint8_t channelID() const { return channelID_; }

    // With the world lock held.
    State stateLocked() const { return state_; }
    // Queues the outcome of an accepted open request, due after kAnswerDelaySeconds.
    void completeOpenLocked(bool succeeds);
    // Opening or open: closes, drops a pending open outcome, and queues the
    // closed callback. Already closed: nothing.
    void closeLocked(Garbage& garbage);
    void postDataLocked(ByteArray bytes);

private:
    // `arrive` may be nullptr.
    template <class Arrive, class Call>
    void postLocked(double delay, TaskTag tag, Arrive arrive, Call call);

    const std::uint64_t serial_;
    const std::weak_ptr<SimDevice> device_;
    const std::uint8_t channelID_;
    const std::weak_ptr<classic::RfcommChannelDelegate> delegate_;
    State state_ = State::Opening;
};

}  // namespace corvel::sim
