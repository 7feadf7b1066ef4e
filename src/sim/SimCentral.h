#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "ble/BlePlatform.h"
#include "sim/SimWorld.h"

namespace corvel::sim {

// A central of the simulated radio. A plain central only reports the Classic
// power as its state and never calls back. Its fields are guarded by the
// world lock.
class SimCentral final : public ble::Central, public std::enable_shared_from_this<SimCentral> {
public:
    SimCentral(std::weak_ptr<ble::CentralDelegate> delegate, bool plain);

    int state() const override;
    void setDelegate(std::weak_ptr<ble::CentralDelegate> delegate) override;
    void scanForPeripherals(bool allowDuplicates) override;
    void stopScan() override;
    void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override;
    void cancelConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override;

    bool scanningLocked() const { return scanning_; }
    bool hasDelegateLocked() const { return !delegate_.expired(); }
    // Queues a callback to the delegate the central has when it runs (a radio
    // task due now). `stillWanted`, if given, is checked under the lock when
    // it runs; false drops the callback.
    // `stillWanted` may be nullptr.
    template <class StillWanted, class Call>
    void postLocked(StillWanted stillWanted, Call call) {
        postLocked(0.0, TaskTag{}, std::move(stillWanted), std::move(call));
    }
    // The same, due `delay` seconds from now and tagged; `stillWanted` may
    // also bring the world up to date for the callback (it runs under the lock).
    template <class StillWanted, class Call>
    void postLocked(double delay, TaskTag tag, StillWanted stillWanted, Call call) {
        std::weak_ptr<SimCentral> weak = weak_from_this();
        SimWorld::instance().postLocked(delay, tag, [weak, stillWanted = std::move(stillWanted), call = std::move(call)] {
            const std::shared_ptr<SimCentral> self = weak.lock();
            if (!self) {
                return;
            }
            std::shared_ptr<ble::CentralDelegate> delegate;
            {
                auto lock = SimWorld::instance().lock();
                if constexpr (!std::is_null_pointer_v<StillWanted>) {
                    if (!stillWanted(*self)) {
                        return;
                    }
                }
                delegate = self->delegate_.lock();
            }
            if (delegate) {
                call(*delegate);
            }
        });
    }

private:
    std::weak_ptr<ble::CentralDelegate> delegate_;
    const bool plain_;
    bool scanning_ = false;
};

}  // namespace corvel::sim
