#include "classic/SocketTransceiver.h"

#include <cstdint>
#include <limits>

#include "classic/ClassicBluetoothHelper.h"

namespace corvel {

SocketTransceiver::SocketTransceiver(ClassicBluetoothHelper& owner) : helper(owner) {}

void SocketTransceiver::write(ByteView bytes) {
    const std::shared_ptr<classic::RfcommChannel> channel = helper.getComChannel();
    if (!channel) {
        log_.line("no channel", "No RFCOMM channel to write to");
        return;
    }
    frames_.write(bytes, [channel](ByteView frame) {
        // The results are not examined: the framing has no way to report them.
        forEachPiece(frame, std::numeric_limits<std::uint16_t>::max(), [&](ByteView piece) {
            channel->writeAsync(piece.data(), static_cast<std::uint16_t>(piece.size()));
        });
    });
}

}  // namespace corvel
