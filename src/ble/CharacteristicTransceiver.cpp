#include "ble/CharacteristicTransceiver.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "ble/BLEBluetoothHelper.h"
#include "platform/Log.h"

namespace corvel {

void CharacteristicTransceiver::write(ByteView bytes) {
    auto characteristic = helper.getTxCharacteristic();
    if (!characteristic) {
        Log::line("Default characteristic is nil");
        return;
    }
    // A bound characteristic without a peripheral has nowhere to go: dropped.
    auto peripheral = helper.getPeriferal();
    if (!peripheral) return;
    const ble::WriteType type = BLEBluetoothHelper::writeTypeFor(*characteristic);
    if (enqueue(std::move(peripheral), std::move(characteristic), type, bytes, false)) pump();
}

void CharacteristicTransceiver::writeOnce(std::shared_ptr<ble::Peripheral> peripheral,
                                          std::shared_ptr<ble::Characteristic> characteristic, ble::WriteType type,
                                          ByteView bytes) {
    if (enqueue(std::move(peripheral), std::move(characteristic), type, bytes, true)) pump();
}

bool CharacteristicTransceiver::enqueue(std::shared_ptr<ble::Peripheral> peripheral,
                                        std::shared_ptr<ble::Characteristic> characteristic, ble::WriteType type,
                                        ByteView bytes, bool whole) {
    std::uint64_t droppedBefore = 0;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        if (costOf(bytes.size()) > kBacklogLimit - queuedBytes_) {
            // One line for the first frame dropped; the ones dropped after it
            // until the queue has drained are counted and told then, so that
            // a host that keeps the queue full does not flood the log.
            if (dropsUnreported_++ != 0) return false;
        } else {
            queued = true;
            if (queuedBytes_ == 0) droppedBefore = std::exchange(dropsUnreported_, 0);
            Frame frame;
            frame.peripheral = std::move(peripheral);
            frame.characteristic = std::move(characteristic);
            frame.type = type;
            frame.bytes = std::make_shared<const ByteArray>(bytes.begin(), bytes.end());
            frame.whole = whole;
            frames_.push_back(std::move(frame));
            queuedBytes_ += costOf(bytes.size());
        }
    }
    if (!queued) {
        Log::line("Low Energy link: a frame of " + std::to_string(bytes.size()) + " bytes dropped, the write queue of " +
                  std::to_string(kBacklogLimit) + " bytes is full");
        return false;
    }
    // The first of them was told when it happened.
    if (droppedBefore > 1) {
        Log::line("Low Energy link: " + std::to_string(droppedBefore - 1) +
                  " more frames dropped while the write queue was full");
    }
    return true;
}

void CharacteristicTransceiver::pump() {
    std::unique_lock lock(mutex_);
    if (pumping_) {
        again_ = true;
        return;
    }
    pumping_ = true;
    try {
        for (;;) {
            again_ = false;
            if (frames_.empty() || awaiting_) break;
            const std::uint64_t generation = generation_;
            if (!frames_.front().started) {
                // Read for each frame: the link's write length may change.
                const auto peripheral = frames_.front().peripheral;
                const ble::WriteType type = frames_.front().type;
                const bool whole = frames_.front().whole;
                lock.unlock();
                const std::size_t limit = whole ? 0 : peripheral->maximumWriteValueLength(type);
                lock.lock();
                // The link ended meanwhile: the queue is another one now.
                if (generation != generation_) continue;
                frames_.front().limit = limit == 0 ? std::numeric_limits<std::size_t>::max() : limit;
                frames_.front().started = true;
            }
            if (frames_.front().type == ble::WriteType::WithoutResponse) {
                const auto peripheral = frames_.front().peripheral;
                lock.unlock();
                const bool ready = peripheral->canSendWriteWithoutResponse();
                lock.lock();
                if (generation != generation_) continue;
                // The ready callback, or a new frame, may have come meanwhile.
                if (!ready) {
                    if (again_) continue;
                    break;
                }
            }
            // Only the sending thread moves the front frame on while nothing
            // is awaited, so it is still the one read above.
            Frame& frame = frames_.front();
            const std::shared_ptr<const ByteArray> bytes = frame.bytes;
            const std::size_t length = std::min(frame.limit, bytes->size() - frame.sent);
            const ByteView piece(bytes->data() + frame.sent, length);
            const auto peripheral = frame.peripheral;
            const auto characteristic = frame.characteristic;
            const ble::WriteType type = frame.type;
            frame.sent += length;
            if (type == ble::WriteType::WithResponse) {
                // The frame stays in front until its last piece is answered.
                awaiting_ = true;
            } else if (frame.sent == bytes->size()) {
                queuedBytes_ -= costOf(bytes->size());
                frames_.pop_front();
            }
            lock.unlock();
            peripheral->writeValue(piece, characteristic, type);
            lock.lock();
        }
    } catch (...) {
        // The next write or callback sends what waits.
        if (!lock.owns_lock()) lock.lock();
        pumping_ = false;
        throw;
    }
    pumping_ = false;
}

bool CharacteristicTransceiver::writeCompleted(const std::shared_ptr<ble::Peripheral>& peripheral,
                                               const std::shared_ptr<ble::Characteristic>& characteristic,
                                               const std::optional<std::string>& error) {
    std::size_t rest = 0;
    {
        std::lock_guard lock(mutex_);
        if (!awaiting_ || frames_.empty() || frames_.front().peripheral != peripheral ||
            frames_.front().characteristic != characteristic) {
            return false;
        }
        awaiting_ = false;
        Frame& frame = frames_.front();
        const std::size_t size = frame.bytes->size();
        if (error || frame.sent == size) {
            rest = size - frame.sent;
            queuedBytes_ -= costOf(size);
            frames_.pop_front();
        }
    }
    if (error) {
        std::string line = "Low Energy link: a write to " + (characteristic ? characteristic->uuid() : std::string()) +
                           " failed: " + *error;
        if (rest > 0) line += "; the other " + std::to_string(rest) + " bytes of its frame dropped";
        Log::line(line);
    }
    pump();
    return true;
}

void CharacteristicTransceiver::readyToSend(const std::shared_ptr<ble::Peripheral>& peripheral) {
    {
        std::lock_guard lock(mutex_);
        if (frames_.empty() || frames_.front().peripheral != peripheral) return;
    }
    pump();
}

void CharacteristicTransceiver::linkEnded() {
    std::deque<Frame> dropped;
    std::uint64_t unreported = 0;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(frames_);
        queuedBytes_ = 0;
        awaiting_ = false;
        ++generation_;
        unreported = std::exchange(dropsUnreported_, 0);
    }
    if (unreported > 1) {
        Log::line("Low Energy link: " + std::to_string(unreported - 1) +
                  " more frames dropped while the write queue was full");
    }
}

std::size_t CharacteristicTransceiver::backlogBytes() const {
    std::lock_guard lock(mutex_);
    return queuedBytes_;
}

}  // namespace corvel
