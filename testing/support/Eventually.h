#pragma once

// A bounded wait for a condition that another thread makes true.

#include <chrono>
#include <thread>

namespace corvel::test {

// Polls `condition` until it holds, at most `limit`; true when it does.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace corvel::test
