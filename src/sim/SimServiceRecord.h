#pragma once

#include <cstdint>

#include "classic/ClassicPlatform.h"

namespace corvel::sim {

// A stored service record of a virtual Classic device; immutable.
class SimServiceRecord final : public classic::ServiceRecord {
public:
    // `channel` 0..255: the record's RFCOMM channel; anything else: it has none.
    explicit SimServiceRecord(int channel) : channel_(channel) {}

    int getRFCOMMChannelID(std::uint8_t& channelID) const override;

private:
    const int channel_;
};

}  // namespace corvel::sim
