#pragma once

// One BlueZ GattCharacteristic1, and the route of its values.
//
// Its values arrive as PropertiesChanged of Value on the bus thread, through
// a watch of its path that is in place before the first StartNotify or
// ReadValue is sent, so that a value arriving before that call's reply is
// not lost. A Value that arrives while a read of this characteristic is
// pending is that read's echo (BlueZ signals the value before it replies)
// and is not delivered twice.
//
// Values are handed to the main queue in batches: the bus connection says
// when a run of this characteristic's values is over (BusObserver), and
// the values kept until then (one copy each, into a buffer that keeps its
// capacity) go to the main queue as one task. A device that floods faster
// than the host takes its values thus costs one task per batch, not one per
// value, and the order of everything the bus thread delivers is kept. The
// posted batches are the only state the two threads share on this path,
// under their own lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ble/BlePlatform.h"
#include "bluez/AcquiredSocket.h"
#include "bluez/BusConnection.h"

namespace corvel::bluez {

class BluezService;

class BluezCharacteristic final : public ble::Characteristic,
                                  public BusObserver,
                                  public std::enable_shared_from_this<BluezCharacteristic> {
public:
    BluezCharacteristic(std::shared_ptr<BluezService> service, std::string path, std::string uuid,
                        unsigned properties);

    const std::string& path() const { return path_; }

    std::string uuid() const override { return uuid_; }
    unsigned properties() const override { return properties_; }
    std::shared_ptr<ble::Service> service() const override;
    const std::shared_ptr<BluezService>& owner() const { return service_; }

    // Before a call whose answer may come as values: the watch of this path
    // on `connection`, added once per connection. Where the peripheral's
    // link state is owned (its bus thread; the main queue while the role has
    // no running connection), which alone calls it.
    void watchValues(const std::shared_ptr<BusConnection>& connection);
    void readStarted() { pendingReads_.fetch_add(1); }
    void readEnded() { pendingReads_.fetch_sub(1); }

    // BusObserver, on the bus thread.
    bool valueChanged(std::string_view path, ByteView value) override;
    void valuesEnded() override;

    // A run of values posted as one batch, under the per-device bound; `run`
    // is left empty (its buffer may be another one). With `mayJoin` (a
    // source with no order against other characteristics: the acquired
    // notification socket) a run that comes while the main queue has not
    // taken the last batch joins it, and costs no task of its own.
    void postValues(AcquiredReader::Run& run, bool mayJoin);

private:
    // The values, back to back, and where each one ends in the bytes.
    using Values = AcquiredReader::Run;

    // Main queue: delivers the batch taken now, in order.
    void deliverBatch();

    const std::shared_ptr<BluezService> service_;
    const std::string path_;
    const std::string uuid_;
    const unsigned properties_;
    std::atomic<int> pendingReads_{0};

    Values kept_;                // bus thread only: the run so far
    // Lock (hand-off): value batches pass from the bus thread to the main queue.
    std::mutex batchMutex_;
    std::deque<Values> batches_;  // under batchMutex_: posted (one task each), not yet taken, in order
    Values spare_;                // under batchMutex_: emptied buffers for the next run
    Values taken_;                // main queue only: the batch being delivered

    // The value watch: the peripheral's link owner's only (watchValues).
    std::unique_ptr<BusConnection::Watch> watch_;
    std::weak_ptr<BusConnection> watchedOn_;
};

}  // namespace corvel::bluez
