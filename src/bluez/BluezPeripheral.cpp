#include "bluez/BluezPeripheral.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "bluez/BleRegistry.h"
#include "bluez/BluezCentral.h"
#include "bluez/BluezCharacteristic.h"
#include "bluez/BluezService.h"
#include "platform/Dispatch.h"
#include "platform/Log.h"

namespace corvel::bluez {
namespace {

// How long a link whose services resolved empty is given to show some.
constexpr double kEmptyServicesRecheck = 1.5;

// The paths under `parent` that hold `interface` (and, for services, are
// primary), in object-path order. The caller holds the cache's read lock.
std::vector<std::string> childrenWith(const ObjectCache& cache, std::string_view parent, unsigned interface) {
    std::vector<std::string> paths;
    for (const std::string& child : cache.childrenOf(parent)) {
        const BluezObject* object = cache.find(child);
        // `interface` is a single bit here; an object may carry several, hence the mask test
        // rather than equality.
        if (!object || (object->interfaces & interface) == 0) continue;
        if (interface == kGattService && !object->service.primary) continue;
        paths.push_back(child);
    }
    return paths;
}

}  // namespace

BluezPeripheral::BluezPeripheral(BleRegistry& registry, std::string path, std::string identifier)
    : registry_(registry), path_(std::move(path)), identifier_(std::move(identifier)) {}

std::optional<std::string> BluezPeripheral::name() const {
    const auto connection = registry_.connection();
    if (!connection) return std::nullopt;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(path_);
    if (!object || (object->interfaces & kDevice) == 0) return std::nullopt;
    return object->device.name;
}

void BluezPeripheral::setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) {
    std::lock_guard lock(publishedMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ble::PeripheralDelegate> BluezPeripheral::delegate() const {
    std::lock_guard lock(publishedMutex_);
    return delegate_.lock();
}

bool BluezPeripheral::ownsLink() const { return registry_.owns(); }

template <typename Body>
void BluezPeripheral::onLink(Body&& body) {
    registry_.post([weak = weak_from_this(), body = std::forward<Body>(body)](const Connection& connection) {
        const auto self = weak.lock();
        assert(!self || self->ownsLink());
        if (self) body(*self, connection);
    });
}

template <typename Body>
void BluezPeripheral::onLinkNow(Body&& body) {
    // Kept by the task: without a running connection it may run after this returns.
    registry_.run([self = shared_from_this(), body = std::forward<Body>(body)](const Connection& connection) {
        assert(self->ownsLink());
        body(*self, connection);
    });
}

template <typename Body>
BusConnection::ReplyHandler BluezPeripheral::replyOnLink(Body&& body) {
    return [weak = weak_from_this(), body = std::forward<Body>(body)](const BusConnection::Reply& reply) {
        if (BusConnection::onABusThread()) {
            if (const auto self = weak.lock()) body(*self, reply);
            return;
        }
        // Off the bus thread a reply is an error only: no message to keep.
        const auto self = weak.lock();
        if (!self) return;
        self->onLink([body, error = reply.error](BluezPeripheral& peripheral, const Connection&) {
            body(peripheral, BusConnection::Reply{nullptr, error});
        });
    };
}

void BluezPeripheral::publish() {
    assert(ownsLink());
    Published next;
    next.servicesReported = servicesReported_;
    next.characteristicsReported = characteristicsReported_;
    for (const auto& [path, write] : acquiredWrites_) {
        if (write.state == AcquiredWrite::State::Acquiring) next.acquiring = true;
        if (write.state == AcquiredWrite::State::Open) next.openWriters.emplace(path, write.writer);
    }
    std::lock_guard lock(publishedMutex_);
    published_ = std::move(next);
}

// Call with mutex_ held, since central_ is copied here. The receiver is thereby fixed when the
// event is posted: a later connect() for another central does not redirect events already queued.
// The task holds the peripheral strongly and the central weakly.
template <typename Deliver>
void BluezPeripheral::postToCentral(Deliver&& deliver) {
    mainQueue().async([central = central_, self = shared_from_this(), deliver = std::forward<Deliver>(deliver)] {
        if (const auto target = central.lock()) deliver(*target, self);
    });
}

// Unlike postToCentral(), this looks the receiver up when the task runs, so a delegate set after
// the event was posted still gets it. Callers may hold mutex_ because the lookup, which takes it
// too, happens later on the main queue.
template <typename Deliver>
void BluezPeripheral::postToDelegate(Deliver&& deliver) {
    mainQueue().async([self = shared_from_this(), deliver = std::forward<Deliver>(deliver)] {
        if (const auto target = self->delegate()) deliver(*target, self);
    });
}

// Gives null for a null pointer, another implementation's characteristic, one without an owning
// service, or one that belongs to another peripheral. Callers then return without any callback.
std::shared_ptr<BluezCharacteristic> BluezPeripheral::own(const std::shared_ptr<ble::Characteristic>& characteristic) const {
    auto mine = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
    if (!mine || !mine->owner() || mine->owner()->peripheral().get() != this) return nullptr;
    return mine;
}

// ---- link ----

void BluezPeripheral::connect(const std::shared_ptr<BluezCentral>& central) {
    onLinkNow([central](BluezPeripheral& self, const Connection& connection) { self.connectOnLink(central, connection); });
}

void BluezPeripheral::connectOnLink(const std::shared_ptr<BluezCentral>& central, const Connection& connection) {
    const std::uint64_t attempt = ++attempt_;
    link_ = Link::Connecting;
    central_ = central;
    resetDiscovery();
    if (!connection || connection->ended()) {
        endLink("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus");
        return;
    }
    // The watch is in place before Connect goes out, so no change of
    // Connected after the call can be missed.
    if (watchedOn_.lock() != connection) {
        deviceWatch_ = connection->watch(path_, weak_from_this());
        watchedOn_ = connection;
    }
    registry_.addLink(shared_from_this());
    connection->call(path_, kDeviceInterface, "Connect", BusConnection::appendNothing, kConnectTimeout,
                     replyOnLink([attempt](BluezPeripheral& self, const BusConnection::Reply& reply) {
                         self.connectAnswered(attempt, reply);
                     }));
}

void BluezPeripheral::connectAnswered(std::uint64_t attempt, const BusConnection::Reply& reply) {
    assert(ownsLink());
    if (attempt != attempt_ || link_ != Link::Connecting) return;
    const Outcome outcome = reply.outcome("Connect");
    if (outcome != Outcome::Done) {
        endLink(reply.error.text());
        // Unanswered, BlueZ may still be trying: it is told to stop.
        if (outcome == Outcome::TimedOut) {
            if (const auto connection = registry_.connection()) {
                connection->send(path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
            }
        }
        return;
    }
    // A successful reply is the connection: bluetoothd answers Connect only
    // once the ATT channel is up, and fails the call instead when the link
    // goes before that. Connected is not a reliable witness: bluetoothd 5.66
    // marks the link connected when the ATT socket connects, and when the
    // kernel's connection event comes after that, it finds the link "already
    // connected" and never signals Connected true (its Get answers true).
    // The end of this link is Connected false, the device's removal or the
    // adapter's loss.
    link_ = Link::Up;
    postToCentral([](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
        central.deliverConnect(self);
    });
}

void BluezPeripheral::endLink(const std::string& reason) {
    assert(ownsLink());
    // The values the sockets still hold go to the host before the link's end.
    closeAcquired();
    if (link_ == Link::Up) {
        postToCentral([](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
            central.deliverDisconnect(self, std::nullopt);
        });
    } else if (link_ == Link::Connecting) {
        postToCentral([reason](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
            central.deliverFailToConnect(self, reason);
        });
    }
    link_ = Link::Idle;
    resetDiscovery();
}

void BluezPeripheral::resetDiscovery() {
    closeAcquired();
    discoveryPending_ = false;
    emptyRechecked_ = false;
    servicesReported_ = false;
    characteristicsReported_.clear();
    listened_.clear();
    publish();
}

void BluezPeripheral::listenTo(const std::shared_ptr<BluezCharacteristic>& characteristic,
                               const std::shared_ptr<BusConnection>& connection) {
    assert(ownsLink());
    characteristic->watchValues(connection);
    if (std::find(listened_.begin(), listened_.end(), characteristic) == listened_.end()) {
        listened_.push_back(characteristic);
    }
}

void BluezPeripheral::cancel() {
    onLinkNow([](BluezPeripheral& self, const Connection& connection) { self.cancelOnLink(connection); });
}

void BluezPeripheral::cancelOnLink(const Connection& connection) {
    ++attempt_;
    link_ = Link::Idle;
    resetDiscovery();
    if (connection) connection->send(path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
}

void BluezPeripheral::linkLost(const std::string& reason) {
    assert(BusConnection::onABusThread());
    endLink(reason);
}

void BluezPeripheral::propertiesChanged(std::string_view, unsigned interface, std::uint32_t changed,
                                        const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if (interface != kDevice) return;
    if ((changed & kConnected) != 0) {
        if (object.device.connected && link_ == Link::Connecting) {
            link_ = Link::Up;
            postToCentral([](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
                central.deliverConnect(self);
            });
        } else if (!object.device.connected && link_ == Link::Up) {
            endLink("org.bluez.Error.NotConnected: link lost");
        }
    }
    if ((changed & kServicesResolved) != 0 && object.device.servicesResolved && discoveryPending_ &&
        link_ == Link::Up) {
        reportServices();
    }
}

void BluezPeripheral::interfacesRemoved(std::string_view, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kDevice) == 0) return;
    endLink("org.bluez.Error.DoesNotExist: the device is gone");
}

// ---- discovery ----

bool BluezPeripheral::servicesResolved() const {
    // Call with mutex_ held, as watchedOn_ is read here. The watched connection is used, not the
    // system's current one, so that the cache consulted belongs to the connection whose signals
    // reach propertiesChanged().
    const auto connection = watchedOn_.lock();
    if (!connection) return false;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(path_);
    return object && object->device.servicesResolved;
}

void BluezPeripheral::reportServices() {
    assert(ownsLink());
    // A Low Energy link always carries GATT services (a BlueZ peer shows at
    // least 0x1801). Resolved with none, and still none a moment later
    // (BlueZ may be exporting them again after a change of the remote's
    // database), the link BlueZ made is BR/EDR: for a dual-mode device (one
    // that advertises without "BR/EDR not supported") BlueZ 5.66's
    // Device1.Connect picks BR/EDR. Such a link would sit connected with
    // nothing to bind and drop after a few seconds; the attempt fails
    // instead, saying why.
    bool none = false;
    if (const auto connection = watchedOn_.lock()) {
        const auto cacheLock = connection->cache().lockForReading();
        none = childrenWith(connection->cache(), path_, kGattService).empty();
    }
    if (none) {
        if (!emptyRechecked_) {
            emptyRechecked_ = true;
            mainQueue().asyncAfter(kEmptyServicesRecheck, [weak = weak_from_this(), attempt = attempt_] {
                if (const auto self = weak.lock()) {
                    self->onLink([attempt](BluezPeripheral& peripheral, const Connection&) {
                        peripheral.recheckEmptyServices(attempt);
                    });
                }
            });
            return;
        }
        std::string address;
        if (const auto connection = watchedOn_.lock()) {
            const auto cacheLock = connection->cache().lockForReading();
            if (const BluezObject* object = connection->cache().find(path_)) address = object->device.address;
        }
        Log::line("BlueZ: the link to " + address +
                  " has no GATT services: BlueZ connected it over BR/EDR, not Low Energy (a dual-mode device; "
                  "BlueZ 5.66's Device1.Connect picks BR/EDR for it); the connection fails");
        ++attempt_;
        endLink("org.bluez.Error.NotAvailable: no GATT services on the link (BR/EDR, not Low Energy)");
        if (const auto connection = registry_.connection()) {
            connection->send(path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
        }
        return;
    }
    discoveryPending_ = false;
    servicesReported_ = true;
    publish();
    postToDelegate([](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidDiscoverServices(self, std::nullopt);
    });
}

void BluezPeripheral::recheckEmptyServices(std::uint64_t attempt) {
    if (attempt != attempt_ || link_ != Link::Up || !discoveryPending_) return;
    reportServices();
}

// Waiting and the bus thread's report of ServicesResolved are both the bus
// thread's, and the cache is read there: either this sees the property
// already set, or the bus thread's next ServicesResolved sees the discovery
// pending.
void BluezPeripheral::discoverServices() {
    onLinkNow([](BluezPeripheral& self, const Connection&) { self.discoverServicesOnLink(); });
}

void BluezPeripheral::discoverServicesOnLink() {
    if (link_ != Link::Up) return;
    discoveryPending_ = true;
    if (servicesResolved()) reportServices();
}

std::optional<std::vector<std::shared_ptr<ble::Service>>> BluezPeripheral::services() const {
    {
        std::lock_guard lock(publishedMutex_);
        if (!published_.servicesReported) return std::nullopt;
    }
    const auto connection = registry_.connection();
    std::vector<std::string> paths;
    if (connection) {
        const auto lock = connection->cache().lockForReading();
        paths = childrenWith(connection->cache(), path_, kGattService);
    }
    std::vector<std::shared_ptr<ble::Service>> list;
    list.reserve(paths.size());
    for (const std::string& path : paths) list.push_back(registry_.serviceFor(path));
    return list;
}

void BluezPeripheral::discoverCharacteristics(const std::shared_ptr<ble::Service>& service) {
    const auto mine = std::dynamic_pointer_cast<BluezService>(service);
    if (!mine || mine->peripheral().get() != this) return;
    onLinkNow([mine](BluezPeripheral& self, const Connection&) { self.discoverCharacteristicsOnLink(mine); });
}

void BluezPeripheral::discoverCharacteristicsOnLink(const std::shared_ptr<BluezService>& mine) {
    if (!servicesReported_) return;
    characteristicsReported_.insert(mine->path());
    publish();
    postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidDiscoverCharacteristics(self, mine, std::nullopt);
    });
}

std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> BluezPeripheral::characteristicsOf(
    const BluezService& service) const {
    {
        std::lock_guard lock(publishedMutex_);
        if (!published_.servicesReported || published_.characteristicsReported.count(service.path()) == 0) {
            return std::nullopt;
        }
    }
    const auto connection = registry_.connection();
    std::vector<std::string> paths;
    if (connection) {
        const auto lock = connection->cache().lockForReading();
        paths = childrenWith(connection->cache(), service.path(), kGattCharacteristic);
    }
    std::vector<std::shared_ptr<ble::Characteristic>> list;
    list.reserve(paths.size());
    for (const std::string& path : paths) list.push_back(registry_.characteristicFor(path));
    return list;
}

// ---- characteristic input and output ----

void BluezPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
    const auto mine = own(characteristic);
    if (!mine) return;
    onLinkNow([enabled, mine](BluezPeripheral& self, const Connection& connection) {
        self.setNotifyOnLink(enabled, mine, connection);
    });
}

