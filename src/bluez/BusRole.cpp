#include "bluez/BusRole.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <utility>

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

void BusRole::observeWith(std::weak_ptr<BusObserver> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

std::shared_ptr<BusConnection> BusRole::current() const {
    std::lock_guard lock(mutex_);
    return connection_;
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
    std::shared_ptr<BusConnection> opened = BusConnection::open(name_, wantedAdapter(), std::move(observer));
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
        if (opened) {
            if (connection_) retired_.push_back(std::move(connection_));
            connection_ = opened;
        }
    }
    opened_.notify_all();
    return current();
}

}  // namespace corvel::bluez
