#include "platform/Guard.h"

#include <exception>
#include <string>

#include "platform/Log.h"

namespace corvel {

void logCaught(std::string_view where) noexcept {
    try {
        std::string what = "an exception of unknown type";
        try {
            throw;
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        std::string line = "Corvel: ";
        line += where;
        line += " caught ";
        line += what;
        Log::line(line);
    } catch (...) {
        // No memory even for the line: the boundary still holds.
    }
}

}  // namespace corvel