void BluezPeripheral::setNotifyOnLink(bool enabled, const std::shared_ptr<BluezCharacteristic>& mine,
                                      const Connection& connection) {
    if (!connection) {
        postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
            delegate.peripheralDidUpdateNotificationState(
                self, mine, std::string("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus"));
        });
        return;
    }
    listenTo(mine, connection);
    subscribe(enabled, mine, connection);
}

void BluezPeripheral::subscribe(bool enabled, const std::shared_ptr<BluezCharacteristic>& mine,
                                const std::shared_ptr<BusConnection>& connection, bool mayAcquire) {
    assert(ownsLink());
    const auto subscribed = [this, mine] {
        postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
            delegate.peripheralDidUpdateNotificationState(self, mine, std::nullopt);
        });
    };
    const auto reader = acquiredReaders_.find(mine->path());
    if (reader != acquiredReaders_.end()) {
        if (enabled) {
            subscribed();
            return;
        }
        // What the socket holds still reaches the host, before the change.
        std::unique_ptr<AcquiredReader> closing = std::move(reader->second);
        acquiredReaders_.erase(reader);
        closing->finish();
        subscribed();
        return;
    }
    if (enabled && mayAcquire && offersAcquired(*connection, mine->path(), false)) {
        connection->call(
            mine->path(), kGattCharacteristicInterface, "AcquireNotify",
            [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 0) >= 0; }, kGattTimeout,
            replyOnLink([attempt = attempt_, mine](BluezPeripheral& self, const BusConnection::Reply& reply) {
                self.acquireNotifyAnswered(attempt, mine, reply);
            }));
        return;
    }
    connection->call(mine->path(), kGattCharacteristicInterface, enabled ? "StartNotify" : "StopNotify",
                     BusConnection::appendNothing, kGattTimeout,
                     [weak = weak_from_this(), mine](const BusConnection::Reply& reply) {
                         const auto self = weak.lock();
                         if (!self) return;
                         std::optional<std::string> error;
                         if (!reply.ok()) error = reply.error.text();
                         self->postToDelegate([mine, error](ble::PeripheralDelegate& delegate,
                                                            const std::shared_ptr<BluezPeripheral>& target) {
                             delegate.peripheralDidUpdateNotificationState(target, mine, error);
                         });
                     });
}

