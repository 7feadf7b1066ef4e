/*
 * Runs one inquiry by queuing its whole course at the start: the started callback, a found
 * callback for each device in range, then the completion after the inquiry length. The set of
 * devices is fixed at that moment.
 */
#include "sim/SimDeviceInquiry.h"

#include <utility>

#include "sim/SimDevice.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

template <class Arrive, class Call>
void SimDeviceInquiry::postLocked(double delay, Arrive arrive, Call call) {
    // The captured self keeps the inquiry alive while the callback is queued.
    SimWorld::instance().postCallbackLocked<classic::DeviceInquiryDelegate>(
        delay, TaskTag{}, [self = shared_from_this()] { return self->delegate_.lock(); }, std::move(arrive),
        std::move(call));
}

SimDeviceInquiry::SimDeviceInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void SimDeviceInquiry::setUpdateNewDeviceNames(bool update) {
    auto lock = SimWorld::instance().lock();
    updateNames_ = update;
}

int SimDeviceInquiry::start() {
    SimWorld& world = SimWorld::instance();
    auto lock = world.lock();
    // The flag is never cleared, so an inquiry cannot be reused even after it has completed.
    if (started_) {
        return kSimFailure;
    }
    started_ = true;
    world.keepInquiryLocked(shared_from_this());
    postLocked(0.0, nullptr, [](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryStarted(); });
    // Without power the inquiry still starts and completes, but finds nothing.
    if (world.classicPowerLocked()) {
        for (const std::shared_ptr<SimDevice>& device : world.devicesInRangeLocked()) {
            postLocked(0.0, nullptr,
                       [device](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryDeviceFound(device); });
        }
    }
    // The world drops its reference when this falls due. The raw this remains valid because
    // postLocked also captures self.
    postLocked(
        world.inquiryLengthLocked(), [this] { SimWorld::instance().releaseInquiryLocked(this); },
        [](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryComplete(0, false); });
    return 0;
}

void SimDeviceInquiry::abortLocked() {
    postLocked(0.0, nullptr, [](classic::DeviceInquiryDelegate& delegate) { delegate.deviceInquiryComplete(0, true); });
}

}  // namespace corvel::sim
