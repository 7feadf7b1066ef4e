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
// Threads: the link state is the Low Energy bus thread's. The seam's calls
// come from any thread and are posted to it (BusRole::run: the call returns
// once it ran there; writes are posted without waiting), as are the
// replies and timeouts that come on the main queue and what the acquired
// sockets' threads report; link events come on it already. While the role
// has no running connection, nothing else moves the link and its tasks run
// on the main queue. The seam's synchronous getters read what the bus thread
// published (published_), and the delegate, under one small lock held only
// to copy them; it is never held while sd-bus or a delegate is called. The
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

    // From the central; posted to the bus thread.
    void connect(const std::shared_ptr<BluezCentral>& central);
    void cancel();
    // Bus thread: the link or the attempt ends for a reason outside the
    // device's own Connected property (adapter gone or off, BlueZ vanished).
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
    using Connection = std::shared_ptr<BusConnection>;

    // Runs `body` where the link state is owned (BusRole::post), with the
    // role's connection; nothing if this peripheral has gone by then.
    template <typename Body>
    void onLink(Body&& body);
    // The same, waiting until `body` has run on the bus thread (BusRole::run):
    // a seam call is done, its bus call sent and its change seen by the
    // getters, when it returns, as a host and BlueZ saw it when the calling
    // thread did it.
    template <typename Body>
    void onLinkNow(Body&& body);
    // A reply handler that runs `body` where the link state is owned: at
    // once on the bus thread, posted there from the main queue (a timeout,
    // a call that could not be sent).
    template <typename Body>
    BusConnection::ReplyHandler replyOnLink(Body&& body);
    // Where the link state may be touched (asserted): the role's bus thread,
    // or the main queue running a task in its stead (BusRole::owns).
    bool ownsLink() const;

    // The seam's calls, where the link state is owned.
    void connectOnLink(const std::shared_ptr<BluezCentral>& central, const Connection& connection);
    void cancelOnLink(const Connection& connection);
    void discoverServicesOnLink();
    void discoverCharacteristicsOnLink(const std::shared_ptr<BluezService>& service);
    void setNotifyOnLink(bool enabled, const std::shared_ptr<BluezCharacteristic>& characteristic,
                         const Connection& connection);
    void readOnLink(const std::shared_ptr<BluezCharacteristic>& characteristic, const Connection& connection);
    void writeOnLink(const ByteArray& data, const std::shared_ptr<BluezCharacteristic>& characteristic,
                     bool withResponse, const Connection& connection);

    void connectAnswered(std::uint64_t attempt, const BusConnection::Reply& reply);
    void writeAnswered(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic,
                       const BusConnection::Reply& reply);
    void commandAnswered(const std::shared_ptr<BluezCharacteristic>& characteristic, const BusConnection::Reply& reply);
    // `counted`: the write was counted in unansweredCommands_ when it was posted.
    void sendCommand(ByteView data, const std::shared_ptr<BluezCharacteristic>& characteristic,
                     const std::shared_ptr<BusConnection>& connection, bool counted = false);
    // A posted write without response that did not become a command gives
    // back the count it took.
    void releaseCommand();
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
    // Where the link is owned: the acquired notification socket of
    // `characteristic` hung up on link `attempt`; while that link is up,
    // StartNotify takes over.
    void acquiredNotifyHungUp(std::uint64_t attempt, const std::shared_ptr<BluezCharacteristic>& characteristic);
    void postReadyToSend();
    // Hands on what the notification sockets still hold and closes every
    // acquired socket of the link.
    void closeAcquired();
    // The link is over; posts what the central must hear.
    void endLink(const std::string& reason);
    void resetDiscovery();
    void reportServices();
    // Services resolved with none under the device: looked at again a moment
    // later (BlueZ may still be exporting them), then the link fails.
    void recheckEmptyServices(std::uint64_t attempt);
    bool servicesResolved() const;
    // Copies what the getters read into published_.
    void publish();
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
    // use, the objects by path, the list of links and the way to its bus thread.
    BleRegistry& registry_;
    const std::string path_;
    const std::string identifier_;

    // The link: its owner's only (ownsLink()).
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

    // The acquired sockets of this link, by characteristic path.
    struct AcquiredWrite {
        enum class State { Acquiring, Open, Refused };
        State state = State::Acquiring;
        std::shared_ptr<AcquiredWriter> writer;
        // Pieces given while AcquireWrite was unanswered, sent once it is.
        std::vector<ByteArray> held;
    };
    std::map<std::string, AcquiredWrite, std::less<>> acquiredWrites_;
    std::map<std::string, std::unique_ptr<AcquiredReader>, std::less<>> acquiredReaders_;

    // What the seam's getters and the main queue read of the link, copied
    // there by its owner (publish()).
    struct Published {
        bool servicesReported = false;
        std::set<std::string, std::less<>> characteristicsReported;
        bool acquiring = false;  // an AcquireWrite is unanswered
        std::map<std::string, std::shared_ptr<AcquiredWriter>, std::less<>> openWriters;
    };
    // Lock (a hand-off between threads): the getters' copy of the link, and the delegate any thread sets; held only to copy them.
    mutable std::mutex publishedMutex_;
    Published published_;                              // under publishedMutex_
    std::weak_ptr<ble::PeripheralDelegate> delegate_;  // under publishedMutex_
    // Writes posted and not yet taken by the link's owner: while there are
    // any, a write without response may not take the open socket directly
    // (it would pass them).
    std::atomic<std::size_t> postedWrites_{0};

    std::atomic<std::size_t> waitingValues_{0};
    std::atomic<std::uint64_t> droppedValues_{0};
    std::atomic<bool> dropReportPosted_{false};
};

}  // namespace corvel::bluez
