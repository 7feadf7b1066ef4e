// The real-stack cases: one process per case, run inside the machine against
// libcorvel.so on hci0, through the exported functions only, with the
// peripheral on hci1 (org.corvel.RealPeer.Command) as the other end. Each case
// writes one line to $RB_RESULT: "PASS ..." or "FAIL why".
#include <corvel/corvel.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs one named case: main looks it up in a table, calls it, and turns its returned text or
// thrown Failure into the result line. The plug-in's callbacks record into one global Events under
// its mutex. Cases wait on those records with waitFor, and poll the plug-in's state or the
// peripheral's answers with pollFor. Several cases test a counter against zero, which relies on
// each case having a fresh process. A data exchange follows a fixed order: build the instance, set
// the framing, connect, listen or subscribe, and send once the peripheral reports the
// subscription.
const char* const NAME = "Corvel Peer";
const char* const NUS = "6E400001-B5A3-F393-E0A9-E50E24DCCA9E";
const char* const TEST = "C0DE0000-7E57-4C0D-A11E-000000000000";
const char* const READABLE = "C0DE0001-7E57-4C0D-A11E-000000000000";
const char* const NOTIFY_ONLY = "C0DE0002-7E57-4C0D-A11E-000000000000";
const char* const INDICATE_ONLY = "C0DE0003-7E57-4C0D-A11E-000000000000";
const char* const BOTH_WRITES = "C0DE0004-7E57-4C0D-A11E-000000000000";
const char* const COMMAND_ONLY = "C0DE0005-7E57-4C0D-A11E-000000000000";

// Not derived from std::exception, so a handler has to name it: main does, and eattReorders does
// for its first attempt. Locks held where it is thrown are released by unwinding.
struct Failure {
    std::string why;
};

[[noreturn]] void fail(const std::string& why) { throw Failure{why}; }

// An unset variable reads as an empty string, so the result can be joined or compared without a
// null check; std::atoi then makes 0 of it, which stateRemoved rejects.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, and char may be signed.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// What the plug-in said, per instance id.
struct Events {
    // Guards every field below. The callbacks take it to write; a case has to hold it to read,
    // either inside a waitFor condition or with a lock of its own.
    std::mutex mutex;
    std::condition_variable changed;
    int connected = 0;
    // Goes up for a refused connection attempt and also, as peerDisconnect and classicPeerCloses
    // expect, when an established link is lost.
    int failed = 0;
    int scanEnded = 0;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    std::vector<std::pair<std::string, std::string>> values;  // characteristic, bytes
    // Keyed by the upper-case UUID. Each count equals the number of entries in values under the
    // same name, because onChanged updates both under one lock.
    std::map<std::string, std::size_t> counts;                // values per characteristic
    std::vector<std::string> missing;
};
Events events;

void onConnected(int32_t) {
    std::lock_guard<std::mutex> lock(events.mutex);
    ++events.connected;
    events.changed.notify_all();
}
void onFailed(int32_t) {
    std::lock_guard<std::mutex> lock(events.mutex);
    ++events.failed;
    events.changed.notify_all();
}
void onScanEnded(int32_t) {
    std::lock_guard<std::mutex> lock(events.mutex);
    ++events.scanEnded;
    events.changed.notify_all();
}
void onText(int32_t, const char* text) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.texts.emplace_back(text);
    events.changed.notify_all();
}
// The string is built from pointer and length, as a payload may contain zero bytes that would end
// a C string early. The bytes are copied here, so nothing depends on the buffer after the callback
// returns.
void onBinary(int32_t, const unsigned char* bytes, uint64_t length) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.binaries.emplace_back(reinterpret_cast<const char*>(bytes), length);
    events.changed.notify_all();
}
void onServiceNotFound(int32_t, const char* service) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.missing.emplace_back(service);
}
void onCharacteristicNotFound(int32_t, const char* service, const char* characteristic) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.missing.emplace_back(std::string(service) + "/" + characteristic);
}
// The UUID is stored in upper case so that it matches the constants at the top whatever case the
// plug-in reports. The count is raised before the notification, so a waiter that wakes up sees
// value and count together.
void onChanged(int32_t, const unsigned char* bytes, uint64_t length, const char* characteristic, const char*) {
    std::lock_guard<std::mutex> lock(events.mutex);
    events.values.emplace_back(upper(characteristic), std::string(reinterpret_cast<const char*>(bytes), length));
    ++events.counts[events.values.back().first];
    events.changed.notify_all();
}

// Waits until `done` holds (read under the events' lock), at most `limit` seconds.
bool waitFor(double limit, const std::function<bool()>& done) {
    // The condition is tested before the first sleep, so an event that came earlier is not missed.
    // It runs with the mutex held and must not lock it again, nor call anything that waits for a
    // callback. On a timeout the result is the condition's last value, so late success still
    // counts.
    std::unique_lock<std::mutex> lock(events.mutex);
    return events.changed.wait_for(lock, std::chrono::duration<double>(limit), done);
}