void BluezPeripheral::readValue(const std::shared_ptr<ble::Characteristic>& characteristic) {
    const auto mine = own(characteristic);
    if (!mine) return;
    onLinkNow([mine](BluezPeripheral& self, const Connection& connection) { self.readOnLink(mine, connection); });
}

void BluezPeripheral::readOnLink(const std::shared_ptr<BluezCharacteristic>& mine, const Connection& connection) {
    if (!connection) {
        postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
            delegate.peripheralDidUpdateValue(
                self, mine, std::nullopt,
                std::string("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus"));
        });
        return;
    }
    listenTo(mine, connection);
    mine->readStarted();
    connection->call(
        mine->path(), kGattCharacteristicInterface, "ReadValue",
        [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 0) >= 0; }, kGattTimeout,
        [weak = weak_from_this(), mine](const BusConnection::Reply& reply) {
            std::optional<ByteArray> value;
            std::optional<std::string> error;
            if (reply.ok()) {
                MessageReader reader(reply.message);
                ByteView bytes;
                const std::string what = "the reply of ReadValue of " + mine->path();
                if (!reader.hasSignature("ay") || !reader.readBytes(bytes)) {
                    const char* signature = sd_bus_message_get_signature(reply.message, 1);
                    Log::line("BlueZ: ignored " + what + ": signature " + (signature ? signature : "") +
                              ", expected ay");
                    error = "org.freedesktop.DBus.Error.InvalidSignature: ReadValue answered without bytes";
                } else if (bytes.size() > ObjectCache::kLongestValue) {
                    Log::line("BlueZ: ignored " + what + ": " + std::to_string(bytes.size()) +
                              " bytes, longer than any attribute (" + std::to_string(ObjectCache::kLongestValue) +
                              ")");
                    error = "org.freedesktop.DBus.Error.InvalidArgs: ReadValue answered more than an attribute holds";
                } else {
                    value.emplace(bytes.begin(), bytes.end());
                }
            } else {
                error = reply.error.text();
            }
            mine->readEnded();
            const auto self = weak.lock();
            if (!self) return;
            self->postToDelegate([mine, value = std::move(value), error = std::move(error)](
                                     ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& target) {
                delegate.peripheralDidUpdateValue(target, mine, value, error);
            });
        });
}

