#pragma once

// The one guard of every boundary nothing may leave by an exception: the
// exported C functions, the main queue's and the simulated world's task
// loops, the completion of a pending D-Bus reply and the delivery of an
// event to the host. What it catches is logged as one line,
// "Corvel: <where> caught <what>", and goes no further.

#include <string_view>
#include <utility>

namespace corvel {

// Logs the exception being handled; call it inside a catch block only.
// Never throws.
void logCaught(std::string_view where) noexcept;

// Runs `body`; whatever it throws is logged and dropped.
template <class Body>
void guarded(std::string_view where, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        logCaught(where);
    }
}

// Runs `body` for its result, or gives `fallback` when it throws (logged).
template <class Result, class Body>
Result guardedOr(std::string_view where, Result fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        logCaught(where);
        return fallback;
    }
}

}  // namespace corvel
