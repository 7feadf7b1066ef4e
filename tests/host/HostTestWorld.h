#pragma once

// A small virtual world per test, built through the simulated radio's C API,
// and a fixture that starts every test from an empty world and no events.

#include <gtest/gtest.h>

#include <string>

#include "HostRecorder.h"
#include "support/SimUart.h"

namespace hosttest {

using corvel::test::kUartRx;
using corvel::test::kUartService;
using corvel::test::kUartTx;

// A Low Energy device offering the Nordic UART Service, sending back on its
// receive characteristic whatever is written to its transmit characteristic.
struct UartPeripheral : corvel::test::SimUart {
    static UartPeripheral add(const char* name) { return {SimUart::add(name, true)}; }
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
