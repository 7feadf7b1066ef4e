#include "bluez/BusConnection.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bluez/SdbusInternals.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
// An org.bluez that owns its name but does not answer must not hold the
// plug-in up for long: the reading is asked again only this long after.
constexpr std::chrono::seconds kReadingRetryAfter{5};
constexpr std::chrono::milliseconds kReadingTimeout{2000};

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Set on each bus thread as it starts.
thread_local const BusConnection* runningBus = nullptr;

std::uint64_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

bool equals(const char* text, const char* expected) { return text != nullptr && std::strcmp(text, expected) == 0; }

std::string signatureOf(sd_bus_message* message) {
    const char* signature = sd_bus_message_get_signature(message, 1);
    return signature ? signature : "";
}

// Whether `message` has `signature`; a diagnostic line ("what" of "path")
// when it has not. The line is put together only then: every signal passes here.
bool shaped(MessageReader& reader, const char* signature, std::string_view what, std::string_view path = {}) {
    if (reader.hasSignature(signature)) return true;
    std::string subject(what);
    if (!path.empty()) subject += " of " + std::string(path);
    Log::line("BlueZ: ignored " + subject + ": signature " + signatureOf(reader.message()) + ", expected " + signature);
    return false;
}

}  // namespace

BusConnection::Watch::~Watch() {
    if (const auto connection = connection_.lock()) connection->unwatch(id_);
}

