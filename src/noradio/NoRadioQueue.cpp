#include "platform/RealTimeMainQueue.h"

namespace corvel {

// Without a radio, nothing but the plug-in's own delayed tasks needs a queue;
// the real-time one that every real radio backend uses serves.
MainQueue& mainQueue() { return RealTimeMainQueue::instance(); }

}  // namespace corvel
