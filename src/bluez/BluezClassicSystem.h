#pragma once

// The Classic system on BlueZ: its own bus connection (its own BlueZ client,
// so that an inquiry's filter mixes with no Low Energy discovery), the power
// of the chosen adapter and the paired devices from the object cache.
// Inquiries find nothing yet: the inquiry, and the serial profile
// connections, come with the Classic part of this backend.
//
// Threads: any. First use waits (bounded) for BlueZ's objects.

#include <memory>
#include <optional>
#include <vector>

#include "bluez/BusRole.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezClassicSystem final : public classic::ClassicSystem, public BusObserver {
public:
    static BluezClassicSystem& instance();

    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override;
    // The devices under the chosen adapter with Paired true, in object-path order.
    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override;
    // The chosen adapter's Powered; off without bus, org.bluez or adapter.
    bool isPoweredOn() override;

private:
    BluezClassicSystem() : role_("classic") {}

    BusRole role_;
};

}  // namespace corvel::bluez
