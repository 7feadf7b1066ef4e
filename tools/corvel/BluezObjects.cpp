/*
 * Fetches BlueZ's object tree in one D-Bus call and then answers lookups from that copy without
 * touching the bus again. read fills the tree, find and withInterface walk it, and the two static
 * text helpers bring UUIDs and flags into the form the tool compares.
 */
#include "BluezObjects.h"

#include "ByteText.h"
#include "RadioFacts.h"

#include <chrono>

namespace corvel::tool {

std::optional<BluezObjects> BluezObjects::read(sdbus::IConnection& connection, std::string& errorName,
                                               std::string& errorText) {
    try {
        auto proxy = sdbus::createProxy(connection, "org.bluez", "/");
        BluezObjects objects;
        proxy->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .withTimeout(std::chrono::seconds(2))
            .storeResultsTo(objects.tree_);
        // The error texts are written on failure only, so a caller's strings keep their old
        // content after a success.
        return objects;
    } catch (const sdbus::Error& error) {
        errorName = error.getName();
        errorText = error.getMessage();
        return std::nullopt;
    }
}

const BluezObjects::Properties* BluezObjects::find(const std::string& path, const std::string& interface) const {
    const auto object = tree_.find(sdbus::ObjectPath(path));
    if (object == tree_.end()) return nullptr;
    const auto found = object->second.find(interface);
    // The pointer leads into this object's own tree, so it must not outlive the object.
    return found == object->second.end() ? nullptr : &found->second;
}

std::vector<std::string> BluezObjects::withInterface(const std::string& interface) const {
    std::vector<std::string> paths;
    for (const auto& [path, interfaces] : tree_) {
        if (interfaces.count(interface) != 0) paths.push_back(path);
    }
    return paths;
}

std::string BluezObjects::fullUuid(const std::string& uuid) {
    const std::string text = ByteText::upper(uuid);
    // For example "180f" becomes "0000180F-0000-1000-8000-00805F9B34FB"; a text of another length
    // is only put in upper case.
    if (text.size() == 4) return "0000" + text + "-0000-1000-8000-00805F9B34FB";
    return text;
}

std::string BluezObjects::deviceByAddress(const std::string& address) const {
    std::string wanted = ByteText::upper(address);
    for (char& c : wanted) c = c == '-' ? ':' : c;
    for (const std::string& path : withInterface("org.bluez.Device1")) {
        // Dereferencing find is sound here because the path has just come from withInterface on
        // the same tree and interface.
        const auto known = get<std::string>(*find(path, "org.bluez.Device1"), "Address");
        if (known && ByteText::upper(*known) == wanted) return path;
    }
    return {};
}

unsigned BluezObjects::propertiesOf(const std::vector<std::string>& flags) {
    unsigned bits = 0;
    for (const std::string& flag : flags) {
        if (flag == "read") bits |= property::read;
        if (flag == "write") bits |= property::write;
        if (flag == "write-without-response") bits |= property::writeWithoutResponse;
        if (flag == "notify") bits |= property::notify;
        if (flag == "indicate") bits |= property::indicate;
    }
    // Flags without a bit here are passed over, so a list of nothing else gives 0.
    return bits;
}

}  // namespace corvel::tool
