#pragma once

// Calls into the helpers from the Objective-C++ adapters. An exception thrown
// by a helper is caught here, in C++, before it could cross a frame of
// Objective-C++ code (where the GNU runtime would end the process and where
// Apple's frameworks would be left in a broken state).

#include <type_traits>
#include <utility>

namespace corvel::macos {

// Runs fn(context); an exception ends the call and is swallowed.
void callGuarded(void (*fn)(void*), void* context) noexcept;

template <class Fn>
void guarded(Fn&& fn) noexcept {
    using Plain = std::remove_reference_t<Fn>;
    callGuarded([](void* context) { (*static_cast<Plain*>(context))(); }, &fn);
}

}  // namespace corvel::macos
