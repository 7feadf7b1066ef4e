#pragma once

#include "Plugin.h"

#include <vector>

namespace corvel::tool {

// The simulated radio's world of corvel --sim, built through the corvel_sim_*
// functions (names as a scan shows them):
//   "Corvel UART"     Low Energy, Nordic UART Service, echoes what it is sent;
//   "Corvel Serial"   Low Energy, FFE0 serial service (FFE1 echoes itself) and
//                     a device information service (180A, 2A29 reads "Corvel");
//   "Corvel Flaky"    like "Corvel UART", but drops the link 1 s after each connection;
//   "Corvel Classic"  Classic, paired, RFCOMM channel 4 in its second service record, echoes;
//   "Corvel Headset"  Classic, paired, no RFCOMM channel: connecting fails;
//   "Corvel Speaker"  Classic, in range but not paired.
// Nothing happens on that radio by itself: the tool's loop advances virtual
// time and calls tick() after each step.
class DemoWorld {
public:
    explicit DemoWorld(const Plugin& plugin);

    // Advertises every peripheral once a virtual second while a scan runs,
    // and drops the flaky link when its second is up.
    void tick();

private:
    struct Advertiser {
        int peripheral;
        int rssi;
    };

    const Plugin::Sim& sim_;
    std::vector<Advertiser> advertisers_;
    double nextAdvertisement_ = 0.0;
    int flaky_ = 0;
    double flakyConnectedAt_ = -1.0;
};

}  // namespace corvel::tool
