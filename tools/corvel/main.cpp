// corvel: tries a Bluetooth device through the Corvel plug-in from a
// terminal, before any host is written. See ToolOptions::usage() and the
// README's section on the tool.
#include "DemoWorld.h"
#include "Pace.h"
#include "Plugin.h"
#include "Progress.h"
#include "Session.h"
#include "ToolOptions.h"
#ifdef CORVEL_TOOL_BLUEZ
#include "BluezFacts.h"
#include "Doctor.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void onInterrupt(int) { corvel::tool::Session::interrupted.store(true); }

// The plug-in beside the tool: in its own folder, in the lib/ of the build
// tree, or in the installed library folder; else the name, for the loader's
// search path. Looked up here rather than left to the tool's RUNPATH, since a
// dlopen interposed by a sanitizer runtime searches from that runtime's path.
std::string defaultLibrary(const char* name) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        const std::string path(self, static_cast<std::size_t>(length));
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        for (const char* relative : {"", "../lib/", CORVEL_TOOL_TO_LIB "/"}) {
            const std::string candidate = folder + relative + name;
            if (access(candidate.c_str(), R_OK) == 0) return candidate;
        }
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    using corvel::tool::ToolOptions;
    const auto parsed = ToolOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.outcome) {
    case ToolOptions::Outcome::version:
        std::printf("corvel %s\n", CORVEL_VERSION);
        return 0;
    case ToolOptions::Outcome::help:
        std::fputs(ToolOptions::usage(), stdout);
        return 0;
    case ToolOptions::Outcome::usageError:
        std::fprintf(stderr, "corvel: %s\n%s", parsed.message.c_str(), ToolOptions::usage());
        return 2;
    case ToolOptions::Outcome::badArgument:
        std::fprintf(stderr, "corvel: %s\n", parsed.message.c_str());
        return 1;
    case ToolOptions::Outcome::run:
        break;
    }
    const ToolOptions& options = parsed.options;

    if (options.command == ToolOptions::Command::doctor) {
#ifdef CORVEL_TOOL_BLUEZ
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return corvel::tool::Doctor(stdout, "/sys/class/rfkill").run(options.target);
#else
        std::fprintf(stderr, "corvel: doctor checks BlueZ, and this build of the tool has no D-Bus support\n");
        return 1;
#endif
    }

    // Results and messages are read line by line, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The plug-in's own diagnostic lines would mix with the results on
    // standard output: off, unless the person running the tool asks for them.
    setenv("CORVEL_LOG", "off", 0);

    const std::string library = options.library.value_or(defaultLibrary(options.sim ? CORVEL_SIM_LIBRARY : CORVEL_LIBRARY));
    std::string error;
    const auto plugin = corvel::tool::Plugin::load(library, options.sim, error);
    if (!plugin) {
        std::fprintf(stderr, "corvel: %s\n", error.c_str());
        return 1;
    }
    std::optional<corvel::tool::DemoWorld> world;
    if (options.sim) world.emplace(*plugin);
    corvel::tool::Pace pace(*plugin, world ? &*world : nullptr);
    corvel::tool::RadioFacts* facts = world ? &*world : nullptr;
#ifdef CORVEL_TOOL_BLUEZ
    std::optional<corvel::tool::BluezFacts> bluez;
    if (!world) facts = &bluez.emplace();
#endif
    // The live line of a search goes where a person watches, never into a pipe or a file.
    corvel::tool::Progress progress(stderr, isatty(STDERR_FILENO) == 1);

    // Ctrl-C ends an exchange as the end of input does, closing the connection.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    corvel::tool::Session session(*plugin, pace, options, facts, progress);
    return session.run();
}
