#include "bluez/BluezErrors.h"

#include <array>

namespace corvel::bluez {
namespace {

// The errors that mean "it holds already" for the one call that can answer
// them so: a discovery this client runs already, a device connected
// already, a profile BlueZ holds from an earlier answer that came too late.
struct AlreadyDone {
    std::string_view method;
    std::string_view error;
};
constexpr std::array<AlreadyDone, 3> kAlreadyDone{{
    {"StartDiscovery", errors::kInProgress},
    {"Connect", errors::kAlreadyConnected},
    {"RegisterProfile", errors::kAlreadyExists},
}};

}  // namespace

CallError CallError::of(std::string_view name, std::string_view message) {
    CallError error{std::string(name.empty() ? errors::kFailed : name), std::string(message), false};
    error.timedOut = error.name == errors::kNoReply || error.name == errors::kTimeout;
    return error;
}

CallError CallError::unanswered(std::string_view message) {
    return CallError{std::string(errors::kNoReply), std::string(message), true};
}

std::string CallError::text() const { return name + ": " + message; }

Outcome outcomeOf(std::string_view method, const CallError* error) {
    if (!error) return Outcome::Done;
    if (error->timedOut) return Outcome::TimedOut;
    for (const AlreadyDone& entry : kAlreadyDone) {
        if (entry.method == method && entry.error == error->name) return Outcome::Done;
    }
    return Outcome::Failed;
}

}  // namespace corvel::bluez
