#pragma once

#include <string>
#include <vector>

namespace corvel::tool {

// The kernel's radio switches as /sys/class/rfkill shows them: one folder
// per switch with the files type, name, soft and hard.
struct RfkillSwitch {
    std::string name;  // "hci0"
    bool soft = false;  // blocked by software (rfkill block, airplane mode)
    bool hard = false;  // blocked by a switch or key of the machine
};

class Rfkill {
public:
    // The switches of type "bluetooth" under `folder`, in name order; none
    // when the folder is missing or unreadable.
    static std::vector<RfkillSwitch> bluetooth(const std::string& folder);
};

}  // namespace corvel::tool
