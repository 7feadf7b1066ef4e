/*
 * Simulates a Low Energy peripheral: its connection, discovery, reads, writes and notifications.
 * connectFrom makes the link Pending, and a delayed answer on the central's queue turns it Up or
 * Down. GATT requests are ignored unless the link is Up, and their results are posted as callbacks
 * instead of being called directly. Losing the link discards the queued GATT callbacks and resets
 * the state that belonged to it. The world lock guards the fields, and helpers ending in Locked
 * expect it to be held.
 */
#include "sim/SimPeripheral.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "sim/SimCentral.h"
#include "sim/SimCharacteristic.h"
#include "sim/SimService.h"

namespace corvel::sim {
namespace {

// These numbers arrive as plain ints through setDiscoveryMode, which ignores any other value.
constexpr int kDiscoveryOnRequest = 0;
constexpr int kDiscoveryKnown = 1;
constexpr int kDiscoveryFails = 2;

constexpr int kConnectAnswered = 0;
constexpr int kConnectNeverAnswered = 1;
constexpr int kConnectFails = 2;

const char* const kDiscoveryError = "Service discovery failed.";
const char* const kConnectError = "The connection attempt failed.";
const char* const kLinkLostError = "The peripheral disconnected.";
const char* const kWriteInProgressError = "In progress: a write with response to this characteristic is unanswered.";

// A paced link's unit of time, and how long it takes to answer a write with response.
constexpr double kPaceSeconds = 0.001;

constexpr int kMinimumMtu = 23;
// The ATT header of a write; the rest of an MTU is the value.
constexpr std::size_t kWriteHeader = 3;
// A write with response may be a long (prepared) write, up to the longest attribute value.
constexpr std::size_t kLongestAttributeValue = 512;

}  // namespace

template <class Call>
void SimPeripheral::postToCentralLocked(Call call) {
    // The callback carries no peripheral tag, so neither discardAnswerLocked nor linkDownLocked
    // removes it. A disconnect report therefore survives the clean-up that goes with it.
    if (std::shared_ptr<SimCentral> central = central_.lock()) {
        central->postLocked(nullptr, std::move(call));
    }
}

template <class Arrive, class Call>
void SimPeripheral::postAnswerLocked(Arrive arrive, Call call) {
    std::shared_ptr<SimCentral> central = central_.lock();
    if (!central) {
        return;
    }
    TaskTag tag;
    // The tag lets discardAnswerLocked find this answer. Discarding it drops both the state change
    // in `arrive` and the callback, so the two cannot come apart.
    tag.connectingPeripheral = handle_;
    central->postLocked(kAnswerDelaySeconds, tag,
                        [arrive = std::move(arrive)](const SimCentral&) {
                            // Runs under the world lock just before the delegate is looked up, so
                            // the link changes state even if the central has no delegate left.
                            // Returning true keeps the callback.
                            arrive();
                            return true;
                        },
                        std::move(call));
}

SimPeripheral::SimPeripheral(int handle, std::optional<std::string> name, std::string identifier)
    : handle_(handle), identifier_(std::move(identifier)), name_(std::move(name)) {}

std::optional<std::string> SimPeripheral::name() const {
    auto lock = SimWorld::instance().lock();
    return name_;
}

std::optional<std::string> SimPeripheral::identifier() const {
    auto lock = SimWorld::instance().lock();
    // The world can be set to hide identifiers, which makes every peripheral answer as if it had
    // none.
    if (!SimWorld::instance().identifiersAvailableLocked()) {
        return std::nullopt;
    }
    return identifier_;
}

void SimPeripheral::setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) {
    auto lock = SimWorld::instance().lock();
    delegate_ = std::move(delegate);
}

std::optional<std::vector<std::shared_ptr<ble::Service>>> SimPeripheral::services() const {
    auto lock = SimWorld::instance().lock();
    // No value means not discovered yet; an empty list means discovered and without services.
    if (!servicesKnown_) {
        return std::nullopt;
    }
    return std::vector<std::shared_ptr<ble::Service>>(services_.begin(), services_.end());
}

