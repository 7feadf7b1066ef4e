// Replays the checked-in fuzz corpus through every check, with whichever
// compiler and sanitizers this build uses, so that the differential checks
// run in every CI build and not only where libFuzzer is available.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Checks.h"

namespace corvel::fuzz {
namespace {

struct Target {
    const char* name;
    Check check;
};

std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CorpusReplay : public ::testing::TestWithParam<Target> {};

TEST_P(CorpusReplay, EveryInputPasses) {
    const std::filesystem::path dir = std::filesystem::path(CORVEL_FUZZ_CORPUS_DIR) / GetParam().name;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_FALSE(files.empty()) << "no seed inputs in " << dir;
    for (const auto& file : files) {
        const std::vector<std::uint8_t> input = readFile(file);
        const auto problem = GetParam().check(input.data(), input.size());
        EXPECT_FALSE(problem.has_value()) << file.filename() << ": " << problem.value_or("");
    }
}

// Odd inputs that no corpus needs to hold: nothing at all, and a null pointer.
TEST_P(CorpusReplay, EmptyInputPasses) {
    const std::uint8_t nothing = 0;
    EXPECT_EQ(GetParam().check(&nothing, 0), std::nullopt);
    EXPECT_EQ(GetParam().check(nullptr, 0), std::nullopt);
}

#ifdef CORVEL_FUZZ_C_INTERFACE
// The C interface seeds are what the fuzzer mutates first; each must reach
// the exchange it was written for, or the fuzzer starts far from it.
TEST(CInterfaceSeeds, ReachTheirExchanges) {
    const struct {
        const char* file;
        std::vector<std::string> events;
    } seeds[] = {
        {"le-uart", {"OnConnected", "OnBinaryDataReceived", "OnConnectionFailed", "OnScanEnded"}},
        {"le-ffe0", {"OnConnected", "OnBinaryDataReceived", "OnScanEnded"}},
        {"classic", {"OnConnected", "OnBinaryDataReceived", "OnConnectionFailed"}},
        {"classic-custom", {"OnConnected", "formatDataToSend", "handleReceivedData", "OnBinaryDataReceived"}},
    };
    for (const auto& seed : seeds) {
        const auto input = readFile(std::filesystem::path(CORVEL_FUZZ_CORPUS_DIR) / "fuzz_c_interface" / seed.file);
        ASSERT_FALSE(input.empty()) << seed.file;
        EXPECT_EQ(checkCInterface(input.data(), input.size()), std::nullopt) << seed.file;
        const auto seen = lastCInterfaceEvents();
        std::string all;
        for (const auto& [name, count] : seen) all += name + "=" + std::to_string(count) + " ";
        for (const auto& event : seed.events) {
            EXPECT_GT(seen.count(event), 0u) << seed.file << " never saw " << event << "; saw " << all;
        }
    }
}
#endif

std::vector<Target> targets() {
    std::vector<Target> all = {
        {"fuzz_one_char_terminator", checkOneCharTerminator},
        {"fuzz_terminator_text", checkTerminatorText},
        {"fuzz_bytes_terminator", checkBytesTerminator},
        {"fuzz_length", checkLength},
        {"fuzz_fixed_length", checkFixedLength},
        {"fuzz_custom", checkCustom},
    };
#ifdef CORVEL_FUZZ_C_INTERFACE
    all.push_back({"fuzz_c_interface", checkCInterface});
#endif
#ifdef CORVEL_FUZZ_BLUEZ
    all.push_back({"fuzz_bluez_messages", checkBluezMessages});
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, CorpusReplay, ::testing::ValuesIn(targets()),
                         [](const ::testing::TestParamInfo<Target>& target) { return std::string(target.param.name); });

}  // namespace
}  // namespace corvel::fuzz
