#include "classic/SocketTransceiver.h"

#include <cstdint>
#include <limits>
#include <string>

#include "classic/ClassicBluetoothHelper.h"
#include "platform/Log.h"

namespace corvel {

SocketTransceiver::SocketTransceiver(ClassicBluetoothHelper& owner) : helper(owner) {}

void SocketTransceiver::write(ByteView bytes) {
    const std::shared_ptr<classic::RfcommChannel> channel = helper.getComChannel();
    if (!channel) {
        Log::line("No RFCOMM channel to write to");
        return;
    }
    if (bytes.size() > std::numeric_limits<std::uint16_t>::max()) {
        Log::line("Frame of " + std::to_string(bytes.size()) + " bytes is too long for one RFCOMM write");
        return;
    }
    // The write's result is not examined: the framing has no way to report it.
    channel->writeAsync(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
}

}  // namespace corvel
