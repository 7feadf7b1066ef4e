#pragma once

#include "DemoWorld.h"
#include "EventQueue.h"
#include "Plugin.h"

#include <chrono>

namespace corvel::tool {

// Time as the tool lives it: real time on a real radio, virtual time on the
// simulated one, where nothing happens unless the tool advances it.
class Pace {
public:
    // world null: a real radio.
    Pace(const Plugin& plugin, DemoWorld* world);

    // Seconds since the tool started (virtual seconds on the simulated radio).
    double now() const;

    // One step of the tool's loop. Real radio: waits until `descriptor`
    // (when not negative) is readable or an event is queued, at most a tenth
    // of a second. Simulated radio: waits up to 50 ms for `descriptor` (not at
    // all without one), then runs 50 ms of virtual time.
    void step(int descriptor = -1);

private:
    const Plugin& plugin_;
    DemoWorld* world_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace corvel::tool
