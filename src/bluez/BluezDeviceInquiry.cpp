#include "bluez/BluezDeviceInquiry.h"

#include <cassert>
#include <utility>

#include "bluez/ClassicRegistry.h"
#include "bluez/BluezDevice.h"
#include "bluez/ObjectCache.h"
#include "platform/Dispatch.h"

namespace corvel::bluez {
namespace {

constexpr std::chrono::seconds kCallTimeout{10};

bool appendClassicFilter(sd_bus_message* message) {
    return sd_bus_message_append(message, "a{sv}", 1, "Transport", "s", "bredr") >= 0;
}

}  // namespace

BluezDeviceInquiry::BluezDeviceInquiry(ClassicRegistry& registry,
                                       std::weak_ptr<classic::DeviceInquiryDelegate> delegate)
    : registry_(registry), delegate_(std::move(delegate)) {}

template <typename Call>
void BluezDeviceInquiry::postToDelegate(Call&& call) {
    mainQueue().async([self = shared_from_this(), call = std::forward<Call>(call)] {
        if (const auto delegate = self->delegate_.lock()) call(*delegate);
    });
}

void BluezDeviceInquiry::setUpdateNewDeviceNames(bool update) {
    registry_.post([self = shared_from_this(), update](const std::shared_ptr<BusConnection>&) {
        self->updateNames_ = update;
    });
}

int BluezDeviceInquiry::start() {
    assert(!BusConnection::onABusThread());
    if (started_.exchange(true)) return kFailure;
    // Opened here, where a first use may wait for the bus thread.
    const auto connection = registry_.connection();
    // Waited for where it can be: SetDiscoveryFilter is sent when this returns.
    registry_.run([self = shared_from_this(), connection](const std::shared_ptr<BusConnection>&) {
        self->state_ = State::Starting;
        self->registry_.keepInquiry(self);
        const std::optional<std::string> adapter = connection ? connection->currentAdapterPath() : std::nullopt;
        if (!adapter) {
            // No bus, no BlueZ or no adapter: an inquiry that found nothing.
            self->completed(kFailure);
            return;
        }
        self->connection_ = connection;
        self->adapter_ = *adapter;
        connection->call(*adapter, kAdapterInterface, "SetDiscoveryFilter", appendClassicFilter, kCallTimeout,
                         self->registry_.replyHere([weak = self->weak_from_this()](const BusConnection::Reply& reply) {
                             if (const auto inquiry = weak.lock()) inquiry->filterAnswered(reply);
                         }));
    });
    return 0;
}

// Without the filter BlueZ would run a Low Energy scan too: the inquiry only
// starts once BlueZ has taken it.
void BluezDeviceInquiry::filterAnswered(const BusConnection::Reply& reply) {
    assert(registry_.owns());
    if (state_ != State::Starting) return;
    if (!reply.ok()) {
        completed(kFailure);
        return;
    }
    connection_->call(adapter_, kAdapterInterface, "StartDiscovery", BusConnection::appendNothing, kCallTimeout,
                      registry_.replyHere([weak = weak_from_this()](const BusConnection::Reply& answer) {
                          if (const auto self = weak.lock()) self->startAnswered(answer);
                      }));
}

void BluezDeviceInquiry::startAnswered(const BusConnection::Reply& reply) {
    assert(registry_.owns());
    const bool started = reply.outcome("StartDiscovery") == Outcome::Done;
    if (state_ == State::Starting) {
        if (!started) {
            completed(kFailure);
        } else {
            state_ = State::Running;
            postToDelegate([](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryStarted(); });
            mainQueue().asyncAfter(kInquiryLength, [weak = weak_from_this()] {
                const auto self = weak.lock();
                if (!self) return;
                self->registry_.post([self](const std::shared_ptr<BusConnection>&) { self->lengthPassed(); });
            });
        }
        return;
    }
    // Ended meanwhile (BlueZ or the adapter went away): a session that
    // opened after all is not left running.
    if (started) stopDiscovery();
}

// Discovery is stopped before the complete callback is posted: a host that
// hears OnScanEnded finds BlueZ told already.
void BluezDeviceInquiry::lengthPassed() {
    assert(registry_.owns());
    if (state_ != State::Running) return;
    stopDiscovery();
    completed(0);
}

void BluezDeviceInquiry::stopDiscovery() {
    if (connection_) connection_->send(adapter_, kAdapterInterface, "StopDiscovery", BusConnection::appendNothing);
}

void BluezDeviceInquiry::heard(std::string_view path, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    // BlueZ signals what any client's discovery hears; a random address is
    // Low Energy only, so that device came from a scan, not this inquiry.
    if (!object.device.rssi || object.device.addressType == "random") return;
    if (state_ != State::Running || ObjectCache::parentOf(path) != adapter_) return;
    const auto device = BluezDevice::fromCache(registry_, path, object.device);
    // Posted where the complete callback is: no found callback can follow it.
    postToDelegate([device](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryDeviceFound(device); });
}

void BluezDeviceInquiry::endNow(std::string_view adapter) {
    assert(BusConnection::onABusThread());
    if (state_ == State::Idle || state_ == State::Done) return;
    if (!adapter.empty() && adapter != adapter_) return;
    completed(0);
}

void BluezDeviceInquiry::completed(int error) {
    assert(registry_.owns());
    state_ = State::Done;
    // Kept by the callback's task once the registry lets it go.
    mainQueue().async([self = shared_from_this(), error] {
        if (const auto delegate = self->delegate_.lock()) delegate->deviceInquiryComplete(error, false);
    });
    registry_.inquiryDone(*this);
}

}  // namespace corvel::bluez
