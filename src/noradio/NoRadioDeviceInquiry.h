#pragma once

#include <atomic>
#include <memory>

#include "classic/ClassicPlatform.h"

namespace corvel::noradio {

// An inquiry on a machine without a Classic radio: it starts and completes,
// finding nothing. The queued callbacks keep it alive until it completes.
class NoRadioDeviceInquiry final : public classic::DeviceInquiry,
                                   public std::enable_shared_from_this<NoRadioDeviceInquiry> {
public:
    explicit NoRadioDeviceInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate);

    void setUpdateNewDeviceNames(bool /*update*/) override {}
    // A second start of the same inquiry is refused.
    int start() override;

private:
    const std::weak_ptr<classic::DeviceInquiryDelegate> delegate_;
    std::atomic<bool> started_{false};
};

}  // namespace corvel::noradio
