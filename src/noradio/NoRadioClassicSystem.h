#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "classic/ClassicPlatform.h"

namespace corvel::noradio {

// The Classic system of a machine without a usable radio: the radio is off,
// nothing is paired and inquiries find nothing.
class NoRadioClassicSystem final : public classic::ClassicSystem {
public:
    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override;
    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override;
    bool isPoweredOn() override { return false; }
};

}  // namespace corvel::noradio
