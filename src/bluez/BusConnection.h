#pragma once

// One connection to the system bus for one role of the plug-in (Low Energy,
// Classic), each its own BlueZ client with its own bus thread, and the one
// object cache of that connection.
//
// On opening it subscribes first (one path_namespace='/org/bluez' match for
// every object's PropertiesChanged, one for the ObjectManager signals on '/',
// one for org.bluez's NameOwnerChanged: three match rules however many
// objects there are) and only then reads every object with one
// GetManagedObjects; from then on the cache follows the signals. A signal
// is taken only from the current owner of org.bluez. When org.bluez loses its
// owner the cache is emptied (observers hear bluezVanished); when it has one
// again, the objects are read anew.
//
// Threads:
// - the bus thread runs the event loop: signals, replies, and the observers
//   (BusObserver.h). Nothing on it blocks. It takes everything the socket
//   holds before it waits again; a run of one characteristic's values is
//   handed on as one batch when the socket is empty, when anything else
//   arrives, or when it is long or old enough, so a flood faster than the
//   host costs one main-queue task per batch, not per value.
// - any thread may read the cache under its read lock, add observers and
//   watches, make calls, and post tasks to the bus thread (post()). call() and send() never block; their replies
//   arrive on the bus thread (or, for a call that is never answered, as a
//   timeout on the main queue).
// - no lock of this class is held while sd-bus is called, and the bus thread
//   never waits for one that another thread holds while calling sd-bus.

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bluez/BluezErrors.h"
#include "bluez/BusObserver.h"
#include "platform/Guard.h"
#include "bluez/ObjectCache.h"

namespace corvel::bluez {

class BusConnection : public std::enable_shared_from_this<BusConnection> {
public:
    // A batch of one characteristic's values is handed on once it holds this
    // many, or once its first value has waited this long, so that a long
    // flood still reaches the host while it goes on. Each batch costs the
    // main queue a wake-up, which on a virtual machine costs as much as
    // reading tens of values: batches of 64 made a backlog cost a fifth more
    // CPU per value than batches of several hundred.
    static constexpr std::size_t kLongestValueRun = 1024;
    static constexpr std::chrono::microseconds kOldestValueRun{5000};
    // How many values go between two looks at the clock.
    static constexpr std::size_t kValueRunAgeEvery = 16;

    // The answer of a call: the reply to read (valid during the handler only),
    // or the error.
    struct Reply {
        sd_bus_message* message = nullptr;
        CallError error;
        bool ok() const { return message != nullptr; }
        // What it means as the answer to `method` (BluezErrors.h).
        Outcome outcome(std::string_view method) const { return outcomeOf(method, ok() ? nullptr : &error); }
    };
    using ReplyHandler = std::function<void(const Reply&)>;

    // A registration of one observer for one path; dropping it ends it.
    class Watch {
    public:
        Watch(std::weak_ptr<BusConnection> connection, std::uint64_t id) : connection_(std::move(connection)), id_(id) {}
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        std::weak_ptr<BusConnection> connection_;
        std::uint64_t id_;
    };

    // Connects, subscribes, adds `observer`, starts the bus thread and asks
    // for BlueZ's objects. Null when no system bus can be reached. `role`
    // names the bus thread; `wantedAdapter` is the adapter named by the
    // environment, if any. `starting` is called with the connection just
    // before its bus thread starts, on the caller's thread (never when null
    // is returned): from then on the bus thread may call the observer.
    using Starting = std::function<void(const std::shared_ptr<BusConnection>& connection)>;
    static std::shared_ptr<BusConnection> open(const std::string& role, std::optional<std::string> wantedAdapter,
                                               std::weak_ptr<BusObserver> observer, const Starting& starting);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // Waits until the first reading of BlueZ's objects has been answered
    // (with the objects, or with an error such as "no owner"), at most
    // `limit`; false when it was not answered by then.
    bool waitForFirstReading(std::chrono::milliseconds limit);
    // Asks for BlueZ's objects again when the cache holds no reading and no
    // request is younger than a few seconds (an org.bluez that did not answer).
    void readAgainIfStale();
    // True once the bus connection itself has broken; a new one is needed.
    bool ended() const { return ended_.load(); }
    // Waits for the bus thread of an ended connection, which finishes on its
    // own once the bus broke. Does nothing on the bus thread itself, nor for
    // a connection still running. Any thread; no lock may be held that the
    // bus thread's observers take.
    void finish();
    // Ends the bus thread of a connection still running and waits for it
    // (its last observer calls and tasks run first), as the destructor
    // does. Not on the bus thread itself; the same locking rule as finish().
    void stop();
    bool onBusThread() const { return std::this_thread::get_id() == busThreadId_.load(); }

