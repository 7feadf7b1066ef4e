#pragma once

// Reading what the corvel tool printed, for the tests that run it.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace corvel::test {

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The received messages of a connect run, without their timestamps; every
// line of standard output must be one, stamped in seconds.
inline std::vector<std::string> messagesOf(const ChildResult& result) {
    std::vector<std::string> messages;
    static const std::regex stamped(R"(\[[0-9]+\.[0-9]{3}\] (.*))");
    for (const std::string& line : linesOf(result.out)) {
        std::smatch match;
        if (!std::regex_match(line, match, stamped)) {
            ADD_FAILURE() << "not a timestamped message: " << line;
            continue;
        }
        messages.push_back(match[1]);
    }
    return messages;
}

}  // namespace corvel::test
