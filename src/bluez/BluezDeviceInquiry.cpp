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
    std::lock_guard lock(registry_.mutex());
    updateNames_ = update;
}

int BluezDeviceInquiry::start() {
    {
        std::lock_guard lock(registry_.mutex());
        if (state_ != State::Idle) return kFailure;
        state_ = State::Starting;
    }
    registry_.keepInquiry(shared_from_this());
    const auto connection = registry_.connection();
    std::optional<std::string> adapter;
    if (connection) {
        const auto cacheLock = connection->cache().lockForReading();
        adapter = connection->adapterPath();
    }
    {
        std::lock_guard lock(registry_.mutex());
        if (state_ != State::Starting) return 0;
        if (!adapter) {
            // No bus, no BlueZ or no adapter: an inquiry that found nothing.
            completed(kFailure);
            return 0;
        }
        connection_ = connection;
        adapter_ = *adapter;
    }
    connection->call(*adapter, kAdapterInterface, "SetDiscoveryFilter", appendClassicFilter, kCallTimeout,
                     [weak = weak_from_this()](const BusConnection::Reply& reply) {
                         if (const auto self = weak.lock()) self->filterAnswered(reply);
                     });
    return 0;
}

// Without the filter BlueZ would run a Low Energy scan too: the inquiry only
// starts once BlueZ has taken it. No lock is held while the bus is called.
void BluezDeviceInquiry::filterAnswered(const BusConnection::Reply& reply) {
    std::shared_ptr<BusConnection> connection;
    std::string adapter;
    {
        std::lock_guard lock(registry_.mutex());
        if (state_ != State::Starting) return;
        if (!reply.ok()) {
            completed(kFailure);
            return;
        }
        connection = connection_;
        adapter = adapter_;
    }
    connection->call(adapter, kAdapterInterface, "StartDiscovery", BusConnection::appendNothing, kCallTimeout,
                     [weak = weak_from_this()](const BusConnection::Reply& answer) {
                         if (const auto self = weak.lock()) self->startAnswered(answer);
                     });
}

void BluezDeviceInquiry::startAnswered(const BusConnection::Reply& reply) {
    const bool started = reply.outcome("StartDiscovery") == Outcome::Done;
    {
        std::lock_guard lock(registry_.mutex());
        if (state_ == State::Starting) {
            if (!started) {
                completed(kFailure);
            } else {
                state_ = State::Running;
                postToDelegate([](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryStarted(); });
                mainQueue().asyncAfter(kInquiryLength, [weak = weak_from_this()] {
                    if (const auto self = weak.lock()) self->lengthPassed();
                });
            }
            return;
        }
    }
    // Ended meanwhile (BlueZ or the adapter went away): a session that
    // opened after all is not left running.
    if (started) stopDiscovery();
}

// Discovery is stopped before the complete callback is posted: a host that
// hears OnScanEnded finds BlueZ told already.
void BluezDeviceInquiry::lengthPassed() {
    assert(mainQueue().isCurrent());
    {
        std::lock_guard lock(registry_.mutex());
        if (state_ != State::Running) return;
        state_ = State::Done;
    }
    stopDiscovery();
    postComplete(0);
}

void BluezDeviceInquiry::stopDiscovery() {
    std::shared_ptr<BusConnection> connection;
    std::string adapter;
    {
        std::lock_guard lock(registry_.mutex());
        connection = connection_;
        adapter = adapter_;
    }
    if (connection) connection->send(adapter, kAdapterInterface, "StopDiscovery", BusConnection::appendNothing);
}

void BluezDeviceInquiry::heard(std::string_view path, const BluezObject& object) {
    assert(BusConnection::onABusThread());
    // BlueZ signals what any client's discovery hears; a random address is
    // Low Energy only, so that device came from a scan, not this inquiry.
    if (!object.device.rssi || object.device.addressType == "random") return;
    std::shared_ptr<BluezDevice> device;
    std::lock_guard lock(registry_.mutex());
    if (state_ != State::Running || ObjectCache::parentOf(path) != adapter_) return;
    device = BluezDevice::fromCache(registry_, path, object.device);
    // Posted under the lock: no found callback can follow the complete one.
    postToDelegate([device](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryDeviceFound(device); });
}

void BluezDeviceInquiry::endNow(std::string_view adapter) {
    assert(BusConnection::onABusThread());
    std::lock_guard lock(registry_.mutex());
    if (state_ == State::Idle || state_ == State::Done) return;
    if (!adapter.empty() && adapter != adapter_) return;
    completed(0);
}

void BluezDeviceInquiry::completed(int error) {
    state_ = State::Done;
    postComplete(error);
}

void BluezDeviceInquiry::postComplete(int error) {
    mainQueue().async([self = shared_from_this(), error] {
        if (const auto delegate = self->delegate_.lock()) delegate->deviceInquiryComplete(error, false);
        self->registry_.inquiryDone(*self);
    });
}

}  // namespace corvel::bluez
