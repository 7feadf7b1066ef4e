#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/BluetoothDevice.h"
#include "core/BluetoothEventListener.h"
#include "core/BluetoothHelperCharacteristic.h"
#include "core/BluetoothHelperError.h"
#include "core/BluetoothHelperService.h"
#include "platform/Bytes.h"
#include "stream/FramingOwner.h"

namespace corvel {

class BluetoothStreamManager;
class IStreamManager;
class ITransceiver;

// Thrown by the helper constructor once every id has been handed out: ids
// identify an instance in every event, and instances are never released, so
// an id is never handed out twice.
class InstanceIdsExhausted : public std::exception {
public:
    const char* what() const noexcept override;
};

// The connection to one remote device, common to both radios.
//
// Construction: C++ does not dispatch a virtual call made from a base
// constructor to the subclass, so each radio's helper has a static `create`
// that runs the documented order: this constructor (which takes the next id),
// then `searchForDevice()`, then the subclass's own steps (transceiver,
// central), any of which may fail after the id was used up.
//
// Threads: host calls and radio callbacks may come from different threads.
// The flags are atomics; the texts, records, listener, framing and error slot
// are guarded by one lock that is never held while the listener, the framing
// or the platform is called.
class BluetoothHelper : public std::enable_shared_from_this<BluetoothHelper>, public FramingOwner {
public:
    ~BluetoothHelper() override;
    BluetoothHelper(const BluetoothHelper&) = delete;
    BluetoothHelper& operator=(const BluetoothHelper&) = delete;

    // Fails (records and throws) with BluetoothNotConnectedError when not
    // connected, then with BluetoothListeningMethodNotSetError without framing.
    virtual void startListening();
    // The bytes are read in place; only a message the framing accepts is copied.
    virtual void sendData(std::string_view text);
    virtual void sendBData(ByteView bytes);
    void sendBData(const ByteArray& bytes) { sendBData(ByteView(bytes)); }
    virtual void Disconnect() = 0;
    virtual bool ScanNearbyDevices() = 0;
    virtual void Connect() = 0;
    virtual bool isConnected() const;
    virtual void InvokeOnConnected();
    virtual void InvokeOnConnectionFailed();
    // The first framing choice stays for the helper's life; later ones are ignored.
    virtual void setTerminatorBasedStream(const std::string& terminator, bool appendTerminator);
    virtual void setCustomStreamManager(const std::shared_ptr<IStreamManager>& manager);
    // An empty terminator is refused: no framing is created.
    virtual void setBytesTerminatorBasedStream(const ByteArray& terminator, bool appendTerminator);
    virtual void setLengthBasedStream();
    // A length of 0 or less is refused: no framing is created.
    virtual void setFixedLengthBasedStream(std::int64_t length);
    virtual void setOnEventReceivedListener(std::shared_ptr<BluetoothEventListener> value);
    virtual std::optional<std::string> getDeviceName() const;
    virtual std::optional<std::string> getDeviceAddress() const;
    virtual std::vector<BluetoothDevice> getNearbyDevices() const;
    virtual std::string getBluetoothDeviceName() const;
    virtual std::string getBluetoothDeviceAddress() const;
    virtual std::int8_t getBluetoothDeviceRssi() const;
    virtual bool isDevicePaired();
    virtual void searchForDevice() = 0;
    virtual void setDeviceName(const std::string& name);
    virtual void setDeviceAddress(const std::string& address);
    // The number of the recorded case (0 when none), clearing the slot.
    virtual int getLastError();
    virtual bool isBluetoothEnabled() = 0;
    virtual std::vector<BluetoothDevice> getPairedDevicesList() = 0;
    virtual void subscribe(const BluetoothHelperCharacteristic& characteristic) = 0;
    virtual void writeCharacteristic(const BluetoothHelperCharacteristic& characteristic, const ByteArray& bytes) = 0;
    virtual void readCharacteristic(const BluetoothHelperCharacteristic& characteristic) = 0;
    virtual void writeStringCharacteristic(const BluetoothHelperCharacteristic& characteristic, const std::string& text);
    virtual std::int16_t getId() const;
    virtual void setTxCharacteristic(const std::string& characteristic, const std::string& service) = 0;
    virtual void setRxCharacteristic(const std::string& characteristic, const std::string& service) = 0;
    virtual std::vector<std::shared_ptr<BluetoothHelperService>> getGattServices() = 0;
    // Records the case in lastError, then throws it.
    [[noreturn]] virtual void throwError(BluetoothHelperError error);