BusConnection::BusConnection(std::unique_ptr<sdbus::IConnection> bus, std::optional<std::string> wantedAdapter)
    : wantedAdapter_(std::move(wantedAdapter)), bus_(std::move(bus)), published_(std::make_shared<WatchTable>()) {
    cache_.setWriter([this] { return onBusThread(); });
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

void BusConnection::stop() {
    assert(!onBusThread());
    std::lock_guard lock(joinMutex_);
    if (!busThread_.joinable()) return;
    stopping_.store(true);
    wakeBusThread();
    busThread_.join();
}

BusConnection::~BusConnection() {
    if (onBusThread()) {
        std::lock_guard lock(joinMutex_);
        if (busThread_.joinable()) busThread_.detach();
    } else {
        stop();
    }
    proxies_.clear();
    busProxy_.reset();
    matches_.clear();
    if (wakeFd_ >= 0) close(wakeFd_);
}

std::shared_ptr<BusConnection> BusConnection::open(const std::string& role, std::optional<std::string> wantedAdapter,
                                                   std::weak_ptr<BusObserver> observer, const Starting& starting) {
    std::unique_ptr<sdbus::IConnection> bus;
    try {
        bus = sdbus::createSystemBusConnection();
    } catch (const std::exception&) {
        return nullptr;
    }
    std::shared_ptr<BusConnection> connection(new BusConnection(std::move(bus), std::move(wantedAdapter)));
    if (connection->wakeFd_ < 0) return nullptr;  // no event loop without it
    if (!connection->subscribe()) return nullptr;
    connection->addObserver(std::move(observer));
    if (starting) starting(connection);
    connection->start(role);
    connection->readObjects();
    return connection;
}

// The matches are installed before the bus thread starts and before the
// objects are read, so that nothing that changes after the reading is missed.
bool BusConnection::subscribe() {
    const std::string bluez = kBluezName;
    const std::vector<std::pair<std::string, sdbus::message_handler>> rules = {
        {"type='signal',sender='" + bluez + "',path_namespace='" + kBluezRoot + "'",
         [this](sdbus::Message& message) { onBluezSignal(message); }},
        {"type='signal',sender='" + bluez + "',path='/',interface='" + kObjectManagerInterface + "'",
         [this](sdbus::Message& message) { onBluezSignal(message); }},
        {std::string("type='signal',sender='") + kBusName + "',path='/org/freedesktop/DBus',interface='" + kBusName +
             "',member='NameOwnerChanged',arg0='" + bluez + "'",
         [this](sdbus::Message& message) { onNameOwnerChanged(message); }},
    };
    try {
        for (const auto& [rule, handler] : rules) matches_.push_back(bus_->addMatch(rule, handler));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void BusConnection::start(const std::string& role) {
    // Held while the thread is stored: a bus that breaks at once may have the
    // thread joined (finish) before this assignment would otherwise be seen.
    std::lock_guard lock(joinMutex_);
    busThread_ = std::thread([this, name = "corvel-" + role] {
        busThreadId_.store(std::this_thread::get_id());
        runningBus = this;
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        run();
    });
}

// sd-bus's own loop, with two additions: the values kept back while the
// socket had more are handed on before each wait, and another thread can
// wake the wait (wakeFd_) after a call it made.
void BusConnection::run() {
    try {
        while (!stopping_.load()) {
            // A task posted before a message came runs before that message.
            for (;;) {
                if (hasPosted_.load(std::memory_order_acquire)) runPosted(false);
                if (stopping_.load() || !bus_->processPendingRequest()) break;
            }
            endValueRun();
            runPosted(false);
            const sdbus::IConnection::PollData data = bus_->getEventLoopPollData();
            pollfd fds[2] = {{data.fd, data.events, 0}, {wakeFd_, POLLIN, 0}};
            if (poll(fds, 2, data.getPollTimeout()) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t wakes = 0;
                (void)!read(wakeFd_, &wakes, sizeof wakes);
            }
        }
    } catch (...) {
        // sd-bus reports a broken connection by failing to process it.
    }
    endValueRun();
    // The loop ends only when the connection broke (or at teardown): whatever
    // BlueZ was is unreachable now.
    ended_.store(true);
    vanished();
    firstReadingAnswered();
    runPosted(true);
    // A broken bus ends this thread for good: it is joined on the main queue
    // even if nothing ever uses this connection again (at teardown the
    // destructor joins it instead).
    if (!stopping_.load()) {
        mainQueue().async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->finish();
        });
    }
}

bool BusConnection::onABusThread() { return runningBus != nullptr; }

void BusConnection::finish() {
    if (!ended() || onBusThread()) return;
    std::lock_guard lock(joinMutex_);
    if (busThread_.joinable()) busThread_.join();
}

void BusConnection::readObjects() {
    const std::uint64_t generation = ++readingGeneration_;
    lastReadingRequest_.store(nowMilliseconds());
    std::optional<sdbus::MethodCall> message = newCall("/", kObjectManagerInterface, "GetManagedObjects");
    if (!message) {
        firstReadingAnswered();
        return;
    }
    // Answered on the bus thread only (no main-queue timeout): the reply
    // touches state that belongs to the bus thread. Whoever waits for it
    // waits with a limit of their own.
    dispatch(*message, kReadingTimeout,
             pendingFor([weak = weak_from_this(), generation](const Reply& reply) {
                 if (const auto self = weak.lock()) self->onObjects(generation, reply);
             }),
             false);
}

void BusConnection::readAgainIfStale() {
    if (ended()) return;
    {
        const auto lock = cache_.lockForReading();
        if (cache_.loaded()) return;
    }
    const auto since = std::chrono::milliseconds(nowMilliseconds() - lastReadingRequest_.load());
    if (since >= kReadingRetryAfter) readObjects();
}

bool BusConnection::waitForFirstReading(std::chrono::milliseconds limit) {
    std::unique_lock lock(readingMutex_);
    return readingAnswered_.wait_for(lock, limit, [this] { return firstReadingAnswered_; });
}

void BusConnection::firstReadingAnswered() {
    {
        std::lock_guard lock(readingMutex_);
        firstReadingAnswered_ = true;
    }
    readingAnswered_.notify_all();
}

void BusConnection::onObjects(std::uint64_t generation, const Reply& reply) {
    assert(onBusThread());
    // A reading asked for before org.bluez changed hands says nothing about now.
    if (generation != readingGeneration_.load()) return;
    // The bus's own timeout is no answer: whoever waits for one has a limit of its own.
    if (reply.outcome("GetManagedObjects") == Outcome::TimedOut) return;
    if (reply.ok()) {
        const char* sender = sd_bus_message_get_sender(reply.message);
        MessageReader reader(reply.message);
        if (sender && shaped(reader, "a{oa{sa{sv}}}", "the reply of GetManagedObjects") && cache_.load(reader)) {
            owner_ = sender;
            notify({}, [](BusObserver& observer) { observer.cacheLoaded(); });
        }
        printNotes();
    }
    firstReadingAnswered();
}

void BusConnection::vanished() {
    assert(onBusThread());
    owner_.clear();
    announcedOwner_.clear();
    const bool had = cache_.loaded();
    cache_.clear();
    if (had) notify({}, [](BusObserver& observer) { observer.bluezVanished(); });
}

void BusConnection::onNameOwnerChanged(sdbus::Message& message) {
    assert(onBusThread());
    try {
        MessageReader reader(message);
        if (!equals(sd_bus_message_get_sender(reader.message()), kBusName) || !reader.hasSignature("sss")) return;
        std::string_view name;
        std::string_view previous;
        std::string_view next;
        if (!reader.readString(name) || !reader.readString(previous) || !reader.readString(next)) return;
        if (name != kBluezName) return;
        // Any change of hands ends what the old owner had; a new owner is read afresh.
        ++readingGeneration_;
        vanished();
        announcedOwner_ = next;
        if (next.empty()) {
            firstReadingAnswered();
        } else {
            readObjects();
        }
    } catch (...) {
    }
}

void BusConnection::onBluezSignal(sdbus::Message& message) {
    assert(onBusThread());
    try {
        MessageReader reader(message);
        sd_bus_message* raw = reader.message();
        const char* sender = sd_bus_message_get_sender(raw);
        if (owner_.empty() || !sender || owner_ != sender) return;
        const char* member = sd_bus_message_get_member(raw);
        const char* interface = sd_bus_message_get_interface(raw);
        const char* pathText = sd_bus_message_get_path(raw);
        if (!member || !interface || !pathText) return;
        if (equals(interface, kPropertiesInterface) && equals(member, "PropertiesChanged")) {
            if (!shaped(reader, "sa{sv}as", "PropertiesChanged", pathText)) return;
            std::string_view changedInterface;
            if (!reader.readString(changedInterface)) return;
            const std::string_view path = pathText;
            if (changedInterface == kGattCharacteristicInterface) {
                ByteView value;
                if (ObjectCache::readValueOnly(reader, value)) {
                    notifyValue(path, value);
                    return;
                }
                if (!reader.rewind() || !reader.readString(changedInterface)) return;
            }
            ObjectCache::Change change;
            const bool applied = cache_.applyPropertiesChanged(path, changedInterface, reader, change);
            printNotes();
            if (!applied) return;
            // A Value is not stored: it reaches the observers as a value
            // only, so a notification costs no property walk of theirs.
            const std::uint32_t stored = change.changed & ~static_cast<std::uint32_t>(kValue);
            if (stored != 0) {
                const BluezObject* object = cache_.find(path);
                if (object) {
                    notify(path, [&](BusObserver& observer) {
                        observer.propertiesChanged(path, change.interface, stored, *object);
                    });
                }
            }
            if (change.value) {
                const ByteView value = *change.value;
                notifyValue(path, value);
            }
        } else if (equals(interface, kObjectManagerInterface) && equals(member, "InterfacesAdded")) {
            if (!shaped(reader, "oa{sa{sv}}", "InterfacesAdded")) return;
            std::string_view path;
            if (!reader.readObjectPath(path)) return;
            const unsigned added = cache_.addInterfaces(path, reader);
            printNotes();
            const BluezObject* object = added ? cache_.find(path) : nullptr;
            if (object) {
                notify(path, [&](BusObserver& observer) { observer.interfacesAdded(path, added, *object); });
            }
        } else if (equals(interface, kObjectManagerInterface) && equals(member, "InterfacesRemoved")) {
            if (!shaped(reader, "oas", "InterfacesRemoved")) return;
            std::string_view path;
            if (!reader.readObjectPath(path)) return;
            BluezObject before;
            const unsigned removed = cache_.removeInterfaces(path, reader, before);
            if (removed) {
                notify(path, [&](BusObserver& observer) { observer.interfacesRemoved(path, removed, before); });
            }
        }
    } catch (...) {
        // A message the reader cannot take is ignored; the bus thread goes on.
        cache_.takeNotes();
    }
}

void BusConnection::printNotes() {
    if (!cache_.hasNotes()) return;
    for (const std::string& line : cache_.takeNotes()) Log::line(line);
}

std::optional<bool> BusConnection::adapterPowered() const {
    if (!cache_.loaded()) return std::nullopt;
    const auto adapter = adapterPath();
    const BluezObject* object = adapter ? cache_.find(*adapter) : nullptr;
    if (!object) return std::nullopt;
    return object->adapter.powered;
}

// ---- observers and watches ----

const BusConnection::WatchTable& BusConnection::watches() {
    assert(onBusThread());
    const std::uint64_t version = watchVersion_.load(std::memory_order_acquire);
    if (!seen_ || version != seenVersion_) {
        std::lock_guard lock(tablesMutex_);
        seen_ = published_;
        seenVersion_ = watchVersion_.load(std::memory_order_relaxed);
    }
    return *seen_;
}

// Global observers first, then the path's own; an empty path reaches the global ones only.
template <typename Visit>
void BusConnection::notify(std::string_view path, Visit&& visit) {
    endValueRun();
    watches();
    const std::shared_ptr<const WatchTable> table = seen_;
    for (const auto& weak : table->all) {
        if (const auto observer = weak.lock()) visit(*observer);
    }
    if (path.empty()) return;
    const auto found = table->byPath.find(path);
    if (found == table->byPath.end()) return;
    for (const WatchEntry& entry : found->second) {
        if (const auto observer = entry.observer.lock()) visit(*observer);
    }
}

// A value continues the current run when the run is of the same path and
// neither long nor old enough to go; otherwise the run so far is handed on
// first.
void BusConnection::notifyValue(std::string_view path, ByteView value) {
    assert(onBusThread());
    const bool full = valueRunLength_ >= kLongestValueRun ||
                      (valueRunLength_ != 0 && valueRunLength_ % kValueRunAgeEvery == 0 &&
                       std::chrono::steady_clock::now() - valueRunStart_ >= kOldestValueRun);
    if (path != valueRunPath_ || full) {
        endValueRun();
        valueRunPath_.assign(path);
    }
    if (valueRunLength_++ == 0) valueRunStart_ = std::chrono::steady_clock::now();
    const WatchTable& table = watches();
    const auto found = table.byPath.find(path);
    if (found == table.byPath.end()) return;
    for (const WatchEntry& entry : found->second) {
        std::shared_ptr<BusObserver> observer = entry.observer.lock();
        if (!observer || !observer->valueChanged(path, value)) continue;
        if (std::find(keptValues_.begin(), keptValues_.end(), observer) == keptValues_.end()) {
            keptValues_.push_back(std::move(observer));
        }
    }
}

void BusConnection::endValueRun() {
    assert(onBusThread());
    valueRunLength_ = 0;
    if (keptValues_.empty()) return;
    // Taken out first: an observer handing its values on may not call back in here.
    std::vector<std::shared_ptr<BusObserver>> kept;
    kept.swap(keptValues_);
    for (const auto& observer : kept) observer->valuesEnded();
    kept.clear();
    if (keptValues_.empty()) keptValues_.swap(kept);  // keeps the capacity
}

void BusConnection::wakeBusThread() {
    if (wakeFd_ < 0 || onBusThread()) return;
    const std::uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
}

bool BusConnection::post(Task task) {
    {
        std::lock_guard lock(postMutex_);
        if (postClosed_) return false;
        posted_.push_back(std::move(task));
        hasPosted_.store(true, std::memory_order_release);
    }
    // On the bus thread too: the loop must not wait before it runs the task.
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    return true;
}

void BusConnection::runPosted(bool ended) {
    assert(onBusThread());
    for (;;) {
        std::vector<Task> tasks;
        {
            std::lock_guard lock(postMutex_);
            if (ended) postClosed_ = true;
            tasks.swap(posted_);
            hasPosted_.store(false, std::memory_order_relaxed);
        }
        if (tasks.empty()) return;
        for (Task& task : tasks) guarded("a task posted to the bus thread", [&] { task(ended); });
        // A task may have posted another: it runs in this turn too.
    }
}

void BusConnection::publish(const std::function<void(WatchTable&)>& change) {
    std::lock_guard lock(tablesMutex_);
    auto next = std::make_shared<WatchTable>(*published_);
    change(*next);
    published_ = std::move(next);
    watchVersion_.fetch_add(1, std::memory_order_release);
}

void BusConnection::addObserver(std::weak_ptr<BusObserver> observer) {
    publish([&](WatchTable& table) { table.all.push_back(std::move(observer)); });
}

std::unique_ptr<BusConnection::Watch> BusConnection::watch(std::string path, std::weak_ptr<BusObserver> observer) {
    std::uint64_t id = 0;
    publish([&](WatchTable& table) {
        id = ++nextWatchId_;
        table.byPath[std::move(path)].push_back(WatchEntry{id, std::move(observer)});
    });
    return std::make_unique<Watch>(weak_from_this(), id);
}

void BusConnection::unwatch(std::uint64_t id) {
    publish([&](WatchTable& table) {
        for (auto slot = table.byPath.begin(); slot != table.byPath.end(); ++slot) {
            auto& entries = slot->second;
            for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
                if (entry->id != id) continue;
                entries.erase(entry);
                if (entries.empty()) table.byPath.erase(slot);
                return;
            }
        }
    });
}

