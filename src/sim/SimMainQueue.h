#pragma once

#include <functional>

#include "platform/Dispatch.h"

namespace corvel::sim {

// The main queue on the simulated radio's virtual clock: tasks run only inside
// corvel_sim_run. Tasks posted here belong to the plug-in, so a reset keeps them.
class SimMainQueue final : public MainQueue {
public:
    void async(std::function<void()> task) override;
    void asyncAfter(double seconds, std::function<void()> task) override;
    // Inside corvel_sim_run on the calling thread.
    bool isCurrent() const override;
};

}  // namespace corvel::sim
