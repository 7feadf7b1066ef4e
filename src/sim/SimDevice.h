#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classic/ClassicPlatform.h"
#include "platform/Bytes.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

class SimRfcommChannel;
class SimServiceRecord;

// A virtual Classic device. Its fields are guarded by the world lock. An
// accepted open request completes after kAnswerDelaySeconds of virtual time
// (or never, as scripted). After a reset it is detached: it refuses every
// open request.
class SimDevice final : public classic::Device, public std::enable_shared_from_this<SimDevice> {
public:
    SimDevice(int handle, std::optional<std::string> name, std::optional<std::string> address, std::int8_t rssi,
              bool paired, bool inRange);

    std::optional<std::string> name() const override { return name_; }
    std::optional<std::string> addressString() const override { return address_; }
    std::int8_t rawRSSI() const override { return rssi_; }
    std::optional<std::vector<std::shared_ptr<classic::ServiceRecord>>> services() const override;
    int openRFCOMMChannelAsync(std::shared_ptr<classic::RfcommChannel>& channel, std::uint8_t channelID,
                               std::weak_ptr<classic::RfcommChannelDelegate> delegate) override;
    // Closes the link, and with it a channel that is opening or open.
    int closeConnection() override;

    int handle() const { return handle_; }

    // Scripting (each takes the world lock).
    void setPaired(bool paired);
    void setInRange(bool inRange);
    void addServiceRecord(int channel);
    void setOpenMode(int mode);
    void setLoopback(bool on);
    // The channel number of the open channel, or -1.
    int openChannel() const;
    // The device sends bytes on its open channel (nothing without one).
    void send(ByteArray bytes);
    // The device closes its channel (opening or open).
    void closeFromDevice();

    // With the world lock held.
    bool pairedLocked() const { return paired_; }
    bool inRangeLocked() const { return inRange_; }
    bool loopbackLocked() const { return loopback_; }
    // The world is reset: an opening or open channel closes (closed callback
    // on the next turn) and every later open request is refused.
    void detachLocked(Garbage& garbage);

private:
    const int handle_;
    const std::optional<std::string> name_;
    const std::optional<std::string> address_;
    const std::int8_t rssi_;
    bool paired_;
    bool inRange_;
    std::vector<std::shared_ptr<SimServiceRecord>> records_;
    int openMode_ = 0;
    bool loopback_ = false;
    bool attached_ = true;
    std::shared_ptr<SimRfcommChannel> channel_;  // the latest accepted channel
};

}  // namespace corvel::sim
