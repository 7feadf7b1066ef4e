#pragma once

// The connected socket of one serial profile connection, as BlueZ handed it
// over, and the one I/O thread that owns it.
//
// Only the I/O thread touches the socket's descriptor, and only it shuts the
// socket down and closes it: no other thread can ever use the descriptor
// after close, or a later socket that the system gave the same number. The
// others reach the thread through a queue and a wake-up descriptor (an
// eventfd that lives as long as this object).
//
// - Reads: each read is handed to `data` on the I/O thread, in order. Reading
//   pauses while more than kReadAhead bytes are handed over but not yet
//   reported delivered (the host's queue is behind), so a device that sends
//   faster than the host takes costs bounded memory; the socket's own buffer
//   then slows the device down.
// - Writes: write() queues the frame whole behind the earlier ones and
//   returns at once; the I/O thread writes the queue out, in order, whenever
//   the socket is writable. At most kWriteQueueLimit bytes wait; a frame that
//   does not fit is refused whole, never cut.
// - End: end of file, a socket error, or a write that fails for any reason
//   but "try again" (the device no longer takes bytes: EPIPE, ECONNRESET,
//   even while it keeps its end open) closes the socket and calls `ended` on
//   the I/O thread (once), after every read, including what the socket still
//   held when a write failed. stop() closes it from any other thread and returns
//   when the I/O thread has finished; `ended` is then not called.
//
// Threads: write(), delivered() and stop() from any thread but the I/O
// thread; the handlers run on the I/O thread and must not block or call
// back into this object's stop().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::bluez {

class BluezRfcommSocket {
public:
    static constexpr std::size_t kReadAhead = 4u << 20;
    static constexpr std::size_t kWriteQueueLimit = 4u << 20;

    struct Handlers {
        // The bytes of one read, valid for the call only.
        std::function<void(const std::uint8_t* bytes, std::size_t count)> data;
        std::function<void()> ended;
    };

    enum class Queued { Yes, Full, Closed };

    // Takes `fd` (a connected stream socket) in every case; null (and `fd`
    // closed) when the thread or the wake-up descriptor cannot be made.
    static std::unique_ptr<BluezRfcommSocket> start(int fd, Handlers handlers);
    // start() in two steps: the socket, taking writes at once, and then its
    // I/O thread, which writes what was queued meanwhile. begin() is called
    // once, before any other call but write(); false (and the socket closed)
    // when the thread cannot be made.
    static std::unique_ptr<BluezRfcommSocket> prepare(int fd, Handlers handlers);
    bool begin();
    ~BluezRfcommSocket();
    BluezRfcommSocket(const BluezRfcommSocket&) = delete;
    BluezRfcommSocket& operator=(const BluezRfcommSocket&) = delete;

    // Queues `length` bytes as one frame.
    Queued write(const std::uint8_t* data, std::size_t length);
    // `count` bytes handed to `data` have reached their reader.
    void delivered(std::size_t count);
    // Shuts the socket down, closes it and waits for the I/O thread.
    void stop();

private:
    BluezRfcommSocket(int fd, int wakeFd, Handlers handlers);
    void run();
    void wake();
    // The I/O thread: writes what it can; false when the socket broke.
    bool writeSome();
    // The I/O thread: hands on what the socket holds now, without waiting.
    void readWhatIsLeft(std::vector<std::uint8_t>& buffer);

    const int fd_;      // the I/O thread's only
    const int wakeFd_;  // closed by the destructor, after the thread has ended
    const Handlers handlers_;
    std::thread thread_;

    // Lock (the socket's queue): filled by seam calls (any thread), drained by the I/O thread.
    std::mutex mutex_;
    std::deque<std::vector<std::uint8_t>> queue_;
    std::size_t queuedBytes_ = 0;
    std::size_t frontWritten_ = 0;  // of queue_.front(), by the I/O thread
    std::size_t undelivered_ = 0;
    bool stopping_ = false;
    bool closed_ = false;  // the socket is closed
};

}  // namespace corvel::bluez
