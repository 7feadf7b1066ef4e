#pragma once

// What the answer to a call says, and the one place that reads BlueZ's
// error names to decide what an answer means.
//
// An error keeps the D-Bus error name, its message and whether the call went
// unanswered apart, so that code compares names exactly; the host hears
// them joined ("name: message") as the error text of its callback.

#include <string>
#include <string_view>

namespace corvel::bluez {

// The error names the plug-in reads or gives itself.
namespace errors {
inline constexpr std::string_view kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kTimeout = "org.freedesktop.DBus.Error.Timeout";
inline constexpr std::string_view kDisconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view kInProgress = "org.bluez.Error.InProgress";
inline constexpr std::string_view kAlreadyConnected = "org.bluez.Error.AlreadyConnected";
inline constexpr std::string_view kAlreadyExists = "org.bluez.Error.AlreadyExists";
}  // namespace errors

struct CallError {
    std::string name;
    std::string message;
    // No answer came within the call's limit (the bus's or the plug-in's
    // own): BlueZ may still act on the call.
    bool timedOut = false;

    // An error of the bus's own timeout names counts as unanswered too.
    static CallError of(std::string_view name, std::string_view message);
    static CallError unanswered(std::string_view message);
    bool empty() const { return name.empty(); }
    // "name: message", as the host hears it.
    std::string text() const;
};

// What an answer means to the plug-in.
enum class Outcome {
    // Succeeded, or BlueZ answered that what was asked holds already.
    Done,
    // Unanswered: BlueZ may still be doing it.
    TimedOut,
    Failed,
};

// The outcome of the answer to `method` (of BlueZ's interfaces): `error`
// is null for a reply.
Outcome outcomeOf(std::string_view method, const CallError* error);

}  // namespace corvel::bluez
