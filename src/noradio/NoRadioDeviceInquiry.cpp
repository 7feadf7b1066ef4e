/*
 * Plays out an empty inquiry by posting its start and completion reports to the main queue.
 */
#include "noradio/NoRadioDeviceInquiry.h"

#include <utility>

#include "platform/Dispatch.h"

namespace corvel::noradio {

NoRadioDeviceInquiry::NoRadioDeviceInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate)
    : delegate_(std::move(delegate)) {}

int NoRadioDeviceInquiry::start() {
    // The exchange reads and sets the flag in one step, so of two racing starts one gets 0 and the
    // other -1.
    if (started_.exchange(true)) {
        return -1;
    }
    std::shared_ptr<NoRadioDeviceInquiry> self = shared_from_this();
    mainQueue().async([self] {
        if (auto delegate = self->delegate_.lock()) {
            delegate->deviceInquiryStarted();
        }
    });
    mainQueue().async([self] {
        if (auto delegate = self->delegate_.lock()) {
            delegate->deviceInquiryComplete(0, false);
        }
    });
    return 0;
}

}  // namespace corvel::noradio
