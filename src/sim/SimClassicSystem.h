#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "classic/ClassicPlatform.h"

namespace corvel::sim {

// The simulated radio's Classic system.
class SimClassicSystem final : public classic::ClassicSystem {
public:
    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override;
    // The paired devices in the order added; present, possibly empty.
    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override;
    // The Classic power set through corvel_sim_classic_set_power (on at reset).
    bool isPoweredOn() override;
};

}  // namespace corvel::sim