// Waits for a condition outside the events (polled), at most `limit` seconds.
bool pollFor(double limit, const std::function<bool()>& done) {
    // Here the condition runs without the events' lock, so it may call the plug-in or peer(). The
    // limit decides when the last round starts, not how long one lasts: a peer() call may itself
    // wait up to 15 s for its reply. The extra test after the loop catches a change during the
    // last sleep.
    const auto begin = Clock::now();
    while (seconds(begin) < limit) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The command goes through the shell, so pipes, quotes and redirections in it work. Only standard
// output is collected, which is why callers add 2>&1 where they want error text too. The exit
// status is dropped and a failed popen gives an empty string: callers judge by the text alone.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Strips white space at both ends, so that an answer can be compared with "1" or "yes" exactly.
// Text of nothing but white space becomes empty in the first loop, and the second then has nothing
// to do.
std::string trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// One control command to the peripheral; its answer.
std::string peer(const std::string& command) {
    // Error text is part of the answer because of 2>&1. A failed call therefore does not throw: it
    // gives a string that differs from the expected one, and a polling caller simply asks again.
    // The command stands between single quotes in the shell line, so it must not contain one.
    const std::string answer = trim(run("dbus-send --system --print-reply=literal --reply-timeout=15000 "
                                        "--dest=org.corvel.RealPeer /org/corvel/RealPeer "
                                        "org.corvel.RealPeer.Command string:'" + command + "' 2>&1"));
    std::fprintf(stderr, "case: peer %s -> %s\n", command.c_str(), answer.c_str());
    return answer;
}

// Every instance gets the same callbacks, which ignore the instance id, so events from two
// instances in one process add up in the same counters.
void* instance(bool lowEnergy, const char* name = NAME) {
    void* handle = __GetInstance(name, lowEnergy, onConnected, onFailed, onScanEnded, onText, onBinary,
                                 onServiceNotFound, onCharacteristicNotFound, onChanged);
    if (!handle || __getId(handle) == 0) fail("the instance could not be built (id 0)");
    return handle;
}

// Low Energy finds its device with a scan; then waits for the scan's end.
void search(void* handle) {
    int before;
    {
        // The count is taken before the scan starts. Taken afterwards, it could already include
        // the end of a quick scan, and the wait below would run to its limit. Comparing with it
        // also keeps an earlier scan's end from passing for this one, as when connectDisconnect
        // connects twice.
        std::lock_guard<std::mutex> lock(events.mutex);
        before = events.scanEnded;
    }
    if (!__ScanNearbyDevices(handle)) fail("__ScanNearbyDevices answered false");
    if (!waitFor(20, [&] { return events.scanEnded > before; })) fail("no OnScanEnded within 20 s");
}

// Connects (Low Energy: after a scan) and waits for OnConnected; the seconds
// from __Connect to OnConnected.
double connect(void* handle, double limit = 40, bool lowEnergy = true) {
    if (lowEnergy) search(handle);
    // Taken after the scan, so the returned seconds leave the scan out but include a failed first
    // attempt.
    const auto begin = Clock::now();
    // An emulated controller on a loaded machine sometimes lets the kernel's
    // LE connection attempt time out ("Opcode 0x200e failed: -16" on the
    // console, OnConnectionFailed about 4 s after __Connect): one more
    // attempt, said in the case's output, as a host on a real radio would.
    for (int attempt = 0;; ++attempt) {
        int connected, failed;
        {
            // Both counters are read afresh for each attempt and before __Connect. With zero in
            // their place, the first attempt's failure would end the second attempt's wait at
            // once, and a second connect() on one instance would succeed on the old OnConnected.
            std::lock_guard<std::mutex> lock(events.mutex);
            connected = events.connected;
            failed = events.failed;
        }
        const auto tried = Clock::now();
        __Connect(handle);
        // The result is not needed: the counters read again below tell success, failure and
        // timeout apart. The limit holds per attempt, so a Low Energy connect with the default 40
        // s can wait up to 80 s after its scan.
        waitFor(limit, [&] { return events.connected > connected || events.failed > failed; });
        std::lock_guard<std::mutex> lock(events.mutex);
        if (events.connected > connected) return seconds(begin);
        if (events.failed == failed) fail("no OnConnected within " + std::to_string(limit) + " s");
        // A timeout has already failed above, so this line sees only a reported failure. Classic
        // gives up at once; Low Energy passes with attempt 0, goes round again, and gives up with
        // attempt 1.
        if (!lowEnergy || attempt > 0)
            fail("OnConnectionFailed after " + std::to_string(seconds(tried)) + " s" +
                 (attempt > 0 ? " (the second attempt)" : ""));
        std::printf("case: OnConnectionFailed after %.1f s: connecting once more\n", seconds(tried));
        std::fflush(stdout);
    }
}

bool disconnected(void* handle, double limit) {
    return pollFor(limit, [&] { return !__isConnected(handle); });
}

// Reads the file named out in the directory of the result file: for /tmp/x/result that is
// /tmp/x/out. The flushes come first so that lines still in this process's buffers can be in it. A
// file that cannot be opened gives an empty string.
std::string ownOutput() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::ifstream in(env("RB_RESULT").substr(0, env("RB_RESULT").rfind('/')) + "/out");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Decodes the sequence number in the first four bytes, highest byte first: 00 00 07 CF is 1999. A
// shorter value gives 0xFFFFFFFF, which matches no position in a run of 2000, so numbered() counts
// it as misplaced.
uint32_t counter(const std::string& value) {
    if (value.size() < 4) return 0xFFFFFFFF;
    const auto* b = reinterpret_cast<const unsigned char*>(value.data());
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// The caller must hold the events' lock, since this walks the whole list. The characteristic has
// to be given in upper case, the way onChanged stores it.
std::vector<uint32_t> valuesOf(const char* characteristic) {
    std::vector<uint32_t> seen;
    for (const auto& [name, bytes] : events.values)
        if (name == characteristic) seen.push_back(counter(bytes));
    return seen;
}

// Kept as a count: the waits ask after every value, and a scan of all
// values each time would cost more than the values themselves.
std::size_t countOf(const char* characteristic) {
    // Also called with the events' lock held. Using find rather than the index operator means that
    // asking for a characteristic without values adds no entry.
    const auto found = events.counts.find(characteristic);
    return found == events.counts.end() ? 0 : found->second;
}

// User plus system time of the whole process, with all its threads, so the work of the plug-in's
// own threads is included.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of the stat line is the program's name in parentheses, which may itself
    // hold spaces or parentheses, so counting starts after the last one. In "812 (name) S 1 ..."
    // the first field read is S, number 3; numbers 14 and 15 are user and system time in clock
    // ticks. With 100 ticks a second, 250 ticks become 2.5 s. A process that cannot be read gives
    // 0.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the cases -------------------------------------------------------------

std::string statePowered() {
    void* le = instance(true);
    void* classic = instance(false);
    if (!__isBluetoothEnabled(le)) fail("Low Energy: not enabled on a powered adapter");
    if (!__isBluetoothEnabled(classic)) fail("Classic: not enabled on a powered adapter");
    return "both radios report powered on";
}

std::string stateOff() {
    void* le = instance(true);
    void* classic = instance(false);
    // The adapter is switched on again before the outcome is judged, so a failure of this step
    // does not leave it off for the cases that follow. Both radios have to report off in the same
    // round of the poll.
    run("btmgmt --index 0 power off");
    const bool off = pollFor(10, [&] { return !__isBluetoothEnabled(le) && !__isBluetoothEnabled(classic); });
    run("btmgmt --index 0 power on");
    if (!off) fail("still enabled 10 s after the adapter was powered off");
    if (!pollFor(10, [&] { return __isBluetoothEnabled(le) && __isBluetoothEnabled(classic); }))
        fail("not enabled again 10 s after the adapter was powered on");
    return "off after power off, on after power on";
}

std::string stateRemoved() {
    void* le = instance(true);
    if (!__isBluetoothEnabled(le)) fail("not enabled before the controllers were removed");
    // An unset or unreadable pid becomes 0. The check below has to come before kill(), which takes
    // 0 or a negative number as a process group and would signal more than btvirt, possibly this
    // very process.
    const int pid = std::atoi(env("RB_BTVIRT_PID").c_str());
    if (pid <= 0) fail("no btvirt pid");
    kill(pid, SIGTERM);
    if (!pollFor(10, [&] { return !__isBluetoothEnabled(le); }))
        fail("still enabled 10 s after btvirt (the controllers) stopped");
    return "not enabled once the adapter is gone";
}

std::string scan() {
    void* le = instance(true);
    const auto begin = Clock::now();
    if (!__ScanNearbyDevices(le)) fail("__ScanNearbyDevices answered false");
    if (!waitFor(20, [] { return events.scanEnded > 0; })) fail("no OnScanEnded within 20 s");
    void* list = __getNearbyDevicesList(le);
    const auto count = __getDevicesListLength(list);
    std::string seen;
    bool found = false;
    // Name and address must match in the same entry; two entries with one match each do not count.
    // The signal strength is only listed in the text, not judged.
    for (uint64_t i = 0; i < count; ++i) {
        const std::string name = __getDeviceListNameAt(list, int32_t(i));
        const std::string address = __getDeviceListAddressAt(list, int32_t(i));
        seen += " [" + address + " " + std::to_string(__getDeviceListRssiAt(list, int32_t(i))) + " " + name + "]";
        found = found || (name == NAME && address == env("RB_PEER_ADDR"));
    }
    if (!found) fail("the peripheral was not in the scan's list:" + seen);
    return "found after " + std::to_string(seconds(begin)) + " s:" + seen;
}

std::string findByName() {
    void* le = instance(true);
    const double took = connect(le);
    // The search went by name, so the address is what proves that the right device answered.
    // findById does the reverse: it sets the address and checks the name.
    const std::string address = __getBluetoothDeviceAddress(le);
    if (address != env("RB_PEER_ADDR")) fail("connected to " + address + ", not " + env("RB_PEER_ADDR"));
    __Disconnect(le);
    return "connected by name in " + std::to_string(took) + " s to " + address;
}

std::string findById() {
    void* le = instance(true, "");
    __setDeviceAddress(le, env("RB_PEER_ADDR").c_str());
    const double took = connect(le);
    const std::string name = __getBluetoothDeviceName(le);
    if (name != NAME) fail("connected to a device named \"" + name + "\"");
    __Disconnect(le);
    return "connected by identifier in " + std::to_string(took) + " s to " + name;
}

std::string connectDisconnect() {
    void* le = instance(true);
    connect(le);
    if (!__isConnected(le)) fail("not connected after OnConnected");
    if (peer("connected") != "1") fail("the peripheral does not see the central connected");
    __Disconnect(le);
    // The peripheral learns of the link's end a little later, so its view is polled. The plug-in's
    // own state is checked just once, afterwards, when both ends should agree.
    if (!pollFor(10, [] { return peer("connected") == "0"; })) fail("the peripheral still connected 10 s after __Disconnect");
    if (__isConnected(le)) fail("__isConnected after __Disconnect");
    // And again on the same instance.
    connect(le);
    __Disconnect(le);
    return "connected, disconnected, connected again";
}

std::string peerDisconnect() {
    void* le = instance(true);
    connect(le);
    peer("drop");
    if (!disconnected(le, 10)) fail("still connected 10 s after the peripheral dropped the link");
    if (!waitFor(5, [] { return events.failed > 0; })) fail("no OnConnectionFailed for the dropped link");
    return "the peripheral's disconnection seen";
}

std::string linkLoss() {
    void* le = instance(true);
    connect(le);
    const auto begin = Clock::now();
    peer("poweroff");
    // The outcome and the time are kept before the peripheral's controller is switched on again,
    // and judged only after that, so that a failure still leaves it powered for later cases. The
    // time includes the poweroff command itself and is as coarse as the 100 ms poll.
    const bool lost = disconnected(le, 20);
    const double took = seconds(begin);
    peer("poweron");
    if (!lost) fail("still connected 20 s after the peripheral's controller was powered off");
    return "link loss seen after " + std::to_string(took) + " s";
}

// Waits for `count` received messages (text or binary); all of them in order.
std::vector<std::string> received(std::size_t count, double limit) {
    // A timeout is not reported here: the caller gets whatever arrived, and its comparison with
    // what was sent shows the shortfall. Texts are put before binaries, so the order of arrival
    // holds only within each kind; a case that compares the whole list needs its messages to come
    // through one callback.
    waitFor(limit, [&] { return events.texts.size() + events.binaries.size() >= count; });
    std::lock_guard<std::mutex> lock(events.mutex);
    std::vector<std::string> all = events.texts;
    all.insert(all.end(), events.binaries.begin(), events.binaries.end());
    return all;
}

// Gives the full length but shows at most 60 bytes of each message, with a dot for each byte
// outside printable ASCII: 01 02 FF becomes "[3 bytes: ...]". The result line thus stays on one
// line even for random data.
std::string describe(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& m : messages) {
        std::string shown;
        for (unsigned char c : m.substr(0, 60)) shown += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
        text += " [" + std::to_string(m.size()) + " bytes: " + shown + "]";
    }
    return text;
}

// `kept`: the link is left up at the end and the instance given there (the
// caller ends it, or the process does).
std::string binding(const std::string& serve, bool length, void** kept = nullptr) {
    peer("serve " + serve);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    void* le = instance(true);
    // The framing is chosen before the link exists, so that no byte can arrive while the instance
    // still has another one. The length-based form has to carry any byte value; the other splits
    // at a newline, so its test messages contain none.
    if (length) {
        __setLengthBasedStream(le);
    } else {
        __setTerminatorBasedStream(le, "\n", true);
    }
    connect(le);
    __startListening(le);
    // The echo comes back as notifications: sent only once bluetoothd has
    // the subscription (OnConnected may come before it is in place).
    const std::string rx = serve == "nus" ? "6e400003-b5a3-f393-e0a9-e50e24dcca9e"
                           : serve == "ffe0" ? "0000ffe1-0000-1000-8000-00805f9b34fb"
                                             : "0000dfb1-0000-1000-8000-00805f9b34fb";
    if (!pollFor(10, [&] { return peer("notifying " + rx) == "yes"; }))
        fail("the peripheral's " + rx + " was not subscribed within 10 s of OnConnected");
    std::vector<std::string> sent;
    if (length) {
        // The fixed seed gives the same bytes in each run, so a failure can be repeated. The data
        // may hold zeros and newlines, which a length-based stream must not treat as ends.
        std::mt19937 random(7);
        std::string big(1000, '\0');
        for (char& c : big) c = static_cast<char>(random());
        std::string medium(300, '\0');
        for (char& c : medium) c = static_cast<char>(random());
        // 1000 bytes exceed the 512 that one attribute value may have, so the big message has to
        // travel in parts and be put together again. The short text at the end shows that the
        // reader still finds the next message's start after the long ones.
        sent = {std::string("\x01\x02\xFF", 3), big, medium, "after the long one"};
        for (const auto& m : sent)
            __sendBData(le, reinterpret_cast<const unsigned char*>(m.data()), int32_t(m.size()));
    } else {
        sent = {"first line", "a second line, longer than one write of the negotiated MTU: 0123456789abcdefghij",
                "third"};
        for (const auto& m : sent) __sendData(le, m.c_str());
    }
    auto got = received(sent.size(), 30);
    // At most one newline is taken off each line, so the comparison holds whether or not the
    // plug-in passes the terminator on. Length-based messages stay untouched, as a trailing
    // newline there is data.
    for (auto& m : got)
        if (!length && !m.empty() && m.back() == '\n') m.pop_back();
    // The link is ended, or handed to the caller, before the messages are compared, so a mismatch
    // does not skip the __Disconnect.
    if (kept) {
        *kept = le;
    } else {
        __Disconnect(le);
    }
    if (got != sent)
        fail("sent" + describe(sent) + "; received" + describe(got) + (length ? "" : " (texts)"));
    return "echoed " + std::to_string(sent.size()) + " messages intact, in order, through " + serve;
}

std::string read() {
    void* le = instance(true);
    connect(le);
    __readCharacteristic(le, TEST, READABLE);
    if (!waitFor(10, [] { return countOf(READABLE) > 0; })) fail("no value within 10 s of the read");
    // The wait above ends at the first value. This pause gives a second, unwanted update time to
    // arrive, so that the check for exactly one means something.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> lock(events.mutex);
    if (countOf(READABLE) != 1) fail("the read gave " + std::to_string(countOf(READABLE)) + " value updates");
    for (const auto& [name, bytes] : events.values)
        if (name == READABLE && bytes != "Corvel real peer") fail("read \"" + bytes + "\"");
    return "read \"Corvel real peer\", one value update";
}

// The peripheral is asked about UUIDs in lower case, while the constants and the recorded events
// use upper case.
std::string lowercase(const char* uuid) {
    std::string text(uuid);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Subscribes to `characteristic`, has the peripheral send `count` numbered
// values, and checks they all came in order; the seconds from start to last.
double numbered(void* le, const char* characteristic, const char* command, int count, double limit,
                std::string* order = nullptr) {
    // Nothing is sent until the peripheral itself says that it is notifying. Values sent before
    // the subscription is in place would not arrive and would look like losses.
    __subscribeCharact(le, TEST, characteristic);
    if (!pollFor(10, [&] { return peer("notifying " + lowercase(characteristic)) == "yes"; }))
        fail("the peripheral was not subscribed within 10 s");
    const auto begin = Clock::now();
    peer(std::string(command) + " " + std::to_string(count));
    // The result is ignored on purpose of what follows: the checks below count what is there and
    // name the shortfall, and with `order` given a short run is described instead of failed.
    waitFor(limit, [&] { return countOf(characteristic) >= std::size_t(count); });
    const double took = seconds(begin);
    std::lock_guard<std::mutex> lock(events.mutex);
    const auto seen = valuesOf(characteristic);
    std::size_t misplaced = 0;
    // Values are numbered from 0, so value i belongs at position i. One early loss shifts all that
    // follow: 0 1 3 4 has two misplaced values. That is why the total is checked first further
    // down, and a loss is told as a loss.
    for (std::size_t i = 0; i < seen.size(); ++i) misplaced += seen[i] != i;
    // With `order` the sequence is described rather than judged. For 0 1 4 2 3 5 there is one
    // descent, from 4 to 2, and the first value out of place is at index 2. If none is out of
    // place, the index given is the number of values.
    if (order) {
        std::size_t descents = 0;
        for (std::size_t i = 1; i < seen.size(); ++i) descents += seen[i] < seen[i - 1];
        *order = std::to_string(seen.size()) + " values, " + std::to_string(descents) +
                 " of them after a higher one; first out of place at " +
                 std::to_string(std::find_if(seen.begin(), seen.end(), [i = std::uint32_t(0)](std::uint32_t v) mutable {
                     return v != i++;
                 }) - seen.begin()) + ":";
        std::size_t from = 0;
        while (from < seen.size() && seen[from] == from) ++from;
        // Shows up to 12 values, beginning three before the first one out of place: for position
        // 100 that is positions 97 to 108. The end is cut at the number of values received.
        from = from > 3 ? from - 3 : 0;
        for (std::size_t i = from; i < std::min<std::size_t>(seen.size(), from + 12); ++i)
            *order += " " + std::to_string(seen[i]);
        // The leading "0 " is a mark for eattReorders, which looks for it at the start of the
        // text. A run with descents begins with its number of values instead, such as "2000
        // values".
        if (descents == 0) *order = "0 " + *order;
        return took;
    }
    if (seen.size() != std::size_t(count))
        fail(std::to_string(seen.size()) + " of " + std::to_string(count) + " values within " + std::to_string(limit) + " s");
    if (misplaced) fail(std::to_string(misplaced) + " values out of order");
    return took;
}

std::string notify2000() {
    void* le = instance(true);
    connect(le);
    // Within the case's own 90 s (its connect included), so that a shortfall is told as one.
    const double took = numbered(le, NOTIFY_ONLY, "notify", 2000, 60);
    return "2000 notifications in order in " + std::to_string(took) + " s (" + std::to_string(int(2000 / took)) + "/s)";
}

std::string notifyOnly() {
    void* le = instance(true);
    connect(le);
    numbered(le, NOTIFY_ONLY, "notify", 10, 20);
    return "10 notifications of the notify-only characteristic in order";
}

std::string indicateOnly() {
    void* le = instance(true);
    connect(le);
    // ATT lets a server send the next indication only after the client has confirmed the last one,
    // so ten of them need ten round trips; the limit is longer than the one for notifications.
    numbered(le, INDICATE_ONLY, "indicate", 10, 30);
    return "10 indications of the indicate-only characteristic in order";
}

std::string gattServices() {
    peer("serve all");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    void* le = instance(true);
    connect(le);
    int64_t count = 0;
    void* services = __getGattServices(le, &count);
    if (!services || count <= 0) fail("no services");
    std::string listing;
    std::vector<std::string> names;
    // Builds a listing such as " NAME(A,B)" per service while collecting the bare names. The
    // checks use the names, so a characteristic's UUID cannot pass for a service; the listing is
    // for the result text.
    for (int32_t i = 0; i < count; ++i) {
        void* service = __getServiceAt(services, i);
        const std::string name = __getServiceName(service);
        names.push_back(name);
        int64_t n = 0;
        void* chars = __getGattServiceCharacteristics(service, &n);
        listing += " " + name + "(";
        for (int32_t j = 0; j < n; ++j) listing += std::string(j ? "," : "") + __getCharacteristicAt(chars, j);
        listing += ")";
    }
    __Disconnect(le);
    // bluetoothd 5.66 once aborted (munmap_chunk) when the served services
    // changed while it was freeing this process's subscriptions as it left
    // the bus: the change waits for the link's end, and the process for the
    // change.
    if (!pollFor(10, [] { return peer("connected") == "0"; })) fail("the peripheral still connected 10 s after __Disconnect");
    // Back to the one service after the full set, before any of the checks on the names can fail,
    // so that later cases do not find all services still offered.
    peer("serve nus");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The check is for presence, in any order and with others allowed. Services with a 16-bit UUID
    // are expected in the short form of four digits, the two others in full and in upper case.
    const std::vector<std::string> expected = {"1801", NUS, "FFE0", "DFB0", TEST};
    for (const auto& e : expected)
        if (std::find(names.begin(), names.end(), e) == names.end()) fail("no service " + e + " in" + listing);
    if (std::find(names.begin(), names.end(), "1800") != names.end()) fail("GAP (1800) listed:" + listing);
    return std::to_string(count) + " services:" + listing;
}

std::string tool(const std::string& arguments, const std::string& input, const std::vector<std::string>& expect) {
    // The input is the format string of the shell's printf: the two characters \n in it become a
    // newline there, and a percent sign or single quote would be misread. The arguments are put in
    // as they are, so a caller quotes a name with a space itself. The timeout ends a tool that
    // would otherwise hang the case.
    const std::string command = (input.empty() ? std::string() : "printf '" + input + "' | ") + "CORVEL_LOG=off timeout 40 " +
                                env("RB_TOOL") + " --lib " + env("RB_LIB") + " " + arguments + " 2>&1";
    const std::string output = run(command);
    std::fprintf(stderr, "case: corvel %s said:\n%s\n", arguments.c_str(), output.c_str());
    for (const auto& e : expect)
        if (output.find(e) == std::string::npos) fail("corvel " + arguments + ": no \"" + e + "\" in: " + output);
    std::string oneLine = output;
    // The result has to be a single line, so the tool's newlines become bars.
    std::replace(oneLine.begin(), oneLine.end(), '\n', '|');
    return "corvel " + arguments + ": " + oneLine;
}

std::string toolScan() { return tool("scan", "", {env("RB_PEER_ADDR"), NAME}); }
// The closing bracket in the expected text asks for each word directly after a prefix, so the bare
// input appearing in the output would not be enough.
std::string toolConnect() { return tool("connect '" + std::string(NAME) + "'", "hello\\nworld\\n", {"] hello", "] world"}); }
std::string toolGatt() { return tool("gatt '" + std::string(NAME) + "'", "", {"1801", NUS, "6E400003"}); }

std::string measure() {
    void* le = instance(true);
    const double toConnect = connect(le);
    __subscribeCharact(le, TEST, NOTIFY_ONLY);
    if (!pollFor(10, [] { return peer("notifying " + lowercase(NOTIFY_ONLY)) == "yes"; }))
        fail("the peripheral was not subscribed within 10 s");
    const std::string bluetoothd = env("RB_BLUETOOTHD_PID");
    // Both CPU readings start after the connection and the subscription, so that the difference
    // covers the flood and not the setup. The daemon's figure moves in whole clock ticks; spread
    // over 2000 values the rounding is small.
    const double cpu0 = cpuSeconds();
    const double daemon0 = processCpuSeconds(bluetoothd);
    const int count = 2000;
    const auto begin = Clock::now();
    peer("notify " + std::to_string(count));
    waitFor(90, [&] { return countOf(NOTIFY_ONLY) >= std::size_t(count); });
    const double took = seconds(begin);
    const double cpu = cpuSeconds() - cpu0;
    const double daemon = processCpuSeconds(bluetoothd) - daemon0;
    std::size_t got;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        got = countOf(NOTIFY_ONLY);
    }
    if (got < std::size_t(count)) fail(std::to_string(got) + " of " + std::to_string(count) + " notifications");
    char text[400];
    // The CPU difference is in seconds: 0.1 s over 2000 notifications is printed as 50 us each.
    // The text is complete before the link is closed, and its numbers are fixed by then.
    std::snprintf(text, sizeof text,
                  "scan to connect %.2f s; %d notifications in %.2f s (%.0f/s); host CPU %.0f us per notification "
                  "(case process, plug-in included); bluetoothd CPU %.0f us per notification",
                  toConnect, count, took, count / took, cpu / count * 1e6, daemon / count * 1e6);
    // The link's end closes an acquired socket; leaving the bus with it open
    // crashes bluetoothd 5.66 and every later case with it.
    __Disconnect(le);
    if (!pollFor(10, [] { return peer("connected") == "0"; })) fail("the peripheral still connected 10 s after __Disconnect");
    return text;
}

// ---- the acquired sockets (CORVEL_BLUEZ_ACQUIRE=on) -------------------------

// The process that holds the acquired sockets for acquiredKilled: the
// length-framed exchange through FFE0 (writes without response over the
// acquired write socket, the echo over the acquired notification socket),
// the link left up; its result in $RB_RESULT, then it waits to be killed.
std::string acquiredHolder() {
    // Set before binding() builds the instance, so the setting is there from the plug-in's first
    // call in this process.
    setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
    void* le = nullptr;
    const std::string exchange = binding("ffe0", true, &le);
    // Written here because main writes a result only after a case returns, and this one is meant
    // to be killed first. The temporary stream closes at the end of the statement, so
    // acquiredKilled can read the line while this process still sleeps. If nobody kills it, main
    // replaces the line with the failure.
    std::ofstream(env("RB_RESULT")) << "PASS " << exchange << "\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));
    fail("not killed within 60 s");
}

bool bluetoothdAnswers() {
    // The shell turns dbus-send's success into the word yes, because run() drops the exit status.
    // The newline belongs in the comparison, as the output is not trimmed.
    return run("dbus-send --system --print-reply --reply-timeout=3000 --dest=org.bluez / "
               "org.freedesktop.DBus.ObjectManager.GetManagedObjects >/dev/null 2>&1 && echo yes") == "yes\n";
}

// A host killed (SIGKILL) while it holds both acquired sockets of a live link
// must not take bluetoothd down: bluetoothd 5.66 frees its notification
// client when the client leaves the bus and uses it again when the socket
// hangs up, so it survives only when the hang-up comes first.
std::string acquiredKilled() {
    const std::string daemon = env("RB_BLUETOOTHD_PID");
    // Signal 0 is not delivered; it only tells whether the process exists. Without this check, a
    // daemon that was already gone would be blamed on the kill below.
    if (daemon.empty() || kill(std::atoi(daemon.c_str()), 0) != 0) fail("no bluetoothd to begin with");
    const std::string own = env("RB_RESULT");
    const std::string held = own.substr(0, own.rfind('/')) + "/holder";
    // A line left by an earlier run would be taken for the new holder's answer.
    std::remove(held.c_str());
    const pid_t child = fork();
    if (child < 0) fail("fork failed");
    if (child == 0) {
        // The child gets a result file of its own, so it cannot overwrite this case's result. It
        // then starts the same program afresh, so the plug-in is set up in a new process rather
        // than continued from a fork. If exec fails, _exit leaves without flushing stdio buffers
        // copied from the parent.
        setenv("RB_RESULT", held.c_str(), 1);
        execl("/proc/self/exe", "realbluez-cases", "acquired_holder", static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto holderSaid = [&] {
        // A file that does not exist yet reads as an empty line, which the poll takes as no answer
        // so far.
        std::ifstream in(held);
        std::string line;
        std::getline(in, line);
        return line;
    };
    const bool answered = pollFor(60, [&] { return !holderSaid().empty(); });
    const std::string exchange = holderSaid();
    // The holder is killed and reaped before anything is judged, so no failure below leaves it
    // behind holding the link.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (!answered) fail("the holder said nothing within 60 s");
    if (exchange.rfind("PASS ", 0) != 0) fail("the holder: " + exchange);
    // bluetoothd sees the hang-up and the client's going within milliseconds.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Both questions are needed: a daemon restarted under another pid would answer on the bus, and
    // a process that still exists may no longer answer.
    if (kill(std::atoi(daemon.c_str()), 0) != 0 || !bluetoothdAnswers())
        fail("bluetoothd is gone after the host holding the acquired sockets was killed");
    return exchange.substr(5) + " over the acquired sockets; the host killed with both open, bluetoothd still answers";
}

std::string eattReorders() {
    void* le = instance(true);
    // bluetoothd has just been restarted with Enhanced ATT: a first link
    // dropped at once was seen here, so one attempt more is allowed.
    try {
        connect(le);
    } catch (const Failure& first) {
        std::fprintf(stderr, "case: first attempt: %s; again\n", first.why.c_str());
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            events.failed = 0;
        }
        connect(le);
    }
    std::string order;
    numbered(le, NOTIFY_ONLY, "notify", 2000, 60, &order);
    // The case passes only when values arrived out of order. An in-order run fails it, as a sign
    // that the behaviour recorded here did not show this time.
    if (order.rfind("0 ", 0) == 0) fail("with Enhanced ATT the values came in order this time: " + order);
    return "with Enhanced ATT (Channels = 3) bluetoothd delivered " + order;
}

// ---- Classic ---------------------------------------------------------------

bool inList(void* list, const std::string& address) {
    // Addresses are compared as exact text, so RB_PEER_ADDR has to be written with the same letter
    // case as the plug-in's list.
    const auto count = __getDevicesListLength(list);
    for (uint64_t i = 0; i < count; ++i)
        if (__getDeviceListAddressAt(list, int32_t(i)) == address) return true;
    return false;
}

std::string classicPaired() {
    void* classic = instance(false);
    void* list = __getPairedDevicesList(classic);
    if (!list) fail("no paired list");
    if (!inList(list, env("RB_PEER_ADDR"))) fail("the paired peripheral is not in the paired list");
    return std::to_string(__getDevicesListLength(list)) + " paired device(s), the peripheral among them";
}

std::string classicIsPaired() {
    void* classic = instance(false);
    if (!__isDevicePaired(classic)) fail("__isDevicePaired false for the paired peripheral");
    // The counter-check: without a device that must be refused, a function that answered true to
    // everything would pass.
    void* other = instance(false, "Nobody Here");
    if (__isDevicePaired(other)) fail("__isDevicePaired true for a device that does not exist");
    return "paired: true for the peripheral, false for a stranger";
}

std::string classicInquiry() {
    void* classic = instance(false);
    const auto begin = Clock::now();
    if (!__ScanNearbyDevices(classic)) fail("__ScanNearbyDevices answered false");
    if (!waitFor(30, [] { return events.scanEnded > 0; })) fail("no OnScanEnded within 30 s");
    void* list = __getNearbyDevicesList(classic);
    if (!inList(list, env("RB_PEER_ADDR"))) fail("the peripheral was not found by the inquiry");
    return "found by inquiry, ended after " + std::to_string(seconds(begin)) + " s";
}

std::string classicOpen() {
    void* classic = instance(false);
    // Classic connects without a scan and without a second attempt.
    const double took = connect(classic, 30, false);
    if (!__isConnected(classic)) fail("not connected after OnConnected");
    // The other end is asked as well, so OnConnected alone is not enough; the peripheral may
    // register the channel slightly later, hence the poll.
    if (!pollFor(5, [] { return peer("serial-count") == "1"; })) fail("the peripheral has no serial connection");
    __Disconnect(classic);
    return "serial channel open in " + std::to_string(took) + " s";
}

std::string classicLine() {
    void* classic = instance(false);
    __setTerminatorBasedStream(classic, "\n", true);
    connect(classic, 30, false);
    __startListening(classic);
    const std::vector<std::string> sent = {"one", "two, a longer line", "three"};
    for (const auto& m : sent) __sendData(classic, m.c_str());
    auto got = received(sent.size(), 20);
    for (auto& m : got)
        if (!m.empty() && m.back() == '\n') m.pop_back();
    __Disconnect(classic);
    if (got != sent) fail("sent" + describe(sent) + "; received" + describe(got));
    return "three lines echoed";
}

std::string classicMib() {
    void* classic = instance(false);
    // The stream ends a message at a zero byte, so the data must never contain one: each byte
    // below is 1 plus a remainder from 0 to 254, which gives 1 to 255.
    const unsigned char end = 0;
    __setBytesTerminatorBasedStream(classic, &end, 1, true);
    connect(classic, 30, false);
    __startListening(classic);
    std::mt19937 random(11);
    std::string all;
    std::size_t pieces = 0;
    const auto begin = Clock::now();
    while (all.size() < 1024 * 1024) {
        // Pieces have 1 to 8192 bytes, and the last is cut so that the total is exactly 1048576:
        // after 1045000 bytes a piece of 8000 is shortened to 3576. The fixed seed repeats the
        // same sizes and bytes in each run.
        std::string piece(1 + random() % 8192, '\0');
        if (all.size() + piece.size() > 1024 * 1024) piece.resize(1024 * 1024 - all.size());
        for (char& c : piece) c = static_cast<char>(1 + random() % 255);
        __sendBData(classic, reinterpret_cast<const unsigned char*>(piece.data()), int32_t(piece.size()));
        all += piece;
        ++pieces;
    }
    // Each message comes back as one piece, with or without its terminator.
    waitFor(75, [&] {
        std::size_t n = 0;
        // The comparison yields 1 when the message ends in a zero byte and 0 otherwise, so only
        // payload is counted. Counting terminators too would end the wait before all the data is
        // back.
        for (const auto& m : events.binaries) n += m.size() - (!m.empty() && m.back() == '\0');
        return n >= all.size();
    });
    const double took = seconds(begin);
    std::string back;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // Pieces are joined without their terminators and compared as one run of bytes, so what is
        // checked is content and order, not where one message ends and the next begins.
        for (const auto& m : events.binaries) back += !m.empty() && m.back() == '\0' ? m.substr(0, m.size() - 1) : m;
    }
    __Disconnect(classic);
    if (back != all) {
        std::size_t at = 0;
        while (at < std::min(back.size(), all.size()) && back[at] == all[at]) ++at;
        fail("sent " + std::to_string(all.size()) + " bytes in " + std::to_string(pieces) + " pieces, received " +
             std::to_string(back.size()) + ", first difference at " + std::to_string(at));
    }
    return "1 MiB in " + std::to_string(pieces) + " random pieces echoed intact in " + std::to_string(took) + " s";
}

std::string classicDisconnectHost() {
    void* classic = instance(false);
    connect(classic, 30, false);
    __Disconnect(classic);
    // The peripheral is polled until it counts no serial connection, which shows that the close
    // reached the other end and not just the plug-in's own state.
    if (!pollFor(10, [] { return peer("serial-count") == "0"; })) fail("the peripheral still has the channel 10 s later");
    if (__isConnected(classic)) fail("__isConnected after __Disconnect");
    return "closed from the host's end; the peripheral saw it";
}

std::string classicDisconnectPeer() {
    void* classic = instance(false);
    connect(classic, 30, false);
    peer("drop");
    if (!disconnected(classic, 15)) fail("still connected 15 s after the peripheral dropped the link");
    return "the peripheral's disconnection seen";
}

std::string classicPeerCloses() {
    void* classic = instance(false);
    connect(classic, 30, false);
    peer("serial-close");
    if (!disconnected(classic, 15)) fail("still connected 15 s after the peripheral closed its socket");
    if (!waitFor(5, [] { return events.failed > 0; })) fail("no OnConnectionFailed for the closed channel");
    return "the peripheral's close seen";
}

std::string classicUuidHeld() {
    // Another process holds the Serial Port UUID in bluetoothd.
    const std::string central = env("RB_SRC") + "/central.py";
    // The pipe carries the holder's standard output back. Reading its first line makes the case
    // wait until the UUID is really held before it tries to connect.
    int out[2];
    if (pipe(out) != 0) fail("pipe");
    const pid_t holder = fork();
    if (holder == 0) {
        dup2(out[1], 1);
        execlp("python3", "python3", central.c_str(), "hold", "00001101-0000-1000-8000-00805f9b34fb", nullptr);
        _exit(127);
    }
    // The parent's copy of the write end has to go. Otherwise a holder that died without a word
    // would never give end of file, and the read below would block for good.
    close(out[1]);
    FILE* said = fdopen(out[0], "r");
    char line[200] = {0};
    const bool held = std::fgets(line, sizeof line, said) && std::strncmp(line, "held", 4) == 0;
    // The destructor ends and reaps the holder on every way out below, a thrown Failure included,
    // so the UUID is not still held when the next case begins.
    struct Stop {
        pid_t pid;
        ~Stop() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{holder};
    if (!held) fail("the other process could not hold the Serial Port UUID");
    void* classic = instance(false);
    const auto begin = Clock::now();
    // Called directly rather than through connect(), because here a refusal can be a valid outcome
    // and connect() would turn it into a failure.
    __Connect(classic);
    waitFor(30, [] { return events.connected + events.failed > 0; });
    const double took = seconds(begin);
    int connected, failed;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        connected = events.connected;
        failed = events.failed;
    }
    // Two outcomes pass: a channel the peripheral confirms too, or a refusal whose cause is named
    // in a diagnostic line. The peripheral is asked before __Disconnect, as there would be nothing
    // to count afterwards.
    if (connected) {
        const bool ours = pollFor(5, [] { return peer("serial-count") == "1"; });
        __Disconnect(classic);
        if (!ours) fail("OnConnected, but the peripheral has no serial connection");
        return "opened in " + std::to_string(took) + " s while another process holds the Serial Port UUID";
    }
    if (!failed) fail("neither OnConnected nor OnConnectionFailed within 30 s");
    const std::string output = ownOutput();
    const auto at = output.find("already registered");
    if (at == std::string::npos)
        fail("OnConnectionFailed after " + std::to_string(took) + " s with no diagnostic line naming the cause");
    // Cuts out the whole line around the match. On the first line rfind finds no newline, and npos
    // + 1 wraps to 0, the start of the text.
    const auto lineStart = output.rfind('\n', at) + 1;
    return "refused after " + std::to_string(took) + " s: " + output.substr(lineStart, output.find('\n', at) - lineStart);
}

std::string dualModeLowEnergy(bool experimental) {
    // What bluetoothd's own Low Energy-only call says of a device it knows.
    std::string probe;
    if (experimental) {
        probe = trim(run("python3 " + env("RB_SRC") + "/central.py connect-device " + env("RB_PEER_ADDR") +
                         " public 2>&1"));
        std::fprintf(stderr, "case: %s\n", probe.c_str());
        probe = " (" + probe + ")";
        // Ends a link that the probe may have left, so the plug-in's own attempt does not start on
        // top of it. BlueZ names a device object after its address with underscores for the
        // colons, which the lambda puts in.
        run("dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci0/dev_" + [] {
            std::string a = env("RB_PEER_ADDR");
            std::replace(a.begin(), a.end(), ':', '_');
            return a;
        }() + " org.bluez.Device1.Disconnect >/dev/null 2>&1");
    }
    void* le = instance(true);
    // The scan is followed by a bare __Connect, since a quick, explained refusal passes here and
    // connect() would try again instead.
    search(le);
    const auto begin = Clock::now();
    __Connect(le);
    waitFor(30, [] { return events.connected + events.failed > 0; });
    const double took = seconds(begin);
    int connected;
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        connected = events.connected;
    }
    if (connected) {
        int64_t count = 0;
        __getGattServices(le, &count);
        // A link can be reported and then drop shortly after, so it has to last six seconds. The
        // state is read before __Disconnect, which would otherwise hide the answer, and judged
        // after it.
        std::this_thread::sleep_for(std::chrono::seconds(6));
        const bool still = __isConnected(le);
        __Disconnect(le);
        if (count == 0) fail("OnConnected after " + std::to_string(took) + " s with no GATT services");
        if (!still) fail("the link dropped within 6 s of OnConnected");
        return "a Low Energy link with " + std::to_string(count) + " services in " + std::to_string(took) + " s" + probe;
    }
    if (events.failed == 0) fail("neither OnConnected nor OnConnectionFailed within 30 s");
    const std::string output = ownOutput();
    const auto at = output.find("BR/EDR");
    // A refusal passes only if the output names BR/EDR and it came within 3 s; a late one counts
    // as a failure even with the right line.
    if (at == std::string::npos || took > 3)
        fail("OnConnectionFailed after " + std::to_string(took) + " s" +
             (at == std::string::npos ? " with no diagnostic line naming BR/EDR" : ""));
    const auto lineStart = output.rfind('\n', at) + 1;
    return "refused after " + std::to_string(took) + " s: " + output.substr(lineStart, output.find('\n', at) - lineStart) +
           probe;
}

