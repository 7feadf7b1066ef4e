/*
 * A counting semaphore on a mutex and a condition variable: wait blocks until the count is
 * positive, then takes one.
 */
#include "platform/Dispatch.h"

namespace corvel {

Semaphore::Semaphore(int count) : count_(count) {}

void Semaphore::wait() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

void Semaphore::signal() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    available_.notify_one();
}

}  // namespace corvel
