#pragma once

// The bus connection of one role of the plug-in (Low Energy, Classic),
// opened on first use.
//
// First use waits, with a limit, until the connection has read BlueZ's
// objects, so that it sees the real state. Without a system bus it answers
// at once; a failed attempt is tried again only on a later first-use call and
// not sooner than a second after the last one. A connection whose bus broke
// (the bus daemon restarted, say) is replaced the same way, on the next first
// use; the broken one is kept, its bus thread joined, so that nothing still
// holding it is left with a dangling object.
//
// The role's bus thread is the bus thread of its connection in use. A
// connection is replaced only once it has ended, and its bus thread is
// joined before the next connection opens, so the bus threads of one role
// follow one another and never overlap: what a role keeps for its bus thread
// alone (the heard set of the Low Energy scan, say) passes from one to the
// next through that join, and what belonged to the BlueZ that went is
// dropped by the old thread's last observer call (bluezVanished).
//
// Threads: any. No lock is held while a connection is opened.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bluez/BusConnection.h"

namespace corvel::bluez {

class BusRole {
public:
    // First use waits at most this long for BlueZ's objects.
    static constexpr std::chrono::milliseconds kFirstReadingLimit{2000};

    explicit BusRole(std::string name) : name_(std::move(name)) {}
    // The observer every connection of this role gets; set before first use.
    void observeWith(std::weak_ptr<BusObserver> observer);

    // Keeps `system` for the whole process (its bus threads may still report
    // while the process exits) and makes it the observer of its role. The
    // caller keeps the holder in a static, so the system stays reachable.
    template <typename System>
    static std::shared_ptr<System>* keepForever(System* system, BusRole System::*role) {
        auto* holder = new std::shared_ptr<System>(system);
        (system->*role).observeWith(*holder);
        return holder;
    }

    // The connection in use, or null; never opens one.
    std::shared_ptr<BusConnection> current() const;
    // The connection, opened (and its first reading awaited) when there is
    // none yet or the last one broke. Null without a bus.
    std::shared_ptr<BusConnection> firstUse();
    // The connection in use, or firstUse() when there is none or it broke.
    std::shared_ptr<BusConnection> inUse() {
        auto connection = current();
        if (connection && !connection->ended()) return connection;
        return firstUse();
    }

private:
    const std::string name_;
    // Lock: the connection in use is opened or replaced by whichever seam call comes first.
    mutable std::mutex mutex_;
    std::weak_ptr<BusObserver> observer_;
    std::condition_variable opened_;
    std::shared_ptr<BusConnection> connection_;
    std::vector<std::shared_ptr<BusConnection>> retired_;
    bool opening_ = false;
    std::chrono::steady_clock::time_point lastAttempt_{};
    bool attempted_ = false;
};

}  // namespace corvel::bluez
