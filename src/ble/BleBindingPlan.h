#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/BluetoothHelperService.h"

namespace corvel {

// The decisions of a Low Energy discovery pass, apart from the helper that
// applies them: which characteristic of a discovered service becomes the
// transmit and the receive one, which get notifications enabled, which
// requested services and characteristics are reported missing, and when the
// pass is complete. It sees a service as its UUID and its characteristics'
// UUIDs in the platform's order, and answers in indexes into that list; it
// calls no platform, listener or lock. The diagnostic lines of the lookups
// are written here, as the helper wrote them.
class BleBindingPlan {
public:
    static constexpr const char* SERIAL_SERVICE_UUID = "FFE0";
    static constexpr const char* DF_ROBOT_SERVICE_UUID = "DFB0";
    static constexpr const char* ADA_DATA_OUT_CHAR = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
    static constexpr const char* ADA_DATA_IN_CHAR = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";
    static constexpr const char* ADA_SERVICE_UUID = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";

    // A discovered service; `characteristics` is absent when the platform has none.
    struct Service {
        std::string uuid;
        std::optional<std::vector<std::string>> characteristics;
    };

    // What the host set up before (or, for `hostSubscribe`, during) the pass.
    struct Settings {
        std::optional<std::string> tx;  // configured transmit characteristic
        std::optional<std::string> rx;  // configured receive characteristic
        std::vector<BluetoothHelperService> requested;  // requested subscriptions
        bool hostSubscribe = false;  // the host's subscribe while connected
    };

    // Which rule binds a service: requested subscriptions (when nothing is
    // configured, or always for the host's subscribe), the configured Tx/Rx,
    // or the built-in defaults.
    enum class Rule { Requested, Configured, Default };
    static Rule ruleFor(const Settings& settings);

    // The transmit and receive characteristics bound and the ones whose
    // notifications are enabled, in the order to enable them.
    struct Binding {
        std::optional<std::size_t> tx;
        std::optional<std::size_t> rx;
        std::vector<std::size_t> notify;
    };
    // Configured names are matched in every service; the last match wins, and
    // a characteristic named as both is only the transmit one.
    static Binding configured(const Service& service, const Settings& settings);
    // FFE0/DFB0: the first characteristic both ways, notifications on the
    // first two; the Nordic UART Service: its data-out and data-in ones.
    static Binding defaults(const Service& service);

    // The index of the characteristic with this UUID, logging each comparison.
    static std::optional<std::size_t> find(const Service& service, const std::string& uuid);

    // The requested record for the service, if any (the first one named so).
    static std::optional<BluetoothHelperService> requestedFor(const Service& service, const Settings& settings);
    // Requested characteristics the service lacks, in request order.
    static std::vector<std::string> missingCharacteristics(const Service& service, const BluetoothHelperService& requested);
    // The requested characteristics the service has, in the service's order.
    static std::vector<std::size_t> requestedNotifications(const Service& service, const BluetoothHelperService& requested);

    // Requested services the peripheral does not offer (all of them when it
    // offers no list), in request order.
    static std::vector<std::string> missingServices(const std::vector<std::string>& requested,
                                                    const std::optional<std::vector<std::string>>& offered);

    // The services of one pass still waiting for their characteristics; the
    // pass is complete when the last one is done. Each pass counts from 0, so
    // a pass cut short by a disconnection does not keep later passes from
    // completing.
    class PassCount {
    public:
        void startPass() { pending_ = 0; }
        void serviceFound() { ++pending_; }
        // Whether the pass is now complete.
        bool serviceDone() { return --pending_ == 0; }

    private:
        std::int64_t pending_ = 0;
    };
};

}  // namespace corvel
