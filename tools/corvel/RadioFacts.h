#pragma once

#include <optional>
#include <string>

namespace corvel::tool {

// Characteristic properties, in the bits the plug-in's platform uses.
namespace property {
constexpr unsigned read = 0x02;
constexpr unsigned writeWithoutResponse = 0x04;
constexpr unsigned write = 0x08;
constexpr unsigned notify = 0x10;
constexpr unsigned indicate = 0x20;
}  // namespace property

// What the tool learns from the radio itself, beside the plug-in: the
// exported functions name services and characteristics but say nothing of
// what a characteristic allows, nor who was heard while a search runs.
// Every answer may be unknown; the tool then says less, and does the same.
class RadioFacts {
public:
    virtual ~RadioFacts() = default;

    // The properties of `characteristic` in `service` of the device with
    // this address or identifier (UUID texts as the plug-in gives them).
    virtual std::optional<unsigned> properties(const std::string& device, const std::string& service,
                                               const std::string& characteristic) = 0;
    // Starts counting the devices heard from now on: a search begins, a
    // Low Energy scan or (lowEnergy false) a Classic inquiry.
    virtual void startCounting(bool lowEnergy) = 0;
    // How many different devices were heard since startCounting().
    virtual std::optional<int> heard() = 0;
};

// "read, write, notify": the properties a person cares about, in that order.
std::string describeProperties(unsigned properties);

}  // namespace corvel::tool
