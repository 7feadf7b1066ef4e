// Built instead of SimBench.cpp when the simulated radio or the exported
// functions are not part of the build: the summary then marks the full path
// and the scan as not measured.

#include "Registry.h"

namespace corvel::bench {

bool simBenchmarksAvailable() { return false; }
void registerSimBenchmarks() {}

}  // namespace corvel::bench
