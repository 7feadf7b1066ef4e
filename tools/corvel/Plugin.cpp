/*
 * Loads the plug-in library and fills a table of function pointers from its exported names. The
 * macro lists in the header drive both the members and the lookups, so a function added there is
 * declared and resolved together.
 */
#include "Plugin.h"

#include <cstring>
#include <dlfcn.h>

namespace corvel::tool {
namespace {

// dlsym gives an object pointer that POSIX guarantees to hold the function's
// address; copying its bits avoids a cast that ISO C++ leaves conditional.
template <class Function>
bool resolve(void* library, const char* name, Function& slot, std::string& missing) {
    void* symbol = dlsym(library, name);
    static_assert(sizeof symbol == sizeof slot);
    std::memcpy(&slot, &symbol, sizeof slot);
    // Only the first missing name is kept, for the error message.
    if (symbol == nullptr && missing.empty()) missing = name;
    return symbol != nullptr;
}

}  // namespace

std::optional<Plugin> Plugin::load(const std::string& path, bool withSim, std::string& error) {
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        error = std::string("cannot load the plug-in: ") + (reason != nullptr ? reason : path.c_str());
        return std::nullopt;
    }
    Plugin plugin;
    std::string missing;
// Connect, for example, is looked up as "__Connect" and stored in plugin.Connect.
#define CORVEL_TOOL_RESOLVE(name) resolve(library, "__" #name, plugin.name, missing);
    CORVEL_TOOL_FUNCTIONS(CORVEL_TOOL_RESOLVE)
#undef CORVEL_TOOL_RESOLVE
    if (!missing.empty()) {
        error = path + " is not a Corvel plug-in: it does not export " + missing;
        return std::nullopt;
    }
    if (withSim) {
// missing is still empty here, so a name found now belongs to the simulation functions.
#define CORVEL_TOOL_RESOLVE(name) resolve(library, "corvel_sim_" #name, plugin.sim.name, missing);
        CORVEL_TOOL_SIM_FUNCTIONS(CORVEL_TOOL_RESOLVE)
#undef CORVEL_TOOL_RESOLVE
        if (!missing.empty()) {
            error = path + " is not a build on the simulated radio: it does not export " + missing;
            return std::nullopt;
        }
    }
    return plugin;
}

}  // namespace corvel::tool
