#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace corvel {

// The task store under a main queue, on any clock: tasks come out in the
// order they fall due, first in first out among equal times. It holds no lock
// and reads no clock; the queue that owns it does both.
//
// No node per task: a task due now goes to the back of `dueNow_`, whose
// times never go back (the owner passes a clock that does not), so that list
// stays ordered and its front is its earliest; a later task goes to the heap
// `delayed_`. The next task is the earlier of the two fronts. Slots before
// `dueNowHead_` are already taken (moved from).
template <class Time, class Tag>
class DueOrderQueue {
public:
    struct Task {
        Time due{};
        std::uint64_t sequence = 0;
        Tag tag{};
        std::function<void()> run;
    };

    // A task due at `now`, which is no earlier than any time passed before.
    void pushDueNow(Time now, Tag tag, std::function<void()> run) {
        if (dueNowHead_ == dueNow_.size()) {
            dueNow_.clear();
            dueNowHead_ = 0;
        } else if (dueNowHead_ > 0 && dueNowHead_ * 2 >= dueNow_.size()) {
            // Reuse the taken slots once they are half of the list (amortised constant time).
            dueNow_.erase(dueNow_.begin(), dueNow_.begin() + static_cast<std::ptrdiff_t>(dueNowHead_));
            dueNowHead_ = 0;
        }
        dueNow_.push_back(Task{now, ++sequence_, std::move(tag), std::move(run)});
    }

    void pushLater(Time due, Tag tag, std::function<void()> run) {
        delayed_.push_back(Task{due, ++sequence_, std::move(tag), std::move(run)});
        std::push_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
    }

    bool empty() const { return dueNowHead_ == dueNow_.size() && delayed_.empty(); }
    std::size_t size() const { return (dueNow_.size() - dueNowHead_) + delayed_.size(); }

    // When the next task falls due; the queue must not be empty.
    const Time& nextDue() const { return fromDueNow() ? dueNow_[dueNowHead_].due : delayed_.front().due; }

    bool hasTaskDueBy(const Time& end) const { return !empty() && !(end < nextDue()); }

    // Removes and returns the next task; the queue must not be empty.
    Task takeNext() {
        if (fromDueNow()) {
            Task next = std::move(dueNow_[dueNowHead_]);
            ++dueNowHead_;
            if (dueNowHead_ == dueNow_.size()) {
                dueNow_.clear();
                dueNowHead_ = 0;
            }
            return next;
        }
        std::pop_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
        Task next = std::move(delayed_.back());
        delayed_.pop_back();
        return next;
    }

    // Removes the tasks whose tag matches, moving their callables to
    // `garbage` for the caller to destroy (outside its lock); the others keep
    // their order.
    template <class Matches>
    void discard(const Matches& matches, std::vector<std::function<void()>>& garbage) {
        const auto sift = [&](std::vector<Task>& tasks, std::size_t from) {
            std::size_t kept = from;
            for (std::size_t i = from; i < tasks.size(); ++i) {
                if (matches(tasks[i].tag)) {
                    garbage.push_back(std::move(tasks[i].run));
                } else {
                    if (kept != i) tasks[kept] = std::move(tasks[i]);
                    ++kept;
                }
            }
            tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
        };
        sift(dueNow_, dueNowHead_);
        if (dueNowHead_ == dueNow_.size()) {
            dueNow_.clear();
            dueNowHead_ = 0;
        }
        sift(delayed_, 0);
        std::make_heap(delayed_.begin(), delayed_.end(), LaterFirst{});
    }

private:
    // Heap order for the delayed tasks: the earliest (due, sequence) on top.
    struct LaterFirst {
        bool operator()(const Task& a, const Task& b) const {
            if (a.due < b.due) return false;
            if (b.due < a.due) return true;
            return a.sequence > b.sequence;
        }
    };

    // Whether the next task is the front of the due-now list: the earlier of
    // the two fronts by (due, sequence), the same order as one sorted queue.
    bool fromDueNow() const {
        return dueNowHead_ < dueNow_.size() && (delayed_.empty() || !LaterFirst{}(dueNow_[dueNowHead_], delayed_.front()));
    }

    std::uint64_t sequence_ = 0;
    std::vector<Task> dueNow_;
    std::size_t dueNowHead_ = 0;
    std::vector<Task> delayed_;
};

}  // namespace corvel
