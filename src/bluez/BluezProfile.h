#pragma once

// The plug-in's org.bluez.Profile1 object for one serial service UUID on one
// bus connection, and its registration with BlueZ.
//
// BlueZ hands a serial connection over as a connected socket, by calling
// NewConnection on the object that the client registered for the UUID
// (ProfileManager1.RegisterProfile, role "client", no auto-connect). The
// object is exported when first needed and stays for the connection's life;
// the registration is made once, before the first ConnectProfile of that
// UUID, and again after BlueZ forgot it (it vanished, or sent Release).
//
// Calls from anyone but org.bluez's current owner are refused.
//
// Threads: create(), whenRegistered() and forget() where the Classic role's
// state is owned (ClassicRegistry::owns()), and so does the `next` of
// whenRegistered() (inside the call when already registered); the Profile1
// methods arrive on the connection's bus thread and are passed to the
// Classic registry at once (they never block).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bluez/BusConnection.h"

namespace corvel::bluez {

class ClassicRegistry;

class BluezProfile : public std::enable_shared_from_this<BluezProfile> {
public:
    // `next` gets the empty text once BlueZ holds the registration, or the
    // error of RegisterProfile.
    using Registered = std::function<void(const std::string& error)>;

    // The object at `path` on `connection`; null when it cannot be exported.
    static std::shared_ptr<BluezProfile> create(ClassicRegistry& registry,
                                                const std::shared_ptr<BusConnection>& connection, std::string uuid,
                                                std::string path);
    BluezProfile(const BluezProfile&) = delete;
    BluezProfile& operator=(const BluezProfile&) = delete;

    void whenRegistered(Registered next);
    // BlueZ no longer holds the registration: the next use registers again;
    // uses still waiting for a registration get `reason`.
    void forget(const std::string& reason);

    const std::string& uuid() const { return uuid_; }
    const std::string& path() const { return path_; }

private:
    enum class State { Unregistered, Registering, Registered };

    BluezProfile(ClassicRegistry& registry, std::weak_ptr<BusConnection> connection, std::string uuid,
                 std::string path);
    bool exportOn(BusConnection& connection);
    void registrationAnswered(std::uint64_t generation, const BusConnection::Reply& reply);

    // Bus thread.
    void onNewConnection(sdbus::MethodCall call);
    void onRequestDisconnection(sdbus::MethodCall call);
    void onRelease(sdbus::MethodCall call);
    bool fromBluez(const sdbus::MethodCall& call) const;

    ClassicRegistry& registry_;
    const std::weak_ptr<BusConnection> connection_;
    const std::string uuid_;
    const std::string path_;
    std::unique_ptr<sdbus::IObject> object_;

    // Where the role's state is owned only.
    State state_ = State::Unregistered;
    std::uint64_t generation_ = 0;
    std::vector<Registered> waiting_;
};

}  // namespace corvel::bluez