    // A task for the bus thread; `ended` says the connection ended before the
    // task's turn came.
    using Task = std::function<void(bool ended)>;
    // Runs `task` on the bus thread, after what it is doing now: a task
    // accepted runs exactly once there, in the order posted, with `ended`
    // false while the loop runs, or true when the connection ended first
    // (it then runs after the observers have heard bluezVanished, as the
    // bus thread's last act). False, and the task is not kept, once the
    // bus thread has taken its last tasks: the caller decides what an ended
    // connection means (BusRole::post). Any thread, the bus thread too.
    bool post(Task task);
    // Whether the caller runs on the bus thread of any connection: what the
    // observers (which may outlive the connection they were handed) assert.
    static bool onABusThread();

    const ObjectCache& cache() const { return cache_; }
    // The adapter in use (see ObjectCache::chosenAdapter); the caller holds
    // the cache's read lock or runs on the bus thread.
    std::optional<std::string> adapterPath() const { return cache_.chosenAdapter(wantedAdapter_); }
    // Whether the adapter in use is powered; absent when there is none (or
    // no reading of BlueZ's objects). Same locking as adapterPath().
    std::optional<bool> adapterPowered() const;
    // adapterPath(), taking the read lock itself.
    std::optional<std::string> currentAdapterPath() const {
        const auto lock = cache_.lockForReading();
        return adapterPath();
    }

    void addObserver(std::weak_ptr<BusObserver> observer);
    // The observer hears the events of `path` from now on (before this
    // returns, any signal the bus thread takes next reaches it).
    std::unique_ptr<Watch> watch(std::string path, std::weak_ptr<BusObserver> observer);

    // Calls `method` on org.bluez's object `path`; `append` writes the
    // arguments (returns false if it could not). `handler` runs exactly once:
    // with the reply or error on the bus thread, or with a timeout error on
    // the main queue once `timeout` passed unanswered. Never inside this call.
    template <typename Append>
    void call(const std::string& path, const char* interface, const char* method, Append&& append,
              std::chrono::milliseconds timeout, ReplyHandler handler);
    // Asks the bus itself for org.bluez's owner: `handler` runs once, as for
    // call(), and it runs only after the bus thread has taken every signal
    // the bus sent this connection before it answered (the bus keeps the
    // order of what it sends one connection). So whatever had changed on the
    // bus before this call (org.bluez changing hands) has reached the
    // observers by the time `handler` runs. Bounded by `timeout`.
    void afterBusNews(std::chrono::milliseconds timeout, ReplyHandler handler);
    // Sends a call that expects no reply: nothing waits, and it takes up
    // none of the bus's pending replies of this connection.
    template <typename Append>
    void send(const std::string& path, const char* interface, const char* method, Append&& append);

    static bool appendNothing(sd_bus_message*) { return true; }

    // How long call() waits for an answer: `standard`, unless the
    // environment variable CORVEL_BLUEZ_CALL_TIMEOUT gives a number of
    // seconds (a test and tuning knob, read once) that then serves for every
    // call instead.
    static std::chrono::milliseconds timeoutFor(std::chrono::milliseconds standard);

