#pragma once

// The part of Dispatch that the macOS backend uses, declared as Apple
// documents it, for the Linux build over the simulated radio. The stand-in
// (testing/macos/FakeDispatch.cpp) runs every queue on the simulated radio's
// virtual clock, one task at a time, only inside corvel_sim_run: a queue is a
// name for its tasks, and time is virtual.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct corvel_fake_dispatch_queue* dispatch_queue_t;
typedef struct corvel_fake_dispatch_queue_attr* dispatch_queue_attr_t;
typedef uint64_t dispatch_time_t;
typedef void (*dispatch_function_t)(void*);
typedef void (^dispatch_block_t)(void);

#define DISPATCH_QUEUE_SERIAL NULL
#define DISPATCH_TIME_NOW (0ull)
#define NSEC_PER_SEC 1000000000ull

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_get_main_queue(void);
void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor);
void* dispatch_get_specific(const void* key);

// Not Apple's: for the fake frameworks, which deliver their callbacks as
// tasks of a queue from inside a task of the clock. Runs `block` at once, with
// `queue` as the current queue.
void corvel_fake_dispatch_run_as(dispatch_queue_t queue, dispatch_block_t block);

#ifdef __cplusplus
}
#endif
