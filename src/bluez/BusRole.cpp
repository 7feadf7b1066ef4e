#include "bluez/BusRole.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <future>
#include <optional>
#include <utility>

#include "platform/Dispatch.h"

namespace corvel::bluez {
namespace {

constexpr std::chrono::seconds kRetryAfter{1};
// Two first uses at once: the second waits for the first's attempt, bounded.
constexpr std::chrono::seconds kOpeningLimit{5};

// Whether the last first use of any role found BlueZ owning its name but not answering.
std::atomic<bool> bluezUnresponsive{false};

std::optional<std::string> wantedAdapter() {
    const char* named = std::getenv("CORVEL_BLUEZ_ADAPTER");
    if (!named || !*named) return std::nullopt;
    return std::string(named);
}

}  // namespace

BusRole::~BusRole() {
    for (const auto& connection : retired_) connection->stop();
    if (connection_) connection_->stop();
    if (startedConnection_) startedConnection_->stop();
}

void BusRole::observeWith(std::weak_ptr<BusObserver> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::shared_ptr<BusConnection> BusRole::current() const {
    std::lock_guard lock(mutex_);
    return connection_;
}

namespace {

bool postTo(const std::shared_ptr<BusConnection>& connection, const BusRole::Task& task) {
    // An ended connection still takes tasks until its bus thread took its last.
    if (!connection) return false;
    // Weak: the queue of a connection must not keep the connection itself.
    return connection->post([weak = std::weak_ptr<BusConnection>(connection), task](bool) { task(weak.lock()); });
}

}  // namespace

std::shared_ptr<BusConnection> BusRole::owner() const {
    std::lock_guard lock(mutex_);
    return startedConnection_ ? startedConnection_ : connection_;
}

void BusRole::starting(const std::shared_ptr<BusConnection>& connection) {
    // Waits for a task the main queue runs in the bus thread's stead: the
    // new bus thread's first observer calls must not meet it.
    std::lock_guard unowned(unownedMutex_);
    std::lock_guard lock(mutex_);
    startedConnection_ = connection;
}

void BusRole::post(Task task) const {
    if (postTo(owner(), task)) return;
    mainQueue().async([this, task = std::move(task)] { runWithoutBusThread(task); });
}

namespace {

// Whether this thread runs a task in a bus thread's stead now (a task that
// calls run() runs the inner task at once, under the same ownership).
thread_local bool runningUnowned = false;

}  // namespace

void BusRole::runWithoutBusThread(const Task& task) const {
    assert(mainQueue().isCurrent());
    if (runningUnowned) {
        task(current());
        return;
    }
    std::lock_guard unowned(unownedMutex_);
    const auto connection = owner();
    if (postTo(connection, task)) return;
    // The ended connection's bus thread may still run its last tasks: it has
    // ended before this one runs (it waits for nothing of the main queue's).
    if (connection) connection->finish();
    struct Unowned {
        Unowned() { runningUnowned = true; }
        ~Unowned() { runningUnowned = false; }
        Unowned(const Unowned&) = delete;
        Unowned& operator=(const Unowned&) = delete;
    } marked;
    task(connection);
}

bool BusRole::owns() const {
    if (runningUnowned) return true;
    const auto connection = owner();
    return connection && connection->onBusThread();
}

void BusRole::run(const Task& task) const {
    const auto connection = owner();
    if (connection && connection->onBusThread()) {
        task(connection);
        return;
    }
    // Shared: the task may outlive this call only if the wait were cut short.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    const Task signalling = [task, done](const std::shared_ptr<BusConnection>& given) {
        task(given);
        done->set_value();
    };
    if (!postTo(connection, signalling)) {
        // No bus thread: here at once (or posted to a connection that started
        // meanwhile). From another thread it is left to the main queue
        // without waiting: a host thread must never wait for the main queue,
        // which runs the host's callbacks. Nothing goes out on the bus then.
        if (!mainQueue().isCurrent()) {
            mainQueue().async([this, task] { runWithoutBusThread(task); });
            return;
        }
        runWithoutBusThread(signalling);
    }
    // The bus thread never waits for a seam call (nor for the main queue),
    // so this wait ends once it comes to the task.
    finished.wait();
}

std::shared_ptr<BusConnection> BusRole::firstUse() {
    // A connection whose bus broke has a bus thread that is ending: it is
    // joined here, before anything else and with no lock held (its last
    // observer calls may read this role).
    if (const auto last = current(); last && last->ended()) last->finish();
    std::weak_ptr<BusObserver> observer;
    std::shared_ptr<BusConnection> replaced;
    {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, kOpeningLimit, [this] { return !opening_; });
        if (connection_ && !connection_->ended()) {
            auto connection = connection_;
            lock.unlock();
            connection->readAgainIfStale();
            return connection;
        }
        const auto now = std::chrono::steady_clock::now();
        if (opening_ || (attempted_ && now - lastAttempt_ < kRetryAfter)) return connection_;
        opening_ = true;
        attempted_ = true;
        lastAttempt_ = now;
        observer = observer_;
        replaced = connection_;
    }
    // The bus thread of the connection replaced has ended before the next
    // one starts: the role's state passes from one to the other (BusRole.h).
    if (replaced) replaced->finish();
    std::shared_ptr<BusConnection> opened =
        BusConnection::open(name_, wantedAdapter(), std::move(observer),
                            [this](const std::shared_ptr<BusConnection>& started) { starting(started); });
    if (opened) {
        // Once one role has seen BlueZ hold its name without answering, the
        // next does not wait for it again: first use stays within one limit.
        const bool answered =
            opened->waitForFirstReading(bluezUnresponsive.load() ? std::chrono::milliseconds(0) : kFirstReadingLimit);
        bluezUnresponsive.store(!answered);
    }
    {
        std::lock_guard lock(mutex_);
        opening_ = false;
        startedConnection_.reset();
        if (opened) {
            if (connection_) retired_.push_back(std::move(connection_));
            connection_ = opened;
        }
    }
    opened_.notify_all();
    return current();
}

}  // namespace corvel::bluez
