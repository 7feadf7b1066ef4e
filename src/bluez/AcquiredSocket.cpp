/*
 * Moves datagrams through a pair of non-blocking sockets, one for writing and one for reading,
 * each served by its own polling thread. The writer sends directly on the caller's thread and
 * falls back to a queue when the socket is full; its thread then flushes the queue and reports
 * through the ready callback. The reader's thread gathers datagrams into runs for a sink and
 * reports a hang-up once. An eventfd interrupts either poll. Shutdown sets the stop flag, wakes
 * the thread, joins it and closes the descriptors last.
 */
#include "bluez/AcquiredSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "bluez/ObjectCache.h"
#include "platform/Guard.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

// ENOBUFS counts as a passing shortage too, so it makes a piece wait instead of marking the socket
// as hung up.
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// Wake-ups add up in the eventfd's counter, so several before the next poll merge into one. The
// result can be ignored: a counter too full to add to is already readable.
void wakeUp(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

// One read takes the whole counter, 3 after three wake-ups, and resets it to zero. Without it
// poll() would return at once from then on.
void takeWake(int fd) {
    std::uint64_t wakes = 0;
    (void)!read(fd, &wakes, sizeof wakes);
}

}  // namespace

int takeDescriptor(int fd) {
    if (fd < 0) return -1;
    // Asks for the lowest free number from 3 up, which keeps clear of the standard streams, and
    // sets close-on-exec in the same step, leaving no gap in which a fork and exec could inherit
    // it.
    const int mine = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (mine < 0) return -1;
    const int flags = fcntl(mine, F_GETFL);
    // O_NONBLOCK belongs to the open socket, not to the number, so the descriptor it was
    // duplicated from becomes non-blocking as well.
    if (flags < 0 || fcntl(mine, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(mine);
        return -1;
    }
    return mine;
}

// ---- writer ----

AcquiredWriter::AcquiredWriter(int fd, std::uint16_t mtu, std::function<void()> ready)
    : fd_(fd), mtu_(mtu), ready_(std::move(ready)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        // Without a wake-up nothing would ever send what waits: the socket
        // counts as hung up, and the writes go another way.
        hungUp_.store(true);
        return;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "corvel-acquired");
        run();
    });
}

