/*
 * Turns the command line into a checked ToolOptions, or into a message saying why it cannot be.
 * parse() first walks the arguments, filling in options and setting plain words aside, and only
 * then reads the command from the first word, because options may stand before or after it. The
 * word count, the words themselves and the pairing of options with the command are checked in that
 * order, and the first failure ends the parse. UUIDs and addresses are recognised by shape alone
 * through hasShape(). Nothing is printed here: the caller acts on the outcome and picks the exit
 * code.
 */
#include "ToolOptions.h"

#include "ByteText.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace corvel::tool {
namespace {

// Compares character ranges directly, so the locale plays no part and a char with a negative value
// is simply not a digit.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Hex digits in groups of the given lengths, joined by any one of `separators`.
bool hasShape(const std::string& text, std::initializer_list<std::size_t> groups, const char* separators) {
    // `at` runs through the text once. The first separator met is kept in `separator` and must be
    // repeated between the later groups; 0 means none has been met yet. With ":-",
    // 00:1A:7D:DA:71:13 passes, while 00:1A-7D:DA:71:13 fails at the hyphen.
    std::size_t at = 0;
    char separator = 0;
    bool first = true;
    for (const std::size_t group : groups) {
        if (!first) {
            if (at >= text.size()) return false;
            const char c = text[at];
            if (separator == 0) {
                if (std::string_view(separators).find(c) == std::string_view::npos) return false;
                separator = c;
            } else if (c != separator) {
                return false;
            }
            ++at;
        }
        first = false;
        for (std::size_t i = 0; i < group; ++i, ++at) {
            if (at >= text.size() || !isHexDigit(text[at])) return false;
        }
    }
    // The groups must use up the whole text: for the single group {4}, 2A37 ends at 4 and passes,
    // 2A370 is refused for its fifth character.
    return at == text.size();
}

// Gives nullopt and fills `message` on failure; on success `message` is left alone. Fields a form
// does not use keep their defaults, so `length` still carries the "\n" terminator and the reader
// has to go by `kind`.
std::optional<Framing> parseFraming(const std::string& text, std::string& message) {
    Framing framing;
    // Gives what follows the prefix, or nullopt when the text does not start with it. An empty
    // rest still counts as a match, so "text:" gets its own message instead of "unknown framing".
    const auto value = [&](const char* prefix) -> std::optional<std::string> {
        const std::string p(prefix);
        if (text.compare(0, p.size(), p) != 0) return std::nullopt;
        return text.substr(p.size());
    };
    if (text == "lf") {
        framing.terminator = "\n";
    } else if (text == "crlf") {
        framing.kind = Framing::Kind::terminatorBytes;
        framing.terminator = std::string("\r\n");  // not = "\r\n": GCC 12 -O3 warns maybe-uninitialized
    } else if (text == "length") {
        framing.kind = Framing::Kind::length;
    } else if (const auto terminator = value("text:")) {
        if (terminator->empty()) {
            message = "--framing text: needs a terminator text, as in text:END";
            return std::nullopt;
        }
        framing.terminator = *terminator;
    } else if (const auto hex = value("bytes:")) {
        const auto bytes = ByteText::fromHex(*hex);
        if (!bytes || bytes->empty()) {
            message = "--framing bytes: needs hexadecimal bytes, as in bytes:0D0A, not \"" + *hex + "\"";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::terminatorBytes;
        framing.terminator = *bytes;
    } else if (const auto count = value("fixed:")) {
        char* end = nullptr;
        // strtol reports overflow through errno but never clears it, so an older error would
        // otherwise be taken for this one.
        errno = 0;
        const long length = std::strtol(count->c_str(), &end, 10);
        // `*end` catches trailing characters: for fixed:20x the conversion stops at the x. The
        // upper limit comes before the cast because long can be wider than int32_t.
        if (count->empty() || *end != '\0' || errno != 0 || length < 1 ||
            length > std::numeric_limits<int32_t>::max()) {
            message = "--framing fixed: needs a length of 1 byte or more, as in fixed:20, not \"" + *count + "\"";
            return std::nullopt;
        }
        framing.kind = Framing::Kind::fixedLength;
        framing.fixedLength = static_cast<int32_t>(length);
    } else {
        message = "unknown framing \"" + text + "\" (lf, crlf, text:STR, bytes:HEX, length or fixed:N)";
        return std::nullopt;
    }
    return framing;
}

// The 36-character form is 8+4+4+4+12 digits and four hyphens. The short form has a single group,
// so its empty separator list is never consulted.
bool isUuid(const std::string& text) { return hasShape(text, {8, 4, 4, 4, 12}, "-") || hasShape(text, {4}, ""); }

}  // namespace

// Printed as it stands, both for --help and after a usage error, so it has to end with a newline.
// The framings listed here must match those parseFraming() accepts.
const char* ToolOptions::usage() {
    return "usage: corvel [--sim] [--lib PATH] COMMAND ...\n"
           "  corvel scan [--classic]\n"
           "      lists the devices a search finds: address or identifier, RSSI, name\n"
           "  corvel connect NAME-OR-ID [--classic] [--framing F] [--tx UUID --rx UUID] [--hex]\n"
           "      sends each line of standard input as a message and prints the messages received\n"
           "      F: lf (default), crlf, text:STR, bytes:HEX, length, fixed:N\n"
           "  corvel gatt NAME-OR-ID\n"
           "      lists the services and characteristics of a Low Energy device, with their\n"
           "      properties and the names of standard UUIDs\n"
           "  corvel read NAME-OR-ID CHAR [--hex]\n"
           "      prints the value of a characteristic\n"
           "  corvel write NAME-OR-ID CHAR HEX|--text STR [--without-response]\n"
           "      writes bytes (\"68 69\") or a text to a characteristic\n"
           "  corvel notify NAME-OR-ID CHAR [--count N] [--hex]\n"
           "      prints the values a characteristic notifies, until Ctrl-C or N values\n"
           "  corvel doctor [NAME-OR-ADDRESS]\n"
           "      checks what the plug-in needs of BlueZ, and of a device when named\n"
           "  --sim       the simulated radio's demo world (libcorvel-sim.so)\n"
           "  --lib PATH  another build of the plug-in\n"
           "  CHAR        a characteristic UUID: 4 hexadecimal digits or 36 characters\n"
           "  corvel --version | --help\n";
}

// Four hexadecimal digits do not count as an identifier here, unlike in isUuid(), so a target such
// as 2A37 is taken as a name.
bool ToolOptions::targetIsAddress() const {
    return hasShape(target, {2, 2, 2, 2, 2, 2}, ":-") || hasShape(target, {8, 4, 4, 4, 12}, "-");
}

ToolOptions::Parsed ToolOptions::parse(const std::vector<std::string>& arguments) {
    Parsed parsed;
    ToolOptions& options = parsed.options;
    std::vector<std::string> words;
    bool framingGiven = false;
    std::optional<std::string> text;
    bool countGiven = false;
    // Returns a copy of `parsed`, including the options read so far. usageError makes the caller
    // print the usage text and exit with 2; badArgument prints the message alone and exits with 1.
    const auto fail = [&](Outcome outcome, std::string message) {
        parsed.outcome = outcome;
        parsed.message = std::move(message);
        return parsed;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Moves the loop's own index, so the value is not looked at again as an option or a word.
        // It is taken whatever it looks like: in `--text --hex`, the text is "--hex".
        const auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= arguments.size()) return std::nullopt;
            return arguments[++i];
        };
        // Ends the parse at once, so the order of arguments matters: `--version --bogus` gives the
        // version, `--bogus --version` the unknown option.
        if (argument == "--version") {
            parsed.outcome = Outcome::version;
            return parsed;
        }
        if (argument == "--help" || argument == "-h") {
            parsed.outcome = Outcome::help;
            return parsed;
        }
        if (argument == "--sim") {
            options.sim = true;
        } else if (argument == "--classic") {
            options.classic = true;
        } else if (argument == "--hex") {
            options.hex = true;
        } else if (argument == "--without-response") {
            options.withoutResponse = true;
        } else if (argument == "--lib" || argument == "--framing" || argument == "--tx" || argument == "--rx" ||
                   argument == "--text" || argument == "--count") {
            const auto value = next();
            if (!value) return fail(Outcome::usageError, argument + " needs a value");
            if (argument == "--lib") {
                options.library = *value;
            } else if (argument == "--text") {
                text = *value;
            } else if (argument == "--count") {
                char* end = nullptr;
                errno = 0;
                const long long count = std::strtoll(value->c_str(), &end, 10);
                if (value->empty() || *end != '\0' || errno != 0 || count < 1) {
                    return fail(Outcome::badArgument, "--count needs a number of 1 or more, not \"" + *value + "\"");
                }
                options.count = count;
                countGiven = true;
            } else if (argument == "--framing") {
                std::string message;
                const auto framing = parseFraming(*value, message);
                if (!framing) return fail(Outcome::badArgument, message);
                options.framing = *framing;
                framingGiven = true;
            } else {
                if (!isUuid(*value)) {
                    return fail(Outcome::badArgument,
                                argument + " needs a characteristic UUID (4 or 36 characters), not \"" + *value + "\"");
                }
                (argument == "--tx" ? options.tx : options.rx) = ByteText::upper(*value);
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            // A lone "-" does not get here; it is kept as a word.
            return fail(Outcome::usageError, "unknown option " + argument);
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty()) return fail(Outcome::usageError, "no command");
    const std::string& command = words[0];
    // The words each command takes after its name: at least, at most.
    std::size_t least = 1;
    std::size_t most = 1;
    // A text with a leading space is completed with the command's name when the message is built;
    // the others already contain it.
    const char* needs = "";
    if (command == "scan") {
        options.command = Command::scan;
        least = most = 0;
        needs = "scan takes no device";
    } else if (command == "connect" || command == "gatt") {
        options.command = command == "connect" ? Command::connect : Command::gatt;
        needs = " needs one device name or identifier";
    } else if (command == "read" || command == "notify") {
        options.command = command == "read" ? Command::read : Command::notify;
        least = most = 2;
        needs = " needs a device and a characteristic";
    } else if (command == "write") {
        options.command = Command::write;
        // This depends on --text, which may follow the words; it is known here because the whole
        // line has been walked. `write DEV 2A37 --text hi` has two words after the command, `write
        // DEV 2A37 6869` three.
        least = most = text ? 2 : 3;
        needs = text ? " with --text needs a device and a characteristic"
                     : " needs a device, a characteristic and the bytes (or --text STR)";
    } else if (command == "doctor") {
        options.command = Command::doctor;
        // `most` stays 1, so doctor runs with or without a device.
        least = 0;
        needs = "doctor takes at most one device";
    } else {
        return fail(Outcome::usageError, "unknown command \"" + command + "\"");
    }
    // This check is what makes the indexing below valid: words[2] exists for read, write and
    // notify, and words[3] for a write without --text.
    const std::size_t given = words.size() - 1;
    if (given < least || given > most) {
        return fail(Outcome::usageError, needs[0] == ' ' ? command + needs : std::string(needs));
    }
    if (given >= 1) options.target = words[1];
    const Command chosen = options.command;
    const bool characteristicCommand = chosen == Command::read || chosen == Command::write || chosen == Command::notify;
    if (characteristicCommand) {
        if (!isUuid(words[2])) {
            return fail(Outcome::badArgument,
                        command + " needs a characteristic UUID (4 or 36 characters), not \"" + words[2] + "\"");
        }
        options.characteristic = ByteText::upper(words[2]);
    }
    if (chosen == Command::write) {
        if (text) {
            options.value = *text;
        } else {
            const auto bytes = ByteText::fromHex(words[3]);
            if (!bytes) {
                return fail(Outcome::badArgument,
                            "write needs hexadecimal bytes, as in \"68 69\" (or --text STR), not \"" + words[3] + "\"");
            }
            options.value = *bytes;
        }
    }
    // `framingGiven` is needed because options.framing holds a usable default and cannot show
    // whether the option was given; tx and rx are optionals and can.
    if (chosen != Command::connect && (framingGiven || options.tx || options.rx)) {
        return fail(Outcome::usageError, "--framing, --tx and --rx belong to connect");
    }
    if (options.hex && chosen != Command::connect && chosen != Command::read && chosen != Command::notify) {
        return fail(Outcome::usageError, "--hex belongs to connect, read and notify");
    }
    if ((text || options.withoutResponse) && chosen != Command::write) {
        return fail(Outcome::usageError, "--text and --without-response belong to write");
    }
    if (countGiven && chosen != Command::notify) return fail(Outcome::usageError, "--count belongs to notify");
    // True when exactly one of the two was given; the message then names the given one first.
    if (options.tx.has_value() != options.rx.has_value()) {
        return fail(Outcome::usageError, std::string(options.tx ? "--tx" : "--rx") + " without " +
                                             (options.tx ? "--rx" : "--tx") +
                                             ": once one is named the plug-in binds no default for the other; name both");
    }
    // Has to come before the general --classic check below, which would otherwise answer for
    // doctor with a message about Low Energy devices.
    if (chosen == Command::doctor && options.classic) {
        return fail(Outcome::usageError, "doctor checks what both radios need; it takes no --classic");
    }
    if (options.classic && chosen != Command::scan && chosen != Command::connect) {
        return fail(Outcome::usageError, command + " works on Low Energy devices; it takes no --classic");
    }
    // Only connect can get this far with --tx or --rx, since the other commands were refused
    // above.
    if (options.classic && (options.tx || options.rx)) {
        return fail(Outcome::usageError, "--tx and --rx choose Low Energy characteristics; they take no --classic");
    }
    if (chosen == Command::doctor && (options.sim || options.library)) {
        return fail(Outcome::usageError, "doctor checks this machine's BlueZ; it takes no --sim or --lib");
    }
    // The only place that sets `run`; until here the outcome is the default usageError.
    parsed.outcome = Outcome::run;
    return parsed;
}

}  // namespace corvel::tool