    // Accessors for the framings, the transceivers and the tests.
    std::shared_ptr<BluetoothEventListener> getListener() const;
    // Changes whenever the listener is replaced, so that a framing can keep
    // its own reference and re-read the listener only after a change.
    std::uint64_t listenerVersion() const { return listenerVersion_.load(std::memory_order_acquire); }
    std::shared_ptr<BluetoothStreamManager> getStreamManager() const;
    // Whether a framing was chosen: a lock-free check for the receive path,
    // which only needs to know that, not the framing itself (never replaced).
    bool hasFraming() const { return hasFraming_.load(std::memory_order_acquire); }
    std::shared_ptr<ITransceiver> getTransceiver() const { return transceiver; }
    std::optional<BluetoothDevice> getDevice() const;

    // The framing's view of the helper: its transceiver and its listener.
    ITransceiver& framingTransceiver() override { return *transceiver; }
    std::shared_ptr<MessageListener> messageListener() const override { return getListener(); }
    std::uint64_t messageListenerVersion() const override { return listenerVersion(); }

    // Replaces the class-wide nearby-device list (end of a Classic inquiry or
    // of a Low Energy shared scan; the last one to finish wins).
    static void replaceNearbyDevices(std::vector<BluetoothDevice> devices);

protected:
    // A new link to the device begins: the framing's receive state starts
    // empty (a built-in framing's; the host-defined one keeps its own). Runs
    // on the main queue, where received bytes reach the framing, before any
    // byte of the new link can arrive.
    void beginFramingConnection();

    // Takes the next id; throws InstanceIdsExhausted when none is left.
    explicit BluetoothHelper(const std::string& name);

    // Set by the subclass's create() right after the search, before the helper
    // is shared with any other thread.
    void setTransceiver(std::shared_ptr<ITransceiver> value) { transceiver = std::move(value); }
    // Records the case without throwing (for paths that report through events).
    void recordError(BluetoothHelperError error);
    void setDevice(std::optional<BluetoothDevice> value);
    // Back to the state right after create(): no framing, no listener, not
    // connected, no error recorded. For a harness that runs many inputs
    // through one helper (ids are never handed out twice, so a helper per
    // input would use them all up); only while no other thread uses the
    // helper, since the receive path relies on a framing never replaced.
    void resetForReuse();

    std::atomic<bool> connected{false};
    std::atomic<bool> devicePaired{false};
    std::atomic<bool> isConnecting{false};

private:
    template <class MakeFraming>
    void chooseFraming(MakeFraming&& make);
    void requireConnectedFraming(std::shared_ptr<BluetoothStreamManager>& framing);

    mutable std::mutex mutex_;
    std::optional<std::string> deviceName;
    std::optional<std::string> deviceAddress;
    const std::int16_t id;
    std::shared_ptr<BluetoothStreamManager> streamManager;
    bool choosingFraming_ = false;
    std::atomic<bool> hasFraming_{false};
    std::shared_ptr<BluetoothEventListener> listener;
    std::atomic<std::uint64_t> listenerVersion_{0};
    std::optional<BluetoothDevice> device;
    std::shared_ptr<ITransceiver> transceiver;
    std::optional<BluetoothHelperError> lastError;
};

}  // namespace corvel
