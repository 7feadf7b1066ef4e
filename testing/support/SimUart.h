#pragma once

// A Low Energy device of the simulated radio offering the Nordic UART
// Service (TX written with or without response, RX notifying), built through
// the simulated radio's C API as a host's test would.

#include <cstdint>
#include <vector>

#include "corvel/corvel_sim.h"

namespace corvel::test {

inline constexpr const char* kUartService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr const char* kUartTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr const char* kUartRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

struct SimUart {
    int peripheral = 0;
    int service = 0;
    int tx = 0;
    int rx = 0;

    // With `echo`, whatever is written to TX comes back on RX.
    static SimUart add(const char* name, bool echo = false) {
        SimUart uart;
        uart.peripheral = corvel_sim_ble_add_peripheral(name, nullptr);
        uart.service = corvel_sim_ble_add_service(uart.peripheral, kUartService);
        uart.tx = corvel_sim_ble_add_characteristic(uart.service, kUartTx, 0x04 | 0x08);
        uart.rx = corvel_sim_ble_add_characteristic(uart.service, kUartRx, 0x10);
        if (echo) corvel_sim_ble_loopback(uart.tx, uart.rx);
        return uart;
    }

    // Notifies `data` on RX (an empty value included).
    void notify(const std::vector<std::uint8_t>& data) const {
        corvel_sim_ble_notify(rx, data.empty() ? reinterpret_cast<const unsigned char*>("") : data.data(),
                              static_cast<int>(data.size()));
    }
};

}  // namespace corvel::test
