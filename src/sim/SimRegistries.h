#pragma once

// The two radios of the simulated world: their settings and their objects by
// handle. Plain records: the world's one lock guards both, since a Low
// Energy or Classic object and the clock it posts to change together.

#include <map>
#include <memory>
#include <vector>

#include "ble/BlePlatform.h"
#include "corvel/corvel_sim.h"

namespace corvel::sim {

class SimCentral;
class SimCharacteristic;
class SimDevice;
class SimDeviceInquiry;
class SimPeripheral;
class SimService;

struct SimBleRegistry {
    struct WriteObserver {
        corvel_sim_write_fn fn = nullptr;
        void* context = nullptr;
    };

    // The settings a reset restores.
    void resetSettings() {
        state = ble::kStatePoweredOn;
        identifiersAvailable = true;
        observer = WriteObserver{};
    }

    int state = ble::kStatePoweredOn;
    bool identifiersAvailable = true;
    WriteObserver observer;

    std::vector<std::weak_ptr<SimCentral>> centrals;
    std::map<int, std::shared_ptr<SimPeripheral>> peripherals;
    std::map<int, std::shared_ptr<SimService>> services;
    std::map<int, std::shared_ptr<SimCharacteristic>> characteristics;
};

struct SimClassicRegistry {
    // The settings a reset restores.
    void resetSettings() {
        power = true;
        inquiryLength = 10.24;
        inquiryCreationFails = false;
    }

    bool power = true;
    double inquiryLength = 10.24;
    bool inquiryCreationFails = false;

    std::map<int, std::shared_ptr<SimDevice>> devices;  // by handle, so in the order added
    std::vector<std::shared_ptr<SimDeviceInquiry>> inquiries;
};

}  // namespace corvel::sim
