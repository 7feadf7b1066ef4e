// The Classic helper on the macOS backend, where IOBluetooth limits one
// RFCOMM write to the channel's MTU (getMTU): what only that backend does.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ClassicWorld.h"
#include "FakeControls.h"

namespace corvel::test {
namespace {

constexpr std::uint16_t kMtu = 1000;

struct MtuCase {
    std::size_t size;
    std::vector<std::size_t> pieces;  // the sizes of the channel writes
};
void PrintTo(const MtuCase& c, std::ostream* out) { *out << c.size << " bytes"; }

class MacOSRfcommMtu : public ClassicWorld, public ::testing::WithParamInterface<MtuCase> {
protected:
    void SetUp() override {
        ClassicWorld::SetUp();
        fake::setRfcommMtu(kMtu);
    }
    void TearDown() override {
        fake::setRfcommMtu(0xFFFF);
        ClassicWorld::TearDown();
    }
};

// A frame longer than the channel's MTU goes out as consecutive writes of at
// most the MTU, in order, together exactly the frame.
TEST_P(MacOSRfcommMtu, AFrameLongerThanTheMtuIsWrittenInPiecesOfTheMtu) {
    const int device = addPaired("Sensor", "00-1A-7D-DA-71-13", {1});
    auto helper = makeHelper("Sensor");
    connect(*helper);
    ByteArray frame(GetParam().size);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i % 251);
    helper->getTransceiver()->write(ByteView(frame));
    run();  // the writes complete

    expectWritesOf(device, frame, GetParam().pieces);
    EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, MacOSRfcommMtu,
                         ::testing::Values(MtuCase{0, {0}}, MtuCase{999, {999}}, MtuCase{1000, {1000}},
                                           MtuCase{1001, {1000, 1}}, MtuCase{2500, {1000, 1000, 500}}),
                         [](const ::testing::TestParamInfo<MtuCase>& row) {
                             return "Bytes" + std::to_string(row.param.size);
                         });

}  // namespace
}  // namespace corvel::test