void SimPeripheral::discoverServices() {
    auto lock = SimWorld::instance().lock();
    if (link_ != Link::Up) {
        return;
    }
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    if (discoveryMode_ == kDiscoveryFails) {
        // A failed discovery leaves servicesKnown_ as it was; only the error is reported.
        postGattLocked(nullptr, [self](ble::PeripheralDelegate& delegate) {
            delegate.peripheralDidDiscoverServices(self, std::string(kDiscoveryError));
        });
        return;
    }
    // The services become known when the answer arrives, not when it is requested, so services()
    // does not reveal them early.
    postGattLocked([this] { servicesKnown_ = true; },
                   [self](ble::PeripheralDelegate& delegate) {
                       delegate.peripheralDidDiscoverServices(self, std::nullopt);
                   });
}

void SimPeripheral::discoverCharacteristics(const std::shared_ptr<ble::Service>& service) {
    std::shared_ptr<SimService> own = std::dynamic_pointer_cast<SimService>(service);
    auto lock = SimWorld::instance().lock();
    // The cast gives null for a null service or one of another implementation. Such a service, one
    // of another peripheral, or a link that is not up ends the request without a callback.
    if (!own || own->peripheral().get() != this || link_ != Link::Up) {
        return;
    }
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    postGattLocked([own] { own->setCharacteristicsKnownLocked(true); },
                   [self, own](ble::PeripheralDelegate& delegate) {
                       delegate.peripheralDidDiscoverCharacteristics(self, own, std::nullopt);
                   });
}

void SimPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
    auto lock = SimWorld::instance().lock();
    std::shared_ptr<SimCharacteristic> own = ownCharacteristicLocked(characteristic);
    if (!own || link_ != Link::Up) {
        return;
    }
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    // The device acts on the request as soon as it arrives; only the answer
    // comes on a later turn. Requests reach a device before any write made
    // after them, so a host that writes from inside OnConnected (right after
    // notifications were requested) gets the device's reply, as on a real link.
    std::optional<std::string> error = enabled ? own->takeNotifyErrorLocked() : std::nullopt;
    own->setNotifyingLocked(enabled && !error);
    postGattLocked(nullptr, [self, own, error = std::move(error)](ble::PeripheralDelegate& delegate) {
        delegate.peripheralDidUpdateNotificationState(self, own, error);
    });
}

void SimPeripheral::readValue(const std::shared_ptr<ble::Characteristic>& characteristic) {
    auto lock = SimWorld::instance().lock();
    std::shared_ptr<SimCharacteristic> own = ownCharacteristicLocked(characteristic);
    if (!own || link_ != Link::Up) {
        return;
    }
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    // The value is copied at the time of the request, so a setValue made before the callback runs
    // does not change this answer.
    postGattLocked(nullptr, [self, own, value = own->valueLocked()](ble::PeripheralDelegate& delegate) {
        delegate.peripheralDidUpdateValue(self, own, value, std::nullopt);
    });
}

void SimPeripheral::writeValue(ByteView data, const std::shared_ptr<ble::Characteristic>& characteristic,
                               ble::WriteType type) {
    SimWorld& world = SimWorld::instance();
    // These are filled under the lock and used after it is released, because the observer is
    // foreign code and the loopback's notify takes the lock itself.
    SimWorld::WriteObserver observer;
    std::shared_ptr<SimCharacteristic> own;
    std::shared_ptr<SimCharacteristic> loopback;
    {
        auto lock = world.lock();
        own = ownCharacteristicLocked(characteristic);
        if (!own || link_ != Link::Up) {
            return;
        }
        // Comes before the observer and the loopback, so a refused or lost write reaches neither.
        if (!takePacedWriteLocked(own, type)) {
            return;
        }
        observer = world.writeObserverLocked();
        loopback = own->loopbackLocked();
        // Anything past the limit is cut off silently. With an MTU of 23, a 25-byte write without
        // response keeps its first 20 bytes.
        data = data.first(std::min(data.size(), maximumWriteValueLengthLocked(type)));
    }
    const ByteArray bytes(data.begin(), data.end());
    if (observer.fn != nullptr) {
        observer.fn(observer.context, handle_, own->handle(), bytes.data(), bytes.size(),
                    type == ble::WriteType::WithResponse ? 0 : 1);
    }
    if (loopback) {
        loopback->notify(bytes);
    }
}

