#include "Pace.h"

#include <poll.h>

namespace corvel::tool {

Pace::Pace(const Plugin& plugin, DemoWorld* world)
    : plugin_(plugin), world_(world), start_(std::chrono::steady_clock::now()) {}

double Pace::now() const {
    if (world_ != nullptr) return plugin_.sim.now();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Pace::step(int descriptor) {
    if (world_ == nullptr) {
        pollfd fds[2] = {{EventQueue::instance().wakeDescriptor(), POLLIN, 0}, {descriptor, POLLIN, 0}};
        poll(fds, descriptor >= 0 ? 2 : 1, 100);
        return;
    }
    if (descriptor >= 0) {
        pollfd input{descriptor, POLLIN, 0};
        poll(&input, 1, 50);
    }
    // The callbacks of this step run here, on this thread, and queue their events.
    plugin_.sim.run(0.05);
    world_->tick();
}

}  // namespace corvel::tool