    // An object of the plug-in's own at `path` on this connection, for BlueZ
    // to call (a Profile1). The caller registers its methods and finishes the
    // registration on one thread; the handlers run on the bus thread. Null
    // once the connection has ended or when the object cannot be made.
    // Its method calls do not end a run of values: use it on a connection
    // whose order against characteristic values does not matter.
    std::unique_ptr<sdbus::IObject> createObject(const std::string& path);
    // Bus thread only: whether `sender` is org.bluez's current owner, so that
    // a call to one of the plug-in's objects is taken only from BlueZ. A new
    // owner counts from the moment the bus announces it: BlueZ may call back
    // before it has answered the reading of its objects.
    bool isBluezOwner(const char* sender) const {
        return sender && ((!owner_.empty() && owner_ == sender) || (!announcedOwner_.empty() && announcedOwner_ == sender));
    }

private:
    struct PendingReply;
    struct WatchEntry {
        std::uint64_t id;
        std::weak_ptr<BusObserver> observer;
    };
    struct WatchTable {
        std::vector<std::weak_ptr<BusObserver>> all;
        PathMap<std::vector<WatchEntry>> byPath;
    };

    BusConnection(std::unique_ptr<sdbus::IConnection> bus, std::optional<std::string> wantedAdapter);
    bool subscribe();
    void start(const std::string& role);
    void run();
    void readObjects();

    // Bus thread.
    void onBluezSignal(sdbus::Message& message);
    void onNameOwnerChanged(sdbus::Message& message);
    void onObjects(std::uint64_t generation, const Reply& reply);
    void vanished();
    void firstReadingAnswered();
    // Prints what the cache ignored in the message just taken in.
    void printNotes();
    const WatchTable& watches();
    // Every observer of `path` (and the global ones) hears an event, after
    // the values that came before it.
    template <typename Visit>
    void notify(std::string_view path, Visit&& visit);
    // Only the path's own observers hear a value.
    void notifyValue(std::string_view path, ByteView value);
    // Observers that kept values hand them on now.
    void endValueRun();
    // Wakes the bus thread from another thread: a call made there may need
    // a shorter wait or a writable socket.
    void wakeBusThread();
    // Bus thread: runs the tasks posted so far (and, `ended`, closes the
    // queue first, so that what is posted after it is refused).
    void runPosted(bool ended);

    void publish(const std::function<void(WatchTable&)>& change);
    void unwatch(std::uint64_t id);

    sdbus::IProxy& proxyFor(const std::string& path);
    std::optional<sdbus::MethodCall> newCall(const std::string& path, const char* interface, const char* method);
    // Sends with sd-bus's own asynchronous call: the reply comes to a plain
    // callback on the bus thread, with nothing of the call shared between
    // threads but the pending reply. With `timeoutOnMainQueue` a call never
    // answered also ends, on the main queue, once `timeout` has passed.
    void dispatch(const sdbus::MethodCall& message, std::chrono::milliseconds timeout,
                  std::shared_ptr<PendingReply> pending, bool timeoutOnMainQueue);
    struct Handover {
        BusConnection* connection;
        std::shared_ptr<PendingReply> pending;
    };
    static int onReply(sd_bus_message* reply, void* handover, sd_bus_error* error);
    void sendNoReply(sdbus::MethodCall& message);
    static void fail(const std::shared_ptr<PendingReply>& pending, CallError error);
    static std::shared_ptr<PendingReply> pendingFor(ReplyHandler handler);

    const std::optional<std::string> wantedAdapter_;
    std::unique_ptr<sdbus::IConnection> bus_;
    std::vector<sdbus::Slot> matches_;
    ObjectCache cache_;
    std::thread busThread_;
    // Lock: finish() may come from two threads while the bus thread is joined.
    std::mutex joinMutex_;
    // Set by the bus thread itself as it starts, so that it can tell itself
    // apart before the std::thread above has even been assigned.
    std::atomic<std::thread::id> busThreadId_{};
    std::atomic<bool> ended_{false};

