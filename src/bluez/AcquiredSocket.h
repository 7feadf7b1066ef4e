#pragma once

// The sockets BlueZ hands out for one characteristic instead of its D-Bus
// calls: AcquireWrite's (each datagram the client sends is one write without
// response) and AcquireNotify's (each datagram BlueZ sends is one
// notification). Both are SOCK_SEQPACKET sockets, non-blocking, given with
// the link's ATT MTU. A hang-up of either is the link's end, or BlueZ
// letting go of it (a reconnection): it is never used again.
//
// Each has its own thread that waits in poll() on the socket and on an
// eventfd that stops it; neither thread takes a lock of the peripheral, and
// what they tell (ready, hung up) goes through callbacks that only post to
// the main queue. They are destroyed on any thread but their own.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "ble/BlePlatform.h"

namespace corvel::bluez {

// Duplicates the descriptor `fd` of a reply (which keeps its own) as a
// non-blocking, close-on-exec descriptor of the plug-in's own; -1 on failure.
int takeDescriptor(int fd);

class AcquiredWriter {
public:
    // Owns `fd`. `ready` is called on the writer's thread when pieces that
    // waited have all gone out, or when the socket hung up (the next write
    // then learns so): it must only post.
    AcquiredWriter(int fd, std::uint16_t mtu, std::function<void()> ready);
    ~AcquiredWriter();
    AcquiredWriter(const AcquiredWriter&) = delete;
    AcquiredWriter& operator=(const AcquiredWriter&) = delete;

    std::uint16_t mtu() const { return mtu_; }
    // One datagram. A piece that would block waits, in order with those
    // after it, until the socket has room (POLLOUT); canSend() is false
    // meanwhile. False once the socket hung up: the piece did not go.
    bool send(ByteView piece);
    bool canSend() const { return !blocked_.load(); }
    bool hungUp() const { return hungUp_.load(); }

private:
    void run();
    // Under mutex_: sends what waits; true when nothing waits any more.
    bool flushLocked();
    void wake();

    const int fd_;
    const std::uint16_t mtu_;
    const std::function<void()> ready_;
    int wakeFd_ = -1;
    // Lock (the write socket's queue): pieces are queued by seam calls (any thread), flushed by the writer's thread.
    std::mutex mutex_;
    std::deque<ByteArray> waiting_;  // under mutex_
    std::atomic<bool> blocked_{false};
    std::atomic<bool> hungUp_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class AcquiredReader {
public:
    // The values read in one pass over the socket, back to back, and where
    // each one ends; the sink takes them (and may swap in an empty buffer).
    struct Run {
        ByteArray bytes;
        std::vector<std::size_t> ends;
    };
    using Sink = std::function<void(Run&)>;

    // Owns `fd`. `sink` is called on the reader's thread (and in finish()
    // on the caller's) with each run of values, in the order they came: a
    // run ends when the socket is empty or `longestRun` values long.
    // `hungUp` is called on the reader's thread once the socket hung up,
    // after the last run: it must only post.
    AcquiredReader(int fd, std::string what, std::size_t longestRun, Sink sink, std::function<void()> hungUp);
    ~AcquiredReader();
    AcquiredReader(const AcquiredReader&) = delete;
    AcquiredReader& operator=(const AcquiredReader&) = delete;

    // Stops the thread, hands on whatever the socket still holds (on the
    // calling thread), and closes the socket: anything posted after this
    // comes after every value read. Idempotent.
    void finish();

private:
    void run();
    // Reads until the socket is empty; false once it hung up.
    bool drain();

    static constexpr std::size_t kDatagramsPerCall = 64;

    const int fd_;
    const std::string what_;
    const std::size_t longestRun_;
    const Sink sink_;
    const std::function<void()> hungUp_;
    int wakeFd_ = -1;
    Run run_;  // the reader's thread, then finish()'s caller once it is joined
    ByteArray buffers_;  // likewise: where recvmmsg() puts the datagrams
    std::atomic<bool> stopping_{false};
    // Lock: finish() may come from two threads (the link's end, the destructor) while the reader's thread is joined.
    std::mutex finishMutex_;
    bool finished_ = false;  // under finishMutex_
    std::thread thread_;
};

}  // namespace corvel::bluez