AcquiredWriter::~AcquiredWriter() {
    // The flag goes before the wake-up so that the woken thread sees it. The join comes before the
    // closes, or the thread could poll a number already reused. Pieces still waiting are
    // discarded.
    stopping_.store(true);
    if (thread_.joinable()) {
        wakeUp(wakeFd_);
        thread_.join();
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    close(fd_);
}

bool AcquiredWriter::send(ByteView piece) {
    std::lock_guard lock(mutex_);
    if (hungUp_.load()) return false;
    // Once one piece waits, later ones queue behind it even if room has come meanwhile; a direct
    // send would overtake. True therefore means accepted, not yet sent.
    if (!waiting_.empty()) {
        waiting_.emplace_back(piece.begin(), piece.end());
        return true;
    }
    for (;;) {
        if (::send(fd_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return true;
        if (errno == EINTR) continue;
        if (wouldBlock(errno)) {
            waiting_.emplace_back(piece.begin(), piece.end());
            blocked_.store(true);
            // The thread may be in a poll that does not ask for POLLOUT; waking it makes it build
            // the set again from blocked_, which is why that is set first.
            wake();
            return true;
        }
        hungUp_.store(true);
        return false;
    }
}

bool AcquiredWriter::flushLocked() {
    while (!waiting_.empty()) {
        const ByteArray& piece = waiting_.front();
        if (::send(fd_, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
            // The piece is popped only after it was sent, so an interrupted or blocked send tries
            // the same one again.
            if (errno == EINTR) continue;
            if (wouldBlock(errno)) return false;
            hungUp_.store(true);
            waiting_.clear();
            // True on a hang-up too, as nothing waits any more: run() then unblocks and calls
            // ready_, and the next send() returns false.
            return true;
        }
        waiting_.pop_front();
    }
    return true;
}

void AcquiredWriter::wake() { wakeUp(wakeFd_); }

void AcquiredWriter::run() {
    while (!stopping_.load()) {
        // Waiting for room only while something waits; a hang-up is
        // reported whatever the events asked for.
        pollfd fds[2] = {{fd_, static_cast<short>(blocked_.load() ? POLLOUT : 0), 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) takeWake(wakeFd_);
        if (stopping_.load()) break;
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            {
                // Under the lock, a send() either queues before the clear and is dropped with the
                // rest, or comes later and sees hungUp_.
                std::lock_guard lock(mutex_);
                hungUp_.store(true);
                waiting_.clear();
                blocked_.store(false);
            }
            guarded("the acquired write socket's ready callback", [&] { ready_(); });
            return;
        }
        if (fds[0].revents & POLLOUT) {
            bool emptied = false;
            {
                std::lock_guard lock(mutex_);
                emptied = flushLocked();
                // After a partial flush blocked_ stays true, so the next round polls for room
                // again.
                if (emptied) blocked_.store(false);
            }
            if (emptied) guarded("the acquired write socket's ready callback", [&] { ready_(); });
        }
    }
}

// ---- reader ----

AcquiredReader::AcquiredReader(int fd, std::string what, std::size_t longestRun, Sink sink,
                               std::function<void()> hungUp)
    : fd_(fd), what_(std::move(what)), longestRun_(longestRun), sink_(std::move(sink)), hungUp_(std::move(hungUp)) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Without a thread, nothing is read until finish(), which still drains and closes the socket.
    if (wakeFd_ < 0) {
        Log::line("BlueZ: cannot wait on the acquired notification socket of " + what_);
        return;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "corvel-acquired");
        run();
    });
}

AcquiredReader::~AcquiredReader() { finish(); }

void AcquiredReader::finish() {
    // A second caller waits here until the first has closed the socket, then finds finished_ set.
    // The join must precede drain(), as run_ and buffers_ have no lock of their own.
    std::lock_guard lock(finishMutex_);
    if (finished_) return;
    finished_ = true;
    stopping_.store(true);
    if (thread_.joinable()) {
        wakeUp(wakeFd_);
        thread_.join();
    }
    // What came before now is handed on before anything the caller posts next.
    guarded("the acquired notification socket", [&] { drain(); });
    if (wakeFd_ >= 0) close(wakeFd_);
    close(fd_);
}

bool AcquiredReader::drain() {
    // Many datagrams per call: a flood costs a fraction of a system call per
    // value. Each buffer holds one byte more than any attribute, so that a
    // longer datagram shows as cut (MSG_TRUNC) and is dropped.
    constexpr std::size_t kLongest = ObjectCache::kLongestValue;
    if (buffers_.empty()) buffers_.resize(kDatagramsPerCall * (kLongest + 1));
    mmsghdr messages[kDatagramsPerCall];
    iovec pieces[kDatagramsPerCall];
    bool open = true;
    for (;;) {
        for (std::size_t i = 0; i < kDatagramsPerCall; ++i) {
            pieces[i] = {buffers_.data() + i * (kLongest + 1), kLongest + 1};
            // recvmmsg() writes flags and lengths back into the headers, so they are reset before
            // another pass.
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = recvmmsg(fd_, messages, kDatagramsPerCall, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            // An empty socket leaves it open; other errors end it. Either way the values already
            // gathered still reach the sink below.
            if (!wouldBlock(errno)) open = false;
            break;
        }
        if (got == 0) break;
        bool ended = false;
        for (int i = 0; i < got; ++i) {
            const std::size_t size = messages[i].msg_len;
            if (size == 0) {
                // An empty datagram, or the end: only a hang-up tells them
                // apart (an empty one sent just before the end goes with it).
                pollfd probe{fd_, POLLIN | POLLRDHUP, 0};
                if (poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP))) {
                    ended = true;
                    break;
                }
            }
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || size > kLongest) {
                Log::line("BlueZ: ignored a notification of " + what_ +
                          " on its acquired socket: longer than any attribute (" + std::to_string(kLongest) + ")");
                continue;
            }
            const auto* first = static_cast<const unsigned char*>(pieces[i].iov_base);
            run_.bytes.insert(run_.bytes.end(), first, first + size);
            // Ends are offsets into the joined bytes: values of 3, 0 and 2 bytes in a fresh run
            // give 3, 3 and 5, so an empty value keeps its place.
            run_.ends.push_back(run_.bytes.size());
            if (run_.ends.size() >= longestRun_) sink_(run_);
        }
        if (ended) {
            open = false;
            break;
        }
        // A full batch of 64 may have left more behind, so it takes another pass.
        if (static_cast<std::size_t>(got) < kDatagramsPerCall) break;  // the socket is empty
    }
    if (!run_.ends.empty()) sink_(run_);
    return open;
}

void AcquiredReader::run() {
    while (!stopping_.load()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents & POLLIN) takeWake(wakeFd_);
        // Returns without reading: finish() drains what is left after the join.
        if (stopping_.load()) return;
        bool open = true;
        guarded("the acquired notification socket", [&] { open = drain(); });
        // POLLHUP is not tested here, because drain() first reads what is still held and then
        // finds the end itself.
        if (!open || (fds[0].revents & (POLLERR | POLLNVAL))) {
            guarded("the acquired notification socket's hang-up", [&] { hungUp_(); });
            return;
        }
    }
}

}  // namespace corvel::bluez