    // Bus thread only: org.bluez's unique name, empty while it has none or
    // while the objects are being read anew.
    std::string owner_;
    // Bus thread only: the path of the current run of values, the observers
    // that kept some of them, and how many there are.
    std::string valueRunPath_;
    std::vector<std::shared_ptr<BusObserver>> keptValues_;
    std::size_t valueRunLength_ = 0;
    std::chrono::steady_clock::time_point valueRunStart_;
    // Ends the event loop (teardown), and wakes it (wakeBusThread).
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    // Bus thread only: the owner the bus last announced, until it has none.
    std::string announcedOwner_;
    std::atomic<std::uint64_t> readingGeneration_{0};
    std::atomic<std::int64_t> lastReadingRequest_{0};

    // Lock (the first-reading wait): a seam call waits for the bus thread's first answer.
    std::mutex readingMutex_;
    std::condition_variable readingAnswered_;
    bool firstReadingAnswered_ = false;

    // Lock (a hand-off between threads): tasks posted to the bus thread by any thread.
    std::mutex postMutex_;
    std::vector<Task> posted_;  // under postMutex_
    bool postClosed_ = false;   // under postMutex_
    // Whether posted_ may hold a task: looked at before each message without the lock.
    std::atomic<bool> hasPosted_{false};

    // Lock: the tables any thread adds to (observers and watches, proxies), held only to look up or swap an entry.
    std::mutex tablesMutex_;

    // Observers and watches: a copied-on-change table, so that the bus thread
    // reads it without a lock and only picks up a new copy after a change.
    std::shared_ptr<const WatchTable> published_;  // under tablesMutex_
    std::atomic<std::uint64_t> watchVersion_{0};
    std::uint64_t nextWatchId_ = 0;           // under tablesMutex_
    std::shared_ptr<const WatchTable> seen_;  // bus thread only
    std::uint64_t seenVersion_ = 0;           // bus thread only

    // Proxies only make the calls' messages (calls are made from any
    // thread); kept per path for reuse, under tablesMutex_.
    PathMap<std::unique_ptr<sdbus::IProxy>> proxies_;
    // The bus daemon's own object (afterBusNews), made on first use; same lock.
    std::unique_ptr<sdbus::IProxy> busProxy_;
};

struct BusConnection::PendingReply {
    explicit PendingReply(ReplyHandler handler) : handler_(std::move(handler)) {}
    // The first of the reply and the timeout wins; the handler runs once.
    void complete(const Reply& reply) {
        if (done_.exchange(true)) return;
        ReplyHandler handler = std::move(handler_);
        // A failing handler must not end the bus thread or the main queue.
        guarded("a D-Bus reply's handler", [&] { handler(reply); });
    }

private:
    std::atomic<bool> done_{false};
    ReplyHandler handler_;
};

template <typename Append>
void BusConnection::call(const std::string& path, const char* interface, const char* method, Append&& append,
                         std::chrono::milliseconds timeout, ReplyHandler handler) {
    std::shared_ptr<PendingReply> pending = pendingFor(std::move(handler));
    std::optional<sdbus::MethodCall> message = newCall(path, interface, method);
    if (!message) return fail(pending, CallError::of(errors::kDisconnected, "the bus connection is closed"));
    if (!append(MessageReader::raw(*message))) return fail(pending, CallError::of(errors::kInvalidArgs, "bad arguments"));
    dispatch(*message, timeoutFor(timeout), std::move(pending), true);
}

template <typename Append>
void BusConnection::send(const std::string& path, const char* interface, const char* method, Append&& append) {
    std::optional<sdbus::MethodCall> message = newCall(path, interface, method);
    if (!message || !append(MessageReader::raw(*message))) return;
    sendNoReply(*message);
}

}  // namespace corvel::bluez
