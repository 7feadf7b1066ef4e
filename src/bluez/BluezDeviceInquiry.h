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
// Threads: start() and setUpdateNewDeviceNames() from any thread but a bus
// thread; they post to where the Classic role's state is owned
// (ClassicRegistry::owns()), which alone moves the inquiry's state: heard()
// and endNow() on the bus thread, the replies, and the length, which runs out
// on the main queue and is posted on. Every delegate callback runs on the
// main queue. The Classic registry keeps a started inquiry until it
// completes.

#include <atomic>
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
    // Completes the inquiry (state_ Done): the registry drops it, and the
    // complete callback is posted.
    void completed(int error);
    template <typename Call>
    void postToDelegate(Call&& call);

    ClassicRegistry& registry_;
    const std::weak_ptr<classic::DeviceInquiryDelegate> delegate_;

    // Atomic (hand-off): start() answers at once, from any thread, whether it was the first.
    std::atomic<bool> started_{false};
    // Where the role's state is owned only.
    State state_ = State::Idle;
    bool updateNames_ = false;
    std::shared_ptr<BusConnection> connection_;
    std::string adapter_;
};

}  // namespace corvel::bluez
