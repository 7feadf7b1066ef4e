// A host that reads the plug-in's texts and device lists while it tears down:
// from a thread-local object's destructor as a thread ends (its own and the
// main thread's), from a static object's destructor and from an atexit
// handler as the process ends. Each of these runs after the plug-in's
// per-thread storage of that thread would normally be gone, so every result
// is checked. Loads the library with dlopen, as a host does.
// Usage: corvel_exit_check <library>. Exit status 0 when every call gave the
// expected text; each wrong result is printed to standard error.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"

namespace {

struct Plugin {
    decltype(&__GetInstance) getInstance = nullptr;
    decltype(&__getDeviceName) getDeviceName = nullptr;
    decltype(&__getBluetoothDeviceName) getBluetoothDeviceName = nullptr;
    decltype(&__getBluetoothDeviceAddress) getBluetoothDeviceAddress = nullptr;
    decltype(&__getPairedDevicesList) getPairedDevicesList = nullptr;
    decltype(&__getNearbyDevicesList) getNearbyDevicesList = nullptr;
    decltype(&__getDevicesListLength) getDevicesListLength = nullptr;
    decltype(&__getDeviceListNameAt) getDeviceListNameAt = nullptr;
    decltype(&__getDeviceListAddressAt) getDeviceListAddressAt = nullptr;
    decltype(&__isDevicePaired) isDevicePaired = nullptr;
    decltype(&__setDeviceName) setDeviceName = nullptr;
    decltype(&__ScanNearbyDevices) scanNearbyDevices = nullptr;
};

Plugin plugin;
void* classic = nullptr;
void* lowEnergy = nullptr;
// What the radio behind the library lets the Classic instance find.
std::string foundName;
std::string foundAddress;
std::atomic<int> failures{0};

template <class Function>
bool resolve(void* library, const char* name, Function& function) {
    void* address = dlsym(library, name);
    std::memcpy(&function, &address, sizeof address);
    return address != nullptr;
}

void expectText(const char* where, const char* call, const char* actual, const std::string& expected) {
    if (actual != nullptr && expected == actual) return;
    std::fprintf(stderr, "%s: %s gave %s%s%s, expected \"%s\"\n", where, call, actual ? "\"" : "",
                 actual ? actual : "null", actual ? "\"" : "", expected.c_str());
    failures.fetch_add(1);
}

// Every text and list getter the host may call at any time, and a search.
void readEverything(const char* where) {
    expectText(where, "__getDeviceName", plugin.getDeviceName(classic), "SPP-1");
    expectText(where, "__getBluetoothDeviceName", plugin.getBluetoothDeviceName(classic), foundName);
    expectText(where, "__getBluetoothDeviceAddress", plugin.getBluetoothDeviceAddress(classic), foundAddress);
    void* paired = plugin.getPairedDevicesList(classic);
    const bool listed = !foundName.empty();
    if (plugin.getDevicesListLength(paired) != (listed ? 1u : 0u)) {
        std::fprintf(stderr, "%s: the paired list has %llu entries\n", where,
                     static_cast<unsigned long long>(plugin.getDevicesListLength(paired)));
        failures.fetch_add(1);
    }
    if (listed) {
        expectText(where, "__getDeviceListNameAt", plugin.getDeviceListNameAt(paired, 0), foundName);
        expectText(where, "__getDeviceListAddressAt", plugin.getDeviceListAddressAt(paired, 0), foundAddress);
    }
    // The devices of the last search (the Classic inquiry), and a Low Energy
    // search among the last scan's results.
    void* nearby = plugin.getNearbyDevicesList(classic);
    if (plugin.getDevicesListLength(nearby) != (listed ? 1u : 0u)) {
        std::fprintf(stderr, "%s: the nearby list has %llu entries\n", where,
                     static_cast<unsigned long long>(plugin.getDevicesListLength(nearby)));
        failures.fetch_add(1);
    }
    if (listed) expectText(where, "__getDeviceListNameAt (nearby)", plugin.getDeviceListNameAt(nearby, 0), foundName);
    if (lowEnergy != nullptr) {
        plugin.setDeviceName(lowEnergy, "LE-1");
        if (!plugin.isDevicePaired(lowEnergy)) {
            std::fprintf(stderr, "%s: the Low Energy device is no longer found\n", where);
            failures.fetch_add(1);
        }
        expectText(where, "__getDeviceName (Low Energy)", plugin.getDeviceName(lowEnergy), "LE-1");
    }
}

struct ReadsAtThreadExit {
    const char* where;
    ~ReadsAtThreadExit() { readEverything(where); }
};

struct ReadsAtProcessExit {
    ~ReadsAtProcessExit() {
        readEverything("a static object's destructor");
        // After the atexit handler, the last of the teardown code to run.
        if (failures.load() != 0) _exit(1);
    }
};

void readsAtExit() { readEverything("an atexit handler"); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <library>\n", argv[0]);
        return 2;
    }
    // All three made before the plug-in keeps anything for this thread, so
    // that they run after it would let go of it (in reverse order of making).
    static ReadsAtProcessExit readsAtProcessExit;
    std::atexit(readsAtExit);
    thread_local ReadsAtThreadExit readsAtMainThreadExit{"the main thread's thread-local destructor"};
    (void)readsAtMainThreadExit;

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    if (!resolve(library, "__GetInstance", plugin.getInstance) ||
        !resolve(library, "__getDeviceName", plugin.getDeviceName) ||
        !resolve(library, "__getBluetoothDeviceName", plugin.getBluetoothDeviceName) ||
        !resolve(library, "__getBluetoothDeviceAddress", plugin.getBluetoothDeviceAddress) ||
        !resolve(library, "__getPairedDevicesList", plugin.getPairedDevicesList) ||
        !resolve(library, "__getNearbyDevicesList", plugin.getNearbyDevicesList) ||
        !resolve(library, "__getDevicesListLength", plugin.getDevicesListLength) ||
        !resolve(library, "__getDeviceListNameAt", plugin.getDeviceListNameAt) ||
        !resolve(library, "__getDeviceListAddressAt", plugin.getDeviceListAddressAt) ||
        !resolve(library, "__isDevicePaired", plugin.isDevicePaired) ||
        !resolve(library, "__setDeviceName", plugin.setDeviceName) ||
        !resolve(library, "__ScanNearbyDevices", plugin.scanNearbyDevices)) {
        std::fprintf(stderr, "an exported function is missing\n");
        return 1;
    }
    classic = plugin.getInstance("SPP-1", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (classic == nullptr) {
        std::fprintf(stderr, "no instance\n");
        return 1;
    }
    // On the simulated radio the Classic device is paired and in range, and a
    // Low Energy device advertises during a scan, so that every list the
    // plug-in keeps has entries; without a radio nothing is found.
    decltype(&corvel_sim_classic_add_device) addDevice = nullptr;
    decltype(&corvel_sim_ble_add_peripheral) addPeripheral = nullptr;
    decltype(&corvel_sim_ble_advertise) advertise = nullptr;
    decltype(&corvel_sim_run) run = nullptr;
    if (resolve(library, "corvel_sim_classic_add_device", addDevice) &&
        resolve(library, "corvel_sim_ble_add_peripheral", addPeripheral) &&
        resolve(library, "corvel_sim_ble_advertise", advertise) && resolve(library, "corvel_sim_run", run)) {
        addDevice("SPP-1", "00-1a-7d-da-71-13", -50, 1, 1);
        const int peripheral = addPeripheral("LE-1", nullptr);
        lowEnergy = plugin.getInstance("LE-1", true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (lowEnergy == nullptr || !plugin.scanNearbyDevices(lowEnergy)) {
            std::fprintf(stderr, "no Low Energy scan\n");
            return 1;
        }
        advertise(peripheral, -40);
        run(6.0);
        plugin.setDeviceName(classic, "SPP-1");
        if (!plugin.scanNearbyDevices(classic)) {
            std::fprintf(stderr, "no Classic inquiry\n");
            return 1;
        }
        run(11.0);
        foundName = "SPP-1";
        foundAddress = "00:1A:7D:DA:71:13";
    }
    readEverything("the main thread");

    std::thread worker([] {
        thread_local ReadsAtThreadExit readsAtWorkerExit{"a thread-local destructor as a thread ends"};
        (void)readsAtWorkerExit;
        readEverything("a thread");
    });
    worker.join();
    return failures.load() == 0 ? 0 : 1;
}
