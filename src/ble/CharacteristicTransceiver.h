#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ble/BlePlatform.h"
#include "stream/BasicTransceiver.h"

namespace corvel {

class BLEBluetoothHelper;

// The Low Energy byte transport: writes each frame to the helper's bound
// transmit characteristic, and passes the values the helper receives to the
// framing once listening (BasicTransceiver).
//
// Frames wait in one queue per link and go out at the link's pace, whole and
// in the order they came, never mixed with another frame's pieces:
// - with response (when the characteristic allows it), one write at a time:
//   the next piece goes only once the platform reported the outcome of the
//   one before (a link refuses a second write while one is unanswered);
// - without response, pieces go while the platform says the link can take
//   one, and the rest waits for its ready callback (a link loses writes it
//   is given when it cannot send).
// A write with response that fails gives one diagnostic line with the
// platform's error; the rest of that frame is dropped (the device already
// holds a part of it, and the pieces after a hole would only join into a
// wrong frame) and the stream goes on with the next frame.
//
// At most kBacklogLimit bytes wait per link, each frame counted with its
// bookkeeping (so that a flood of tiny frames is bounded in memory too); a
// frame that does not fit is dropped whole, with a diagnostic line (the first of a run of
// drops; the others are counted and told once the queue has drained), and
// `write` never blocks.
// The link's end drops what waits.
//
// Threads: `write` runs on the host's threads, the platform's callbacks on
// the main queue. One lock guards the queue; it is never held while the
// platform is called. Whichever thread finds the queue idle sends; a frame
// that comes meanwhile is sent by that thread, after the frames before it.
class CharacteristicTransceiver : public BasicTransceiver {
public:
    // As the Classic channel's write queue.
    static constexpr std::size_t kBacklogLimit = std::size_t{4} << 20;
    // What a waiting frame costs besides its bytes, about: its queue entry,
    // the shared buffer's control block and the allocations' headers.
    static constexpr std::size_t kFrameBookkeeping = 160;
    static constexpr std::size_t costOf(std::size_t bytes) { return bytes + kFrameBookkeeping; }

    explicit CharacteristicTransceiver(BLEBluetoothHelper& owner) : helper(owner) {}

    // Queues the frame (an empty one too: one write of no bytes) for the
    // helper's bound transmit characteristic, with response when the
    // characteristic allows it, and sends what the link takes now. A frame
    // longer than one write of that type carries on the link goes out as
    // consecutive writes of at most that length. Without a bound transmit
    // characteristic, or without a peripheral, nothing is written.
    void write(ByteView bytes) override;
    using BasicTransceiver::write;
    // The host's own write of a characteristic: one write of all the bytes,
    // never split, queued behind what the stream sends on the link.
    void writeOnce(std::shared_ptr<ble::Peripheral> peripheral, std::shared_ptr<ble::Characteristic> characteristic,
                   ble::WriteType type, ByteView bytes);

    // The platform's outcome of a write with response. Whether it was the
    // stream's (false: another write of the characteristic, not the stream's).
    bool writeCompleted(const std::shared_ptr<ble::Peripheral>& peripheral,
                        const std::shared_ptr<ble::Characteristic>& characteristic,
                        const std::optional<std::string>& error);
    // The link takes writes without response again.
    void readyToSend(const std::shared_ptr<ble::Peripheral>& peripheral);
    // The link ended (or is being ended): what waits is dropped, and an
    // unanswered write is no longer waited for.
    void linkEnded();

    // What the frames waiting to be written (the one being written included)
    // count against kBacklogLimit.
    std::size_t backlogBytes() const;

private:
    struct Frame {
        std::shared_ptr<ble::Peripheral> peripheral;
        std::shared_ptr<ble::Characteristic> characteristic;
        ble::WriteType type = ble::WriteType::WithoutResponse;
        // Shared with a write in progress, which the link's end may outlive.
        std::shared_ptr<const ByteArray> bytes;
        std::size_t limit = 0;  // the longest write; read when the frame starts
        std::size_t sent = 0;   // bytes handed to the platform
        bool whole = false;     // one write, whatever the link carries
        bool started = false;
    };
    static_assert(sizeof(Frame) < kFrameBookkeeping);

    // Queues the frame, or drops it when it does not fit (with a line).
    // Whether it was queued.
    bool enqueue(std::shared_ptr<ble::Peripheral> peripheral, std::shared_ptr<ble::Characteristic> characteristic,
                 ble::WriteType type, ByteView bytes, bool whole);

    // Sends what the link takes now, unless another thread is sending (that
    // thread then looks again).
    void pump();

    BLEBluetoothHelper& helper;
    mutable std::mutex mutex_;
    std::deque<Frame> frames_;
    std::size_t queuedBytes_ = 0;
    bool pumping_ = false;
    bool again_ = false;          // something changed while a thread was sending
    bool awaiting_ = false;       // the front frame's last write with response is unanswered
    std::uint64_t generation_ = 0;  // counts the link's ends
    // Frames dropped for the bound since the queue was last empty (the first
    // of them had its line).
    std::uint64_t dropsUnreported_ = 0;
};

}  // namespace corvel
