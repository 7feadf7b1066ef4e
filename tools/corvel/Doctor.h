#pragma once

#include <cstdio>
#include <string>

namespace corvel::tool {

// corvel doctor: what the plug-in needs of this machine, checked one by one
// on the system bus and in /sys, without running any program. One line per
// check: its name, then "OK" and what was found, or what to do.
class Doctor {
public:
    // `rfkillFolder`: where the kernel's radio switches are (/sys/class/rfkill).
    Doctor(std::FILE* out, std::string rfkillFolder);

    // Checks the machine, and the device `target` when not empty (a name, or
    // an address). The exit code: 0 when the plug-in can work, else 1.
    int run(const std::string& target);

private:
    // One line; a check that is not good makes the run fail.
    void report(const char* check, bool good, const std::string& text);
    void rfkill(const std::string& adapter);

    std::FILE* out_;
    std::string rfkillFolder_;
    bool failed_ = false;
};

}  // namespace corvel::tool
