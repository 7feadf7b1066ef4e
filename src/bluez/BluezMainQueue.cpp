#include "platform/RealTimeMainQueue.h"

namespace corvel {

// Every platform callback of the BlueZ backend runs on the platform's
// real-time queue: one thread the plug-in starts on first use.
MainQueue& mainQueue() { return RealTimeMainQueue::instance(); }

}  // namespace corvel
