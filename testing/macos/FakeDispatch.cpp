// The dispatch stand-in: every queue runs on the simulated radio's virtual
// clock, so tasks run one at a time, in due order, only inside corvel_sim_run,
// exactly as the simulated radio's own main queue does. A queue is a label
// and its specific values, and the current queue while its tasks run: one
// clock serves them all, so tasks of different queues never run at once. Queue tasks belong to the plug-in: a reset of the world keeps them.

#include <dispatch/dispatch.h>

#include <Block.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/SimWorld.h"

struct corvel_fake_dispatch_queue {
    std::string label;
    std::mutex mutex;
    std::map<const void*, void*> specifics;
};

namespace {

// The queue whose task this thread runs now.
thread_local dispatch_queue_t current = nullptr;

struct HeldBlock {
    explicit HeldBlock(dispatch_block_t b) : block(Block_copy(b)) {}
    ~HeldBlock() { Block_release(block); }
    HeldBlock(const HeldBlock&) = delete;
    HeldBlock& operator=(const HeldBlock&) = delete;
    dispatch_block_t block;
};

std::int64_t nowNanoseconds() {
    return static_cast<std::int64_t>(std::llround(corvel::sim::SimWorld::instance().now() * 1e9));
}

void post(double delay, dispatch_queue_t queue, dispatch_block_t block) {
    if (queue == nullptr || block == nullptr) {
        return;
    }
    auto held = std::make_shared<HeldBlock>(block);
    corvel::sim::TaskTag tag;
    tag.fromRadio = false;
    corvel::sim::SimWorld::instance().post(delay, tag, [queue, held] { corvel_fake_dispatch_run_as(queue, held->block); });
}

}  // namespace

extern "C" {

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t /*serial: every queue is*/) {
    // Never freed: a queue of the stand-in lives as long as the process.
    auto* queue = new corvel_fake_dispatch_queue();
    queue->label = label != nullptr ? label : "";
    return queue;
}

dispatch_queue_t dispatch_get_main_queue(void) {
    static const dispatch_queue_t main = dispatch_queue_create("main", DISPATCH_QUEUE_SERIAL);
    return main;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) { post(0.0, queue, block); }

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    const std::int64_t base = when == DISPATCH_TIME_NOW ? nowNanoseconds() : static_cast<std::int64_t>(when);
    const std::int64_t at = base + delta;
    return static_cast<dispatch_time_t>(at > 0 ? at : 0);
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    const std::int64_t delay = static_cast<std::int64_t>(when) - nowNanoseconds();
    post(static_cast<double>(delay) / 1e9, queue, block);
}

void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t /*destructor: queues are never freed*/) {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->specifics[key] = context;
}

void* dispatch_get_specific(const void* key) {
    const dispatch_queue_t queue = current;
    if (queue == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(queue->mutex);
    const auto found = queue->specifics.find(key);
    return found != queue->specifics.end() ? found->second : nullptr;
}

void corvel_fake_dispatch_run_as(dispatch_queue_t queue, dispatch_block_t block) {
    const dispatch_queue_t previous = current;
    current = queue;
    block();
    current = previous;
}

}  // extern "C"
