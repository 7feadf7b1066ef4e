#pragma once

namespace corvel::bench {

// Benchmark names, shared by the registrations and the summary:
//   receive/<framing>/msg:<m>/chunk:<c>     a framing cutting a received stream
//   reference/<framing>/msg:<m>/chunk:<c>   the memory work it cannot beat, same input
//   long/<framing>, long-base/<framing>     one long message, and 256-byte messages, in 20-byte chunks
//   send/<framing>/msg:<m>, send-reference/<framing>/msg:<m>
//   path/framed, path/unframed, path/framing-alone
//   scan/peripherals:<n>
// Every benchmark sets the counter "items" (messages, notifications or
// advertisements per iteration) and, where bytes matter, "wire_bytes".

void registerFramingBenchmarks();
// Defined only when the simulated radio and the exported functions are built.
void registerSimBenchmarks();
bool simBenchmarksAvailable();

}  // namespace corvel::bench
