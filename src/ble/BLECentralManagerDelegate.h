#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ble/BlePlatform.h"

namespace corvel {

// How the shared central reports to a Low Energy helper. Every call comes on
// the main queue, and the central holds no lock while it makes one, so a
// delegate may call back into the central (reconnect, scan) from inside.
class BLECentralManagerDelegate {
public:
    virtual ~BLECentralManagerDelegate() = default;

    // The shared scan that this delegate requested has ended; the result lists
    // are filled.
    virtual void OnScanEnded() = 0;
    // The platform reports the connection to `peripheral` as established.
    virtual void OnConnected(const std::shared_ptr<ble::Peripheral>& peripheral) = 0;
    // The platform reports that `peripheral` disconnected (any cause).
    virtual void OnConnectionFailed(const std::shared_ptr<ble::Peripheral>& peripheral) = 0;
    // The platform reports that the connection attempt to `peripheral` failed.
    // Without this the helper would stay connecting forever.
    virtual void OnFailedToConnect(const std::shared_ptr<ble::Peripheral>& peripheral,
                                   const std::optional<std::string>& error) = 0;
};

}  // namespace corvel
