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
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ble::PeripheralDelegate> BluezPeripheral::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

template <typename Deliver>
void BluezPeripheral::postToCentral(Deliver&& deliver) {
    mainQueue().async([central = central_, self = shared_from_this(), deliver = std::forward<Deliver>(deliver)] {
        if (const auto target = central.lock()) deliver(*target, self);
    });
}

template <typename Deliver>
void BluezPeripheral::postToDelegate(Deliver&& deliver) {
    mainQueue().async([self = shared_from_this(), deliver = std::forward<Deliver>(deliver)] {
        if (const auto target = self->delegate()) deliver(*target, self);
    });
}

std::shared_ptr<BluezCharacteristic> BluezPeripheral::own(const std::shared_ptr<ble::Characteristic>& characteristic) const {
    auto mine = std::dynamic_pointer_cast<BluezCharacteristic>(characteristic);
    if (!mine || !mine->owner() || mine->owner()->peripheral().get() != this) return nullptr;
    return mine;
}

// ---- link ----

void BluezPeripheral::connect(const std::shared_ptr<BluezCentral>& central) {
    const auto connection = registry_.connection();
    std::uint64_t attempt = 0;
    {
        std::lock_guard lock(mutex_);
        attempt = ++attempt_;
        link_ = Link::Connecting;
        central_ = central;
        resetDiscoveryLocked();
        if (!connection || connection->ended()) {
            endLinkLocked("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus");
            return;
        }
        // The watch is in place before Connect goes out, so no change of
        // Connected after the call can be missed.
        if (watchedOn_.lock() != connection) {
            deviceWatch_ = connection->watch(path_, weak_from_this());
            watchedOn_ = connection;
        }
    }
    registry_.addLink(shared_from_this());
    connection->call(path_, kDeviceInterface, "Connect", BusConnection::appendNothing, kConnectTimeout,
                     [weak = weak_from_this(), attempt](const BusConnection::Reply& reply) {
                         if (const auto self = weak.lock()) self->connectAnswered(attempt, reply);
                     });
}

void BluezPeripheral::connectAnswered(std::uint64_t attempt, const BusConnection::Reply& reply) {
    bool stopAttempt = false;
    {
        std::lock_guard lock(mutex_);
        if (attempt != attempt_ || link_ != Link::Connecting) return;
        const Outcome outcome = reply.outcome("Connect");
        if (outcome != Outcome::Done) {
            // Unanswered, BlueZ may still be trying: it is told to stop.
            stopAttempt = outcome == Outcome::TimedOut;
            endLinkLocked(reply.error.text());
        } else {
            // A successful reply is the connection: bluetoothd answers
            // Connect only once the ATT channel is up, and fails the call
            // instead when the link goes before that. Connected is not a
            // reliable witness: bluetoothd 5.66 marks the link connected
            // when the ATT socket connects, and when the kernel's
            // connection event comes after that, it finds the link
            // "already connected" and never signals Connected true (its
            // Get answers true). The end of this link is Connected false,
            // the device's removal or the adapter's loss.
            link_ = Link::Up;
            postToCentral([](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
                central.deliverConnect(self);
            });
        }
    }
    if (stopAttempt) {
        if (const auto connection = registry_.connection()) {
            connection->send(path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
        }
    }
}

void BluezPeripheral::endLinkLocked(const std::string& reason) {
    // The values the sockets still hold go to the host before the link's end.
    closeAcquiredLocked();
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
    resetDiscoveryLocked();
}

void BluezPeripheral::resetDiscoveryLocked() {
    closeAcquiredLocked();
    discoveryPending_ = false;
    emptyRechecked_ = false;
    servicesReported_ = false;
    characteristicsReported_.clear();
    listened_.clear();
}

void BluezPeripheral::listenTo(const std::shared_ptr<BluezCharacteristic>& characteristic,
                               const std::shared_ptr<BusConnection>& connection) {
    characteristic->watchValues(connection);
    std::lock_guard lock(mutex_);
    if (std::find(listened_.begin(), listened_.end(), characteristic) == listened_.end()) {
        listened_.push_back(characteristic);
    }
}

void BluezPeripheral::cancel() {
    {
        std::lock_guard lock(mutex_);
        ++attempt_;
        link_ = Link::Idle;
        resetDiscoveryLocked();
    }
    if (const auto connection = registry_.connection()) {
        connection->send(path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
    }
}

void BluezPeripheral::linkLost(const std::string& reason) {
    std::lock_guard lock(mutex_);
    endLinkLocked(reason);
}

void BluezPeripheral::propertiesChanged(std::string_view, unsigned interface, std::uint32_t changed,
                                        const BluezObject& object) {
    assert(BusConnection::onABusThread());
    if (interface != kDevice) return;
    std::lock_guard lock(mutex_);
    if ((changed & kConnected) != 0) {
        if (object.device.connected && link_ == Link::Connecting) {
            link_ = Link::Up;
            postToCentral([](BluezCentral& central, const std::shared_ptr<BluezPeripheral>& self) {
                central.deliverConnect(self);
            });
        } else if (!object.device.connected && link_ == Link::Up) {
            endLinkLocked("org.bluez.Error.NotConnected: link lost");
        }
    }
    if ((changed & kServicesResolved) != 0 && object.device.servicesResolved && discoveryPending_ &&
        link_ == Link::Up) {
        reportServicesLocked();
    }
}

void BluezPeripheral::interfacesRemoved(std::string_view, unsigned removed, const BluezObject&) {
    assert(BusConnection::onABusThread());
    if ((removed & kDevice) == 0) return;
    std::lock_guard lock(mutex_);
    endLinkLocked("org.bluez.Error.DoesNotExist: the device is gone");
}

// ---- discovery ----

bool BluezPeripheral::servicesResolved() const {
    const auto connection = watchedOn_.lock();
    if (!connection) return false;
    const auto lock = connection->cache().lockForReading();
    const BluezObject* object = connection->cache().find(path_);
    return object && object->device.servicesResolved;
}

void BluezPeripheral::reportServicesLocked() {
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
                if (const auto self = weak.lock()) self->recheckEmptyServices(attempt);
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
        // Taken down from the queue: no bus call is made under this lock.
        mainQueue().async([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self) return;
            if (const auto connection = self->registry_.connection()) {
                connection->send(self->path_, kDeviceInterface, "Disconnect", BusConnection::appendNothing);
            }
        });
        ++attempt_;
        endLinkLocked("org.bluez.Error.NotAvailable: no GATT services on the link (BR/EDR, not Low Energy)");
        return;
    }
    discoveryPending_ = false;
    servicesReported_ = true;
    postToDelegate([](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidDiscoverServices(self, std::nullopt);
    });
}

