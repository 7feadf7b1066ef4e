#pragma once

// The only places that reach past sdbus-c++'s public interface, for the
// sdbus-c++ 1.x the build found: moving to another major version (or to
// plain sd-bus) changes this file alone. Header only, so that the
// benchmark's reference client uses it too without the plug-in's library.
//
// - the sd-bus message inside an sdbus-c++ message, to read a body in place
//   (a byte array whole instead of element by element) and to set what the
//   public interface does not (auto-start);
// - a call sent with a plain sd-bus callback and a floating slot, whose reply
//   needs nothing of sdbus-c++'s per-call machinery (a form 1.x has only).

#include <systemd/sd-bus.h>

#include <cstdint>
#include <sdbus-c++/sdbus-c++.h>

#ifndef CORVEL_SDBUSCPP_VERSION_MAJOR
#error "CORVEL_SDBUSCPP_VERSION_MAJOR is set by the build (target corvel_sdbus) from the sdbus-c++ it found"
#endif
#if CORVEL_SDBUSCPP_VERSION_MAJOR != 1
#error "SdbusInternals.h is written for sdbus-c++ 1.x: its message member and floating-slot send changed since"
#endif

namespace corvel::bluez::sdbusx {

// sdbus-c++ keeps its sd-bus message in a protected member. A pointer to that
// member, formed inside a class derived from Message, reaches it on any
// Message without copying or re-encoding the message.
struct MessageAccess : sdbus::Message {
    static sd_bus_message* of(const sdbus::Message& message) {
        return static_cast<sd_bus_message*>(message.*(&MessageAccess::msg_));
    }
};

// The sd-bus message inside `message`, owned by it.
inline sd_bus_message* rawMessage(const sdbus::Message& message) { return MessageAccess::of(message); }

// Sends `call`; its reply (or the bus's timeout after `timeoutMicroseconds`)
// reaches `callback` with `userData` on the thread that processes the
// connection. No slot is kept: the call cannot be cancelled, and `userData`
// is the callback's to free. Throws sdbus::Error when it cannot be sent.
inline void sendWithCallback(const sdbus::MethodCall& call, sd_bus_message_handler_t callback, void* userData,
                             std::uint64_t timeoutMicroseconds) {
    call.send(reinterpret_cast<void*>(callback), userData, timeoutMicroseconds, sdbus::floating_slot);
}

}  // namespace corvel::bluez::sdbusx