// Decides whether a write reaches the device and queues whatever callback it causes. False means
// the write was refused or lost.
bool SimPeripheral::takePacedWriteLocked(const std::shared_ptr<SimCharacteristic>& own, ble::WriteType type) {
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    const auto answer = [self, own](std::optional<std::string> error) {
        return [self, own, error = std::move(error)](ble::PeripheralDelegate& delegate) {
            delegate.peripheralDidWriteValue(self, own, error);
        };
    };
    if (type == ble::WriteType::WithResponse) {
        // A scripted error comes before any pacing, so it also works on an unpaced link, and the
        // refused write is not counted in lost_.
        if (std::optional<std::string> error = own->takeWriteErrorLocked()) {
            postGattLocked(nullptr, answer(std::move(error)));
            return false;
        }
    }
    // Pace 0 means no limit: the write always passes, and a write with response is confirmed
    // without the paced delay.
    if (pace_ == 0) {
        if (type == ble::WriteType::WithResponse) {
            postGattLocked(nullptr, answer(std::nullopt));
        }
        return true;
    }
    const double now = SimWorld::instance().nowLocked();
    if (type == ble::WriteType::WithResponse) {
        const int handle = own->handle();
        // On a paced link each characteristic may have one unanswered write with response. A
        // second one counts as lost and gets an error, while writes to other characteristics still
        // pass and none of them use up the window.
        if (std::find(unanswered_.begin(), unanswered_.end(), handle) != unanswered_.end()) {
            ++lost_;
            postGattLocked(nullptr, answer(std::string(kWriteInProgressError)));
            return false;
        }
        unanswered_.push_back(handle);
        postGattLocked(
            kPaceSeconds,
            [this, handle] {
                // Cleared before the delegate hears of the answer, so it can write to the same
                // characteristic again from inside the callback.
                const auto found = std::find(unanswered_.begin(), unanswered_.end(), handle);
                if (found != unanswered_.end()) {
                    unanswered_.erase(found);
                }
            },
            answer(std::nullopt));
        return true;
    }
    if (!canSendLocked()) {
        // A lost write without response causes no callback; only the counter shows it.
        ++lost_;
        return false;
    }
    // The window starts with the first write after the last one ended, not on a fixed grid. With
    // pace 2, the first write opens it, the second fills it and queues the ready callback for its
    // end, and a third in the same millisecond is lost.
    if (now >= windowEnd_) {
        windowEnd_ = now + kPaceSeconds;
        windowTaken_ = 0;
    }
    if (++windowTaken_ == pace_) {
        // The link can send again when its millisecond is over; the window
        // is closed by the callback itself, so that the delegate always finds
        // the link ready.
        postGattLocked(
            windowEnd_ - now,
            [this] {
                windowTaken_ = 0;
                windowEnd_ = 0.0;
            },
            [self](ble::PeripheralDelegate& delegate) { delegate.peripheralIsReadyToSendWriteWithoutResponse(self); });
    }
    return true;
}

bool SimPeripheral::canSendWriteWithoutResponse() const {
    auto lock = SimWorld::instance().lock();
    return canSendLocked();
}

bool SimPeripheral::canSendLocked() const {
    // The time check covers a window that is over but whose ready callback has not run yet.
    return pace_ == 0 || windowTaken_ < pace_ || SimWorld::instance().nowLocked() >= windowEnd_;
}

void SimPeripheral::setLinkPace(int writesPerMs) {
    auto lock = SimWorld::instance().lock();
    // Negative paces become 0, which removes the limit.
    pace_ = std::max(writesPerMs, 0);
}

int SimPeripheral::lostWrites() const {
    auto lock = SimWorld::instance().lock();
    return lost_;
}