// The report is posted behind the values already waiting, so it comes once
// the host has taken them; drops meanwhile add to the count it prints.
std::size_t BluezPeripheral::admitValues(std::size_t count) {
    // Adds first and hands the surplus back, so two threads cannot both claim the last places.
    // Were the limit 100, with 98 waiting and 5 new: `before` is 98, 2 are admitted, 3 are
    // subtracted again and counted as dropped. A thread that sees the count before the surplus is
    // returned may admit fewer, not more.
    const std::size_t before = waitingValues_.fetch_add(count);
    const std::size_t admitted = before >= kMostWaitingValues ? 0 : std::min(count, kMostWaitingValues - before);
    if (admitted == count) return count;
    waitingValues_.fetch_sub(count - admitted);
    droppedValues_.fetch_add(count - admitted);
    // The exchange lets one report wait at a time, however many drops occur.
    if (!dropReportPosted_.exchange(true)) {
        mainQueue().async([self = shared_from_this()] {
            // The flag is cleared before the count is taken. In the other order, a drop falling
            // between the two steps would find a report still marked as posted and stay unreported
            // until the next drop.
            self->dropReportPosted_.store(false);
            const std::uint64_t dropped = self->droppedValues_.exchange(0);
            // Zero when the previous report, having cleared the flag, also took the drops this one
            // was posted for.
            if (dropped == 0) return;
            Log::line("BlueZ: dropped " + std::to_string(dropped) + " value updates of " + self->path_ +
                      ": the host took them more slowly than they came (at most " +
                      std::to_string(kMostWaitingValues) + " wait)");
        });
    }
    return admitted;
}