// ---- calls ----

std::chrono::milliseconds BusConnection::timeoutFor(std::chrono::milliseconds standard) {
    // Read once: every call of the process waits by the same rule.
    static const std::optional<std::chrono::milliseconds> chosen = []() -> std::optional<std::chrono::milliseconds> {
        const char* text = std::getenv("CORVEL_BLUEZ_CALL_TIMEOUT");
        if (!text || !*text) return std::nullopt;
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        // A day at most: anything longer is no limit, and sd-bus's
        // microseconds and the main queue's deadline must not overflow.
        if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0.0 || seconds > 86400.0) {
            return std::nullopt;
        }
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
    }();
    return chosen.value_or(standard);
}

sdbus::IProxy& BusConnection::proxyFor(const std::string& path) {
    {
        std::lock_guard lock(tablesMutex_);
        const auto found = proxies_.find(path);
        if (found != proxies_.end()) return *found->second;
    }
    // Made outside the lock: no lock of ours is held while sdbus-c++ works.
    std::unique_ptr<sdbus::IProxy> made = sdbus::createProxy(*bus_, kBluezName, path);
    std::lock_guard lock(tablesMutex_);
    const auto [slot, inserted] = proxies_.emplace(path, nullptr);
    if (inserted) slot->second = std::move(made);
    return *slot->second;
}