void SimPeripheral::setName(std::optional<std::string> name) {
    auto lock = SimWorld::instance().lock();
    name_ = std::move(name);
}

void SimPeripheral::setDiscoveryMode(int mode) {
    if (mode != kDiscoveryOnRequest && mode != kDiscoveryKnown && mode != kDiscoveryFails) {
        return;
    }
    auto lock = SimWorld::instance().lock();
    discoveryMode_ = mode;
    // On a live link the tree becomes known at once; otherwise this waits for the next connection.
    // Changing to another mode does not hide a known tree until the link goes down.
    if (mode == kDiscoveryKnown && link_ == Link::Up) {
        linkUpNowLocked();
    }
}

void SimPeripheral::setConnectMode(int mode) {
    if (mode != kConnectAnswered && mode != kConnectNeverAnswered && mode != kConnectFails) {
        return;
    }
    auto lock = SimWorld::instance().lock();
    connectMode_ = mode;
}

void SimPeripheral::setMtu(int mtu) {
    auto lock = SimWorld::instance().lock();
    // 0 removes the limit and anything else below 23 is raised to 23, so subtracting the 3-byte
    // header later leaves at least 20 and cannot wrap.
    mtu_ = mtu == 0 ? 0 : std::max(mtu, kMinimumMtu);
}

std::size_t SimPeripheral::maximumWriteValueLength(ble::WriteType type) const {
    auto lock = SimWorld::instance().lock();
    return maximumWriteValueLengthLocked(type);
}

std::size_t SimPeripheral::maximumWriteValueLengthLocked(ble::WriteType type) const {
    if (mtu_ == 0) {
        // No data can be longer than this, so writeValue cuts nothing.
        return std::numeric_limits<std::size_t>::max();
    }
    if (type == ble::WriteType::WithResponse) {
        return kLongestAttributeValue;
    }
    return static_cast<std::size_t>(mtu_) - kWriteHeader;
}

bool SimPeripheral::isConnected() const {
    auto lock = SimWorld::instance().lock();
    return link_ == Link::Up;
}

void SimPeripheral::dropLink() {
    // Declared before the lock so that it is destroyed after unlocking: a discarded task may hold
    // the last reference to a plug-in object.
    Garbage garbage;
    auto lock = SimWorld::instance().lock();
    if (link_ != Link::Up) {
        return;
    }
    // A link that is up can still have an answer queued, from a repeated connect. Left in place,
    // it would report a connection after the disconnect.
    discardAnswerLocked(garbage);
    linkDownLocked(garbage);
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    postToCentralLocked([self](ble::CentralDelegate& delegate) {
        delegate.centralDidDisconnect(self, std::string(kLinkLostError));
    });
}

void SimPeripheral::connectFrom(const std::shared_ptr<SimCentral>& central) {
    auto lock = SimWorld::instance().lock();
    // A request during a pending one is dropped without a callback, and the central that asked
    // first stays in charge. On a link that is up, the new caller takes over and receives the
    // later disconnect.
    if (!attached_ || link_ == Link::Pending) {
        return;
    }
    central_ = central;
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    const auto connected = [self](ble::CentralDelegate& delegate) { delegate.centralDidConnect(self); };
    if (link_ == Link::Up) {
        // Already connected: the platform confirms the connection again.
        postAnswerLocked([] {}, connected);
        return;
    }
    link_ = Link::Pending;
    switch (connectMode_) {
    case kConnectAnswered:
        postAnswerLocked(
            [this] {
                link_ = Link::Up;
                linkUpNowLocked();
            },
            connected);
        break;
    // The link stays Pending until cancelConnection or detachLocked ends it; dropLink acts only on
    // a link that is up.
    case kConnectNeverAnswered:
        break;
    default:
        // The link is Down before the delegate hears of the failure, so it can connect again from
        // inside the callback.
        postAnswerLocked([this] { link_ = Link::Down; },
                         [self](ble::CentralDelegate& delegate) {
                             delegate.centralDidFailToConnect(self, std::string(kConnectError));
                         });
        break;
    }
}

