#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvel::tool {

// Bytes as a person reads and types them on a terminal.
class ByteText {
public:
    // One line of text: bytes from 0x20 (and 0x80) up as they are, a
    // backslash doubled, tab, CR and LF as \t \r \n, other control bytes \xNN.
    static std::string escaped(std::string_view bytes);
    // Upper-case hexadecimal pairs separated by spaces: "68 69".
    static std::string hex(std::string_view bytes);
    // Hexadecimal digits in pairs, spaces, colons and hyphens between pairs
    // allowed ("6869", "68 69", "68:69"); nullopt when it is not that.
    static std::optional<std::string> fromHex(std::string_view text);
    // ASCII letters in upper case (UUID and address texts).
    static std::string upper(std::string_view text);
};

}  // namespace corvel::tool