// The keys are the names accepted on the command line. Entries that choose a CORVEL_BLUEZ_ACQUIRE
// setting do so before they call the case, and so before an instance exists. acquired_holder is
// listed because acquired_killed starts this program again under that name.
const std::map<std::string, std::function<std::string()>> cases = {
    {"state_powered", statePowered},
    {"state_off", stateOff},
    {"state_removed", stateRemoved},
    {"scan", scan},
    {"find_by_name", findByName},
    {"find_by_id", findById},
    {"connect_disconnect", connectDisconnect},
    {"peer_disconnect", peerDisconnect},
    {"link_loss", linkLoss},
    {"nus_line", [] { return binding("nus", false); }},
    {"nus_length", [] { return binding("nus", true); }},
    {"ffe0_line", [] { return binding("ffe0", false); }},
    {"ffe0_length", [] { return binding("ffe0", true); }},
    {"dfb0_line", [] { return binding("dfb0", false); }},
    {"dfb0_length", [] { return binding("dfb0", true); }},
    {"read", read},
    {"notify_2000", notify2000},
    {"notify_only", notifyOnly},
    {"indicate_only", indicateOnly},
    {"gatt_services", gattServices},
    {"tool_scan", toolScan},
    {"tool_connect", toolConnect},
    {"tool_gatt", toolGatt},
    {"measure", [] {
         setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
         return "acquired socket (CORVEL_BLUEZ_ACQUIRE=on): " + measure();
     }},
    // The same flood through PropertiesChanged, the acquired socket left alone.
    {"measure_dbus", [] {
         setenv("CORVEL_BLUEZ_ACQUIRE", "off", 1);
         return "D-Bus PropertiesChanged (CORVEL_BLUEZ_ACQUIRE=off): " + measure();
     }},
    // The Nordic UART exchange (writes with response) and the flood with
    // the values over the acquired notification socket.
    {"acquired_nus", [] {
         setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
         return binding("nus", true) + " over the acquired notification socket";
     }},
    {"acquired_notify_2000", [] {
         setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
         return notify2000() + " over the acquired socket";
     }},
    {"acquired_killed", acquiredKilled},
    {"acquired_holder", acquiredHolder},
    {"eatt_reorders", eattReorders},
    {"classic_paired", classicPaired},
    {"classic_is_paired", classicIsPaired},
    {"classic_inquiry", classicInquiry},
    {"classic_open", classicOpen},
    {"classic_line", classicLine},
    {"classic_mib", classicMib},
    {"classic_disconnect_host", classicDisconnectHost},
    {"classic_disconnect_peer", classicDisconnectPeer},
    {"classic_peer_closes", classicPeerCloses},
    {"classic_uuid_held", classicUuidHeld},
    {"dual_mode_le", [] { return dualModeLowEnergy(false); }},
    {"dual_mode_le_experimental", [] { return dualModeLowEnergy(true); }},
};

}  // namespace

int main(int argc, char** argv) {
    // Status 2 means a wrong call and nothing else: a failed case also ends with 0, so a runner
    // has to read the result file to tell PASS from FAIL.
    if (argc != 2 || !cases.count(argv[1])) {
        std::fprintf(stderr, "usage: realbluez-cases CASE\n");
        return 2;
    }
    std::string result;
    try {
        result = "PASS " + cases.at(argv[1])();
    } catch (const Failure& failure) {
        result = "FAIL " + failure.why;
    }
    std::fprintf(stderr, "case %s: %s\n", argv[1], result.c_str());
    std::ofstream(env("RB_RESULT")) << result << "\n";
    // _exit does not flush stdio, so buffered output would be lost without this. The result file
    // needs no flush, as its temporary stream was closed at the end of the line above.
    std::fflush(nullptr);
    // The plug-in's threads are left running; end without waiting for them.
    _exit(0);
}
