/*
 * Reads the Bluetooth radio switches from a folder tree, taking each value from the first line of
 * a small file.
 */
#include "Rfkill.h"

#include <algorithm>
#include <dirent.h>
#include <fstream>

namespace corvel::tool {
namespace {

// A file that cannot be opened gives the empty text, which matches neither "bluetooth" nor "1".
std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

}  // namespace

std::vector<RfkillSwitch> Rfkill::bluetooth(const std::string& folder) {
    std::vector<RfkillSwitch> switches;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) return switches;
    while (const dirent* entry = readdir(directory)) {
        const std::string entryName = entry->d_name;
        if (entryName.empty() || entryName[0] == '.') continue;
        const std::string base = folder + "/" + entryName + "/";
        if (firstLine(base + "type") != "bluetooth") continue;
        RfkillSwitch found;
        found.name = firstLine(base + "name");
        found.soft = firstLine(base + "soft") == "1";
        found.hard = firstLine(base + "hard") == "1";
        switches.push_back(found);
    }
    closedir(directory);
    // readdir() promises no order, so sorting keeps the result stable; names compare as text,
    // "hci10" before "hci2".
    std::sort(switches.begin(), switches.end(),
              [](const RfkillSwitch& a, const RfkillSwitch& b) { return a.name < b.name; });
    return switches;
}

}  // namespace corvel::tool
