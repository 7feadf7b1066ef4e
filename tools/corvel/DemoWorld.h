#pragma once

#include "Plugin.h"
#include "RadioFacts.h"

#include <set>
#include <string>
#include <vector>

namespace corvel::tool {

// The simulated radio's world of corvel --sim, built through the corvel_sim_*
// functions (names as a scan shows them):
//   "Corvel UART"     Low Energy, Nordic UART Service, echoes what it is sent;
//   "Corvel Serial"   Low Energy, FFE0 serial service (FFE1 echoes itself), a
//                     device information service (180A, 2A29 reads "Corvel"),
//                     a battery (180F, 2A19 reads 100 and, while notifying,
//                     notifies a level one lower each second) and an
//                     immediate alert service (1802, 2A06 takes writes
//                     without response only);
//   "Corvel Flaky"    like "Corvel UART", but drops the link 1 s after each connection;
//   "Corvel Classic"  Classic, paired, RFCOMM channel 4 in its second service record, echoes;
//   "Corvel Headset"  Classic, paired, no RFCOMM channel: connecting fails;
//   "Corvel Speaker"  Classic, in range but not paired.
// Nothing happens on that radio by itself: the tool's loop advances virtual
// time and calls tick() after each step. As the builder of the world it also
// answers what the tool asks of the radio beside the plug-in.
class DemoWorld : public RadioFacts {
public:
    explicit DemoWorld(const Plugin& plugin);

    // Advertises every peripheral once a virtual second while a scan runs,
    // drops the flaky link when its second is up, and notifies the battery.
    void tick();

    std::optional<unsigned> properties(const std::string& device, const std::string& service,
                                       const std::string& characteristic) override;
    void startCounting(bool lowEnergy) override;
    std::optional<int> heard() override;

private:
    struct Advertiser {
        int peripheral;
        int rssi;
    };
    struct Characteristic {
        std::string device;  // the peripheral's identifier
        std::string service;
        std::string uuid;
        unsigned properties;
    };

    int addCharacteristic(int peripheral, int service, const char* serviceUuid, const char* uuid, unsigned properties);
    int addUart(const char* name);

    const Plugin::Sim& sim_;
    std::vector<Advertiser> advertisers_;
    std::vector<Characteristic> characteristics_;
    double nextAdvertisement_ = 0.0;
    int flaky_ = 0;
    double flakyConnectedAt_ = -1.0;
    int battery_ = 0;
    unsigned char batteryLevel_ = 100;
    double nextBatteryNotification_ = -1.0;
    bool counting_ = false;
    std::set<int> heard_;
};

}  // namespace corvel::tool