std::optional<sdbus::MethodCall> BusConnection::newCall(const std::string& path, const char* interface,
                                                        const char* method) {
    if (ended()) return std::nullopt;
    try {
        sdbus::MethodCall message = proxyFor(path).createMethodCall(interface, method);
        // The plug-in never starts the daemon: a call to an absent org.bluez fails at once.
        sd_bus_message_set_auto_start(MessageReader::raw(message), 0);
        return message;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void BusConnection::afterBusNews(std::chrono::milliseconds timeout, ReplyHandler handler) {
    std::shared_ptr<PendingReply> pending = pendingFor(std::move(handler));
    if (ended()) return fail(pending, CallError::of(errors::kDisconnected, "the bus connection is closed"));
    std::optional<sdbus::MethodCall> message;
    try {
        sdbus::IProxy* proxy = nullptr;
        {
            std::lock_guard lock(tablesMutex_);
            proxy = busProxy_.get();
        }
        if (!proxy) {
            // Made outside the lock: no lock of ours is held while sdbus-c++ works.
            std::unique_ptr<sdbus::IProxy> made = sdbus::createProxy(*bus_, kBusName, "/org/freedesktop/DBus");
            std::lock_guard lock(tablesMutex_);
            if (!busProxy_) busProxy_ = std::move(made);
            proxy = busProxy_.get();
        }
        message = proxy->createMethodCall(kBusName, "GetNameOwner");
        if (sd_bus_message_append(MessageReader::raw(*message), "s", kBluezName) < 0) message.reset();
    } catch (const std::exception&) {
        message.reset();
    }
    if (!message) return fail(pending, CallError::of(errors::kFailed, "the bus cannot be asked"));
    dispatch(*message, timeout, std::move(pending), true);
}

std::unique_ptr<sdbus::IObject> BusConnection::createObject(const std::string& path) {
    if (ended()) return nullptr;
    try {
        return sdbus::createObject(*bus_, path);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<BusConnection::PendingReply> BusConnection::pendingFor(ReplyHandler handler) {
    return std::make_shared<PendingReply>(std::move(handler));
}

void BusConnection::fail(const std::shared_ptr<PendingReply>& pending, CallError error) {
    mainQueue().async([pending, error = std::move(error)] { pending->complete(Reply{nullptr, error}); });
}

int BusConnection::onReply(sd_bus_message* reply, void* handover, sd_bus_error*) {
    // The call's own reference, handed over to sd-bus and back, with its
    // connection (alive: replies are dispatched on its bus thread only).
    const std::unique_ptr<Handover> owned(static_cast<Handover*>(handover));
    owned->connection->endValueRun();
    const std::shared_ptr<PendingReply>* pending = &owned->pending;
    try {
        if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
            const sd_bus_error* error = sd_bus_message_get_error(reply);
            (*pending)->complete(Reply{nullptr, CallError::of(error && error->name ? error->name : "",
                                                              error && error->message ? error->message : "")});
        } else {
            (*pending)->complete(Reply{reply, {}});
        }
    } catch (...) {
        // Nothing may leave into sd-bus's dispatch.
    }
    return 0;
}

void BusConnection::dispatch(const sdbus::MethodCall& message, std::chrono::milliseconds timeout,
                             std::shared_ptr<PendingReply> pending, bool timeoutOnMainQueue) {
    auto* handedOver = new Handover{this, pending};
    try {
        sdbusx::sendWithCallback(message, &BusConnection::onReply, handedOver, microseconds(timeout));
    } catch (const sdbus::Error& error) {
        delete handedOver;
        return fail(pending, CallError::of(error.getName(), error.getMessage()));
    } catch (const std::exception& error) {
        delete handedOver;
        return fail(pending, CallError::of(errors::kFailed, error.what()));
    }
    wakeBusThread();
    if (!timeoutOnMainQueue) return;
    // The bus's own timeout needs the bus thread to wake up; this one does not.
    const double seconds = std::chrono::duration<double>(timeout).count();
    mainQueue().asyncAfter(seconds, [pending = std::move(pending), seconds] {
        pending->complete(
            Reply{nullptr, CallError::unanswered("no reply within " + std::to_string(static_cast<int>(seconds)) + " s")});
    });
}

void BusConnection::sendNoReply(sdbus::MethodCall& message) {
    try {
        message.dontExpectReply();
        (void)message.send(0);
        wakeBusThread();
    } catch (const std::exception&) {
        // Nothing waits for these; a broken connection shows as a vanished BlueZ.
    }
}

}  // namespace corvel::bluez
