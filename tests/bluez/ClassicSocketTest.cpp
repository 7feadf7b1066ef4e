// The serial channel's socket and its I/O thread alone, on a socket pair: the
// bounded write queue (frames whole and in order, a frame that does not fit
// refused whole), reading that waits for a host that is behind, and the two
// ways the socket ends. BlueZ's peer reads everything at once, so these
// cannot be reached through it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "bluez/BluezRfcommSocket.h"

namespace corvel::bluez {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the I/O thread handed over, and a bounded wait for more.
class Reader {
public:
    BluezRfcommSocket::Handlers handlers() {
        return {[this](const std::uint8_t* bytes, std::size_t count) {
                    {
                        std::lock_guard lock(mutex_);
                        received_.insert(received_.end(), bytes, bytes + count);
                        ++reads_;
                    }
                    changed_.notify_all();
                },
                [this] {
                    {
                        std::lock_guard lock(mutex_);
                        ++ends_;
                        endedAfter_ = received_.size();
                    }
                    changed_.notify_all();
                }};
    }

    template <typename Condition>
    bool waitUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(*this); });
    }

    std::size_t size() const { return received_.size(); }  // under the wait's lock
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int ends() {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::size_t endedAfter() {
        std::lock_guard lock(mutex_);
        return endedAfter_;
    }
    int endsLocked() const { return ends_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes received_;
    int reads_ = 0;
    int ends_ = 0;
    std::size_t endedAfter_ = 0;
};

class ClassicSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        int ends[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        device_ = ends[1];
        socket_ = BluezRfcommSocket::start(ends[0], reader_.handlers());
        ASSERT_NE(socket_, nullptr);
    }
    void TearDown() override {
        socket_.reset();
        if (device_ >= 0) close(device_);
    }

    // Reads exactly `count` bytes at the device end (bounded by a receive timeout).
    Bytes deviceReads(std::size_t count) {
        const timeval bound{10, 0};
        setsockopt(device_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        Bytes read(count);
        std::size_t got = 0;
        while (got < count) {
            const ssize_t n = recv(device_, read.data() + got, count - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        read.resize(got);
        return read;
    }

    void deviceWrites(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(device_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    static Bytes frame(std::size_t size, std::uint8_t seed) {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
        return bytes;
    }

    Reader reader_;
    std::unique_ptr<BluezRfcommSocket> socket_;
    int device_ = -1;
};

// A device that does not read: frames queue up to the limit and the first
// one that does not fit is refused whole; a smaller one that fits still goes.
// Once the device reads, it gets exactly the accepted frames, in order.
TEST_F(ClassicSocketTest, AFullQueueRefusesWholeFramesAndKeepsTheOrderOfTheRest) {
    constexpr std::size_t kFrame = 65535;
    Bytes accepted;
    std::uint8_t seed = 0;
    BluezRfcommSocket::Queued outcome = BluezRfcommSocket::Queued::Yes;
    // The socket's own buffers take some; the queue then fills, bounded.
    for (int i = 0; i < 1000 && outcome == BluezRfcommSocket::Queued::Yes; ++i) {
        const Bytes next = frame(kFrame, ++seed);
        outcome = socket_->write(next.data(), next.size());
        if (outcome == BluezRfcommSocket::Queued::Yes) accepted.insert(accepted.end(), next.begin(), next.end());
    }
    ASSERT_EQ(outcome, BluezRfcommSocket::Queued::Full);
    EXPECT_GE(accepted.size(), BluezRfcommSocket::kWriteQueueLimit - kFrame);
    const Bytes small = frame(10, 200);
    ASSERT_EQ(socket_->write(small.data(), small.size()), BluezRfcommSocket::Queued::Yes);
    accepted.insert(accepted.end(), small.begin(), small.end());

    EXPECT_TRUE(deviceReads(accepted.size()) == accepted) << "frames lost, cut, repeated or out of order";
}

// Reads that the host has not taken yet stop further reading at the limit;
// each delivery lets reading go on, and nothing is lost.
TEST_F(ClassicSocketTest, ReadingWaitsForAHostThatIsBehind) {
    const Bytes sent = frame(3 * BluezRfcommSocket::kReadAhead, 3);
    std::thread device([&] { deviceWrites(sent); });
    ASSERT_TRUE(reader_.waitUntil([](const Reader& r) { return r.size() >= BluezRfcommSocket::kReadAhead; }));
    // What a reader that went on would have read by now, it must not have.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(reader_.received().size(), BluezRfcommSocket::kReadAhead + (64u << 10));

    std::size_t taken = 0;
    while (taken < sent.size()) {
        const std::size_t now = reader_.received().size();
        if (now > taken) {
            socket_->delivered(now - taken);
            taken = now;
        } else if (!reader_.waitUntil([&](const Reader& r) { return r.size() > taken; })) {
            break;
        }
    }
    device.join();
    EXPECT_TRUE(reader_.received() == sent);
}

TEST_F(ClassicSocketTest, EndOfFileEndsItOnceAfterEveryRead) {
    const Bytes sent = frame(100000, 9);
    deviceWrites(sent);
    shutdown(device_, SHUT_WR);
    ASSERT_TRUE(reader_.waitUntil([](const Reader& r) { return r.endsLocked() > 0; }));
    EXPECT_EQ(reader_.endedAfter(), sent.size());
    EXPECT_TRUE(reader_.received() == sent);
    const Bytes late = frame(5, 1);
    EXPECT_EQ(socket_->write(late.data(), late.size()), BluezRfcommSocket::Queued::Closed);
    socket_.reset();
    EXPECT_EQ(reader_.ends(), 1);
}

// A device that stops reading for good but keeps its end open: the next
// write fails (EPIPE), and that ends the socket once, after everything the
// device had sent.
TEST_F(ClassicSocketTest, AWriteTheDeviceRefusesEndsItOnceAfterEveryRead) {
    const Bytes sent = frame(100000, 5);
    deviceWrites(sent);
    ASSERT_EQ(shutdown(device_, SHUT_RD), 0);
    const Bytes refused = frame(1000, 6);
    ASSERT_EQ(socket_->write(refused.data(), refused.size()), BluezRfcommSocket::Queued::Yes);
    ASSERT_TRUE(reader_.waitUntil([](const Reader& r) { return r.endsLocked() > 0; }))
        << "the socket stays open although the device takes no more bytes";
    EXPECT_EQ(reader_.endedAfter(), sent.size());
    EXPECT_TRUE(reader_.received() == sent);
    EXPECT_EQ(socket_->write(refused.data(), refused.size()), BluezRfcommSocket::Queued::Closed);
    socket_.reset();
    EXPECT_EQ(reader_.ends(), 1);
}

TEST_F(ClassicSocketTest, StopClosesTheSocketWithoutReportingAnEnd) {
    const Bytes queued = frame(1000, 4);
    ASSERT_EQ(socket_->write(queued.data(), queued.size()), BluezRfcommSocket::Queued::Yes);
    EXPECT_TRUE(deviceReads(queued.size()) == queued);
    socket_->stop();
    // The device end sees the end of the stream: the socket is closed.
    EXPECT_TRUE(deviceReads(1).empty());
    EXPECT_EQ(socket_->write(queued.data(), queued.size()), BluezRfcommSocket::Queued::Closed);
    EXPECT_EQ(reader_.ends(), 0);
}

}  // namespace
}  // namespace corvel::bluez
