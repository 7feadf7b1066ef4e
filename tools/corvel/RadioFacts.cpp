/*
 * Turns a mask of characteristic property bits into readable text through an ordered table.
 */
#include "RadioFacts.h"

namespace corvel::tool {

std::string describeProperties(unsigned properties) {
    static const std::pair<unsigned, const char*> names[] = {
        {property::read, "read"},
        {property::write, "write"},
        {property::writeWithoutResponse, "write without response"},
        {property::notify, "notify"},
        {property::indicate, "indicate"},
    };
    std::string text;
    for (const auto& [bit, name] : names) {
        // Bits outside the table are skipped: 0x12 gives "read, notify", 0x01 the empty text.
        if ((properties & bit) == 0) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

}  // namespace corvel::tool
