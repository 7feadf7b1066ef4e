#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "classic/ClassicPlatform.h"
#include "core/BluetoothHelper.h"

namespace corvel {

// The helper for Bluetooth Classic. The target must be paired with the system:
// `searchForDevice` looks only among the paired devices; the inquiry behind
// `ScanNearbyDevices` only refills the class-wide nearby-device list. The
// connection is an RFCOMM channel on the first channel number found in the
// target's stored service records; its bytes feed the SocketTransceiver.
//
// Threads: host calls arrive on the host's thread, inquiry and channel
// callbacks on the main queue. `peripheral`, `comChannel`, `nearbyDevicesTmp`
// and `pairedDevices` are guarded by one lock, which is never held while the
// platform, the listener or the framing is called.
class ClassicBluetoothHelper : public BluetoothHelper {
public:
    // Receives the callbacks of the inquiries this helper starts.
    class InquiryDelegate : public classic::DeviceInquiryDelegate {
    public:
        explicit InquiryDelegate(std::weak_ptr<ClassicBluetoothHelper> owner);
        void deviceInquiryStarted() override;
        void deviceInquiryDeviceFound(const std::shared_ptr<classic::Device>& device) override;
        void deviceInquiryComplete(int error, bool aborted) override;

    private:
        std::weak_ptr<ClassicBluetoothHelper> helper;
    };

    // Receives the callbacks of the RFCOMM channels this helper opens.
    class ConnectionDelegate : public classic::RfcommChannelDelegate {
    public:
        explicit ConnectionDelegate(std::weak_ptr<ClassicBluetoothHelper> owner);
        void rfcommChannelOpenComplete(const std::shared_ptr<classic::RfcommChannel>& channel, int status) override;
        void rfcommChannelClosed(const std::shared_ptr<classic::RfcommChannel>& channel) override;
        void rfcommChannelData(const std::shared_ptr<classic::RfcommChannel>& channel, const std::uint8_t* data,
                               std::size_t length) override;

    private:
        std::weak_ptr<ClassicBluetoothHelper> helper;
    };

    // Takes the next id, searches the paired devices for `deviceName`, then
    // creates the two delegates and the SocketTransceiver. Never fails.
    static std::shared_ptr<ClassicBluetoothHelper> create(const std::string& deviceName);
    ~ClassicBluetoothHelper() override;

    // Fails with BluetoothNotReadyError when the last search found no target.
    // Does nothing while connected or connecting. When no RFCOMM channel is
    // found or the platform refuses the open request, the attempt fails as
    // when the open fails later: from the main queue, after Connect has
    // returned, the helper returns to idle and raises OnConnectionFailed.
    void Connect() override;
    // While connected: closes the channel and the link. While connecting:
    // cancels the attempt (closes the channel being opened) and returns to
    // idle, so that a later Connect works; a late outcome of the cancelled
    // attempt changes nothing. Raises nothing either way, also when the host
    // connects again before the channel reports closed.
    void Disconnect() override;
    // False while any Classic inquiry runs, or when the
    // platform gives no inquiry object (the class-wide flag is left clear).
    bool ScanNearbyDevices() override;
    void searchForDevice() override;
    bool isBluetoothEnabled() override;
    // Read once per helper and then returned unchanged, even if pairings change.
    std::vector<BluetoothDevice> getPairedDevicesList() override;

    // GATT access exists only on Low Energy: each records and throws
    // MethodNotSupportedException.
    void subscribe(const BluetoothHelperCharacteristic& characteristic) override;
    void writeCharacteristic(const BluetoothHelperCharacteristic& characteristic, const ByteArray& bytes) override;
    void readCharacteristic(const BluetoothHelperCharacteristic& characteristic) override;
    void setTxCharacteristic(const std::string& characteristic, const std::string& service) override;
    void setRxCharacteristic(const std::string& characteristic, const std::string& service) override;
    std::vector<std::shared_ptr<BluetoothHelperService>> getGattServices() override;

    // The class-wide flag: a Classic inquiry of any helper is running.
    static bool isScanning();

    // The channel opened by the last accepted Connect (kept after it closes).
    std::shared_ptr<classic::RfcommChannel> getComChannel() const;
    // The paired device that matched the last successful search.
    std::shared_ptr<classic::Device> getPeripheral() const;

private:
    explicit ClassicBluetoothHelper(const std::string& name);

    std::optional<std::uint8_t> findChannelID(const classic::Device& target) const;

    void inquiryFound(const classic::Device& device);
    void inquiryComplete();
    // Whether an open outcome for `channel` belongs to the attempt under way
    // (not to one that was cancelled or replaced); a successful one makes the
    // channel the helper's.
    bool acceptOpenOutcome(const std::shared_ptr<classic::RfcommChannel>& channel, bool opened);
    void channelClosed(const std::shared_ptr<classic::RfcommChannel>& channel);
    // The attempt numbered `attempt` failed without any platform callback.
    void attemptFailed(std::uint64_t attempt);
    // Closes a channel whose closed callback must raise nothing.
    void closeLocally(const std::shared_ptr<classic::RfcommChannel>& channel);
    // Bytes of `channel`, handed to the framing when the channel is current.
    void channelData(const std::shared_ptr<classic::RfcommChannel>& channel, const std::uint8_t* data,
                     std::size_t length);
    // Whether `channel` is the helper's channel or the one it opens (a null
    // channel counts as current). Called with classicMutex_ held.
    bool isCurrentChannel(const std::shared_ptr<classic::RfcommChannel>& channel) const;

    mutable std::mutex classicMutex_;
    std::vector<BluetoothDevice> nearbyDevicesTmp;
    // Reserved: stays empty.
    std::vector<std::shared_ptr<classic::Device>> peripherals;
    std::shared_ptr<classic::Device> peripheral;
    std::shared_ptr<classic::RfcommChannel> comChannel;
    std::optional<std::vector<BluetoothDevice>> pairedDevices;
    // The channels this helper closed itself, until their closed callbacks arrive.
    std::vector<std::shared_ptr<classic::RfcommChannel>> locallyClosedChannels;
    // The number of the latest connection attempt, and its channel while it opens.
    std::uint64_t attempt_ = 0;
    std::shared_ptr<classic::RfcommChannel> openingChannel;

    // This helper started the inquiry that is running now.
    std::atomic<bool> inquiryRunning{false};

    // Set by create() before the helper is shared, fixed afterwards.
    std::shared_ptr<ConnectionDelegate> cnxDelegate;
    std::shared_ptr<InquiryDelegate> inquiryDelegate;
};

}  // namespace corvel
