#pragma once

// The operations of the system's Bluetooth Classic framework that Corvel
// relies on, and nothing more. A backend implements these classes and defines
// classicSystem(). Delegate callbacks run on the main queue
// (platform/Dispatch.h), never inside the call that caused them; delegates are
// held weakly. Result and status codes are the platform's: 0 means success.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel::classic {

class RfcommChannel;

class RfcommChannelDelegate {
public:
    virtual ~RfcommChannelDelegate() = default;
    virtual void rfcommChannelOpenComplete(const std::shared_ptr<RfcommChannel>& channel, int status) = 0;
    virtual void rfcommChannelClosed(const std::shared_ptr<RfcommChannel>& channel) = 0;
    // The bytes are valid during the call only.
    virtual void rfcommChannelData(const std::shared_ptr<RfcommChannel>& channel, const std::uint8_t* data,
                                   std::size_t length) = 0;
};

class RfcommChannel {
public:
    virtual ~RfcommChannel() = default;
    // Sends the whole frame; frames go out in call order; nothing waits.
    virtual int writeAsync(const std::uint8_t* data, std::uint16_t length) = 0;
    // The closed callback follows.
    virtual int closeChannel() = 0;
};

class ServiceRecord {
public:
    virtual ~ServiceRecord() = default;
    // 0: `channelID` now holds the record's RFCOMM channel number.
    // A system that keeps channel numbers to itself (BlueZ) may hand over any number naming the record.
    virtual int getRFCOMMChannelID(std::uint8_t& channelID) const = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual std::optional<std::string> name() const = 0;
    // Six groups with "-" between them; absent when the device reports none.
    virtual std::optional<std::string> addressString() const = 0;
    virtual std::int8_t rawRSSI() const = 0;
    // The stored service records in the platform's order; may be absent.
    virtual std::optional<std::vector<std::shared_ptr<ServiceRecord>>> services() const = 0;
    // 0: accepted, `channel` holds the channel and the outcome follows through
    // rfcommChannelOpenComplete; anything else: refused, no channel.
    virtual int openRFCOMMChannelAsync(std::shared_ptr<RfcommChannel>& channel, std::uint8_t channelID,
                                       std::weak_ptr<RfcommChannelDelegate> delegate) = 0;
    virtual int closeConnection() = 0;
};

class DeviceInquiryDelegate {
public:
    virtual ~DeviceInquiryDelegate() = default;
    virtual void deviceInquiryStarted() = 0;
    virtual void deviceInquiryDeviceFound(const std::shared_ptr<Device>& device) = 0;
    virtual void deviceInquiryComplete(int error, bool aborted) = 0;
};

// The platform keeps a started inquiry alive until it completes.
class DeviceInquiry {
public:
    virtual ~DeviceInquiry() = default;
    virtual void setUpdateNewDeviceNames(bool update) = 0;
    // One started, any number of found, then one complete callback follow.
    virtual int start() = 0;
};

class ClassicSystem {
public:
    virtual ~ClassicSystem() = default;
    // May give none.
    virtual std::shared_ptr<DeviceInquiry> createInquiry(std::weak_ptr<DeviceInquiryDelegate> delegate) = 0;
    // The paired devices in a stable order; may be absent.
    virtual std::optional<std::vector<std::shared_ptr<Device>>> pairedDevices() = 0;
    // Whether the radio is powered on now.
    virtual bool isPoweredOn() = 0;
};

// The process's Classic system, defined by the backend linked in.
ClassicSystem& classicSystem();

}  // namespace corvel::classic
