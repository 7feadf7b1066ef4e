#pragma once

#include <mutex>
#include <vector>

#include "stream/BasicTransceiver.h"

namespace corvel::test {

// A transceiver that keeps every frame written, in order. Received bytes are
// fed with InvokeMessageReceived, through the same listening gate as the radios.
class RecordingTransceiver : public BasicTransceiver {
public:
    using BasicTransceiver::write;
    void write(ByteView bytes) override {
        std::lock_guard lock(mutex_);
        writes_.emplace_back(bytes.begin(), bytes.end());
    }
    std::vector<ByteArray> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ByteArray> writes_;
};

}  // namespace corvel::test
