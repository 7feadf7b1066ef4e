// corvel-bluez-reference: the plainest client doing the D-Bus work that the
// plug-in does, the floor its figures are divided by.
//
//   corvel-bluez-reference notify DEVICE CHARACTERISTIC [DEVICE CHARACTERISTIC...]
//       one match rule per characteristic for PropertiesChanged from
//       org.bluez, Connect and StartNotify, then counts the Value bytes,
//       read in place out of each message by sd-bus.
//   corvel-bluez-reference classic DEVICE UUID
//       registers a Profile1, ConnectProfile, then a plain read() loop on
//       the socket it is handed.
//
// One thread: the bus, the socket and the driver's commands (Measure.h) are
// polled together, so the client takes each message as it arrives, as the
// plug-in's bus thread does, and nothing else runs in the process.

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sdbus-c++/sdbus-c++.h>
#include <string>
#include <vector>

#include "Measure.h"
#include "bluez/SdbusInternals.h"

namespace {

using namespace corvel::bench::bluez;

constexpr const char* kBluez = "org.bluez";
constexpr const char* kProfilePath = "/org/corvel/bench/reference";

struct Counts {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::int64_t startCpu = 0;
    std::int64_t startWall = 0;
    std::int64_t firstWall = 0;
    std::int64_t lastWall = 0;
    bool stamps = false;
    Latencies latencies;
    std::map<int, ThreadTime> threads;

    void start() {
        count = bytes = 0;
        latencies.reserve(1 << 16);
        threads = threadTimes();
        startWall = lastWall = monotonicNs();
        firstWall = 0;
        startCpu = processCpuNs();
    }
    void add(const unsigned char* data, std::uint64_t size) {
        ++count;
        bytes += size;
        lastWall = monotonicNs();
        if (firstWall == 0) firstWall = lastWall;
        if (stamps) {
            const std::int64_t stamp = emissionStamp(data, size);
            if (stamp != 0) latencies.add(lastWall - stamp);
        }
    }
    std::string result() {
        return resultLine(count, bytes, processCpuNs() - startCpu, (firstWall ? firstWall : lastWall) - startWall,
                          lastWall - startWall, latencies) +
               " " +
               threadsSince(threads);
    }
};

Counts counts;

// PropertiesChanged(s interface, a{sv} changed, as invalidated): the Value
// entry's bytes, read in place.
void onPropertiesChanged(sdbus::Message& message) {
    sd_bus_message* m = corvel::bluez::sdbusx::rawMessage(message);
    const char* interface = nullptr;
    if (sd_bus_message_read_basic(m, 's', &interface) <= 0) return;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read_basic(m, 's', &key) <= 0) return;
        if (std::strcmp(key, "Value") == 0 && sd_bus_message_enter_container(m, 'v', "ay") > 0) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) return;
            counts.add(static_cast<const unsigned char*>(data), size);
            return;
        }
        if (sd_bus_message_skip(m, "v") < 0 || sd_bus_message_exit_container(m) < 0) return;
    }
}

// Commands from the driver, read as they come (poll says when).
class Commands {
public:
    // True with one command line, false when standard input ended.
    bool next(std::string& line) {
        for (;;) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            char chunk[256];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    bool buffered() const { return buffer_.find('\n') != std::string::npos; }

private:
    std::string buffer_;
};

struct Wait {
    bool active = false;
    std::uint64_t bytes = 0;
    std::int64_t deadline = 0;
};

// Handles one command; false on quit.
bool handle(const std::string& line, Wait& wait) {
    if (line == "quit") return false;
    // What the plug-in's host is told to count (changed, binary, ...) is
    // always the Value bytes here; "stamps" adds the latency of each.
    if (line == "start" || line.rfind("start ", 0) == 0) {
        counts.stamps = line == "start stamps";
        counts.start();
        answer("ok");
    } else if (line.rfind("wait ", 0) == 0) {
        WaitCommand command;
        if (parseWait(line, command)) wait = Wait{true, command.bytes, monotonicNs() + command.ms * 1000000};
    } else {
        answer("error unknown command " + line);
    }
    return true;
}

// Polls the bus (or the socket, when one is open) and standard input until
// quit; answers waits when they are met or run out.
int serve(sdbus::IConnection& bus, int socketFd) {
    Commands commands;
    Wait wait;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        if (socketFd < 0) {
            while (bus.processPendingRequest()) {
            }
        }
        if (wait.active && (counts.bytes >= wait.bytes || monotonicNs() >= wait.deadline)) {
            wait.active = false;
            answer(counts.result());
        }
        std::string line;
        while (commands.buffered() && commands.next(line)) {
            if (!handle(line, wait)) return 0;
        }
        const sdbus::IConnection::PollData data = bus.getEventLoopPollData();
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {data.fd, static_cast<short>(data.events), 0}, {socketFd, POLLIN, 0}};
        int timeout = -1;
        if (socketFd < 0) timeout = data.getPollTimeout();
        if (wait.active) {
            const std::int64_t left = (wait.deadline - monotonicNs()) / 1000000 + 1;
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        if (poll(fds, socketFd < 0 ? 2 : 3, timeout) < 0 && errno != EINTR) return 1;
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            if (!commands.next(line)) return 0;
            if (!handle(line, wait)) return 0;
        }
        if (socketFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
            // The plain read loop: everything that is there, then poll again.
            for (;;) {
                const ssize_t got = read(socketFd, buffer.data(), buffer.size());
                if (got > 0) {
                    counts.add(buffer.data(), static_cast<std::uint64_t>(got));
                    continue;
                }
                if (got < 0 && errno == EINTR) continue;
                if (got == 0) socketFd = -1;  // end of file: nothing more comes
                break;  // EAGAIN: all that was there is read
            }
        }
        if (fds[1].revents != 0 && socketFd >= 0) {
            while (bus.processPendingRequest()) {
            }
        }
    }
}

