#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel::fuzz {

using Bytes = std::vector<std::uint8_t>;

// Reads a fuzzer input front to back. Past the end every number reads as 0
// and every run of bytes as empty, so any input is a complete scenario.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    bool empty() const { return pos_ >= size_; }
    std::size_t remaining() const { return size_ - pos_; }

    std::uint8_t u8() { return empty() ? std::uint8_t{0} : data_[pos_++]; }
    std::uint16_t u16() {
        const auto high = static_cast<unsigned>(u8());
        return static_cast<std::uint16_t>((high << 8) | u8());
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return (high << 16) | u16();
    }
    bool flag() { return (u8() & 1) != 0; }

    // Up to n bytes (fewer at the end of the input).
    Bytes bytes(std::size_t n) {
        const std::size_t count = std::min(n, remaining());
        Bytes out(data_ + pos_, data_ + pos_ + count);
        pos_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace corvel::fuzz
