#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace corvel {

// All data moves as byte arrays. A ByteView is a borrowed, read-only run of
// bytes, valid only for the call it is passed to.
using ByteArray = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace corvel
