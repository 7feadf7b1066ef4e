#pragma once

// The operations of the system's Low Energy framework that Corvel relies on,
// and nothing more. A backend (the simulated radio, the no-radio backend, a
// real framework) implements these classes and defines bleSystem().
//
// Every delegate callback runs on the main queue (platform/Dispatch.h), never
// inside the call that caused it. Delegates are held weakly, as the platform
// does: an expired delegate simply gets nothing. UUID texts are upper case,
// 4 digits for 16-bit UUIDs and 36 characters for 128-bit ones.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace corvel::ble {

// Central states as the platform reports them; other values: not yet usable.
inline constexpr int kStateUnsupported = 2;
inline constexpr int kStatePoweredOff = 4;
inline constexpr int kStatePoweredOn = 5;

// Characteristic property bits.
inline constexpr unsigned kPropertyRead = 0x02;
inline constexpr unsigned kPropertyWriteWithoutResponse = 0x04;
inline constexpr unsigned kPropertyWrite = 0x08;
inline constexpr unsigned kPropertyNotify = 0x10;
inline constexpr unsigned kPropertyIndicate = 0x20;

enum class WriteType { WithResponse = 0, WithoutResponse = 1 };

class Peripheral;
class Service;

class Characteristic {
public:
    virtual ~Characteristic() = default;
    virtual std::string uuid() const = 0;
    virtual unsigned properties() const = 0;
    // The owning service (null once the platform dropped it).
    virtual std::shared_ptr<Service> service() const = 0;
};

class Service {
public:
    virtual ~Service() = default;
    virtual std::string uuid() const = 0;
    // The discovered characteristics in the platform's order; absent before discovery.
    virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
};

class PeripheralDelegate {
public:
    virtual ~PeripheralDelegate() = default;
    // `services` absent: discovery failed (the error says why).
    virtual void peripheralDidDiscoverServices(const std::shared_ptr<Peripheral>& peripheral,
                                               const std::optional<std::string>& error) = 0;
    virtual void peripheralDidDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                                      const std::shared_ptr<Service>& service,
                                                      const std::optional<std::string>& error) = 0;
    virtual void peripheralDidUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                                      const std::shared_ptr<Characteristic>& characteristic,
                                                      const std::optional<std::string>& error) = 0;
    // A notification or a read result. `value` is the characteristic's value
    // as delivered with this update; absent when the update carries none
    // (a failed read).
    virtual void peripheralDidUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Characteristic>& characteristic,
                                          const std::optional<ByteArray>& value,
                                          const std::optional<std::string>& error) = 0;
    // The outcome of one write with response (`error` absent: the device
    // took it). Writes without response have no outcome. A backend reports
    // every write with response it was given exactly once, unless the link
    // ends first.
    virtual void peripheralDidWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                                         const std::shared_ptr<Characteristic>& characteristic,
                                         const std::optional<std::string>& error) {
        (void)peripheral;
        (void)characteristic;
        (void)error;
    }
    // canSendWriteWithoutResponse() has become true again after a write
    // without response found it false.
    virtual void peripheralIsReadyToSendWriteWithoutResponse(const std::shared_ptr<Peripheral>& peripheral) {
        (void)peripheral;
    }
};

// Peripherals compare by object identity: the platform hands out the same
// object for the same peripheral.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual std::optional<std::string> name() const = 0;
    // The identifier's 36-character upper-case text; absent where the system
    // offers no identifiers.
    virtual std::optional<std::string> identifier() const = 0;
    virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;
    // The services already discovered, or absent when none have been.
    virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;
    virtual void discoverServices() = 0;
    virtual void discoverCharacteristics(const std::shared_ptr<Service>& service) = 0;
    virtual void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
    virtual void readValue(const std::shared_ptr<Characteristic>& characteristic) = 0;
    // Sends the bytes as one write. A write with response is answered by
    // peripheralDidWriteValue; a write without response given while
    // canSendWriteWithoutResponse() is false may be lost by the link.
    virtual void writeValue(ByteView data, const std::shared_ptr<Characteristic>& characteristic, WriteType type) = 0;
    // Whether the link takes a write without response now. Once a write
    // found it false, peripheralIsReadyToSendWriteWithoutResponse follows
    // when it is true again. A backend without flow control is always ready.
    virtual bool canSendWriteWithoutResponse() const { return true; }
    // The longest value one write of this type can carry on the current link;
    // std::numeric_limits<std::size_t>::max() where the link sets no limit.
    virtual std::size_t maximumWriteValueLength(WriteType type) const {
        (void)type;
        return std::numeric_limits<std::size_t>::max();
    }
};

class CentralDelegate {
public:
    virtual ~CentralDelegate() = default;
    virtual void centralDidUpdateState() = 0;
    // One advertisement; `rssi` is the platform's signal-strength number.
    virtual void centralDidDiscover(const std::shared_ptr<Peripheral>& peripheral, int rssi) = 0;
    virtual void centralDidConnect(const std::shared_ptr<Peripheral>& peripheral) = 0;
    virtual void centralDidDisconnect(const std::shared_ptr<Peripheral>& peripheral,
                                      const std::optional<std::string>& error) = 0;
    virtual void centralDidFailToConnect(const std::shared_ptr<Peripheral>& peripheral,
                                         const std::optional<std::string>& error) = 0;
};

class Central {
public:
    virtual ~Central() = default;
    virtual int state() const = 0;
    // An empty pointer: no delegate, no callbacks.
    virtual void setDelegate(std::weak_ptr<CentralDelegate> delegate) = 0;
    // No service filter; with allowDuplicates every advertisement is reported.
    virtual void scanForPeripherals(bool allowDuplicates) = 0;
    virtual void stopScan() = 0;
    virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
    virtual void cancelConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

class BleSystem {
public:
    virtual ~BleSystem() = default;
    // A central whose callbacks arrive on the main queue; it reports its
    // state once, on the next turn, to the delegate.
    virtual std::shared_ptr<Central> createCentral(std::weak_ptr<CentralDelegate> delegate) = 0;
    // A central without delegate, used only to read the radio's state.
    virtual std::shared_ptr<Central> createPlainCentral() = 0;
    // Whether this system release provides peripheral identifiers.
    virtual bool identifiersAvailable() const = 0;
    // Whether the radio can be reached now. A system whose radio can vanish
    // after the central exists (a daemon on a bus that restarts) answers
    // false meanwhile, and a helper made then is refused as a first one
    // would be; the others keep the central's own rule.
    virtual bool reachable() { return true; }
};

// The process's Low Energy system, defined by the backend linked in.
BleSystem& bleSystem();

}  // namespace corvel::ble
