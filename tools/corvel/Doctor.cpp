/*
 * Runs a chain of checks from the system bus through BlueZ, its adapters and their power to the
 * radio switches and, if asked, one device. Each step relies on the one before, so a missing bus,
 * service or object tree ends the run early, after the switches have still been reported. The
 * later checks read a single snapshot of BlueZ's objects and thus agree with each other. report()
 * prints every line and remembers failure for the exit code.
 */
#include "Doctor.h"

#include "BluezObjects.h"
#include "ByteText.h"
#include "Rfkill.h"
#include "ToolOptions.h"

#include <algorithm>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace corvel::tool {
namespace {

constexpr const char* adapter1 = "org.bluez.Adapter1";
constexpr const char* device1 = "org.bluez.Device1";

std::string userName() {
    // The effective user is the one looked up; without a passwd entry the text is, for example,
    // "uid 1000".
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "uid " + std::to_string(geteuid());
}

// "hci2" → 2, for the plug-in's rule of the lowest number; others last.
long adapterNumber(const std::string& name) {
    // A bare "hci" or a name with trailing text such as "hci0x" gets 2^30, which puts it behind
    // ordinary adapter numbers.
    if (name.compare(0, 3, "hci") != 0 || name.size() == 3) return 1L << 30;
    char* end = nullptr;
    const long number = std::strtol(name.c_str() + 3, &end, 10);
    return *end == '\0' ? number : 1L << 30;
}

// "/org/bluez/hci0" gives "hci0". Without a slash, rfind returns npos, adding 1 wraps to 0 and the
// whole text is returned.
std::string lastPart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The serial services the plug-in speaks, by their 128-bit UUID texts.
struct SerialService {
    // Must stay in the upper-case 36-character form, since run() compares it with the results of
    // fullUuid as plain text.
    const char* uuid;
    const char* name;
};
// The Classic entry has to stay first: run() recognises it by its position, and treats the others
// as Low Energy.
constexpr SerialService serialServices[] = {
    {"00001101-0000-1000-8000-00805F9B34FB", "Serial Port (Classic: corvel connect --classic)"},
    {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "Nordic UART (Low Energy)"},
    {"0000FFE0-0000-1000-8000-00805F9B34FB", "FFE0 serial (Low Energy)"},
    {"0000DFB0-0000-1000-8000-00805F9B34FB", "DFB0 serial (Low Energy)"},
};

}  // namespace

Doctor::Doctor(std::FILE* out, std::string rfkillFolder) : out_(out), rfkillFolder_(std::move(rfkillFolder)) {}

void Doctor::report(const char* check, bool good, const std::string& text) {
    const std::string said = good ? (text.empty() ? "OK" : "OK, " + text) : text;
    std::fprintf(out_, "%-16s %s\n", check, said.c_str());
    // The flag is only ever set here, so a later good check cannot hide an earlier failure.
    if (!good) failed_ = true;
}

void Doctor::rfkill(const std::string& adapter) {
    const auto switches = Rfkill::bluetooth(rfkillFolder_);
    std::vector<RfkillSwitch> relevant;
    for (const RfkillSwitch& candidate : switches) {
        if (candidate.name == adapter) relevant.push_back(candidate);
    }
    // Without a switch named after the adapter, or with no adapter known, every Bluetooth switch
    // is reported, and one blocked switch is enough to fail the run.
    if (relevant.empty()) relevant = switches;
    if (relevant.empty()) {
        // Having no switch counts as good, since then nothing there can block the radio.
        report("rfkill", true, "no Bluetooth switch in " + rfkillFolder_);
        return;
    }
    for (const RfkillSwitch& found : relevant) {
        // The hard block is tested first because software cannot lift it: with both blocks set,
        // advising rfkill unblock would not bring the radio back.
        if (found.hard) {
            report("rfkill", false, found.name + " is blocked by the machine's own switch or key: turn the radio on there");
        } else if (found.soft) {
            report("rfkill", false, found.name + " is blocked by software: rfkill unblock bluetooth");
        } else {
            report("rfkill", true, found.name + " not blocked");
        }
    }
}

