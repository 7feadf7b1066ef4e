#pragma once

// What a test of the macOS backend may set on the fake frameworks beyond the
// simulated radio's own controls (corvel_sim_*).

#include <cstdint>

namespace corvel::fake {

// The MTU every fake RFCOMM channel reports from now on (getMTU); 65535
// until set. A real channel's is smaller, negotiated with the device.
void setRfcommMtu(std::uint16_t mtu);

}  // namespace corvel::fake
