#pragma once

#include <cstddef>
#include <string>

#include "platform/Log.h"

namespace corvel {

// The message a terminator framing has begun and no terminator has ended yet,
// with the bound that keeps a device that never sends the terminator from
// growing the host's memory without end.
//
// A message longer than kMaxPendingMessage bytes is never delivered: the
// moment it would grow past the bound, what is pending is dropped with one
// diagnostic line, and everything up to and including the next terminator is
// discarded with it; the framing then goes on normally. After a message that
// needed more than kKeptCapacity bytes is delivered or dropped, the buffer's
// capacity is released, so one huge message does not pin its memory.
//
// `Buffer` is the framing's buffer type (bytes or text). Receive path only.
template <class Buffer>
class PendingMessage {
public:
    using Unit = typename Buffer::value_type;

    static constexpr std::size_t kMaxPendingMessage = std::size_t{16} << 20;
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

    const Buffer& bytes() const { return buffer_; }
    bool empty() const { return buffer_.empty(); }
    std::size_t size() const { return buffer_.size(); }
    std::size_t capacity() const { return buffer_.capacity(); }
    // True from a drop until the next terminator.
    bool discarding() const { return discarding_; }

    // Adds message units that no terminator has ended yet.
    void keep(const Unit* from, std::size_t count) {
        if (discarding_) return;
        if (buffer_.size() + count > kMaxPendingMessage) {
            drop();
            discarding_ = true;
            return;
        }
        buffer_.insert(buffer_.end(), from, from + count);
    }

    // Keeps only the first `size` units (a terminator began inside them).
    void cut(std::size_t size) { buffer_.resize(size); }

    // A terminator ended the message made of what is kept and `count` more
    // units at `from`. Calls deliver(units, size) with the whole message,
    // unless the terminator only ends a discarded stretch or the message is
    // past the bound; afterwards nothing is pending.
    template <class Deliver>
    void complete(const Unit* from, std::size_t count, Deliver&& deliver) {
        if (discarding_) {
            discarding_ = false;
            return;
        }
        if (buffer_.size() + count > kMaxPendingMessage) {
            drop();
            return;
        }
        if (buffer_.empty()) {
            deliver(from, count);
            return;
        }
        buffer_.insert(buffer_.end(), from, from + count);
        deliver(buffer_.data(), buffer_.size());
        clear();
    }

private:
    void drop() {
        Log::line("Message dropped: more than " + std::to_string(kMaxPendingMessage) +
                  " bytes without a terminator");
        clear();
    }

    void clear() {
        if (buffer_.capacity() > kKeptCapacity) {
            Buffer().swap(buffer_);
        } else {
            buffer_.clear();
        }
    }

    Buffer buffer_;
    bool discarding_ = false;
};

}  // namespace corvel
