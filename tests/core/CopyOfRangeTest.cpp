/*
 * Checks two ways of copying a byte range that may run past the end of the array: both fill the
 * excess with zeros, one after the data and one before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "stream/BluetoothStreamManager.h"

namespace corvel {
namespace {

// The range includes from and excludes to. An absent result means that the range is refused, which
// differs from an empty array.
struct RangeCase {
    std::int64_t from;
    std::int64_t to;
    std::optional<ByteArray> padLast;
    std::optional<ByteArray> padFirst;
};

// From 1 to 5 asks for four bytes where two exist, giving 2, 3, 0, 0 or 0, 0, 2, 3. A start equal
// to the length is accepted, so 3 to 4 gives one zero; a start of 4, a negative start or an end
// before the start is refused.
TEST(CopyOfRange, TableOverOneTwoThree) {
    const ByteArray arr = {1, 2, 3};
    const std::vector<RangeCase> table = {
        {1, 5, ByteArray{2, 3, 0, 0}, ByteArray{0, 0, 2, 3}},
        {0, 2, ByteArray{1, 2}, ByteArray{1, 2}},
        {0, 3, ByteArray{1, 2, 3}, ByteArray{1, 2, 3}},
        {0, 7, ByteArray{1, 2, 3, 0, 0, 0, 0}, ByteArray{0, 0, 0, 0, 1, 2, 3}},
        {3, 3, ByteArray{}, ByteArray{}},
        {3, 4, ByteArray{0}, ByteArray{0}},
        {2, 2, ByteArray{}, ByteArray{}},
        {4, 6, std::nullopt, std::nullopt},
        {-1, 2, std::nullopt, std::nullopt},
        {2, 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " to " << c.to);
        EXPECT_EQ(BluetoothStreamManager::copyOfRange(arr, c.from, c.to), c.padLast);
        EXPECT_EQ(BluetoothStreamManager::copyOfRangePadFirst(arr, c.from, c.to), c.padFirst);
    }
}

// The same limit holds at length 0: start 0 is valid and yields padding alone, while start 1 is
// already past the end.
TEST(CopyOfRange, EmptyArray) {
    EXPECT_EQ(BluetoothStreamManager::copyOfRange({}, 0, 0), ByteArray{});
    EXPECT_EQ(BluetoothStreamManager::copyOfRangePadFirst({}, 0, 4), (ByteArray{0, 0, 0, 0}));
    EXPECT_EQ(BluetoothStreamManager::copyOfRange({}, 1, 2), std::nullopt);
}

}  // namespace
}  // namespace corvel
