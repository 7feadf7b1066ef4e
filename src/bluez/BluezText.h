#pragma once

// BlueZ's texts in the forms the rest of the plug-in expects.

#include <string>
#include <string_view>
#include <vector>

namespace corvel::bluez {

class BluezText {
public:
    // A UUID as the product names it (upper case): a UUID of the Bluetooth
    // base 0000XXXX-0000-1000-8000-00805F9B34FB is "XXXX", one of the base
    // with the top 16 bits set is its 8 digits, any other the 36-character
    // text. BlueZ writes UUIDs in lower case.
    static std::string uuid(std::string_view bluezUuid);
    // The characteristic property bits of BlueZ's Flags; unknown flags add nothing.
    static unsigned properties(const std::vector<std::string>& flags);
    // BlueZ's device address ("aa:bb:...") as the product's identifier, upper case.
    static std::string address(std::string_view bluezAddress);
};

}  // namespace corvel::bluez
