#pragma once

// A Classic device inquiry on BlueZ, on the Classic role's own bus
// connection (its own BlueZ client: its discovery filter mixes with no Low
// Energy scan).
//
// start(): Adapter1.SetDiscoveryFilter({"Transport": "bredr"}), then, once
// that is answered, StartDiscovery(). The StartDiscovery reply is the started
// callback (InProgress too: this client's discovery already runs); an error
// reply of either call is the complete callback with a non-zero error and
// nothing found. While the inquiry runs, a Device1 under the adapter that is
// added with RSSI or whose RSSI changes is one found callback, unless its
// address is a random one (a Low Energy device another client's scan heard). After the
// inquiry length, StopDiscovery() and the complete callback (no error, not
// aborted). BlueZ vanishing, or the adapter being powered off or removed,
// completes it at once the same way.
//
// Threads: start() and setUpdateNewDeviceNames() from any thread; heard() and
// endNow() on the bus thread; the length runs out on the main queue. Every
// delegate callback runs on the main queue. The Classic registry keeps a
// started inquiry until it completes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bluez/BluezObject.h"
#include "bluez/BusConnection.h"
#include "classic/ClassicPlatform.h"

namespace corvel::bluez {

class ClassicRegistry;

class BluezDeviceInquiry final : public classic::DeviceInquiry,
                                 public std::enable_shared_from_this<BluezDeviceInquiry> {
public:
    // The length of a Classic inquiry: 8 units of 1.28 s.
    static constexpr double kInquiryLength = 10.24;
    static constexpr int kFailure = -1;

    BluezDeviceInquiry(ClassicRegistry& registry, std::weak_ptr<classic::DeviceInquiryDelegate> delegate);

    // BlueZ reports names as it learns them; the flag is only kept.
    void setUpdateNewDeviceNames(bool update) override;
    // 0 once started; a second start of the same inquiry is refused.
    int start() override;

    // Bus thread: a Device1 at `path` was heard with its RSSI.
    void heard(std::string_view path, const BluezObject& object);
    // Bus thread: BlueZ, or the adapter under `adapter` (every adapter when
    // empty), went away; a running inquiry completes now.
    void endNow(std::string_view adapter);

private:
    enum class State { Idle, Starting, Running, Done };

    void filterAnswered(const BusConnection::Reply& reply);
    void startAnswered(const BusConnection::Reply& reply);
    void lengthPassed();
    void stopDiscovery();
    // With the registry's lock held: completes the inquiry (state_ Done), posts the
    // complete callback and then lets the system drop it.
    void completed(int error);
    void postComplete(int error);
    template <typename Call>
    void postToDelegate(Call&& call);

    ClassicRegistry& registry_;
    const std::weak_ptr<classic::DeviceInquiryDelegate> delegate_;

    // Under the registry's lock (the state moves by seam calls, the bus
    // thread and the main queue, its length).
    State state_ = State::Idle;
    bool updateNames_ = false;
    std::shared_ptr<BusConnection> connection_;
    std::string adapter_;
};

}  // namespace corvel::bluez
