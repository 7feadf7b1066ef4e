// Parts of the corvel tool checked directly: the table of assigned numbers,
// the properties' wording, the reading of the kernel's radio switches and
// the live line of a search.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "AssignedNumbers.h"
#include "Progress.h"
#include "RadioFacts.h"
#include "Rfkill.h"

namespace corvel::tool {
namespace {

using ::testing::ElementsAre;

// The name expected from each of the two lookups; an empty text means that the lookup must find
// none.
struct NameCase {
    const char* uuid;
    const char* service;
    const char* characteristic;
};

TEST(AssignedNumbers, NamesStandardUuidsInBothFormsAndNothingElse) {
    const NameCase cases[] = {
        {"180A", "Device Information", ""},
        {"180f", "Battery", ""},
        {"0000180D-0000-1000-8000-00805F9B34FB", "Heart Rate", ""},
        {"0000180d-0000-1000-8000-00805f9b34fb", "Heart Rate", ""},
        {"2A29", "", "Manufacturer Name String"},
        {"2A19", "", "Battery Level"},
        {"2AA6", "", "Central Address Resolution"},
        {"2A00", "", "Device Name"},
        {"1800", "Generic Access", ""},
        {"1826", "Fitness Machine", ""},
        // Vendor numbers, other bases, and texts that are no UUID.
        {"FFE0", "", ""},
        {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "", ""},
        {"0000180A-0000-1000-8000-00805F9B34FC", "", ""},
        {"180", "", ""},
        {"18 0A", "", ""},
        {"", "", ""},
    };
    // Both lookups run on every row, so a service's number must also have no name as a
    // characteristic, and the reverse. The row ending in 34FC differs from the standard base only
    // in its last digit and must get no name.
    for (const NameCase& c : cases) {
        EXPECT_EQ(AssignedNumbers::serviceName(c.uuid), c.service) << c.uuid;
        EXPECT_EQ(AssignedNumbers::characteristicName(c.uuid), c.characteristic) << c.uuid;
    }
}

TEST(Properties, AreNamedInAFixedOrder) {
    EXPECT_EQ(describeProperties(0x02), "read");
    // Five adjacent bits, 0x02 to 0x20, give the five names. In GATT 0x04 is write without
    // response and 0x08 is write, so the order of the text is not that of the bits.
    EXPECT_EQ(describeProperties(0x3E), "read, write, write without response, notify, indicate");
    EXPECT_EQ(describeProperties(0x0C), "write, write without response");
    // 0x01 and 0x40 must add nothing, not even a separator.
    EXPECT_EQ(describeProperties(0x20 | 0x01 | 0x40), "indicate");
    EXPECT_EQ(describeProperties(0), "");
}

class RfkillFolder : public ::testing::Test {
protected:
    // The process id keeps test processes that run at the same time out of each other's folder.
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("corvel-rfkill-" + std::to_string(::getpid()));

    void SetUp() override { std::filesystem::create_directories(folder); }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void addSwitch(const std::string& entry, const std::string& type, const std::string& name, int soft, int hard) {
        const auto base = folder / entry;
        std::filesystem::create_directories(base);
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before Rfkill reads them.
        std::ofstream(base / "type") << type << "\n";
        std::ofstream(base / "name") << name << "\n";
        std::ofstream(base / "soft") << soft << "\n";
        std::ofstream(base / "hard") << hard << "\n";
    }
};

TEST_F(RfkillFolder, ReadsTheBluetoothSwitchesOnlyInNameOrder) {
    // Added as 3, 0, 1, so the expected order cannot come from the order of creation.
    addSwitch("rfkill3", "bluetooth", "hci1", 0, 1);
    addSwitch("rfkill0", "wlan", "phy0", 1, 0);
    addSwitch("rfkill1", "bluetooth", "hci0", 1, 0);
    const auto switches = Rfkill::bluetooth(folder.string());
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].name, "hci0");
    EXPECT_TRUE(switches[0].soft);
    EXPECT_FALSE(switches[0].hard);
    EXPECT_EQ(switches[1].name, "hci1");
    EXPECT_FALSE(switches[1].soft);
    EXPECT_TRUE(switches[1].hard);
}

TEST_F(RfkillFolder, NoFolderIsNoSwitch) {
    // A folder that does not exist and, on the next line, one that SetUp left empty both give an
    // empty list and no error.
    EXPECT_TRUE(Rfkill::bluetooth((folder / "missing").string()).empty());
    EXPECT_TRUE(Rfkill::bluetooth(folder.string()).empty());
}

// What a Progress wrote into memory.
struct Written {
    char* data = nullptr;
    std::size_t size = 0;
    // Must stay below data and size: members are initialised in order of declaration, and
    // open_memstream keeps the addresses of those two and fills them in.
    std::FILE* file = open_memstream(&data, &size);
    ~Written() {
        // Closing comes first because it can still write to the buffer and update `data`; the
        // buffer then belongs to the caller, who frees it.
        if (file != nullptr) std::fclose(file);
        std::free(data);
    }
    std::string text() {
        // data and size are up to date only after a flush or a close.
        std::fflush(file);
        return std::string(data, size);
    }
};

TEST(Progress, DrawsATenthOfASecondApartAndErasesAtTheEnd) {
    // Declared before the Progress, so it is destroyed after it and the stream stays open for as
    // long as the Progress exists.
    Written out;
    Progress progress(out.file, true);
    progress.start("scanning", 10.0);
    progress.update(10.0, 0);
    progress.update(10.05, 1);  // too soon: not drawn
    // Drawn because 0.25 s have passed since the last drawing, against 0.05 s for the update
    // before it; the elapsed 0.25 s appear as 0.2.
    progress.update(10.25, 1);
    // Without a number of devices the line shows the time alone: 12.5 - 10.0 gives 2.5 s.
    progress.update(12.5, std::nullopt);
    progress.finish();
    EXPECT_EQ(out.text(),
              "\rscanning 0.0 s, 0 devices heard\033[K"
              "\rscanning 0.2 s, 1 device heard\033[K"
              "\rscanning 2.5 s\033[K"
              "\r\033[K");
}

TEST(Progress, WritesNothingWhenNotOnATerminal) {
    Written out;
    Progress progress(out.file, false);
    progress.start("inquiry", 0.0);
    progress.update(0.0, 2);
    progress.update(5.0, 3);
    progress.finish();
    EXPECT_EQ(out.text(), "");
}

TEST(Progress, FinishWithoutADrawingWritesNothing) {
    Written out;
    Progress progress(out.file, true);
    // No line was drawn, so there is nothing to erase, and even the erasing sequence must stay
    // out.
    progress.finish();
    EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace corvel::tool
