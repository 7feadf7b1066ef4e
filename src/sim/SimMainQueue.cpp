/*
 * Posts the plug-in's tasks to the simulated world, so that they run on its virtual clock.
 */
#include "sim/SimMainQueue.h"

#include <utility>

#include "sim/SimWorld.h"

namespace corvel::sim {
namespace {

TaskTag pluginTask() {
    TaskTag tag;
    // A TaskTag counts as the radio's by default, so this must be cleared.
    tag.fromRadio = false;
    return tag;
}

}  // namespace

void SimMainQueue::async(std::function<void()> task) { SimWorld::instance().post(0.0, pluginTask(), std::move(task)); }

void SimMainQueue::asyncAfter(double seconds, std::function<void()> task) {
    SimWorld::instance().post(seconds, pluginTask(), std::move(task));
}

bool SimMainQueue::isCurrent() const { return SimWorld::runsOnThisThread(); }

}  // namespace corvel::sim
