#pragma once

// One serial channel to a Classic device over BlueZ: a profile connection
// asked for by service UUID, whose connected socket BlueZ hands to the
// plug-in's Profile1 object.
//
// Opening: the bus's news from before the open is taken first (a host may
// open again as soon as it hears of an end, and a closed socket can reach it
// before the bus thread has read that org.bluez changed hands, whose old
// registrations then still look valid); then the profile for the UUID is
// registered (once per connection, again after BlueZ forgot it),
// earlier DisconnectProfile calls of the device have been answered, then
// Device1.ConnectProfile(uuid) goes out. NewConnection with the socket is
// the open-complete callback with status 0; an error reply of ConnectProfile
// (or a reply without a socket) is the open-complete callback with a non-zero
// status.
//
// Open: the socket's bytes reach the delegate in order, one data callback per
// read (BluezRfcommSocket.h); writeAsync() queues a frame whole and returns.
// The reads wait in an inbox (one copy each, into buffers that keep their
// capacity) and go to the main queue as one task for all that came while
// the last task had not started, so a fast device costs one task per
// batch, not an allocation and a task per read.
//
// Ending, in this order: the socket is shut down and closed (by its own I/O
// thread, which has finished by then), DisconnectProfile(uuid) when the
// plug-in ends the connection or the device closed the socket, then the
// closed callback. A RequestDisconnection from BlueZ, or BlueZ, the adapter or
// the device going away, ends it without DisconnectProfile (BlueZ has already
// let go); a channel still opening then gets a failed open instead.
//
// Threads: writeAsync() and closeChannel() from any thread but a bus thread
// (the host's, the main queue). The rest is the Classic role's bus thread's
// (ClassicRegistry::owns()): open(), attach(), end() and the state they
// move; the seam's calls reach it through the registry. Every delegate
// callback runs on the main queue. The Classic registry holds the channel
// while it is opening or open.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bluez/BluezRfcommSocket.h"
#include "bluez/BusConnection.h"
#include "classic/ClassicPlatform.h"
#include "platform/LogLimiter.h"

namespace corvel::bluez {

class ClassicRegistry;
class BluezProfile;

class BluezRfcommChannel final : public classic::RfcommChannel,
                                 public std::enable_shared_from_this<BluezRfcommChannel> {
public:
    enum class End { Local, EndOfStream, Requested, OpenFailed, Gone };

    // BlueZ may page the device and search its services first; a reply that
    // has not come by then is a failed open.
    static constexpr std::chrono::seconds kConnectProfileTimeout{30};
    // The status of a failed open and the result of a refused call.
    static constexpr int kFailure = -1;
    // The bus itself answers at once; this only bounds a bus that hangs.
    static constexpr std::chrono::seconds kBusNewsTimeout{5};

    BluezRfcommChannel(ClassicRegistry& registry, std::shared_ptr<BusConnection> connection, std::string devicePath,
                       std::string uuid, std::weak_ptr<classic::RfcommChannelDelegate> delegate);
    ~BluezRfcommChannel() override;

    // 0 once the frame is queued; kFailure when the channel is not open or
    // the frame does not fit into the write queue (dropped, with a line).
    int writeAsync(const std::uint8_t* data, std::uint16_t length) override;
    // 0 when this call ended the channel (opening or open): the closed
    // callback follows. Non-zero when it had ended already.
    int closeChannel() override;

    // Where the role's state is owned (ClassicRegistry::owns()).
    // Starts the open through `profile` (registered for this channel's UUID).
    void open(const std::shared_ptr<BluezProfile>& profile);
    // Bus thread: the socket of NewConnection. False (and `fd` closed) when
    // this channel no longer waits for one.
    bool attach(int fd);
    // Ends the channel now, unless it has ended already; an end that
    // closeChannel() claimed meanwhile is that end (End::Local). False
    // when it had ended.
    bool end(End reason);

    const std::string& devicePath() const { return devicePath_; }
    const std::string& uuid() const { return uuid_; }
    bool opening() const;
    // Whether the bus's news from before the open had reached the plug-in
    // when the open began to use BlueZ (see open()): an end of BlueZ, of the
    // adapter or of the device heard before then concerns an earlier BlueZ,
    // adapter or device, not this channel.
    bool caughtUp() const;

private:
    enum class State { Opening, Open, Closed };

    void openWith(const std::shared_ptr<BluezProfile>& profile);
    void connectProfile();
    void connectAnswered(const BusConnection::Reply& reply);
    // Any thread: claims the end for the caller; false when one was claimed already.
    bool claimEnd();
    bool endClaimed() const;
    // The reads the I/O thread has put in the inbox, taken in one go.
    struct Reads {
        std::vector<std::uint8_t> bytes;
        std::vector<std::size_t> ends;  // where each read ends in `bytes`
    };
    struct Inbox {
        // Lock (hand-off, the RFCOMM inbox): reads pass from the socket's I/O thread to the main queue.
        std::mutex mutex;
        Reads reads;          // under mutex: not yet taken
        bool posted = false;  // under mutex: a task will take them
    };
    // Main queue: delivers what the inbox holds, read by read.
    void deliverReads();
    template <typename Call>
    void postToDelegate(Call&& call);

    ClassicRegistry& registry_;
    const std::shared_ptr<BusConnection> connection_;
    const std::string devicePath_;
    const std::string uuid_;
    const std::weak_ptr<classic::RfcommChannelDelegate> delegate_;

    // A device that stops reading would make a line of every frame sent.
    LogLimiter log_;
    // Where the role's state is owned only. The socket is stopped there
    // too: its I/O thread never waits for that thread.
    State state_ = State::Opening;
    bool caughtUp_ = false;
    std::shared_ptr<BluezRfcommSocket> socket_;
    // Lock (hand-off): the open socket passes from the bus thread to the host's writeAsync, and the end closeChannel claims at once passes back.
    mutable std::mutex handOffMutex_;
    std::shared_ptr<BluezRfcommSocket> writer_;  // under handOffMutex_: socket_ while open and not ending
    bool endClaimed_ = false;                    // under handOffMutex_
    // Shared with the I/O thread's handler, which holds the channel only weakly.
    const std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    Reads taken_;  // main queue only: the reads being delivered
};

}  // namespace corvel::bluez
