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
#include <functional>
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
    // A role of the product lives as long as the process (keepForever); one
    // that goes (a test's) first stops the bus threads of its connections,
    // so that none is left holding its own connection's last reference (a
    // task's) and destroying it under its own loop.
    ~BusRole();
    BusRole(const BusRole&) = delete;
    BusRole& operator=(const BusRole&) = delete;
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
    // A task for the role's bus thread, handed the role's connection as
    // the task finds it: running, ended, or null when none was opened.
    using Task = std::function<void(const std::shared_ptr<BusConnection>& connection)>;
    // Runs `task` where the role's bus-thread state is owned: on the bus
    // thread of the connection in use, or of the one being opened (whose
    // first reading already reports to the observer; the task is handed
    // that connection). When that connection ends before the task's turn,
    // the task runs on its bus thread still, as its last act (after
    // bluezVanished), handed the ended connection. When the role has no
    // running connection (none opened, or the one in use ended and took its
    // last tasks), no bus thread owns that state: the task goes to the main
    // queue, which first looks again whether a connection has started
    // meanwhile (and posts to that one if so), else runs the task itself,
    // while no connection can start. Never opens a connection; never runs
    // the task inside this call.
    void post(Task task) const;
    // post(), and waits until the task has run on the bus thread: what it
    // changed and sent is done when this returns. Runs it at once when
    // called where it would run (the role's bus thread; the main queue while
    // no connection runs); from another thread while no connection runs, it
    // is left to the main queue without waiting. From a task it runs at
    // once too (the task's thread owns the state). Not from another role's
    // bus thread.
    void run(const Task& task) const;
    // Whether this thread owns the role's bus-thread state now: the bus
    // thread of the connection in use (or being opened), or the main queue
    // running a task in its stead. For assertions.
    bool owns() const;

    // The connection in use, or firstUse() when there is none or it broke.
    std::shared_ptr<BusConnection> inUse() {
        auto connection = current();
        if (connection && !connection->ended()) return connection;
        return firstUse();
    }

private:
    // On the main queue: `task`, where it runs while the role has no running connection.
    void runWithoutBusThread(const Task& task) const;
    // The connection whose bus thread owns the role's state now: the one
    // being opened, else the one in use; either may have ended.
    std::shared_ptr<BusConnection> owner() const;
    // Called by BusConnection::open just before the new bus thread starts.
    void starting(const std::shared_ptr<BusConnection>& connection);

    const std::string name_;
    // Lock: the connection in use is opened or replaced by whichever seam call comes first.
    mutable std::mutex mutex_;
    std::weak_ptr<BusObserver> observer_;
    std::condition_variable opened_;
    std::shared_ptr<BusConnection> connection_;
    // The connection being opened, from just before its bus thread starts
    // until it becomes connection_; under mutex_.
    std::shared_ptr<BusConnection> startedConnection_;
    // Lock: while no bus thread runs the main queue's tasks own the role's state; a new bus thread starts between two.
    mutable std::mutex unownedMutex_;
    std::vector<std::shared_ptr<BusConnection>> retired_;
    bool opening_ = false;
    std::chrono::steady_clock::time_point lastAttempt_{};
    bool attempted_ = false;
};

}  // namespace corvel::bluez
