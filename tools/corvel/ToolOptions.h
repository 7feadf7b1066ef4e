#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::tool {

// How messages are cut, as --framing names it.
struct Framing {
    enum class Kind { terminatorText, terminatorBytes, length, fixedLength };
    Kind kind = Kind::terminatorText;
    std::string terminator = "\n";  // terminatorText, terminatorBytes
    int32_t fixedLength = 0;        // fixedLength
};

// The command line, checked.
struct ToolOptions {
    enum class Command { scan, connect, gatt, read, write, notify, doctor };
    Command command = Command::scan;
    std::string target;          // connect, gatt, read, write, notify: a name, or an address or identifier; doctor: optional
    std::string characteristic;  // read, write, notify: a UUID text in upper case
    std::string value;           // write: the bytes
    bool withoutResponse = false;  // write
    int64_t count = 0;             // notify: values to print, 0 for no limit
    bool classic = false;
    bool sim = false;
    bool hex = false;
    std::optional<std::string> library;
    Framing framing;
    std::optional<std::string> tx;
    std::optional<std::string> rx;

    // What parse() made of the arguments.
    enum class Outcome { run, version, help, usageError, badArgument };
    struct Parsed;
    static Parsed parse(const std::vector<std::string>& arguments);

    // Whether the target is written as an address ("00:1A:7D:DA:71:13", also
    // with hyphens) or an identifier (a UUID text), rather than a name.
    bool targetIsAddress() const;
    // The usage text.
    static const char* usage();
};

struct ToolOptions::Parsed {
    Outcome outcome = Outcome::usageError;
    ToolOptions options;
    std::string message;  // for usageError and badArgument
};

}  // namespace corvel::tool