void SimPeripheral::cancelConnection() {
    Garbage garbage;
    auto lock = SimWorld::instance().lock();
    // Must happen whatever the state: an answer left in the queue would bring the link up after
    // the cancel.
    discardAnswerLocked(garbage);
    // Cancelling a pending request reports nothing. Cancelling a live link reports a disconnect
    // without an error, unlike dropLink.
    if (link_ == Link::Pending) {
        link_ = Link::Down;
        return;
    }
    if (link_ != Link::Up) {
        return;
    }
    linkDownLocked(garbage);
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    postToCentralLocked([self](ble::CentralDelegate& delegate) { delegate.centralDidDisconnect(self, std::nullopt); });
}

void SimPeripheral::addServiceLocked(const std::shared_ptr<SimService>& service) {
    services_.push_back(service);
    // A service added to a tree that is already known is known in full at once, as if it had been
    // there when the link came up.
    if (discoveryMode_ == kDiscoveryKnown && servicesKnown_) {
        service->setCharacteristicsKnownLocked(true);
    }
}

void SimPeripheral::detachLocked(Garbage& garbage) {
    // The queued answer goes first, since it could otherwise bring the link up after the reset.
    // The caller owns the garbage and destroys it after unlocking.
    discardAnswerLocked(garbage);
    std::shared_ptr<SimPeripheral> self = shared_from_this();
    if (link_ == Link::Up) {
        linkDownLocked(garbage);
        postToCentralLocked([self](ble::CentralDelegate& delegate) {
            delegate.centralDidDisconnect(self, std::string(kLinkLostError));
        });
    } else if (link_ == Link::Pending) {
        link_ = Link::Down;
        postToCentralLocked([self](ble::CentralDelegate& delegate) {
            delegate.centralDidFailToConnect(self, std::string(kConnectError));
        });
    }
    // From here on connectFrom returns without an answer.
    attached_ = false;
}

void SimPeripheral::discardAnswerLocked(Garbage& garbage) {
    const int handle = handle_;
    SimWorld::instance().discardLocked([handle](const TaskTag& tag) { return tag.connectingPeripheral == handle; },
                                       garbage);
}

std::shared_ptr<SimCharacteristic> SimPeripheral::ownCharacteristicLocked(
    const std::shared_ptr<ble::Characteristic>& c) const {
    std::shared_ptr<SimCharacteristic> own = std::dynamic_pointer_cast<SimCharacteristic>(c);
    // Compares object identity, so a characteristic of another peripheral, or one whose service is
    // gone, counts as foreign and the request is ignored.
    if (!own || own->peripheral().get() != this) {
        return nullptr;
    }
    return own;
}

void SimPeripheral::linkUpNowLocked() {
    if (discoveryMode_ != kDiscoveryKnown) {
        return;
    }
    // A peripheral discovered earlier: the platform knows its whole tree already.
    servicesKnown_ = true;
    for (const auto& service : services_) {
        service->setCharacteristicsKnownLocked(true);
    }
}

void SimPeripheral::linkDownLocked(Garbage& garbage) {
    link_ = Link::Down;
    // The tasks that would reset the pacing state are discarded below, so it is reset here.
    // Otherwise a handle left in the list would make the first write after reconnecting fail as
    // still unanswered.
    unanswered_.clear();
    windowTaken_ = 0;
    windowEnd_ = 0.0;
    const int handle = handle_;
    SimWorld::instance().discardLocked([handle](const TaskTag& tag) { return tag.gattPeripheral == handle; },
                                       garbage);
    // A peripheral in known mode keeps its tree across connections; in the other modes the host
    // has to discover it again.
    const bool forget = discoveryMode_ != kDiscoveryKnown;
    if (forget) {
        servicesKnown_ = false;
    }
    for (const auto& service : services_) {
        if (forget) {
            service->setCharacteristicsKnownLocked(false);
        }
        for (const auto& characteristic : service->characteristicsLocked()) {
            // Notifications end with the link in every mode, even when the tree is kept.
            characteristic->linkDownLocked();
        }
    }
}

}  // namespace corvel::sim
