#pragma once

// The Classic system on BlueZ: its own bus connection (its own BlueZ client,
// so that an inquiry's filter mixes with no Low Energy discovery), the power
// of the chosen adapter, the paired devices from the object cache, the
// running inquiries, the serial channels opening or open, and the Profile1
// objects through which BlueZ hands their sockets over.
//
// Faults: BlueZ vanishing ends every channel and inquiry and makes BlueZ's
// registrations forgotten (profiles are registered again when next needed);
// an adapter powered off or removed ends those on it; a device removed ends
// its channels.
//
// Threads: the seam's calls from any thread (first use waits, bounded, for
// BlueZ's objects); the observer and Profile1 calls on the bus thread, which
// they never block. What is kept (inquiries, channels, profiles) is in the
// registry, the bus thread's own (ClassicRegistry.h).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bluez/BusObserver.h"
#include "bluez/BusRole.h"
#include "bluez/ClassicRegistry.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class BluezDeviceInquiry;
class BluezProfile;
class BluezRfcommChannel;

class BluezClassicSystem final : public classic::ClassicSystem, public BusObserver {
public:
    // The process's instance; never destroyed.
    static BluezClassicSystem& instance();

    std::shared_ptr<classic::DeviceInquiry> createInquiry(std::weak_ptr<classic::DeviceInquiryDelegate> delegate) override;
    // The devices under the chosen adapter with Paired true, in object-path order.
    std::optional<std::vector<std::shared_ptr<classic::Device>>> pairedDevices() override;
    // The chosen adapter's Powered; off without bus, org.bluez or adapter.
    bool isPoweredOn() override;

    // BusObserver, on the bus thread.
    void bluezVanished() override;
    void interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) override;
    void interfacesRemoved(std::string_view path, unsigned removed, const BluezObject& before) override;
    void propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                           const BluezObject& object) override;

private:
    BluezClassicSystem() : role_("classic"), registry_(role_) {}

    // The channels and inquiries on the adapter at `adapter` end.
    void adapterGone(std::string_view adapter);

    BusRole role_;
    ClassicRegistry registry_;
};

}  // namespace corvel::bluez
