#pragma once

// One BlueZ Device1 as a Low Energy peripheral, and the state of its link.
//
// Link: Idle → Connecting (Device1.Connect sent) → Up (the Connect reply, or
// Connected turning true while the attempt is pending) → Idle (Connected
// false, the device or its adapter removed, the adapter powered off, BlueZ
// vanished, or cancel()). Every attempt carries a number, so a reply or a
// timeout of an earlier attempt changes nothing.
//
// Services are unknown on each new link until its discovery has been
// reported: discoverServices() waits for ServicesResolved on this link; the
// characteristics of a service are reported when asked for, one service at a
// time, although BlueZ already knows them all.
//
// Threads: the seam's calls come from any thread; link events come on the
// bus thread (and a Connect timeout on the main queue). One lock guards the
// link state; it is never held while sd-bus or a delegate is called. The
// deliver* operations run on the main queue.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ble/BlePlatform.h"
#include "bluez/AcquiredSocket.h"
#include "bluez/BusConnection.h"

namespace corvel::bluez {

class BleRegistry;
class BluezCentral;
class BluezCharacteristic;
class BluezService;

class BluezPeripheral final : public ble::Peripheral,
                              public BusObserver,
                              public std::enable_shared_from_this<BluezPeripheral> {
public:
    // Connect ends as a failure when BlueZ has not answered by then (BlueZ
    // itself waits for the device without a limit).
    static constexpr std::chrono::seconds kConnectTimeout{25};
    // StartNotify, StopNotify, ReadValue.
    static constexpr std::chrono::seconds kGattTimeout{25};
    // A write with response carries at most this much: the attribute's
    // limit is 512, but a BlueZ 5.66 peripheral counts a prepared write's
    // 4-byte header against it (src/shared/gatt-server.c, check_length) and
    // refuses a long write past 508 bytes with "Invalid Length".
    static constexpr std::size_t kLongestWriteWithResponse = 508;
    // Without response: the link's MTU less the 3-byte header; this when
    // BlueZ gives no MTU (the smallest MTU, 23).
    static constexpr std::size_t kDefaultWriteWithoutResponse = 20;
    // Writes without response (WriteValue type "command") sent and not yet
    // answered, at most: the link's pace, as BlueZ takes them, and a bound on
    // the bus's pending replies.
    static constexpr std::size_t kMostUnansweredCommands = 16;

    // Value updates of this device waiting on the main queue for the host.
    // A host slower than its device would let them grow without end: past
    // this many, updates are dropped, and a diagnostic line says how many
    // once the host has taken those before them. With values of at most 512
    // bytes that bounds what waits to about 10 MiB per device.
    static constexpr std::size_t kMostWaitingValues = 16384;

    BluezPeripheral(BleRegistry& registry, std::string path, std::string identifier);

    const std::string& path() const { return path_; }

    std::optional<std::string> name() const override;
    std::optional<std::string> identifier() const override { return identifier_; }
    void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override;
    std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override;
    void discoverServices() override;
    void discoverCharacteristics(const std::shared_ptr<ble::Service>& service) override;
    void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
    void readValue(const std::shared_ptr<ble::Characteristic>& characteristic) override;
    // Subscribing: AcquireNotify where the characteristic shows
    // NotifyAcquired (its socket's datagrams are its values, delivered as
    // Value changes are), else, or when that is refused, StartNotify.
    // Unsubscribing closes the socket, or calls StopNotify. Both sockets are
    // used only with the environment variable CORVEL_BLUEZ_ACQUIRE=on.
    // With response: WriteValue type "request", its reply reported as
    // peripheralDidWriteValue (on the main queue; nothing once the link it
    // was sent on has ended). Without response: one datagram on the
    // acquired write socket where the characteristic shows WriteAcquired
    // (acquired at the first such write of each link, and again after the
    // socket hung up); where it does not, or AcquireWrite is refused,
    // WriteValue type "command"; a failed one gives a diagnostic line.
    void writeValue(ByteView data, const std::shared_ptr<ble::Characteristic>& characteristic,
                    ble::WriteType type) override;
    // False while an AcquireWrite is unanswered, while an acquired socket
    // has no room, or while kMostUnansweredCommands commands are unanswered;
    // what ends that posts the ready callback.
    bool canSendWriteWithoutResponse() const override;
    std::size_t maximumWriteValueLength(ble::WriteType type) const override;

    // The characteristics of one of this peripheral's services, once reported on this link.
    std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristicsOf(const BluezService& service) const;

    // From the central.
    void connect(const std::shared_ptr<BluezCentral>& central);
    void cancel();
    // The link or the attempt ends for a reason outside the device's own
    // Connected property (adapter gone or off, BlueZ vanished).
    void linkLost(const std::string& reason);

    // BusObserver for the device's path, on the bus thread.
    void propertiesChanged(std::string_view path, unsigned interface, std::uint32_t changed,
                           const BluezObject& object) override;
    void interfacesRemoved(std::string_view path, unsigned removed, const BluezObject& before) override;

    // On the bus thread, for each batch of values about to be posted: how
    // many of the first `count` may be (valuesTaken() follows once the host
    // has them); the rest, the newest, are dropped. Counted per batch, not
    // per value, so that the bus thread and the main queue do not contend
    // for the count at every value.
    std::size_t admitValues(std::size_t count);
    void valuesTaken(std::size_t count) { waitingValues_.fetch_sub(count); }

    // Main queue only.
    // Each value of `batch` in order, as an update of `characteristic`.
    void deliverValues(const std::shared_ptr<BluezCharacteristic>& characteristic, const AcquiredReader::Run& batch);

private:
    enum class Link { Idle, Connecting, Up };

    void connectAnswered(std::uint64_t attempt, const BusConnection::Reply& reply);
    void writeAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                       const BusConnection::Reply& reply);
    void commandAnswered(const std::shared_ptr<BluezCharacteristic>& characteristic, const BusConnection::Reply& reply);
    void sendCommand(ByteView data, const std::shared_ptr<BluezCharacteristic>& characteristic,
                     const std::shared_ptr<BusConnection>& connection);
    // `mayAcquire` false: StartNotify, AcquireNotify having been refused.
    void subscribe(bool enabled, const std::shared_ptr<BluezCharacteristic>& characteristic,
                   const std::shared_ptr<BusConnection>& connection, bool mayAcquire = true);
    // Whether BlueZ offers the characteristic's acquired socket for writes
    // (or for notifications), and the environment allows it.
    bool offersAcquired(const BusConnection& connection, const std::string& path, bool forWrites) const;
    void acquireWriteAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                              const BusConnection::Reply& reply);
    void acquireNotifyAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                               const BusConnection::Reply& reply);
    // On the main queue: the acquired notification socket of `characteristic`
    // hung up on link `attempt`; while that link is up, StartNotify takes over.
    void acquiredNotifyHungUp(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic);
    bool canSendLocked() const;
    void postReadyToSend();
    // Under mutex_: hands on what the notification sockets still hold and
    // closes every acquired socket of the link.
    void closeAcquiredLocked();
    // Under mutex_: the link is over; posts what the central must hear.
    void endLinkLocked(const std::string& reason);
    void resetDiscoveryLocked();
    void reportServicesLocked();
    // Services resolved with none under the device: looked at again a moment
    // later (BlueZ may still be exporting them), then the link fails.
    void recheckEmptyServices(std::uint64_t attempt);
    bool servicesResolved() const;
    std::shared_ptr<ble::PeripheralDelegate> delegate() const;
    std::shared_ptr<BluezCharacteristic> own(const std::shared_ptr<ble::Characteristic>& characteristic) const;
    // Watches the characteristic's values and keeps it for the link.
    void listenTo(const std::shared_ptr<BluezCharacteristic>& characteristic,
                  const std::shared_ptr<BusConnection>& connection);
    template <typename Deliver>
    void postToCentral(Deliver&& deliver);
    template <typename Deliver>
    void postToDelegate(Deliver&& deliver);

    // What of the Low Energy system a peripheral needs: the connection in
    // use, the objects by path and the list of links.
    BleRegistry& registry_;
    const std::string path_;
    const std::string identifier_;

    // Lock: the link moves by seam calls (any thread), bus-thread events and main-queue timeouts.
    mutable std::mutex mutex_;
    std::weak_ptr<ble::PeripheralDelegate> delegate_;
    Link link_ = Link::Idle;
    std::uint64_t attempt_ = 0;
    std::weak_ptr<BluezCentral> central_;
    bool discoveryPending_ = false;
    bool emptyRechecked_ = false;  // this link's empty service list was looked at again
    bool servicesReported_ = false;
    std::set<std::string, std::less<>> characteristicsReported_;
    std::unique_ptr<BusConnection::Watch> deviceWatch_;
    std::weak_ptr<BusConnection> watchedOn_;
    // The characteristics subscribed to or read on this link, kept so their
    // values find them even when nobody else holds them; let go when the
    // link ends.
    std::vector<std::shared_ptr<BluezCharacteristic>> listened_;

    std::atomic<std::size_t> unansweredCommands_{0};

    // The acquired sockets of this link, by characteristic path, under mutex_.
    struct AcquiredWrite {
        enum class State { Acquiring, Open, Refused };
        State state = State::Acquiring;
        std::shared_ptr<AcquiredWriter> writer;
        // Pieces given while AcquireWrite was unanswered, sent once it is.
        std::vector<ByteArray> held;
    };
    std::map<std::string, AcquiredWrite, std::less<>> acquiredWrites_;
    std::map<std::string, std::unique_ptr<AcquiredReader>, std::less<>> acquiredReaders_;

    std::atomic<std::size_t> waitingValues_{0};
    std::atomic<std::uint64_t> droppedValues_{0};
    std::atomic<bool> dropReportPosted_{false};
};

}  // namespace corvel::bluez
