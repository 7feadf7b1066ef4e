#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/DueOrderQueue.h"

namespace corvel::sim {

// Where a queued task came from, and what it belongs to, so that a reset or a
// dropped link can discard exactly the radio's own callbacks.
struct TaskTag {
    bool fromRadio = true;                // false: posted by the plug-in through MainQueue
    int gattPeripheral = 0;               // a GATT callback of this peripheral's current link
    std::uint64_t openingChannel = 0;     // the open-complete callback of this RFCOMM channel
    int connectingPeripheral = 0;         // the answer to a connection request to this peripheral
};

// Tasks removed under the lock; destroyed by the caller after unlocking,
// since a task may hold the last reference to an object of the plug-in.
using Garbage = std::vector<std::function<void()>>;

// The simulated radio's virtual clock and the tasks queued on it. Time moves
// only when the world runs it. Not synchronised: the world's lock guards it.
class SimClock {
public:
    double now() const { return now_; }

    // Queues a task due `delay` seconds from now (negative or NaN: now).
    void post(double delay, TaskTag tag, std::function<void()> task) {
        if (!(delay > 0.0)) {
            queue_.pushDueNow(now_, tag, std::move(task));
        } else {
            queue_.pushLater(now_ + delay, tag, std::move(task));
        }
    }

    std::size_t pending() const { return queue_.size(); }
    bool hasTaskDueBy(double end) const { return queue_.hasTaskDueBy(end); }
    // When the next task falls due; the queue must not be empty.
    double nextDue() const { return queue_.nextDue(); }

    // Takes the next task and moves the clock to its time.
    std::function<void()> takeNext() {
        auto next = queue_.takeNext();
        if (now_ < next.due) now_ = next.due;
        return std::move(next.run);
    }

    // Moves the clock forward to `time` (never back).
    void advanceTo(double time) {
        if (now_ < time) now_ = time;
    }

    template <class Matches>
    void discard(const Matches& matches, Garbage& garbage) {
        queue_.discard(matches, garbage);
    }

private:
    double now_ = 0.0;
    DueOrderQueue<double, TaskTag> queue_;
};

}  // namespace corvel::sim