void BluezPeripheral::deliverValues(const std::shared_ptr<BluezCharacteristic>& characteristic,
                                    const AcquiredReader::Run& batch) {
    assert(mainQueue().isCurrent());
    // Looked up once a batch, not once a value: a device may notify
    // thousands of times a second.
    const auto target = delegate();
    if (!target) return;
    const std::shared_ptr<BluezPeripheral> self = shared_from_this();
    // One value object for the whole batch: each value reuses its capacity.
    std::optional<ByteArray> value(std::in_place);
    std::size_t begin = 0;
    for (const std::size_t end : batch.ends) {
        value->assign(batch.bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                      batch.bytes.begin() + static_cast<std::ptrdiff_t>(end));
        target->peripheralDidUpdateValue(self, characteristic, value, std::nullopt);
        begin = end;
    }
}

// Both types are calls with a reply: a write with response is answered once
// the device took it, and BlueZ refuses any write of the characteristic until
// then (the product sends the next one only after the answer); a command is
// answered once BlueZ has passed it on, which paces the writes without
// response to the link and keeps the bus's pending replies bounded.
void BluezPeripheral::writeValue(ByteView data, const std::shared_ptr<ble::Characteristic>& characteristic,
                                 ble::WriteType type) {
    const auto mine = own(characteristic);
    if (!mine) return;
    const bool withResponse = type == ble::WriteType::WithResponse;
    if (!withResponse && postedWrites_.load() == 0) {
        // The common case first, from the caller's thread: a socket open on
        // this link, and no write before this one still on its way to it.
        std::shared_ptr<AcquiredWriter> writer;
        {
            std::lock_guard lock(publishedMutex_);
            const auto entry = published_.openWriters.find(mine->path());
            if (entry != published_.openWriters.end()) writer = entry->second;
        }
        if (writer && !writer->hungUp() && writer->send(data)) return;
    }
    postedWrites_.fetch_add(1);
    // Counted from now, as the command it most likely becomes: the host that
    // asks canSendWriteWithoutResponse() next must see it.
    if (!withResponse) unansweredCommands_.fetch_add(1);
    onLink([piece = ByteArray(data.begin(), data.end()), mine, withResponse](BluezPeripheral& self,
                                                                            const Connection& connection) {
        self.writeOnLink(piece, mine, withResponse, connection);
        self.postedWrites_.fetch_sub(1);
    });
}

