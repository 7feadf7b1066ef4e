#include "macos/MacGuard.h"

namespace corvel::macos {

void callGuarded(void (*fn)(void*), void* context) noexcept {
    try {
        fn(context);
    } catch (...) {
        // A helper's failure ends only its own callback.
    }
}

}  // namespace corvel::macos
