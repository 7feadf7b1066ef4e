#pragma once

#include <cstdint>
#include <utility>

#include "platform/Bytes.h"

namespace corvel {

// One immutable byte array. Nothing in the system uses it; kept for hosts'
// and tools' use of the vocabulary.
class ByteArrayWrapper {
public:
    explicit ByteArrayWrapper(ByteArray bytes) : data(std::move(bytes)) {}

    int length() const { return static_cast<int>(data.size()); }
    // The byte at `position`, 0 outside the array.
    std::uint8_t getByte(int position) const {
        return position >= 0 && static_cast<std::size_t>(position) < data.size() ? data[static_cast<std::size_t>(position)] : 0;
    }

private:
    const ByteArray data;
};

}  // namespace corvel