void BluezPeripheral::writeOnLink(const ByteArray& data, const std::shared_ptr<BluezCharacteristic>& mine,
                                  bool withResponse, const Connection& connection) {
    if (!connection) {
        if (!withResponse) {
            releaseCommand();
            return;
        }
        postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
            delegate.peripheralDidWriteValue(
                self, mine, std::string("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus"));
        });
        return;
    }
    if (withResponse) {
        const auto append = [&](sd_bus_message* message) {
            return sd_bus_message_append_array(message, 'y', data.data(), data.size()) >= 0 &&
                   sd_bus_message_append(message, "a{sv}", 1, "type", "s", "request") >= 0;
        };
        connection->call(mine->path(), kGattCharacteristicInterface, "WriteValue", append, kGattTimeout,
                         replyOnLink([attempt = attempt_, mine](BluezPeripheral& self, const BusConnection::Reply& reply) {
                             self.writeAnswered(attempt, mine, reply);
                         }));
        return;
    }
    {
        // A socket open on this link.
        const auto entry = acquiredWrites_.find(mine->path());
        if (entry != acquiredWrites_.end() && entry->second.state == AcquiredWrite::State::Open &&
            !entry->second.writer->hungUp() && entry->second.writer->send(data)) {
            releaseCommand();
            return;
        }
    }
    if (offersAcquired(*connection, mine->path(), true)) {
        std::shared_ptr<AcquiredWriter> writer;
        if (link_ == Link::Up) {
            auto [entry, fresh] = acquiredWrites_.try_emplace(mine->path());
            AcquiredWrite& state = entry->second;
            if (state.state == AcquiredWrite::State::Open && state.writer->hungUp()) {
                // BlueZ let the socket go while the link stayed: it is acquired anew.
                state = AcquiredWrite();
                fresh = true;
            }
            if (state.state == AcquiredWrite::State::Acquiring) {
                state.held.emplace_back(data.begin(), data.end());
                releaseCommand();
                if (!fresh) return;
                publish();
                connection->call(
                    mine->path(), kGattCharacteristicInterface, "AcquireWrite",
                    [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 0) >= 0; },
                    kGattTimeout,
                    replyOnLink([attempt = attempt_, mine](BluezPeripheral& self, const BusConnection::Reply& reply) {
                        self.acquireWriteAnswered(attempt, mine, reply);
                    }));
                return;
            }
            if (state.state == AcquiredWrite::State::Open) writer = state.writer;
        }
        // A socket that hung up just now: this piece goes as a command.
        if (writer && writer->send(data)) {
            releaseCommand();
            return;
        }
    }
    sendCommand(data, mine, connection, true);
}

void BluezPeripheral::releaseCommand() {
    if (unansweredCommands_.fetch_sub(1) == kMostUnansweredCommands) postReadyToSend();
}

void BluezPeripheral::sendCommand(ByteView data, const std::shared_ptr<BluezCharacteristic>& mine,
                                  const std::shared_ptr<BusConnection>& connection, bool counted) {
    const auto append = [&](sd_bus_message* message) {
        return sd_bus_message_append_array(message, 'y', data.data(), data.size()) >= 0 &&
               sd_bus_message_append(message, "a{sv}", 1, "type", "s", "command") >= 0;
    };
    if (!counted) unansweredCommands_.fetch_add(1);
    connection->call(mine->path(), kGattCharacteristicInterface, "WriteValue", append, kGattTimeout,
                     [weak = weak_from_this(), mine](const BusConnection::Reply& reply) {
                         if (const auto self = weak.lock()) self->commandAnswered(mine, reply);
                     });
}

// ---- acquired sockets ----

