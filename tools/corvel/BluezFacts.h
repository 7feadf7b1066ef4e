#pragma once

#include "BluezObjects.h"
#include "RadioFacts.h"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace corvel::tool {

// The machine's radio as BlueZ shows it on the system bus, on connections of
// the tool's own beside the plug-in's. Properties come from BlueZ's object
// tree; the devices heard are those whose signal strength BlueZ reports
// while the search runs, counted from its signals on a thread of sdbus-c++.
class BluezFacts : public RadioFacts {
public:
    BluezFacts() = default;
    ~BluezFacts() override;
    BluezFacts(const BluezFacts&) = delete;
    BluezFacts& operator=(const BluezFacts&) = delete;

    std::optional<unsigned> properties(const std::string& device, const std::string& service,
                                       const std::string& characteristic) override;
    void startCounting(bool lowEnergy) override;
    std::optional<int> heard() override;

private:
    void heardAt(const std::string& path);
    std::optional<unsigned> lookUp(const BluezObjects& objects, const std::string& device, const std::string& service,
                                   const std::string& characteristic) const;

    std::unique_ptr<sdbus::IConnection> queries_;
    // The tree as last read: one reading serves a whole listing, and a
    // characteristic not in it yet is looked for once more in a fresh one.
    std::optional<BluezObjects> objects_;
    std::unique_ptr<sdbus::IConnection> watch_;
    std::vector<sdbus::Slot> matches_;
    // Written by the watch connection's thread, read by the tool's.
    std::mutex mutex_;
    std::set<std::string> heard_;
    bool watching_ = false;
};

}  // namespace corvel::tool
