/*
 * Reports the record's channel if it fits a byte; on failure `channelID` is left untouched.
 */
#include "sim/SimServiceRecord.h"

#include "sim/SimWorld.h"

namespace corvel::sim {

int SimServiceRecord::getRFCOMMChannelID(std::uint8_t& channelID) const {
    if (channel_ < 0 || channel_ > 255) {
        return kSimFailure;
    }
    channelID = static_cast<std::uint8_t>(channel_);
    return 0;
}

}  // namespace corvel::sim