void BluezPeripheral::recheckEmptyServices(std::uint64_t attempt) {
    std::lock_guard lock(mutex_);
    if (attempt != attempt_ || link_ != Link::Up || !discoveryPending_) return;
    reportServicesLocked();
}

// Waiting and the bus thread's report of ServicesResolved meet under one
// lock, and the cache is read inside it: either this call sees the property
// already set, or the bus thread sees the discovery pending.
void BluezPeripheral::discoverServices() {
    std::lock_guard lock(mutex_);
    if (link_ != Link::Up) return;
    discoveryPending_ = true;
    if (servicesResolved()) reportServicesLocked();
}

std::optional<std::vector<std::shared_ptr<ble::Service>>> BluezPeripheral::services() const {
    {
        std::lock_guard lock(mutex_);
        if (!servicesReported_) return std::nullopt;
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
    std::lock_guard lock(mutex_);
    if (!servicesReported_) return;
    characteristicsReported_.insert(mine->path());
    postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidDiscoverCharacteristics(self, mine, std::nullopt);
    });
}

std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> BluezPeripheral::characteristicsOf(
    const BluezService& service) const {
    {
        std::lock_guard lock(mutex_);
        if (!servicesReported_ || characteristicsReported_.count(service.path()) == 0) return std::nullopt;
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
    const auto connection = registry_.connection();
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
    const auto subscribed = [this, mine] {
        postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
            delegate.peripheralDidUpdateNotificationState(self, mine, std::nullopt);
        });
    };
    {
        std::unique_lock lock(mutex_);
        const auto reader = acquiredReaders_.find(mine->path());
        if (reader != acquiredReaders_.end()) {
            if (enabled) {
                lock.unlock();
                subscribed();
                return;
            }
            // What the socket holds still reaches the host, before the change.
            std::unique_ptr<AcquiredReader> closing = std::move(reader->second);
            acquiredReaders_.erase(reader);
            lock.unlock();
            closing->finish();
            subscribed();
            return;
        }
    }
    if (enabled && mayAcquire && offersAcquired(*connection, mine->path(), false)) {
        std::uint64_t attempt = 0;
        {
            std::lock_guard lock(mutex_);
            attempt = attempt_;
        }
        connection->call(
            mine->path(), kGattCharacteristicInterface, "AcquireNotify",
            [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 0) >= 0; }, kGattTimeout,
            [weak = weak_from_this(), attempt, mine](const BusConnection::Reply& reply) {
                if (const auto self = weak.lock()) self->acquireNotifyAnswered(attempt, mine, reply);
            });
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
    const auto connection = registry_.connection();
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
    const std::size_t before = waitingValues_.fetch_add(count);
    const std::size_t admitted = before >= kMostWaitingValues ? 0 : std::min(count, kMostWaitingValues - before);
    if (admitted == count) return count;
    waitingValues_.fetch_sub(count - admitted);
    droppedValues_.fetch_add(count - admitted);
    if (!dropReportPosted_.exchange(true)) {
        mainQueue().async([self = shared_from_this()] {
            self->dropReportPosted_.store(false);
            const std::uint64_t dropped = self->droppedValues_.exchange(0);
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
    const auto connection = registry_.connection();
    if (!connection) {
        if (withResponse) {
            postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
                delegate.peripheralDidWriteValue(
                    self, mine, std::string("org.freedesktop.DBus.Error.Disconnected: no connection to the system bus"));
            });
        }
        return;
    }
    const auto append = [&](sd_bus_message* message) {
        return sd_bus_message_append_array(message, 'y', data.data(), data.size()) >= 0 &&
               sd_bus_message_append(message, "a{sv}", 1, "type", "s", withResponse ? "request" : "command") >= 0;
    };
    if (withResponse) {
        std::uint64_t attempt = 0;
        {
            std::lock_guard lock(mutex_);
            attempt = attempt_;
        }
        connection->call(mine->path(), kGattCharacteristicInterface, "WriteValue", append, kGattTimeout,
                         [weak = weak_from_this(), attempt, mine](const BusConnection::Reply& reply) {
                             if (const auto self = weak.lock()) self->writeAnswered(attempt, mine, reply);
                         });
        return;
    }
    {
        // The common case first: a socket open on this link.
        std::shared_ptr<AcquiredWriter> writer;
        {
            std::lock_guard lock(mutex_);
            const auto entry = acquiredWrites_.find(mine->path());
            if (entry != acquiredWrites_.end() && entry->second.state == AcquiredWrite::State::Open &&
                !entry->second.writer->hungUp()) {
                writer = entry->second.writer;
            }
        }
        if (writer && writer->send(data)) return;
    }
    if (offersAcquired(*connection, mine->path(), true)) {
        std::shared_ptr<AcquiredWriter> writer;
        bool acquire = false;
        std::uint64_t attempt = 0;
        {
            std::lock_guard lock(mutex_);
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
                    if (!fresh) return;
                    acquire = true;
                    attempt = attempt_;
                } else if (state.state == AcquiredWrite::State::Open) {
                    writer = state.writer;
                }
            }
        }
        if (acquire) {
            connection->call(
                mine->path(), kGattCharacteristicInterface, "AcquireWrite",
                [](sd_bus_message* message) { return sd_bus_message_append(message, "a{sv}", 0) >= 0; },
                kGattTimeout, [weak = weak_from_this(), attempt, mine](const BusConnection::Reply& reply) {
                    if (const auto self = weak.lock()) self->acquireWriteAnswered(attempt, mine, reply);
                });
            return;
        }
        // A socket that hung up just now: this piece goes as a command.
        if (writer && writer->send(data)) return;
    }
    sendCommand(data, mine, connection);
}

