#pragma once

// The Low Energy system on BlueZ: the one Low Energy bus connection (its own
// BlueZ client, so that its discovery filter mixes with no other), the
// central state read from the chosen adapter, discovery and advertisements,
// and the one platform object per BlueZ object path.
//
// Threads: the seam's calls come from any thread (the host's, the main
// queue); the observer calls come on the bus thread. Every callback to a
// platform delegate is posted to the main queue. The objects handed out are
// in the registry (BleRegistry.h, one small lock); the heard set of the
// running scan is the bus thread's alone (BleAdapter.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/BlePlatform.h"
#include "bluez/BleAdapter.h"
#include "bluez/BleRegistry.h"
#include "bluez/BusObserver.h"
#include "bluez/BusRole.h"

namespace corvel::bluez {

class BluezCentral;
class BluezPeripheral;

class BluezBleSystem final : public ble::BleSystem,
                             public BusObserver,
                             public std::enable_shared_from_this<BluezBleSystem> {
public:
    // The process's instance; never destroyed.
    static BluezBleSystem& instance();

    // First use: opens the bus connection and waits (bounded) for BlueZ's
    // objects, so the new central's state is the real one.
    std::shared_ptr<ble::Central> createCentral(std::weak_ptr<ble::CentralDelegate> delegate) override;
    std::shared_ptr<ble::Central> createPlainCentral() override;
    // BlueZ's device addresses serve as identifiers.
    bool identifiersAvailable() const override { return true; }
    // False without bus, org.bluez or adapter (after reopening a broken bus).
    bool reachable() override;

    // BusObserver, on the bus thread.
    void cacheLoaded() override;
    void bluezVanished() override;
    void interfacesAdded(std::string_view path, unsigned added, const BluezObject& object) override;
    void interfacesRemoved(std::string_view path, unsigned removed, const BluezObject& before) override;
    void propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                           const BluezObject& object) override;

private:
    BluezBleSystem();
    std::shared_ptr<BluezCentral> makeCentral(std::weak_ptr<ble::CentralDelegate> delegate);
    // Bus thread: posts a state update to every central when the state differs from the last one posted.
    void stateMayHaveChanged();
    void advertisement(std::string_view path, const BluezObject& object, bool onlyIfHeard);
    // Ends the attempts and links of the peripherals under `prefix` (all when empty).
    void endLinks(std::string_view prefix, const std::string& reason);

    BusRole role_;
    BleRegistry registry_;
    BleAdapter adapter_;
    // Bus thread only (every observer call; BusRole.h): the state last posted.
    int lastState_ = -1;
};

}  // namespace corvel::bluez
