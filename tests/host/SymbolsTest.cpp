// Each plug-in library exports exactly its documented functions and nothing
// else, as the dynamic symbol table shows them to a loader.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ExportedNames.h"

namespace {

// A set drops duplicates, so a name listed twice in the macro shows up as a size below 42.
const std::set<std::string> kPluginFunctions = {CORVEL_EXPORTED_FUNCTION_NAMES};

// Kept by hand: a function added to or removed from the simulated radio's API needs a change here
// and in the count of 37 below.
const std::set<std::string> kSimFunctions = {
    "corvel_sim_reset", "corvel_sim_now", "corvel_sim_run", "corvel_sim_pending",
    "corvel_sim_ble_set_state", "corvel_sim_ble_set_identifiers", "corvel_sim_ble_is_scanning",
    "corvel_sim_ble_add_peripheral", "corvel_sim_ble_set_name", "corvel_sim_ble_identifier",
    "corvel_sim_ble_advertise", "corvel_sim_ble_add_service", "corvel_sim_ble_add_characteristic",
    "corvel_sim_ble_set_discovery", "corvel_sim_ble_set_connect_mode", "corvel_sim_ble_is_connected",
    "corvel_sim_ble_set_mtu", "corvel_sim_ble_set_link_pace", "corvel_sim_ble_lost_writes",
    "corvel_sim_ble_disconnect", "corvel_sim_ble_set_value", "corvel_sim_ble_notify",
    "corvel_sim_ble_is_notifying", "corvel_sim_ble_set_notify_error", "corvel_sim_ble_loopback",
    "corvel_sim_classic_set_power", "corvel_sim_classic_set_inquiry_length", "corvel_sim_classic_add_device",
    "corvel_sim_classic_set_paired", "corvel_sim_classic_set_in_range", "corvel_sim_classic_add_service_record",
    "corvel_sim_classic_set_open_mode", "corvel_sim_classic_open_channel", "corvel_sim_classic_send",
    "corvel_sim_classic_close", "corvel_sim_classic_loopback", "corvel_sim_on_write",
};

// The names `nm -D --defined-only` lists for the library.
std::set<std::string> definedDynamicSymbols(const std::string& library) {
    const std::string command = std::string(CORVEL_NM) + " -D --defined-only '" + library + "'";
    // The deleter closes the pipe on each way out of the function, and is not called when popen
    // returned null.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    EXPECT_TRUE(pipe) << command;
    std::set<std::string> names;
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty set is returned.
    if (!pipe) return names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe.get())) {
        // "<address> <type> <name>[@version]"
        std::istringstream fields(line.data());
        std::string address, type, name;
        // Lines with fewer than three fields, such as blank ones, are skipped.
        if (!(fields >> address >> type >> name)) continue;
        // Without an '@' find returns npos and the whole name is kept; "name@@V1" becomes "name".
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

TEST(Symbols, ThePluginExportsExactlyTheFortyTwoFunctions) {
    ASSERT_EQ(kPluginFunctions.size(), 42u);
#ifdef CORVEL_LIB
    // Comparing whole sets fails on a missing function as well as on an extra one.
    EXPECT_EQ(definedDynamicSymbols(CORVEL_LIB), kPluginFunctions);
#else
    // The count above is still checked when the library itself is absent.
    GTEST_SKIP() << "libcorvel.so is not built in this tree";
#endif
}

TEST(Symbols, TheSimulatedPluginAlsoExportsTheSimulatedRadiosApi) {
    std::set<std::string> expected = kPluginFunctions;
    expected.insert(kSimFunctions.begin(), kSimFunctions.end());
    // The sum of 79 holds only if neither list repeats a name and the two share none.
    ASSERT_EQ(expected.size(), 42u + 37u);
    EXPECT_EQ(definedDynamicSymbols(CORVEL_SIM_LIB), expected);
}

}  // namespace
