#pragma once

// The plug-in's serial dispatch queue: the main queue seam of the macOS
// backend. CoreBluetooth delivers every Low Energy callback on it (the queue
// given to each CBCentralManager); IOBluetooth's callbacks, delivered on the
// process's main run loop, are forwarded to it.

#include <functional>

#ifdef __OBJC__
#include <dispatch/dispatch.h>
#endif

namespace corvel::macos {

#ifdef __OBJC__
dispatch_queue_t pluginQueue();
#endif

// Queues `task` on the plug-in's queue (for a framework callback that arrived
// elsewhere: IOBluetooth's, on the main run loop).
void onPluginQueue(std::function<void()> task);

}  // namespace corvel::macos
