#pragma once

#include <functional>
#include <memory>

#include "classic/ClassicPlatform.h"

namespace corvel::sim {

// A device inquiry of the simulated Classic radio: started next turn, one
// found callback per device in range (in the order added) on the following
// turns, complete once the inquiry length has passed. The world keeps a
// started inquiry alive until it completes. Fields guarded by the world lock.
class SimDeviceInquiry final : public classic::DeviceInquiry, public std::enable_shared_from_this<SimDeviceInquiry> {
public:
    explicit SimDeviceInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate);

    // Names are always known in the simulated world; the flag is only kept.
    void setUpdateNewDeviceNames(bool update) override;
    // A second start of the same inquiry is refused.
    int start() override;

    // With the world lock held: the world is reset while this inquiry runs;
    // it completes as aborted on the next turn.
    void abortLocked();

private:
    // `arrive` may be nullptr.
    template <class Arrive, class Call>
    void postLocked(double delay, Arrive arrive, Call call);

    const std::weak_ptr<classic::DeviceInquiryDelegate> delegate_;
    bool updateNames_ = false;
    bool started_ = false;
};

}  // namespace corvel::sim