void BluezPeripheral::sendCommand(ByteView data, const std::shared_ptr<BluezCharacteristic>& mine,
                                  const std::shared_ptr<BusConnection>& connection) {
    const auto append = [&](sd_bus_message* message) {
        return sd_bus_message_append_array(message, 'y', data.data(), data.size()) >= 0 &&
               sd_bus_message_append(message, "a{sv}", 1, "type", "s", "command") >= 0;
    };
    unansweredCommands_.fetch_add(1);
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
    std::uint16_t mtu = 0;
    const int fd = socketOf(reply, mtu);
    {
        std::lock_guard lock(mutex_);
        const auto entry = acquiredWrites_.find(mine->path());
        if (attempt != attempt_ || link_ != Link::Up || entry == acquiredWrites_.end() ||
            entry->second.state != AcquiredWrite::State::Acquiring) {
            if (fd >= 0) close(fd);
            return;
        }
    }
    std::shared_ptr<AcquiredWriter> writer;
    if (fd >= 0) {
        // Its thread only posts: the ready callback comes from the main queue.
        writer = std::make_shared<AcquiredWriter>(fd, mtu, [weak = weak_from_this()] {
            mainQueue().async([weak] {
                if (const auto self = weak.lock()) self->postReadyToSend();
            });
        });
    } else {
        const std::string why = reply.ok() ? std::string("answered without a socket") : reply.error.text();
        Log::line("BlueZ: AcquireWrite of " + mine->path() + " refused (" + why +
                  "): writing without response with WriteValue");
    }
    // What was held goes first, in order. The state stays "acquiring" until
    // nothing is held, so that a write made meanwhile joins the held ones
    // instead of passing them on the socket or as a command of its own.
    const auto connection = registry_.connection();
    for (;;) {
        std::vector<ByteArray> held;
        {
            std::lock_guard lock(mutex_);
            const auto entry = acquiredWrites_.find(mine->path());
            // The link ended meanwhile: what is held went with it.
            if (attempt != attempt_ || entry == acquiredWrites_.end()) return;
            if (entry->second.held.empty()) {
                entry->second.state = writer ? AcquiredWrite::State::Open : AcquiredWrite::State::Refused;
                entry->second.writer = writer;
                break;
            }
            held.swap(entry->second.held);
        }
        for (const ByteArray& piece : held) {
            if (writer && writer->send(piece)) continue;
            if (connection) sendCommand(piece, mine, connection);
        }
    }
    postReadyToSend();
}

