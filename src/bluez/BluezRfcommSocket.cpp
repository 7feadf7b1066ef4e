#include "bluez/BluezRfcommSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <system_error>
#include <utility>

namespace corvel::bluez {
namespace {

// One read takes at most this much; each read is one delivery.
constexpr std::size_t kReadSize = 64u << 10;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

std::unique_ptr<BluezRfcommSocket> BluezRfcommSocket::start(int fd, Handlers handlers) {
    auto socket = prepare(fd, std::move(handlers));
    if (!socket || !socket->begin()) return nullptr;
    return socket;
}

std::unique_ptr<BluezRfcommSocket> BluezRfcommSocket::prepare(int fd, Handlers handlers) {
    const int flags = fcntl(fd, F_GETFL);
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || wakeFd < 0) {
        if (wakeFd >= 0) close(wakeFd);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<BluezRfcommSocket>(new BluezRfcommSocket(fd, wakeFd, std::move(handlers)));
}

bool BluezRfcommSocket::begin() {
    assert(!thread_.joinable());
    try {
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "corvel-rfcomm");
            run();
        });
    } catch (const std::system_error&) {
        // No I/O thread to close it: closed here, before anyone can write.
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        close(fd_);
        return false;  // the destructor closes the wake-up descriptor
    }
    return true;
}

BluezRfcommSocket::BluezRfcommSocket(int fd, int wakeFd, Handlers handlers)
    : fd_(fd), wakeFd_(wakeFd), handlers_(std::move(handlers)) {}

BluezRfcommSocket::~BluezRfcommSocket() {
    stop();
    close(wakeFd_);
}

BluezRfcommSocket::Queued BluezRfcommSocket::write(const std::uint8_t* data, std::size_t length) {
    // Copied before the lock is taken: the I/O thread never waits for an allocation.
    std::vector<std::uint8_t> frame(data, data + length);
    bool wasIdle = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || stopping_) return Queued::Closed;
        if (length == 0) return Queued::Yes;
        if (length > kWriteQueueLimit - queuedBytes_) return Queued::Full;
        wasIdle = queue_.empty();
        queue_.push_back(std::move(frame));
        queuedBytes_ += length;
    }
    // A thread that already waits for the socket to become writable needs no nudge.
    if (wasIdle) wake();
    return Queued::Yes;
}

void BluezRfcommSocket::delivered(std::size_t count) {
    bool resume = false;
    {
        std::lock_guard lock(mutex_);
        const bool paused = undelivered_ >= kReadAhead;
        undelivered_ -= std::min(count, undelivered_);
        resume = paused && undelivered_ < kReadAhead;
    }
    if (resume) wake();
}

void BluezRfcommSocket::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (!thread_.joinable()) return;
    // The handlers never stop their own socket; a destructor reached on the
    // I/O thread would be a fault of the owner.
    assert(thread_.get_id() != std::this_thread::get_id());
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

void BluezRfcommSocket::wake() {
    const std::uint64_t one = 1;
    // A full counter already wakes the thread; nothing to do on failure.
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void BluezRfcommSocket::run() {
    std::vector<std::uint8_t> buffer(kReadSize);
    bool endOfStream = false;
    for (;;) {
        bool wantWrite = false;
        bool paused = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            wantWrite = !queue_.empty();
            paused = undelivered_ >= kReadAhead;
        }
        const short events = static_cast<short>((paused ? 0 : POLLIN) | (wantWrite ? POLLOUT : 0));
        // A socket that is neither read nor written is left out, so that a
        // hang-up seen while reading is paused does not spin the loop.
        pollfd fds[2] = {{events != 0 ? fd_ : -1, events, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            endOfStream = true;
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = read(wakeFd_, &count, sizeof count);
        }
        const short got = fds[0].revents;
        if ((got & POLLNVAL) != 0) {
            endOfStream = true;
            break;
        }
        if (!paused && (got & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t count = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (count > 0) {
                {
                    std::lock_guard lock(mutex_);
                    undelivered_ += static_cast<std::size_t>(count);
                }
                handlers_.data(buffer.data(), static_cast<std::size_t>(count));
            } else if (count == 0 || (!wouldBlock(errno) && errno != EINTR)) {
                endOfStream = true;
                break;
            }
        }
        if (wantWrite && (got & (POLLOUT | POLLHUP | POLLERR)) != 0 && !writeSome()) {
            // The device no longer takes what is written (EPIPE, ECONNRESET):
            // the channel is over, even if the device never closes its end.
            // What it sent before is read out first, so it still arrives.
            readWhatIsLeft(buffer);
            endOfStream = true;
            break;
        }
    }
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        report = endOfStream && !stopping_;
    }
    if (report && handlers_.ended) handlers_.ended();
}

void BluezRfcommSocket::readWhatIsLeft(std::vector<std::uint8_t>& buffer) {
    // Bounded: a device that keeps sending cannot hold the end back.
    std::size_t taken = 0;
    while (taken < kReadAhead) {
        const ssize_t count = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        {
            std::lock_guard lock(mutex_);
            undelivered_ += static_cast<std::size_t>(count);
        }
        handlers_.data(buffer.data(), static_cast<std::size_t>(count));
        taken += static_cast<std::size_t>(count);
    }
}

bool BluezRfcommSocket::writeSome() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t left = 0;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return true;
            // Other threads only append: the front frame stays where it is.
            const std::vector<std::uint8_t>& front = queue_.front();
            data = front.data() + frontWritten_;
            left = front.size() - frontWritten_;
        }
        const ssize_t sent = send(fd_, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return wouldBlock(errno);
        }
        std::lock_guard lock(mutex_);
        frontWritten_ += static_cast<std::size_t>(sent);
        queuedBytes_ -= static_cast<std::size_t>(sent);
        if (frontWritten_ == queue_.front().size()) {
            queue_.pop_front();
            frontWritten_ = 0;
        }
    }
}

}  // namespace corvel::bluez
