#pragma once

// A small virtual world per test, built through the simulated radio's C API,
// and a fixture that starts every test from an empty world and no events.

#include <gtest/gtest.h>

#include <string>

#include "HostRecorder.h"

namespace hosttest {

inline constexpr const char* kUartService = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr const char* kUartTx = "6E400002-B5A3-F393-E0A9-E50E24DCCA9E";
inline constexpr const char* kUartRx = "6E400003-B5A3-F393-E0A9-E50E24DCCA9E";

// A Low Energy device offering the Nordic UART Service, sending back on its
// receive characteristic whatever is written to its transmit characteristic.
struct UartPeripheral {
    int peripheral = 0;
    int service = 0;
    int tx = 0;
    int rx = 0;

    static UartPeripheral add(const char* name) {
        UartPeripheral uart;
        uart.peripheral = corvel_sim_ble_add_peripheral(name, nullptr);
        uart.service = corvel_sim_ble_add_service(uart.peripheral, kUartService);
        uart.tx = corvel_sim_ble_add_characteristic(uart.service, kUartTx, 0x04 | 0x08);
        uart.rx = corvel_sim_ble_add_characteristic(uart.service, kUartRx, 0x10);
        corvel_sim_ble_loopback(uart.tx, uart.rx);
        return uart;
    }
};

// A paired Classic device with an RFCOMM channel in its service records.
struct SerialDevice {
    int device = 0;
    static constexpr int kChannel = 3;

    static SerialDevice add(const char* name, const char* address, int rssi = -50) {
        SerialDevice serial;
        serial.device = corvel_sim_classic_add_device(name, address, rssi, 1, 1);
        corvel_sim_classic_add_service_record(serial.device, -1);
        corvel_sim_classic_add_service_record(serial.device, kChannel);
        return serial;
    }
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        corvel_sim_reset();
        HostRecorder::get().clear();
        HostRecorder::get().setHook(nullptr);
    }
    void TearDown() override { HostRecorder::get().setHook(nullptr); }

    static std::vector<HostEvent> events(const std::string& kind) { return HostRecorder::get().eventsOf(kind); }

    // Scans until the shared Low Energy scan ends, with `peripheral` advertising.
    static void scanLowEnergy(void* handle, int peripheral, int rssi = -40) {
        ASSERT_TRUE(__ScanNearbyDevices(handle));
        corvel_sim_ble_advertise(peripheral, rssi);
        corvel_sim_run(6.0);
    }

    // A Low Energy instance found by a scan and connected.
    static void* connectedLowEnergy(const char* name, int peripheral) {
        void* handle = newInstance(name, true);
        scanLowEnergy(handle, peripheral);
        __Connect(handle);
        corvel_sim_run(1.0);
        return handle;
    }
};

}  // namespace hosttest
