#pragma once

#include <string>

namespace corvel::tool {

// Names of the standard 16-bit service and characteristic UUIDs a person
// meets on common devices, from the Bluetooth assigned numbers.
class AssignedNumbers {
public:
    // The name of a UUID text in the 4-digit form ("180A") or the 36-character
    // form of the Bluetooth base UUID ("0000180A-0000-1000-8000-00805F9B34FB"),
    // any letter case; the empty text when it is not in the table.
    static std::string serviceName(const std::string& uuid);
    static std::string characteristicName(const std::string& uuid);
    // The 16-bit number of such a text, or -1.
    static long shortForm(const std::string& uuid);
};

}  // namespace corvel::tool
