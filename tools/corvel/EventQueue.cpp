/*
 * Turns the plug-in's C callbacks into Event values that the tool's loop collects. Each callback
 * copies its arguments and calls push(), which stores the event under the mutex and writes a byte
 * to a pipe, so a poll on the pipe's read end returns. take() empties both.
 */
#include "EventQueue.h"

#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace corvel::tool {
namespace {

std::string textOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A null pointer or a length of zero gives an empty string.
std::string bytesOf(const unsigned char* bytes, uint64_t length) {
    if (bytes == nullptr || length == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace

EventQueue& EventQueue::instance() {
    static EventQueue* const queue = new EventQueue();
    return *queue;
}

EventQueue::EventQueue() {
    // Both ends non-blocking: a callback never waits on the tool, and the
    // tool empties the pipe without knowing how many bytes are in it.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe events are still queued; poll ignores the negative descriptor, so the
        // loop finds them after its timeout.
        wake_[0] = wake_[1] = -1;
    }
}

void EventQueue::push(Event event) {
    {
        // The event is stored before the byte is written, so a reader that wakes up finds it.
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    if (wake_[1] >= 0) {
        const char byte = 1;
        // A full pipe already wakes the reader; nothing is lost by dropping the byte.
        [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
    }
}

std::vector<Event> EventQueue::take() {
    // The pipe is emptied before the events are taken. A push in between leaves a byte behind and
    // costs one needless wake-up; in the reverse order its byte could be swallowed while its event
    // stayed waiting.
    if (wake_[0] >= 0) {
        char buffer[64];
        while (read(wake_[0], buffer, sizeof buffer) > 0) {
        }
    }
    std::lock_guard lock(mutex_);
    // Leaves an empty vector behind, so the caller handles the events without holding the lock.
    return std::exchange(events_, {});
}

void EventQueue::onConnected(int32_t id) { instance().push({Event::Kind::connected, id, {}, {}, {}}); }

void EventQueue::onConnectionFailed(int32_t id) { instance().push({Event::Kind::connectionFailed, id, {}, {}, {}}); }

void EventQueue::onScanEnded(int32_t id) { instance().push({Event::Kind::scanEnded, id, {}, {}, {}}); }

void EventQueue::onDataReceived(int32_t id, const char* text) {
    instance().push({Event::Kind::message, id, textOf(text), {}, {}});
}

void EventQueue::onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    instance().push({Event::Kind::message, id, bytesOf(bytes, length), {}, {}});
}

void EventQueue::onServiceNotFound(int32_t id, const char* service) {
    instance().push({Event::Kind::serviceNotFound, id, {}, textOf(service), {}});
}

void EventQueue::onCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    instance().push({Event::Kind::characteristicNotFound, id, {}, textOf(service), textOf(characteristic)});
}

// This callback gets the characteristic before the service, the reverse of
// onCharacteristicNotFound; Event holds the service first.
void EventQueue::onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                         const char* characteristic, const char* service) {
    instance().push({Event::Kind::valueChanged, id, bytesOf(bytes, length), textOf(service), textOf(characteristic)});
}

}  // namespace corvel::tool
