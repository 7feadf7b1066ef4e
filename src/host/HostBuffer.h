#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/Bytes.h"

namespace corvel {

// A private copy of bytes handed to a host callback: a fresh buffer of exactly
// their length, released when it goes out of scope. A zero-length copy still
// has a valid, non-null pointer, so a host never has to tell "no bytes" from
// "no buffer".
class HostBuffer {
public:
    explicit HostBuffer(ByteView bytes) : size_(bytes.size()), data_(new unsigned char[bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }

    const unsigned char* data() const { return data_.get(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(size_); }

private:
    std::size_t size_;
    std::unique_ptr<unsigned char[]> data_;
};

}  // namespace corvel
