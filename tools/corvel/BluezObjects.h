#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvel::tool {

// BlueZ's object tree as one GetManagedObjects answers it, read by the tool
// itself for what the plug-in's functions do not tell (characteristic
// properties, the adapter and device facts of the doctor).
class BluezObjects {
public:
    using Properties = std::map<std::string, sdbus::Variant>;
    using Interfaces = std::map<std::string, Properties>;
    using Tree = std::map<sdbus::ObjectPath, Interfaces>;

    // Asks `org.bluez` on `connection`, bounded by two seconds. On failure:
    // nullopt, with the D-Bus error's name and message in `errorName`/`errorText`.
    static std::optional<BluezObjects> read(sdbus::IConnection& connection, std::string& errorName,
                                            std::string& errorText);

    // The properties of `interface` of the object at `path`; null when absent.
    const Properties* find(const std::string& path, const std::string& interface) const;
    // Paths of the objects with `interface`, in path order (BlueZ's creation order).
    std::vector<std::string> withInterface(const std::string& interface) const;

    // A property's value of the given type; nullopt when absent or of another type.
    template <class T>
    static std::optional<T> get(const Properties& properties, const std::string& name) {
        const auto found = properties.find(name);
        if (found == properties.end() || !found->second.containsValueOfType<T>()) return std::nullopt;
        return found->second.get<T>();
    }

    // A UUID text in the 36-character upper-case form; the 4-digit form of
    // a 16-bit UUID widened with the Bluetooth base UUID.
    static std::string fullUuid(const std::string& uuid);
    // The path of the device with this address (any case, ':' or '-'), or the empty text.
    std::string deviceByAddress(const std::string& address) const;
    // Characteristic flags of BlueZ ("read", "write-without-response", ...) as property bits.
    static unsigned propertiesOf(const std::vector<std::string>& flags);

private:
    Tree tree_;
};

}  // namespace corvel::tool