bool BluezPeripheral::offersAcquired(const BusConnection& connection, const std::string& path, bool forWrites) const {
    // Only when asked: bluetoothd 5.66 crashes when the client of an
    // acquired notification socket leaves the bus while bluetoothd still
    // holds its end (it frees the client with its bus name and uses it again
    // at the hang-up). A host that exits or is killed while AcquireNotify is
    // unanswered, its socket on the way, takes the system's daemon down.
    const char* setting = std::getenv("CORVEL_BLUEZ_ACQUIRE");
    if (!setting || std::strcmp(setting, "on") != 0) return false;
    const auto lock = connection.cache().lockForReading();
    const BluezObject* object = connection.cache().find(path);
    if (!object || (object->interfaces & kGattCharacteristic) == 0) return false;
    const GattCharacteristicProperties& characteristic = object->characteristic;
    if (forWrites) return characteristic.writeAcquired.has_value();
    // An indicating characteristic has no socket: its values must be confirmed.
    const bool notifies = std::find(characteristic.flags.begin(), characteristic.flags.end(), "notify") !=
                          characteristic.flags.end();
    return notifies && characteristic.notifyAcquired.has_value();
}

namespace {

// The socket and the MTU of an Acquire reply, the descriptor the plug-in's
// own; -1 when the reply holds none.
int socketOf(const BusConnection::Reply& reply, std::uint16_t& mtu) {
    int fd = -1;
    if (!reply.ok() || sd_bus_message_read(reply.message, "hq", &fd, &mtu) < 0) return -1;
    return takeDescriptor(fd);
}

}  // namespace

void BluezPeripheral::acquireWriteAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& mine,
                                           const BusConnection::Reply& reply) {
    assert(ownsLink());
    std::uint16_t mtu = 0;
    const int fd = socketOf(reply, mtu);
    const auto entry = acquiredWrites_.find(mine->path());
    if (attempt != attempt_ || link_ != Link::Up || entry == acquiredWrites_.end() ||
        entry->second.state != AcquiredWrite::State::Acquiring) {
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<ByteArray> held = std::move(entry->second.held);
    std::shared_ptr<AcquiredWriter> writer;
    if (fd >= 0) {
        // Its thread only posts: the ready callback comes from the main queue.
        writer = std::make_shared<AcquiredWriter>(fd, mtu, [weak = weak_from_this()] {
            mainQueue().async([weak] {
                if (const auto self = weak.lock()) self->postReadyToSend();
            });
        });
        entry->second.state = AcquiredWrite::State::Open;
        entry->second.writer = writer;
    } else {
        const std::string why = reply.ok() ? std::string("answered without a socket") : reply.error.text();
        Log::line("BlueZ: AcquireWrite of " + mine->path() + " refused (" + why +
                  "): writing without response with WriteValue");
        entry->second.state = AcquiredWrite::State::Refused;
    }
    const auto connection = registry_.connection();
    for (const ByteArray& piece : held) {
        if (writer && writer->send(piece)) continue;
        if (connection) sendCommand(piece, mine, connection);
    }
    // Published once what was held has gone: no later write may pass it.
    publish();
    postReadyToSend();
}

void BluezPeripheral::acquireNotifyAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& mine,
                                            const BusConnection::Reply& reply) {
    assert(ownsLink());
    std::uint16_t mtu = 0;
    const int fd = socketOf(reply, mtu);
    if (fd < 0) {
        const std::string why = reply.ok() ? std::string("answered without a socket") : reply.error.text();
        Log::line("BlueZ: AcquireNotify of " + mine->path() + " refused (" + why + "): subscribing with StartNotify");
        if (attempt != attempt_ || link_ != Link::Up) return;
        if (const auto connection = registry_.connection()) subscribe(true, mine, connection, false);
        return;
    }
    if (attempt != attempt_ || link_ != Link::Up) {
        close(fd);
        return;
    }
    acquiredReaders_[mine->path()] = std::make_unique<AcquiredReader>(
        fd, mine->path(), BusConnection::kLongestValueRun,
        [weak = std::weak_ptr<BluezCharacteristic>(mine)](AcquiredReader::Run& run) {
            // The link keeps the characteristic while its reader runs.
            if (const auto characteristic = weak.lock()) characteristic->postValues(run, true);
        },
        [weak = weak_from_this(), attempt, characteristic = std::weak_ptr<BluezCharacteristic>(mine)] {
            // On the reader's thread: the link's owner hears of it.
            const auto self = weak.lock();
            if (!self) return;
            self->onLink([attempt, characteristic](BluezPeripheral& peripheral, const Connection&) {
                if (const auto hungUp = characteristic.lock()) peripheral.acquiredNotifyHungUp(attempt, hungUp);
            });
        });
    postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidUpdateNotificationState(self, mine, std::nullopt);
    });
}

