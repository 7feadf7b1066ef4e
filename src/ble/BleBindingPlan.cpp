/*
 * Decides which characteristics of one discovered service carry data out and in, which get
 * notifications, and what the host asked for but the peripheral lacks. ruleFor picks the rule;
 * configured and defaults then produce a binding, while requestedFor, missingCharacteristics and
 * requestedNotifications serve requested subscriptions. No state is kept between calls, and
 * answers are indexes into the service's own list, so they hold only for the list they were
 * computed from.
 */
#include "ble/BleBindingPlan.h"

#include <algorithm>

#include "platform/Log.h"

namespace corvel {
namespace {

using Names = std::vector<std::string>;

// An absent list reads as an empty one. The static gives that case a referent that outlives the
// call; otherwise the reference is valid only as long as `service`.
const Names& characteristicsOf(const BleBindingPlan::Service& service) {
    static const Names none;
    return service.characteristics ? *service.characteristics : none;
}

}  // namespace

std::optional<std::size_t> BleBindingPlan::find(const Service& service, const std::string& uuid) {
    if (!service.characteristics) {
        Log::line("Service has no characteristics");
        return std::nullopt;
    }
    const Names& characteristics = *service.characteristics;
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
        Log::line("+++ " + uuid + " equals to " + characteristics[i]);
        if (characteristics[i] == uuid) return i;
    }
    return std::nullopt;
}

BleBindingPlan::Rule BleBindingPlan::ruleFor(const Settings& settings) {
    const bool configured = settings.tx.has_value() || settings.rx.has_value();
    // The host's subscribe lands here even with Tx or Rx configured or nothing requested.
    // Otherwise one configured name outweighs the requests: tx set, rx unset and two requests give
    // Configured.
    if (settings.hostSubscribe || (!settings.requested.empty() && !configured)) return Rule::Requested;
    return configured ? Rule::Configured : Rule::Default;
}

BleBindingPlan::Binding BleBindingPlan::configured(const Service& service, const Settings& settings) {
    const std::string txName = settings.tx.value_or(std::string());
    const std::string rxName = settings.rx.value_or(std::string());
    Binding binding;
    const Names& characteristics = characteristicsOf(service);
    // With tx FFE1 and rx FFE2, the list FFE2, FFE1, FFE2 gives tx 1, rx 2 and notify 0, 2: a
    // repeated receive name moves rx but leaves both subscribed.
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
        if (characteristics[i] == txName) {
            binding.tx = i;
        } else if (characteristics[i] == rxName) {
            binding.rx = i;
            binding.notify.push_back(i);
        }
    }
    return binding;
}

BleBindingPlan::Binding BleBindingPlan::defaults(const Service& service) {
    Binding binding;
    const Names& characteristics = characteristicsOf(service);
    if (service.uuid == SERIAL_SERVICE_UUID || service.uuid == DF_ROBOT_SERVICE_UUID) {
        // The first characteristic carries both directions; a second one is
        // only subscribed.
        for (std::size_t i = 0; i < characteristics.size() && i < 2; ++i) {
            Log::line("Subscribed to " + characteristics[i]);
            binding.notify.push_back(i);
        }
        // An empty list has no index 0, so both directions stay unbound. Three characteristics
        // give tx 0, rx 0 and notify 0, 1.
        if (!characteristics.empty()) binding.tx = binding.rx = 0;
    } else if (service.uuid == ADA_SERVICE_UUID) {
        for (std::size_t i = 0; i < characteristics.size(); ++i) {
            if (characteristics[i] == ADA_DATA_OUT_CHAR) {
                binding.tx = i;
            } else if (characteristics[i] == ADA_DATA_IN_CHAR) {
                binding.rx = i;
                binding.notify.push_back(i);
            }
        }
    }
    return binding;
}

std::optional<BluetoothHelperService> BleBindingPlan::requestedFor(const Service& service, const Settings& settings) {
    for (const BluetoothHelperService& record : settings.requested) {
        if (record.getName() == service.uuid) return record;
    }
    return std::nullopt;
}

std::vector<std::string> BleBindingPlan::missingCharacteristics(const Service& service,
                                                                const BluetoothHelperService& requested) {
    std::vector<std::string> missing;
    for (const auto& wanted : requested.characteristicList()) {
        // An absent characteristic list fails each lookup, so every requested name is returned as
        // missing.
        if (!find(service, wanted->getName())) missing.push_back(wanted->getName());
    }
    return missing;
}

std::vector<std::size_t> BleBindingPlan::requestedNotifications(const Service& service,
                                                                const BluetoothHelperService& requested) {
    std::vector<std::size_t> notify;
    const Names& characteristics = characteristicsOf(service);
    for (std::size_t i = 0; i < characteristics.size(); ++i) {
        Log::line("++  " + characteristics[i]);
        if (requested.hasCharacteristic(characteristics[i])) {
            Log::line("Actual Subscribing to : " + service.uuid + "  " + characteristics[i]);
            notify.push_back(i);
        }
    }
    return notify;
}

std::vector<std::string> BleBindingPlan::missingServices(const std::vector<std::string>& requested,
                                                         const std::optional<std::vector<std::string>>& offered) {
    std::vector<std::string> missing;
    for (const std::string& name : requested) {
        // Testing `offered` first keeps the search from dereferencing an absent list.
        const bool found = offered && std::find(offered->begin(), offered->end(), name) != offered->end();
        if (!found) missing.push_back(name);
    }
    return missing;
}

}  // namespace corvel