int Doctor::run(const std::string& target) {
    // Lets the same Doctor run again without inheriting the last result.
    failed_ = false;
    // Declared outside the try block because the later checks go on using this connection.
    std::unique_ptr<sdbus::IConnection> bus;
    try {
        bus = sdbus::createSystemBusConnection();
        report("system bus", true, "");
    } catch (const sdbus::Error& error) {
        const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        report("system bus", false,
               "not reachable (" + error.getMessage() + "): start D-Bus (systemctl start dbus)" +
                   (address != nullptr ? std::string(", or correct DBUS_SYSTEM_BUS_ADDRESS=") + address : ""));
        // The switches are read from the folder and not over D-Bus, so they can be reported even
        // with no bus.
        rfkill({});
        return 1;
    }

    bool present = false;
    try {
        // The question goes to the bus daemon itself, because a call addressed to org.bluez could
        // make the bus start the service and so change what is being checked. A call that fails
        // leaves present false and counts as absent.
        auto daemon = sdbus::createProxy(*bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        daemon->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withTimeout(std::chrono::seconds(2))
            .withArguments(std::string("org.bluez"))
            .storeResultsTo(present);
    } catch (const sdbus::Error&) {
    }
    report("org.bluez", present, present ? "" : "BlueZ is not running: sudo systemctl start bluetooth");
    if (!present) {
        rfkill({});
        return 1;
    }

    std::string errorName;
    std::string errorText;
    const auto objects = BluezObjects::read(*bus, errorName, errorText);
    if (!objects) {
        // A refusal by the bus policy is told apart from other errors because its remedy is group
        // membership, not a restart of the service.
        if (errorName == "org.freedesktop.DBus.Error.AccessDenied") {
            report("bus policy", false,
                   "BlueZ's bus policy does not let " + userName() + " call it: sudo adduser " + userName() +
                       " bluetooth, then log in again");
        } else {
            report("bus policy", false, "BlueZ did not answer (" + errorName + ": " + errorText +
                                            "): sudo systemctl restart bluetooth");
        }
        rfkill({});
        return 1;
    }
    report("bus policy", true, userName() + " may call BlueZ");

    std::vector<std::string> adapters;
    for (const std::string& path : objects->withInterface(adapter1)) adapters.push_back(lastPart(path));
    // The tree yields paths in text order, where "hci10" comes before "hci2"; sorting by number
    // puts hci2 first. Names with equal numbers fall back to text order, which keeps the result
    // definite.
    std::sort(adapters.begin(), adapters.end(), [](const std::string& a, const std::string& b) {
        return adapterNumber(a) != adapterNumber(b) ? adapterNumber(a) < adapterNumber(b) : a < b;
    });
    const char* wanted = std::getenv("CORVEL_BLUEZ_ADAPTER");
    // An empty variable counts as unset.
    const bool named = wanted != nullptr && *wanted != '\0';
    std::string list;
    for (const std::string& name : adapters) {
        // The path is put together again from the short name, which relies on adapters sitting
        // directly below /org/bluez.
        const auto address = BluezObjects::get<std::string>(*objects->find("/org/bluez/" + name, adapter1), "Address");
        list += (list.empty() ? "" : ", ") + name + (address ? " " + *address : "");
    }
    // Stays empty when there is no adapter or the named one is missing. The power check is then
    // skipped, rfkill() falls back to the full list of switches, and the device is not looked for.
    std::string used;
    if (adapters.empty()) {
        report("adapter", false, "BlueZ has none: plug in or enable a Bluetooth adapter");
    } else if (named && std::find(adapters.begin(), adapters.end(), wanted) == adapters.end()) {
        report("adapter", false,
               std::string("CORVEL_BLUEZ_ADAPTER names ") + wanted + ", which BlueZ does not have (" + list +
                   "): unset it or name one of those");
    } else {
        used = named ? wanted : adapters.front();
        report("adapter", true,
               used + " used (" + (named ? "named by CORVEL_BLUEZ_ADAPTER" : "the lowest number; CORVEL_BLUEZ_ADAPTER chooses another") +
                   "); adapters: " + list);
    }
    if (!used.empty()) {
        // An adapter that does not show the property is reported as off.
        const auto powered = BluezObjects::get<bool>(*objects->find("/org/bluez/" + used, adapter1), "Powered");
        report("powered", powered.value_or(false),
               powered.value_or(false) ? "" : used + " is off: bluetoothctl power on");
    }
    rfkill(used);

    if (target.empty() || used.empty()) return failed_ ? 1 : 0;
    ToolOptions asked;
    asked.target = target;
    const bool byAddress = asked.targetIsAddress();
    const std::string adapterPath = "/org/bluez/" + used;
    std::string device;
    std::string nearly;
    for (const std::string& path : objects->withInterface(device1)) {
        const auto& properties = *objects->find(path, device1);
        // The same device may be known to several adapters, each with its own object, so only
        // those of the adapter in use count. A missing property gives an empty path, which never
        // matches.
        if (BluezObjects::get<sdbus::ObjectPath>(properties, "Adapter").value_or(sdbus::ObjectPath()) != adapterPath) {
            continue;
        }
        const std::string name = BluezObjects::get<std::string>(properties, "Name").value_or("");
        const std::string address = BluezObjects::get<std::string>(properties, "Address").value_or("");
        std::string wantedAddress = ByteText::upper(target);
        // BlueZ writes addresses with colons, so "00-1a-7d-da-71-13" is compared as
        // "00:1A:7D:DA:71:13".
        for (char& c : wantedAddress) c = c == '-' ? ':' : c;
        // A name must match exactly, including case; if two devices share it, the first in path
        // order is taken.
        if (byAddress ? ByteText::upper(address) == wantedAddress : name == target) {
            device = path;
            break;
        }
        // A name that differs only in case is kept as a suggestion and not accepted: "corvel uart"
        // leads to the question whether "Corvel UART" was meant.
        if (!byAddress && nearly.empty() && ByteText::upper(name) == ByteText::upper(target)) nearly = name;
    }
    if (device.empty()) {
        report("device", false,
               "\"" + target + "\" is not known to BlueZ on " + used +
                   (nearly.empty() ? std::string(": let it advertise during corvel scan, or pair it (Classic)")
                                   : "; did you mean \"" + nearly + "\"?"));
        return 1;
    }
    const auto& properties = *objects->find(device, device1);
    const std::string name = BluezObjects::get<std::string>(properties, "Name").value_or("");
    const std::string address = BluezObjects::get<std::string>(properties, "Address").value_or("");
    report("device", true, (name.empty() ? address : name + " " + address) + " known to BlueZ");

    // The services BlueZ knows: those the device announced, and those found on connecting.
    std::vector<std::string> uuids;
    for (const std::string& uuid : BluezObjects::get<std::vector<std::string>>(properties, "UUIDs").value_or(
             std::vector<std::string>{})) {
        // Both sources may name the same service. The duplicates do no harm, as the list is only
        // searched, but each text needs the full form for that search to match.
        uuids.push_back(BluezObjects::fullUuid(uuid));
    }
    for (const std::string& path : objects->withInterface("org.bluez.GattService1")) {
        const auto& service = *objects->find(path, "org.bluez.GattService1");
        if (BluezObjects::get<sdbus::ObjectPath>(service, "Device").value_or(sdbus::ObjectPath()) != device) continue;
        if (const auto uuid = BluezObjects::get<std::string>(service, "UUID")) uuids.push_back(BluezObjects::fullUuid(*uuid));
    }
    std::string offered;
    bool classicSerial = false;
    bool lowEnergySerial = false;
    // The loop variable must be a reference: the address of the table entry decides which of the
    // two flags is set, and a copy would never equal the first entry.
    for (const SerialService& serial : serialServices) {
        if (std::find(uuids.begin(), uuids.end(), serial.uuid) == uuids.end()) continue;
        offered += (offered.empty() ? "" : ", ") + std::string(serial.name);
        (&serial == &serialServices[0] ? classicSerial : lowEnergySerial) = true;
    }

    const bool paired = BluezObjects::get<bool>(properties, "Paired").value_or(false);
    // Classic serial needs a paired device; Low Energy does not.
    const bool needsPairing = classicSerial && !lowEnergySerial;
    if (paired) {
        report("paired", true, "yes");
    } else {
        // Lacking a pairing fails the run only if Classic serial is the sole serial service found.
        // A device offering Low Energy serial too passes, and so does one whose services are still
        // unknown.
        report("paired", !needsPairing,
               needsPairing ? "no, and a Classic device must be: bluetoothctl pair " + address
                            : "no (Low Energy needs no pairing; Classic would: bluetoothctl pair " + address + ")");
    }
    const bool connected = BluezObjects::get<bool>(properties, "Connected").value_or(false);
    // The link state and the service list are information and never fail the run.
    report("connected", true, connected ? "connected now" : "not connected now");
    report("serial services", true,
           offered.empty() ? "none known yet (BlueZ lists services a device announced or showed on connecting: "
                             "corvel gatt NAME shows those of a Low Energy device)"
                           : offered);
    // Earlier failures still count here: a known, paired device on an adapter that is off gives 1.
    return failed_ ? 1 : 0;
}

}  // namespace corvel::tool
