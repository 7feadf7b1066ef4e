/*
 * Turns the text of a Bluetooth UUID into the standard name of a service or characteristic. Both
 * name lookups go through one template, which first reduces the text to its 16-bit number and then
 * searches a constant table by that number. Text that has no such number and numbers without an
 * entry end the same way, in an empty string, so a caller cannot tell them apart. Nothing is kept
 * between calls.
 */
#include "AssignedNumbers.h"

#include "ByteText.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace corvel::tool {
namespace {

// One row of a table. The number is a long to match shortForm, whose -1 has to fit the same type.
struct Entry {
    long number;
    const char* name;
};

// Sorted by number, for the binary search below.
constexpr Entry services[] = {
    {0x1800, "Generic Access"},
    {0x1801, "Generic Attribute"},
    {0x1802, "Immediate Alert"},
    {0x1803, "Link Loss"},
    {0x1804, "Tx Power"},
    {0x1805, "Current Time"},
    {0x1808, "Glucose"},
    {0x1809, "Health Thermometer"},
    {0x180A, "Device Information"},
    {0x180D, "Heart Rate"},
    {0x180F, "Battery"},
    {0x1810, "Blood Pressure"},
    {0x1812, "Human Interface Device"},
    {0x1814, "Running Speed and Cadence"},
    {0x1816, "Cycling Speed and Cadence"},
    {0x1818, "Cycling Power"},
    {0x1819, "Location and Navigation"},
    {0x181A, "Environmental Sensing"},
    {0x181C, "User Data"},
    {0x1822, "Pulse Oximeter"},
    {0x1826, "Fitness Machine"},
};

// Needs the same ascending order as the services: an entry out of place can make the search miss
// it or its neighbours.
constexpr Entry characteristics[] = {
    {0x2A00, "Device Name"},
    {0x2A01, "Appearance"},
    {0x2A04, "Peripheral Preferred Connection Parameters"},
    {0x2A05, "Service Changed"},
    {0x2A06, "Alert Level"},
    {0x2A07, "Tx Power Level"},
    {0x2A19, "Battery Level"},
    {0x2A1C, "Temperature Measurement"},
    {0x2A23, "System ID"},
    {0x2A24, "Model Number String"},
    {0x2A25, "Serial Number String"},
    {0x2A26, "Firmware Revision String"},
    {0x2A27, "Hardware Revision String"},
    {0x2A28, "Software Revision String"},
    {0x2A29, "Manufacturer Name String"},
    {0x2A2B, "Current Time"},
    {0x2A37, "Heart Rate Measurement"},
    {0x2A38, "Body Sensor Location"},
    {0x2A39, "Heart Rate Control Point"},
    {0x2A50, "PnP ID"},
    {0x2A6D, "Pressure"},
    {0x2A6E, "Temperature"},
    {0x2A6F, "Humidity"},
    {0x2AA6, "Central Address Resolution"},
};

// Takes the array by reference, so its length N is known and std::end works for tables of
// different sizes.
template <std::size_t N>
std::string find(const Entry (&table)[N], const std::string& uuid) {
    const long number = AssignedNumbers::shortForm(uuid);
    if (number < 0) return {};
    const Entry* found = std::lower_bound(std::begin(table), std::end(table), number,
                                          [](const Entry& entry, long value) { return entry.number < value; });
    // lower_bound gives the first entry not below the number, which need not be equal: 2A2A lands
    // on 2A2B and must yield no name. The test for the end comes first, because a number above the
    // last entry leaves nothing to read.
    return found != std::end(table) && found->number == number ? found->name : std::string();
}

// Accepts upper-case digits only, so the text must be raised first. The empty string is refused,
// which shortForm uses for text of the wrong form.
bool allHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
}

}  // namespace

long AssignedNumbers::shortForm(const std::string& uuid) {
    const std::string text = ByteText::upper(uuid);
    std::string digits;
    if (text.size() == 4) {
        digits = text;
    } else if (text.size() == 36 && text.compare(0, 4, "0000") == 0 &&
               text.compare(8, std::string::npos, "-0000-1000-8000-00805F9B34FB") == 0) {
        digits = text.substr(4, 4);
    }
    // digits is still empty when neither form matched, so that case ends here too.
    // "0000180a-0000-1000-8000-00805f9b34fb" gives "180A" and then 6154.
    if (!allHex(digits)) return -1;
    return std::strtol(digits.c_str(), nullptr, 16);
}

std::string AssignedNumbers::serviceName(const std::string& uuid) { return find(services, uuid); }

std::string AssignedNumbers::characteristicName(const std::string& uuid) { return find(characteristics, uuid); }

}  // namespace corvel::tool