void BluezPeripheral::acquiredNotifyHungUp(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& mine) {
    assert(ownsLink());
    // A socket the plug-in closed itself (unsubscribed, the link's end) is no
    // longer listed; one of an earlier link is not this one's.
    if (attempt != attempt_ || link_ != Link::Up) return;
    const auto entry = acquiredReaders_.find(mine->path());
    if (entry == acquiredReaders_.end()) return;
    std::unique_ptr<AcquiredReader> gone = std::move(entry->second);
    acquiredReaders_.erase(entry);
    // BlueZ let the socket go while the link stays (another client's
    // StopNotify ends it, for one): the values keep coming through
    // StartNotify. The host subscribed once and hears of it once.
    Log::line("BlueZ: the acquired notification socket of " + mine->path() +
              " hung up while connected: subscribing with StartNotify");
    gone.reset();
    const auto connection = registry_.connection();
    if (!connection) return;
    connection->call(mine->path(), kGattCharacteristicInterface, "StartNotify", BusConnection::appendNothing,
                     kGattTimeout, [path = mine->path()](const BusConnection::Reply& reply) {
                         if (!reply.ok()) {
                             Log::line("BlueZ: StartNotify of " + path + " after its acquired socket hung up failed: " +
                                       reply.error.text());
                         }
                     });
}

void BluezPeripheral::closeAcquired() {
    assert(ownsLink());
    for (auto& [path, reader] : acquiredReaders_) reader->finish();
    acquiredReaders_.clear();
    acquiredWrites_.clear();
    publish();
}

void BluezPeripheral::postReadyToSend() {
    if (!canSendWriteWithoutResponse()) return;
    postToDelegate([](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralIsReadyToSendWriteWithoutResponse(self);
    });
}

void BluezPeripheral::writeAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                                    const BusConnection::Reply& reply) {
    assert(ownsLink());
    // The answer of a write on a link that has ended belongs to no write the
    // product still waits for.
    if (attempt != attempt_ || link_ != Link::Up) return;
    std::optional<std::string> error;
    if (!reply.ok()) error = reply.error.text();
    postToDelegate([characteristic, error = std::move(error)](ble::PeripheralDelegate& delegate,
                                                              const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidWriteValue(self, characteristic, error);
    });
}

void BluezPeripheral::commandAnswered(const std::shared_ptr<BluezCharacteristic>& characteristic,
                                      const BusConnection::Reply& reply) {
    if (!reply.ok()) {
        Log::line("BlueZ: a write without response to " + characteristic->path() + " failed: " + reply.error.text());
    }
    if (unansweredCommands_.fetch_sub(1) != kMostUnansweredCommands) return;
    postToDelegate([](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralIsReadyToSendWriteWithoutResponse(self);
    });
}

bool BluezPeripheral::canSendWriteWithoutResponse() const {
    std::vector<std::shared_ptr<AcquiredWriter>> writers;
    {
        std::lock_guard lock(publishedMutex_);
        if (published_.acquiring) return false;
        for (const auto& [path, writer] : published_.openWriters) writers.push_back(writer);
    }
    for (const auto& writer : writers) {
        if (!writer->canSend()) return false;
    }
    return unansweredCommands_.load() < kMostUnansweredCommands;
}

std::size_t BluezPeripheral::maximumWriteValueLength(ble::WriteType type) const {
    if (type == ble::WriteType::WithResponse) return kLongestWriteWithResponse;
    constexpr std::uint16_t kHeader = 3;
    {
        // The acquired socket's MTU is the link's, as BlueZ gave it.
        std::vector<std::shared_ptr<AcquiredWriter>> writers;
        {
            std::lock_guard lock(publishedMutex_);
            for (const auto& [path, writer] : published_.openWriters) writers.push_back(writer);
        }
        std::optional<std::uint16_t> socketMtu;
        for (const auto& writer : writers) {
            if (writer->hungUp()) continue;
            socketMtu = std::min(socketMtu.value_or(writer->mtu()), writer->mtu());
        }
        if (socketMtu && *socketMtu > kHeader) return static_cast<std::size_t>(*socketMtu - kHeader);
    }
    const auto connection = registry_.connection();
    if (!connection) return kDefaultWriteWithoutResponse;
    // The MTU is the link's: every characteristic of the device reports the
    // same; the smallest one reported is taken should they ever differ.
    std::optional<std::uint16_t> mtu;
    const ObjectCache& cache = connection->cache();
    const auto lock = cache.lockForReading();
    for (const std::string& service : childrenWith(cache, path_, kGattService)) {
        for (const std::string& path : childrenWith(cache, service, kGattCharacteristic)) {
            const BluezObject* object = cache.find(path);
            if (object && object->characteristic.mtu) mtu = std::min(mtu.value_or(*object->characteristic.mtu),
                                                                      *object->characteristic.mtu);
        }
    }
    if (!mtu || *mtu <= kHeader) return kDefaultWriteWithoutResponse;
    return static_cast<std::size_t>(*mtu - kHeader);
}

}  // namespace corvel::bluez