// Calls and waits for the answer; errors (already connected, notifying) do
// not matter to the floor.
void callIgnoringErrors(sdbus::IProxy& proxy, const char* interface, const char* method) {
    try {
        auto call = proxy.createMethodCall(interface, method);
        proxy.callMethod(call, 10000000);
    } catch (const sdbus::Error&) {
    }
}

int notifyClient(const std::vector<std::string>& paths) {
    auto bus = sdbus::createSystemBusConnection();
    std::vector<sdbus::Slot> matches;
    std::vector<std::unique_ptr<sdbus::IProxy>> proxies;
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
        const std::string& device = paths[i];
        const std::string& characteristic = paths[i + 1];
        matches.push_back(bus->addMatch("type='signal',sender='org.bluez',path='" + characteristic +
                                            "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
                                        onPropertiesChanged));
        proxies.push_back(sdbus::createProxy(*bus, kBluez, device));
        callIgnoringErrors(*proxies.back(), "org.bluez.Device1", "Connect");
        proxies.push_back(sdbus::createProxy(*bus, kBluez, characteristic));
        callIgnoringErrors(*proxies.back(), "org.bluez.GattCharacteristic1", "StartNotify");
    }
    answer("ready");
    return serve(*bus, -1);
}

int classicClient(const std::string& device, const std::string& uuid) {
    auto bus = sdbus::createSystemBusConnection();
    int socketFd = -1;
    auto profile = sdbus::createObject(*bus, kProfilePath);
    profile->registerMethod("NewConnection")
        .onInterface("org.bluez.Profile1")
        .implementedAs([&socketFd](const sdbus::ObjectPath&, const sdbus::UnixFd& fd,
                                   const std::map<std::string, sdbus::Variant>&) { socketFd = dup(fd.get()); });
    profile->registerMethod("RequestDisconnection")
        .onInterface("org.bluez.Profile1")
        .implementedAs([](const sdbus::ObjectPath&) {});
    profile->registerMethod("Release").onInterface("org.bluez.Profile1").implementedAs([] {});
    profile->finishRegistration();

    auto manager = sdbus::createProxy(*bus, kBluez, "/org/bluez");
    std::map<std::string, sdbus::Variant> options{{"Role", sdbus::Variant(std::string("client"))},
                                                  {"AutoConnect", sdbus::Variant(false)}};
    manager->callMethod("RegisterProfile")
        .onInterface("org.bluez.ProfileManager1")
        .withArguments(sdbus::ObjectPath(kProfilePath), uuid, options);

    // NewConnection comes before the reply, so the reply is awaited asynchronously.
    auto proxy = sdbus::createProxy(*bus, kBluez, device);
    bool answered = false;
    std::string error;
    auto call = proxy->createMethodCall("org.bluez.Device1", "ConnectProfile");
    call << uuid;
    proxy->callMethod(call, [&](sdbus::MethodReply&, const sdbus::Error* failure) {
        answered = true;
        if (failure) error = failure->getName() + ": " + failure->getMessage();
    }, 10000000);
    const std::int64_t deadline = monotonicNs() + 10'000'000'000;
    while (!answered && monotonicNs() < deadline) {
        while (bus->processPendingRequest()) {
        }
        if (answered) break;
        const sdbus::IConnection::PollData data = bus->getEventLoopPollData();
        pollfd fd{data.fd, static_cast<short>(data.events), 0};
        poll(&fd, 1, 100);
    }
    if (!answered || socketFd < 0) {
        answer("error ConnectProfile: " + (error.empty() ? std::string("no socket") : error));
        return 1;
    }
    fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_NONBLOCK);
    answer("ready");
    const int status = serve(*bus, socketFd);
    try {
        proxy->callMethod("DisconnectProfile").onInterface("org.bluez.Device1").withArguments(uuid);
    } catch (const sdbus::Error&) {
    }
    if (socketFd >= 0) close(socketFd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() >= 3 && args[0] == "notify" && args.size() % 2 == 1) {
            return notifyClient(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        if (args.size() == 3 && args[0] == "classic") return classicClient(args[1], args[2]);
        std::fprintf(stderr, "usage: %s notify DEVICE CHARACTERISTIC... | classic DEVICE UUID\n", argv[0]);
        return 2;
    } catch (const std::exception& error) {
        answer(std::string("error ") + error.what());
        return 1;
    }
}
