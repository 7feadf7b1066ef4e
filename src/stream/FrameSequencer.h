#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/Bytes.h"

namespace corvel {

// Keeps frames whole on a link that may need several platform writes for one
// frame: one frame is written at a time, in the order the frames come. A
// frame that comes while another is being written (on another thread, or on
// this one from inside a platform write) is copied and written right after
// it, whole, by the thread that is writing. So the pieces of two frames never
// mix, no lock is held while the platform is called, and no caller waits.
class FrameSequencer {
public:
    // `writeFrame(ByteView)` writes one whole frame. It runs at once on this
    // thread, or later, on the writing thread, with a copy of the bytes.
    template <class WriteFrame>
    void write(ByteView frame, WriteFrame writeFrame) {
        {
            std::lock_guard lock(mutex_);
            if (writing_) {
                waiting_.emplace_back([copy = ByteArray(frame.begin(), frame.end()), writeFrame]() {
                    writeFrame(ByteView(copy));
                });
                return;
            }
            writing_ = true;
        }
        Writer writer(*this);
        writeFrame(frame);
        while (std::function<void()> next = writer.next()) next();
    }

private:
    // The thread that writes. It ends the writing when nothing waits any
    // more, or when a write throws (the next writer then writes what waits).
    class Writer {
    public:
        explicit Writer(FrameSequencer& owner) : owner_(owner) {}
        ~Writer() {
            if (done_) return;
            std::lock_guard lock(owner_.mutex_);
            owner_.writing_ = false;
        }
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        // The next waiting frame's write, or nothing once none waits.
        std::function<void()> next() {
            std::lock_guard lock(owner_.mutex_);
            if (owner_.waiting_.empty()) {
                owner_.writing_ = false;
                done_ = true;
                return nullptr;
            }
            std::function<void()> write = std::move(owner_.waiting_.front());
            owner_.waiting_.pop_front();
            return write;
        }

    private:
        FrameSequencer& owner_;
        bool done_ = false;
    };

    std::mutex mutex_;
    bool writing_ = false;
    std::deque<std::function<void()>> waiting_;
};

// Calls `write(piece)` for consecutive pieces of `bytes` of at most `limit`
// bytes each, in order: one call when the bytes fit (an empty frame too).
// A limit of 0 sets none.
template <class Write>
void forEachPiece(ByteView bytes, std::size_t limit, Write&& write) {
    if (limit == 0 || bytes.size() <= limit) {
        write(bytes);
        return;
    }
    for (std::size_t at = 0; at < bytes.size(); at += limit) {
        write(bytes.subspan(at, std::min(limit, bytes.size() - at)));
    }
}

}  // namespace corvel
