#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/BlePlatform.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

class SimCentral;
class SimCharacteristic;
class SimService;

// A virtual Low Energy peripheral. The platform hands out this one object for
// the peripheral every time, so identity is equality. Its fields are guarded
// by the world lock. After a reset it is detached: it keeps its name and
// identifier but never connects again.
//
// A connection request is answered after kAnswerDelaySeconds of virtual time
// (or never, as scripted); until then the link is pending, and cancelling it
// drops the request and its answer without a callback.
class SimPeripheral final : public ble::Peripheral, public std::enable_shared_from_this<SimPeripheral> {
public:
    SimPeripheral(int handle, std::optional<std::string> name, std::string identifier);

    std::optional<std::string> name() const override;
    std::optional<std::string> identifier() const override;
    void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override;
    std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override;
    void discoverServices() override;
    void discoverCharacteristics(const std::shared_ptr<ble::Service>& service) override;
    void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
    void readValue(const std::shared_ptr<ble::Characteristic>& characteristic) override;
    // A value longer than the link carries in one write reaches the device
    // cut to that length; the rest is lost, as on a radio. A write with
    // response is answered on a later turn (0.001 s after it was taken on a
    // paced link). On a paced link, a write without response given while the
    // link cannot send, and a write with response given while one to the same
    // characteristic is unanswered, are lost and counted.
    void writeValue(ByteView data, const std::shared_ptr<ble::Characteristic>& characteristic,
                    ble::WriteType type) override;
    bool canSendWriteWithoutResponse() const override;
    std::size_t maximumWriteValueLength(ble::WriteType type) const override;

    int handle() const { return handle_; }
    // Immutable, so safe to read without the lock.
    const std::string& identifierText() const { return identifier_; }

    // Scripting (each takes the world lock).
    void setName(std::optional<std::string> name);
    void setDiscoveryMode(int mode);
    void setConnectMode(int mode);
    // 0: no limit; 23 or more: the ATT MTU; any other value counts as 23.
    void setMtu(int mtu);
    // 0: writes are taken at once; 1 or more: writes without response per
    // virtual millisecond, and writes with response one at a time per
    // characteristic.
    void setLinkPace(int writesPerMs);
    // The writes lost or refused on this peripheral's links.
    int lostWrites() const;
    bool isConnected() const;
    // The device drops the link.
    void dropLink();

    // From the central.
    void connectFrom(const std::shared_ptr<SimCentral>& central);
    void cancelConnection();

    // With the world lock held.
    bool linkUpLocked() const { return link_ == Link::Up; }
    void addServiceLocked(const std::shared_ptr<SimService>& service);
    // The world is reset: a link that is up ends as lost (disconnected
    // callback on the next turn), a request not yet answered fails
    // (failed-to-connect callback on the next turn), and no request is
    // answered again.
    void detachLocked(Garbage& garbage);
    // Queues a GATT callback (discarded if the link drops first) to the
    // delegate the peripheral has when it runs; `arrive` runs under the lock
    // just before, to make the platform's state match the callback.
    // `arrive` may be nullptr.
    template <class Arrive, class Call>
    void postGattLocked(Arrive arrive, Call call) {
        postGattLocked(0.0, std::move(arrive), std::move(call));
    }
    // The same, `delay` seconds from now.
    template <class Arrive, class Call>
    void postGattLocked(double delay, Arrive arrive, Call call) {
        TaskTag tag;
        tag.gattPeripheral = handle_;
        SimWorld::instance().postCallbackLocked<ble::PeripheralDelegate>(
            delay, tag, [self = shared_from_this()] { return self->delegate_.lock(); }, std::move(arrive),
            std::move(call));
    }

private:
    enum class Link { Down, Pending, Up };

    std::shared_ptr<SimCharacteristic> ownCharacteristicLocked(const std::shared_ptr<ble::Characteristic>& c) const;
    void linkUpNowLocked();
    void linkDownLocked(Garbage& garbage);
    // Drops the answer to a connection request that has not arrived yet.
    void discardAnswerLocked(Garbage& garbage);
    std::size_t maximumWriteValueLengthLocked(ble::WriteType type) const;
    bool canSendLocked() const;
    // Whether a paced link takes the write now; posts what follows from it.
    bool takePacedWriteLocked(const std::shared_ptr<SimCharacteristic>& own, ble::WriteType type);
    template <class Call>
    void postToCentralLocked(Call call);
    // The answer to a connection request, after kAnswerDelaySeconds; `arrive`
    // brings the link to the answer's state just before the callback.
    template <class Arrive, class Call>
    void postAnswerLocked(Arrive arrive, Call call);

    const int handle_;
    const std::string identifier_;
    std::optional<std::string> name_;
    std::weak_ptr<ble::PeripheralDelegate> delegate_;
    std::vector<std::shared_ptr<SimService>> services_;
    bool servicesKnown_ = false;
    int discoveryMode_ = 0;
    int connectMode_ = 0;
    int mtu_ = 0;
    int pace_ = 0;
    int lost_ = 0;
    // The millisecond in which the link took its last writes without
    // response: when it ends, and how many it took.
    double windowEnd_ = 0.0;
    int windowTaken_ = 0;
    // The characteristics whose write with response is unanswered (paced links).
    std::vector<int> unanswered_;
    Link link_ = Link::Down;
    bool attached_ = true;
    std::weak_ptr<SimCentral> central_;  // the central that connected it
};

}  // namespace corvel::sim