void BluezPeripheral::acquireNotifyAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& mine,
                                            const BusConnection::Reply& reply) {
    std::uint16_t mtu = 0;
    const int fd = socketOf(reply, mtu);
    if (fd < 0) {
        const std::string why = reply.ok() ? std::string("answered without a socket") : reply.error.text();
        Log::line("BlueZ: AcquireNotify of " + mine->path() + " refused (" + why + "): subscribing with StartNotify");
        {
            std::lock_guard lock(mutex_);
            if (attempt != attempt_ || link_ != Link::Up) return;
        }
        if (const auto connection = registry_.connection()) subscribe(true, mine, connection, false);
        return;
    }
    auto reader = std::make_unique<AcquiredReader>(
        fd, mine->path(), BusConnection::kLongestValueRun,
        [weak = std::weak_ptr<BluezCharacteristic>(mine)](AcquiredReader::Run& run) {
            // The link keeps the characteristic while its reader runs.
            if (const auto characteristic = weak.lock()) characteristic->postValues(run, true);
        },
        [weak = weak_from_this(), attempt, characteristic = std::weak_ptr<BluezCharacteristic>(mine)] {
            mainQueue().async([weak, attempt, characteristic] {
                const auto self = weak.lock();
                const auto hungUp = characteristic.lock();
                if (self && hungUp) self->acquiredNotifyHungUp(attempt, hungUp);
            });
        });
    {
        std::lock_guard lock(mutex_);
        if (attempt != attempt_ || link_ != Link::Up) return;
        acquiredReaders_[mine->path()] = std::move(reader);
    }
    postToDelegate([mine](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralDidUpdateNotificationState(self, mine, std::nullopt);
    });
}

void BluezPeripheral::acquiredNotifyHungUp(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& mine) {
    std::unique_ptr<AcquiredReader> gone;
    {
        std::lock_guard lock(mutex_);
        // A socket the plug-in closed itself (unsubscribed, the link's end)
        // is no longer listed; one of an earlier link is not this one's.
        if (attempt != attempt_ || link_ != Link::Up) return;
        const auto entry = acquiredReaders_.find(mine->path());
        if (entry == acquiredReaders_.end()) return;
        gone = std::move(entry->second);
        acquiredReaders_.erase(entry);
    }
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

void BluezPeripheral::closeAcquiredLocked() {
    for (auto& [path, reader] : acquiredReaders_) reader->finish();
    acquiredReaders_.clear();
    acquiredWrites_.clear();
}

void BluezPeripheral::postReadyToSend() {
    if (!canSendWriteWithoutResponse()) return;
    postToDelegate([](ble::PeripheralDelegate& delegate, const std::shared_ptr<BluezPeripheral>& self) {
        delegate.peripheralIsReadyToSendWriteWithoutResponse(self);
    });
}

void BluezPeripheral::writeAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                                    const BusConnection::Reply& reply) {
    {
        // The answer of a write on a link that has ended belongs to no write
        // the product still waits for.
        std::lock_guard lock(mutex_);
        if (attempt != attempt_ || link_ != Link::Up) return;
    }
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
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, write] : acquiredWrites_) {
            if (write.state == AcquiredWrite::State::Acquiring) return false;
            if (write.state == AcquiredWrite::State::Open && !write.writer->canSend()) return false;
        }
    }
    return unansweredCommands_.load() < kMostUnansweredCommands;
}

std::size_t BluezPeripheral::maximumWriteValueLength(ble::WriteType type) const {
    if (type == ble::WriteType::WithResponse) return kLongestWriteWithResponse;
    constexpr std::uint16_t kHeader = 3;
    {
        // The acquired socket's MTU is the link's, as BlueZ gave it.
        std::lock_guard lock(mutex_);
        std::optional<std::uint16_t> socketMtu;
        for (const auto& [path, write] : acquiredWrites_) {
            if (write.state != AcquiredWrite::State::Open || write.writer->hungUp()) continue;
            socketMtu = std::min(socketMtu.value_or(write.writer->mtu()), write.writer->mtu());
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
