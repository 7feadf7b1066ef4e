// corvel-bluez-bench: the plug-in on the real path (libcorvel.so on BlueZ's
// D-Bus interface) beside the plainest client doing the same D-Bus work, in
// one run, on one private bus and one test peer. Run it under
// tests/bluez/with-bus; scripts/bench does.
//
// Every figure comes from two processes measured one after the other, never
// side by side: corvel-bluez-plugin (a host of libcorvel.so) and
// corvel-bluez-reference (the floor), each asked for the same flood from the
// peer. CPU time per notification is the measured process's CPU time
// (all threads) over the flood divided by the notifications received. Each
// pair is repeated and alternated (who goes first), and the median is taken.
//
// The peer, a Python program, may be slower than either client. Each row
// says how busy the client was over the flood (its CPU time / the flood's
// wall time): well below 100%, the client waited for the peer, and its
// count was limited by the peer's emission rate, also shown.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/sdbus-c++.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "TextFormat.h"
#include "bluez/support/TestPeer.h"

namespace {

using namespace std::chrono_literals;
using corvel::bench::format;
using corvel::bench::bluez::Child;
using corvel::test::TestPeer;
using Bytes = TestPeer::Bytes;

// Tx and Rx are named from the client's side: addUartDevice() gives kNusTx the write properties
// and kNusRx the notify property, so floods arrive on Rx and the client's own writes go out on Tx.
constexpr const char* kNusService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusTx = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kNusRx = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
constexpr const char* kSerialPort = "00001101-0000-1000-8000-00805f9b34fb";
// These names appear in two places that must agree: as the Name property of a device on the peer,
// and as an argument of the plug-in process, which is told its devices by name. The reference
// process is given object paths instead.
constexpr const char* kUnframedName = "BENCH-UNFRAMED";
constexpr const char* kFramedName = "BENCH-FRAMED";
constexpr const char* kClassicName = "BENCH-CLASSIC";
constexpr const char* kAcquiredUnframedName = "BENCH-ACQ-UNFRAMED";
constexpr const char* kAcquiredFramedName = "BENCH-ACQ-FRAMED";
constexpr const char* kWriteName = "BENCH-WRITE";
constexpr const char* kRequestName = "BENCH-REQUEST";
constexpr const char* kSerialService = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr const char* kSerial = "0000ffe1-0000-1000-8000-00805f9b34fb";
// An ATT write carries three bytes of header, so this MTU leaves 244 bytes of value, the limit
// writes() checks. The 16-bit type matters as well: sdbus::Variant takes the D-Bus type from the
// C++ type, and the MTU property is a uint16.
constexpr std::uint16_t kWriteMtu = 247;

// The defaults are the full run. main() changes them while it walks the arguments from left to
// right, so the later of two conflicting options wins: "--repetitions=5 --quick" ends with 1
// repetition, "--quick --repetitions=5" with 5.
struct Options {
    // Pairs of runs, one per client, for the floods; writes() makes three times as many, and the
    // scan, which has no reference, runs the plug-in this many times per world. main() keeps it at
    // 1 or more.
    int repetitions = 3;
    std::uint32_t notifications = 20000;
    std::uint32_t paced = 3000;          // latency: notifications at 1,000 per second
    // Size of the held stream. The live stream is an eighth of it, 2 MiB by default.
    std::size_t classicBytes = 16u << 20;
    std::uint32_t advertisements = 5000;  // measured per scan, after every device was heard once
    // Rounded down to whole 100-byte lines: 1,048,576 bytes become 10,485 lines, 1,048,500 bytes.
    std::size_t writeBytes = 1u << 20;    // writes without response, line-framed
    std::string only;                     // parts to run, comma-separated ("le", "acquired", "writes", "classic", "scan")
};

// ---- results ----

struct Result {
    // True when a "result" line was read, which does not mean that all the data arrived: callers
    // compare count or bytes with what they expected and put a failed() result in its place when
    // it falls short. While false, error is the one field with a meaning.
    bool ok = false;
    std::string error;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    // Total over the whole flood, as are the other figures here; Runs::cpuPer() divides it by the
    // number of items.
    double cpuNs = 0;
    double wallNs = 0;
    // Time until the first data arrived, on the same clock as wallNs. The held Classic rate
    // subtracts it, so that waiting for the first byte does not count as reading.
    double firstNs = 0;
    double p50Ns = 0;
    double p99Ns = 0;
    // Has two uses. For latency it is the longest delay in nanoseconds; for the "writes" case
    // Bench::writes() stores the growth of resident memory here, in bytes, and report() reads it
    // back as bytes.
    double maxNs = 0;
    // Kept as text and taken apart in threadReport(), which needs it for one run per case.
    std::string threads;  // NAME:CPU_NS:SLICES,...
};

Result failed(std::string error) {
    Result result;
    result.error = std::move(error);
    return result;
}

// Turns a child's answer into a Result. No line at all gives "no answer"; a line that does not
// begin with "result " is taken as the child's own error text and kept whole, so it reaches the
// report. Otherwise the rest is read as KEY=NUMBER words: "result count=5 bytes=100 cpu_ns=2000"
// gives count 5, bytes 100, cpuNs 2000 and zero for the rest.
Result parseResult(const std::optional<std::string>& line) {
    Result result;
    if (!line) {
        result.error = "no answer";
        return result;
    }
    // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
    // test. The same idiom is used throughout the file.
    if (line->rfind("result ", 0) != 0) {
        result.error = *line;
        return result;
    }
    std::istringstream fields(line->substr(7));
    std::string field;
    std::map<std::string, double> values;
    while (fields >> field) {
        // Taken out before the numeric case, because its value is a list that atof would cut down
        // to a number.
        if (field.rfind("threads=", 0) == 0) {
            result.threads = field.substr(8);
            continue;
        }
        const auto equals = field.find('=');
        // A word without '=' is skipped, and a value that is no number becomes 0.
        if (equals != std::string::npos) values[field.substr(0, equals)] = std::atof(field.c_str() + equals + 1);
    }
    result.ok = true;
    // operator[] creates a missing key with the value 0, so a client may leave out figures that do
    // not apply to its case. Counts pass through a double, which is exact up to 2^53.
    result.count = static_cast<std::uint64_t>(values["count"]);
    result.bytes = static_cast<std::uint64_t>(values["bytes"]);
    result.cpuNs = values["cpu_ns"];
    result.wallNs = values["wall_ns"];
    result.firstNs = values["first_ns"];
    result.p50Ns = values["p50_ns"];
    result.p99Ns = values["p99_ns"];
    result.maxNs = values["max_ns"];
    return result;
}

// Takes its own copy, since it sorts. An even number of values gives the mean of the middle two:
// {10, 1, 3, 2} gives 2.5. An empty list gives 0, which callers must tell from a real zero with
// Runs::measured().
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The runs of one measured case by one client.
struct Runs {
    // Successful runs only, in the order they were made; failures leave no entry, so a median is
    // taken over the runs that worked.
    std::vector<Result> results;
    // The first failure and no later one. It can be set while results exist too, when some
    // repetitions worked and others did not.
    std::string error;
    void add(const Result& result) {
        if (result.ok) {
            results.push_back(result);
        } else if (error.empty()) {
            error = result.error;
        }
    }
    // To be checked before typical(), which indexes into the results and has nothing to return
    // when there are none, and before dividing by a median, which is 0 then.
    bool measured() const { return !results.empty(); }
    // The run of median CPU time.
    const Result& typical() const {
        // Sorts pointers, so the results keep their order and the returned reference points into
        // `results`; it is valid until the next add(). Unlike median(), this picks a real run: of
        // four runs it takes the third in order of CPU time, not a mean of two, so the thread list
        // and the total belong together.
        std::vector<const Result*> sorted;
        for (const Result& result : results) sorted.push_back(&result);
        std::sort(sorted.begin(), sorted.end(), [](const Result* a, const Result* b) { return a->cpuNs < b->cpuNs; });
        return *sorted[sorted.size() / 2];
    }
    // The figure is computed for each run first and the median taken afterwards, so busy() is the
    // median of the ratios and not the ratio of two medians.
    template <typename Figure>
    double medianOf(Figure&& figure) const {
        std::vector<double> values;
        for (const Result& result : results) values.push_back(figure(result));
        return median(values);
    }
    // Median CPU nanoseconds per item (`items` per run).
    double cpuPer(double items) const {
        // 40,000,000 ns over 20,000 notifications gives 2,000 ns each. Passing 1 gives the CPU
        // time of the whole run, which the Classic report uses.
        return medianOf([&](const Result& r) { return r.cpuNs / items; });
    }
    // A fraction of one CPU: 0.45 means 45%. It can exceed 1, because the CPU time is summed over
    // all threads of the process.
    double busy() const {
        return medianOf([](const Result& r) { return r.wallNs > 0 ? r.cpuNs / r.wallNs : 0.0; });
    }
    // Items per second of wall time: 20,000 items in 400,000,000 ns give 50,000. A run without
    // wall time counts as 0 instead of dividing by it.
    double rate(double items) const {
        return medianOf([&](const Result& r) { return r.wallNs > 0 ? items / (r.wallNs / 1e9) : 0.0; });
    }
};

// The first three fields of /proc/loadavg. If the file can't be read the strings stay empty and
// two blanks come back, so the report still prints.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- the world on the peer ----

struct LeDevice {
    // D-Bus object paths as the peer returned them. The floods notify on rx; writes() looks for
    // the client's writes on rx as well, which is why run() fills it differently for the write
    // devices.
    std::string path;
    std::string rx;
    std::string tx;
};

class Bench {
public:
    // Does no measuring, but it constructs peer_, whose failure to start would surface as an
    // exception in main().
    Bench(Options options, std::string directory) : options_(options), directory_(std::move(directory)) {}

    // Builds the devices, runs the chosen parts one after the other and prints the report; call it
    // once, since it adds the devices to the peer each time.
    int run();

private:
    LeDevice addUartDevice(const std::string& address, const std::string& name);
    void addScanDevices(std::size_t count);
    // Sends a control call that expects no reply (many in a row, in order).
    template <typename... Args>
    void sendNoReply(const char* method, const Args&... args);
    // Returns once the peer has taken every call sent before (it answers in order).
    void waitForPeer(std::chrono::seconds limit);
    bool waitForDiscoveryStart(std::size_t before);
    // Until the measured process's CPU time stands still (at most 10 s).
    bool waitUntilIdle(Child& child);
    // The bursts the peer has logged as sent (its log: "burst on PATH: N values in T s").
    std::size_t burstsLogged();
    bool waitForBurstLogged(std::size_t before);
    std::size_t callsOf(const std::string& method);

    void lowEnergy();
    // The notification floods on the two devices given, the plug-in beside
    // the reference run with `referenceMode` ("notify": D-Bus, "acquired":
    // read() on acquired sockets); case names begin with `prefix`.
    void notificationFloods(const std::string& prefix, const LeDevice& unframed, const LeDevice& framed,
                            const char* unframedName, const char* framedName, const char* referenceMode,
                            bool latency);
    void acquired();
    void writes();
    // Empty when the plug-in connected both devices; otherwise what went wrong.
    std::string startPlugin(Child& child, const std::vector<const LeDevice*>& devices);
    bool probe(Child& child, const std::string& kind, const LeDevice& device, const Bytes& value);
    void classic();
    void scan();

    void report();
    void threadReport();
    std::string peerNote(const Runs& mine, const Runs& reference, double items) const;
    std::string verdict(bool met);

    // The measured programs are looked for beside the benchmark itself, as directory_ is the
    // result of ownDirectory().
    std::string program(const char* name) const { return directory_ + "/" + name; }
    // A measured program with these arguments, behind the words of the
    // variable `wrapper` when set (a profiler: "/usr/bin/valgrind --tool=callgrind").
    std::vector<std::string> command(const char* name, const char* wrapper, std::vector<std::string> args) const;
    std::vector<std::string> pluginCommand(std::vector<std::string> args) const {
        return command("corvel-bluez-plugin", "CORVEL_BENCH_PLUGIN_WRAPPER", std::move(args));
    }
    std::vector<std::string> referenceCommand(std::vector<std::string> args) const {
        return command("corvel-bluez-reference", "CORVEL_BENCH_REFERENCE_WRAPPER", std::move(args));
    }

    const Options options_;
    const std::string directory_;
    TestPeer peer_;
    // Opened by the first sendNoReply(). The proxy below uses this connection by reference, so it
    // is declared after it and thereby destroyed before it.
    std::unique_ptr<sdbus::IConnection> noReplyBus_;
    std::unique_ptr<sdbus::IProxy> noReplyPeer_;

    LeDevice unframed_;
    LeDevice framed_;
    LeDevice acquiredUnframed_;
    LeDevice acquiredFramed_;
    LeDevice writeDevice_;    // rx = tx: written without response, at MTU 247, both sockets offered
    LeDevice requestDevice_;  // rx: its TX, written with response
    std::string classicDevice_;
    // Object paths in the order of adding, so index i is the device named BENCH-SCAN-i. The list
    // grows and is never cut back, like the devices on the peer.
    std::vector<std::string> scanDevices_;

    // By case name ("le/20/unframed", ...), per client.
    std::map<std::string, Runs> plugin_;
    // The report reads both maps with operator[], so a case that was not run appears as an empty
    // Runs and is printed as not measured.
    std::map<std::string, Runs> reference_;
    // Units of work in one run of a case, the divisor for both clients: notifications for the
    // floods, bytes for "classic" and "writes", lines for "writes/request", advertisements for the
    // scans. The parts fill it in before they measure, so it must be set for each new case name.
    std::map<std::string, std::uint64_t> items_;
    std::string loadBefore_;
    // Both counters are changed by verdict() alone, while report() formats its rows.
    int targets_ = 0;
    int met_ = 0;
};

// Opens a connection of its own on first use and sends the call without waiting. As no reply is
// expected, an error on the peer's side does not show here; it shows later as missing data. The
// D-Bus signature follows from the C++ types of the arguments, so callers must pass
// sdbus::ObjectPath or std::int16_t where the peer's method wants them.
template <typename... Args>
void Bench::sendNoReply(const char* method, const Args&... args) {
    if (!noReplyBus_) {
        noReplyBus_ = sdbus::createSessionBusConnectionWithAddress(corvel::test::testPeerEnvironment().busAddress);
        noReplyPeer_ = sdbus::createProxy(*noReplyBus_, peer_.peerName(), "/org/corvel/TestPeer");
    }
    sdbus::MethodCall call = noReplyPeer_->createMethodCall("org.corvel.TestPeer1", method);
    (static_cast<void>(call << args), ...);
    // Without this flag callMethod() would block until the peer answers, and thousands of calls in
    // a row would each cost a round trip.
    call.dontExpectReply();
    noReplyPeer_->callMethod(call);
}

// With the wrapper set to "/usr/bin/valgrind --tool=callgrind" the result is those two words, then
// the program's path, then the arguments. The variable is split at white space with no quoting, so
// a path with a blank in it becomes two words. Unset or empty adds nothing.
std::vector<std::string> Bench::command(const char* name, const char* wrapper, std::vector<std::string> args) const {
    std::vector<std::string> words;
    if (const char* text = std::getenv(wrapper)) {
        std::istringstream split(text);
        std::string word;
        while (split >> word) words.push_back(word);
    }
    words.push_back(program(name));
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Sends a call that does want a reply, on the same connection as sendNoReply(): messages from one
// sender to one receiver keep their order, so its answer comes after the earlier calls were taken.
// The answer itself is dropped. With nothing sent yet it returns at once; a timeout is thrown as
// an sdbus::Error and ends the whole run in main().
void Bench::waitForPeer(std::chrono::seconds limit) {
    if (!noReplyPeer_) return;
    sdbus::MethodCall call = noReplyPeer_->createMethodCall("org.corvel.TestPeer1", "GetCalls");
    // The timeout argument is in microseconds, hence the conversion.
    noReplyPeer_->callMethod(call, static_cast<std::uint64_t>(std::chrono::microseconds(limit).count()));
}

// Adds a device with a UART-like service to the peer: one characteristic to write, one that
// notifies. The order is forced, since each call needs the path the one before returned.
LeDevice Bench::addUartDevice(const std::string& address, const std::string& name) {
    const TestPeer::Properties properties{{"AddressType", sdbus::Variant(std::string("public"))},
                                          {"Name", sdbus::Variant(name)}};
    LeDevice device;
    device.path = peer_.AddDevice("hci0", address, properties);
    const std::string service = peer_.AddService(device.path, kNusService, true);
    device.tx = peer_.AddCharacteristic(service, kNusTx, {"write", "write-without-response"});
    device.rx = peer_.AddCharacteristic(service, kNusRx, {"notify"});
    return device;
}

// Nameless-looking scan devices (named, so that they are listed), added in
// a row without waiting for each answer; the last call waits for them all.
void Bench::addScanDevices(std::size_t count) {
    // Starts from what exists, so `count` is the total wanted and not the number to add: a call
    // with 100 and then one with 10,000 adds 9,900.
    while (scanDevices_.size() < count) {
        const std::size_t i = scanDevices_.size();
        // The index fills the last three bytes of the address, which keeps addresses distinct for
        // up to 2^24 devices: device 9999 is 0x270F and gets D0:00:00:00:27:0F.
        const std::string address = format("D0:00:00:%02X:%02X:%02X", static_cast<unsigned>((i >> 16) & 0xff),
                                           static_cast<unsigned>((i >> 8) & 0xff), static_cast<unsigned>(i & 0xff));
        const TestPeer::Properties properties{{"AddressType", sdbus::Variant(std::string("random"))},
                                              {"Name", sdbus::Variant(format("BENCH-SCAN-%zu", i))}};
        // The call has no reply to give the path, so it is built here by BlueZ's own scheme, with
        // underscores for colons: /org/bluez/hci0/dev_D0_00_00_00_27_0F. It must be the path the
        // peer uses, because scan() addresses the devices by it.
        std::string path = "/org/bluez/hci0/dev_" + address;
        std::replace(path.begin(), path.end(), ':', '_');
        sendNoReply("AddDevice", std::string("hci0"), address, properties);
        scanDevices_.push_back(path);
    }
    peer_.GetCalls();  // answered after every call sent before it
}

// Compares the child's CPU time every 50 ms and takes it for idle once it barely grows. False
// means that the child was still working at the deadline or stopped answering, and the figures
// read afterwards can't be trusted to cover all the work.
bool Bench::waitUntilIdle(Child& child) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // CPU time in nanoseconds, or -1 when the child gives no "cpu N" answer. The loop treats -1 as
    // a lost child and gives up at once.
    auto cpu = [&] {
        const auto answer = child.ask("cpu", 5s);
        return answer && answer->rfind("cpu ", 0) == 0 ? std::atoll(answer->c_str() + 4) : -1LL;
    };
    long long before = cpu();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        const long long now = cpu();
        if (now < 0) return false;
        // The limit is above zero because answering the question costs the child a little CPU time
        // itself. 1,000,000 ns in 50 ms is 2% of one CPU.
        if (now - before < 1000000) return true;  // under 1 ms in 50 ms
        before = now;
    }
    return false;
}

// Counts over everything the peer has logged, not since the last question. Callers therefore note
// the count beforehand and compare with it.
std::size_t Bench::callsOf(const std::string& method) {
    std::size_t count = 0;
    for (const auto& call : peer_.GetCalls()) {
        if (call.method == method) ++count;
    }
    return count;
}

// Polls until the peer has logged one StartDiscovery more than `before`. A client's own word that
// it scans is not enough: an advertisement sent before the peer has seen the call could come too
// early for the scan.
bool Bench::waitForDiscoveryStart(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (callsOf("StartDiscovery") > before) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Reads the log from the start each time and counts its burst lines. With no log path set, or an
// unreadable file, the answer is 0, and a wait for a further burst then runs into its time limit.
std::size_t Bench::burstsLogged() {
    const char* path = std::getenv("CORVEL_TEST_PEER_LOG");
    if (path == nullptr) return 0;
    std::ifstream log(path);
    std::string line;
    std::size_t count = 0;
    while (std::getline(log, line)) {
        if (line.find("burst on ") != std::string::npos) ++count;
    }
    return count;
}

// `before` must be taken before the burst is asked for, otherwise a fast burst is already in the
// count and the wait lasts its full 60 s. Any new burst line ends the wait, which works because
// one burst is in flight at a time.
bool Bench::waitForBurstLogged(std::size_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (burstsLogged() > before) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- Low Energy notifications and latency ----

// A value of `size` bytes ending in a line feed; the peer numbers the first 4.
Bytes lineValue(std::size_t size) {
    // `size` must be at least 5, so that the four number bytes and the line feed do not overlap;
    // the callers use 20 and 244.
    Bytes value(size, 'x');
    std::fill(value.begin(), value.begin() + 4, 0);
    value.back() = '\n';
    return value;
}

// What the line framing delivers of `count` numbered values: every byte but
// the line feeds, which are the last byte and any byte of the sequence number
// that happens to be 0x0A.
std::uint64_t framedBytes(std::uint32_t count, std::size_t size) {
    // The exact sum has to be known, because the plug-in is asked to wait for that many bytes: one
    // too many and it would wait until its time limit. For 20-byte values, number 9 gives 19
    // bytes, number 10 (0x0A) gives 18, and number 2570 (0x0A0A) gives 17. Eleven values, 0 to 10,
    // make 10 * 19 + 18 = 208. All four bytes are looked at, so the byte order of the number does
    // not matter.
    std::uint64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t feeds = 1;
        for (int shift = 0; shift < 32; shift += 8) feeds += ((i >> shift) & 0xff) == 0x0a ? 1U : 0U;
        bytes += size - feeds;
    }
    return bytes;
}

// Takes a freshly started plug-in to the point where its devices are connected. The steps answer
// one another: the child says "scanning", the peer confirms the discovery, the peer advertises
// each device, the child is told so and replies "ready". An empty string is success; anything else
// is the reason, often the child's own line.
std::string Bench::startPlugin(Child& child, const std::vector<const LeDevice*>& devices) {
    const std::size_t before = callsOf("StartDiscovery");
    const auto scanning = child.receive(20s);
    if (!scanning || *scanning != "scanning") return scanning.value_or("no answer");
    if (!waitForDiscoveryStart(before)) return "no StartDiscovery";
    for (const LeDevice* device : devices) {
        bool heard = false;
        for (int i = 0; i < 100 && !heard; ++i) {
            // Advertise() returning false is tried again every 10 ms, up to 100 times, so a device
            // gets about a second before the start is given up.
            heard = peer_.Advertise(device->path, -50);
            if (!heard) std::this_thread::sleep_for(10ms);
        }
        if (!heard) return "the peer did not advertise " + device->path;
    }
    // The long limit covers finding and connecting all the devices, not just the answer.
    const auto ready = child.ask("advertised", 40s);
    return ready == std::optional<std::string>("ready") ? std::string() : ready.value_or("no answer");
}

// One value through, so that the flood meets a subscription already in place.
bool Bench::probe(Child& child, const std::string& kind, const LeDevice& device, const Bytes& value) {
    // A value sent before the subscription is in place may be lost, so a new one goes out on each
    // attempt, up to 20. Without this a flood could lose its first values and then fail for
    // missing bytes.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (child.ask("start " + kind, 5s) != std::optional<std::string>("ok")) return false;
        peer_.Notify(device.rx, {value});
        // The child waits for a single byte for at most 500 ms; the driver allows 5 s, so that a
        // "nothing came" answer still gets through and leads to the next attempt.
        const Result result = parseResult(child.ask("wait 1 500", 5s));
        if (result.ok && result.bytes > 0) return true;
    }
    return false;
}

// Uses no prefix, and report() relies on it: the D-Bus reference figures stored here as "le/..."
// are also what the acquired-socket table compares with. This is the one caller that asks for the
// latency run.
void Bench::lowEnergy() {
    notificationFloods("", unframed_, framed_, kUnframedName, kFramedName, "notify", true);
}

// Results go under "acquired/le/...", apart from those of lowEnergy().
void Bench::acquired() {
    // The plug-in on acquired sockets, beside a plain read() loop on them.
    notificationFloods("acquired/", acquiredUnframed_, acquiredFramed_, kAcquiredUnframedName, kAcquiredFramedName,
                       "acquired", false);
}

// Each turn starts one client, brings it to a working subscription, and puts it through the four
// cases, each live and then held, and through the paced latency run when asked. The client is
// stopped and both links are dropped before the other one starts, so the two never compete for the
// machine. A failed start is recorded under each case instead of ending the benchmark.
void Bench::notificationFloods(const std::string& prefix, const LeDevice& unframedDevice, const LeDevice& framedDevice,
                               const char* unframedName, const char* framedName, const char* referenceMode,
                               bool latency) {
    struct Case {
        std::string name;
        const LeDevice* device;
        std::size_t size;
        bool framed;
    };
    const std::vector<Case> cases = {{prefix + "le/20/unframed", &unframedDevice, 20, false},
                                     {prefix + "le/244/unframed", &unframedDevice, 244, false},
                                     {prefix + "le/20/framed", &framedDevice, 20, true},
                                     {prefix + "le/244/framed", &framedDevice, 244, true}};
    // Live and held floods send the same number of values, so they share the divisor.
    for (const Case& c : cases) items_[c.name] = items_[c.name + "/held"] = options_.notifications;
    if (latency) items_["latency"] = options_.paced;
    // Decides how a held flood is released below. In this mode both clients read from sockets,
    // whose buffers are limited, and not from the bus.
    const bool socketHeld = std::string(referenceMode) == "acquired";

    for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
        for (int turn = 0; turn < 2; ++turn) {
            // Repetition 0 runs the plug-in first, repetition 1 the reference, and so on, so a
            // drift of the machine does not always favour the same client.
            const bool plugin = (repetition + turn) % 2 == 0;
            auto& runs = plugin ? plugin_ : reference_;
            std::unique_ptr<Child> child;
            std::string failure;
            if (plugin) {
                child = std::make_unique<Child>(pluginCommand({"le", unframedName, framedName}));
                failure = child->running() ? startPlugin(*child, {&unframedDevice, &framedDevice}) : "not started";
            } else {
                child = std::make_unique<Child>(referenceCommand(
                    {referenceMode, unframedDevice.path, unframedDevice.rx, framedDevice.path, framedDevice.rx}));
                const auto ready = child->running() ? child->receive(20s) : std::nullopt;
                if (ready != std::optional<std::string>("ready")) failure = ready.value_or("the reference did not start");
            }
            // The framed device gets 'p' with a line feed: without the feed the framing would have
            // nothing complete to deliver and the probe would wait in vain. The first condition
            // keeps the probes away from a client that did not start.
            if (failure.empty() &&
                (!probe(*child, "changed", unframedDevice, Bytes(20, 'p')) ||
                 !probe(*child, "binary", framedDevice, {'p', '\n'}))) {
                failure = "no notification arrived";
            }
            if (!failure.empty()) failure += " [" + child->notes() + "]";
            for (const Case& c : cases) {
                for (const bool held : {false, true}) {
                    const std::string name = c.name + (held ? "/held" : "");
                    if (!failure.empty()) {
                        runs[name].add(failed(failure));
                        continue;
                    }
                    // The clients count different things on the framed device: the plug-in
                    // delivers lines without their line feeds, the reference counts raw bytes.
                    // 20,000 values of 20 bytes are 400,000 bytes for the reference and fewer for
                    // the plug-in.
                    const std::uint64_t expected = plugin && c.framed ? framedBytes(options_.notifications, c.size)
                                                                      : std::uint64_t{options_.notifications} * c.size;
                    child->ask(std::string("start ") + (c.framed ? "binary" : "changed"), 5s);
                    // Held: the whole flood waits on the bus while the client is
                    // stopped, so it takes every value as fast as it can, whatever
                    // the peer's pace.
                    const std::size_t bursts = held ? burstsLogged() : 0;
                    if (held) child->hold();
                    // A rate of 0.0 means no pacing; the latency run below passes 1000.0 per
                    // second. For a held flood the client is already stopped here, so it can't
                    // take values while the peer is still sending them.
                    peer_.NotifyBurst(c.device->rx, lineValue(c.size), options_.notifications, 0.0);
                    if (held && socketHeld) {
                        // An acquired socket holds only what its buffer takes (BlueZ
                        // drops the rest; the peer waits for room): the client is
                        // stopped while the peer fills it, then takes that backlog
                        // and the rest as the peer sends it.
                        std::this_thread::sleep_for(500ms);
                        // No wait for the burst's log line here: the peer waits for room in the
                        // socket, so with a stopped client the burst would never end.
                        child->release();
                    } else if (held) {
                        // The client is released whether or not the burst was logged; a process
                        // left stopped could not answer the next command.
                        const bool sent = waitForBurstLogged(bursts);
                        child->release();
                        if (!sent) {
                            runs[name].add(failed("the peer did not log the end of its burst"));
                            continue;
                        }
                    }
                    // The child gives up after 60 s and the driver after 70 s, so on a loss the
                    // child still reports how much arrived, and the failure can say so.
                    Result result =
                        parseResult(child->ask(format("wait %llu 60000", static_cast<unsigned long long>(expected)), 70s));
                    // A short flood is turned into a failure, since its CPU time divided by the
                    // full number of notifications would look better than it was.
                    if (result.ok && result.bytes < expected) {
                        result = failed(format("%llu of %llu bytes arrived", static_cast<unsigned long long>(result.bytes),
                                                      static_cast<unsigned long long>(expected)));
                    }
                    runs[name].add(result);
                }
            }
            if (!latency) {
                // Only the D-Bus part measures the latency.
            } else if (failure.empty()) {
                // Latency is measured on the unframed device, with 20-byte values sent at a steady
                // pace that leaves the client time to rest between them.
                child->ask("start stamps", 5s);
                peer_.NotifyBurst(unframedDevice.rx, Bytes(20, 0), options_.paced, 1000.0);
                // One millisecond per value at 1,000 per second, plus 10 s of slack: 3,000 values
                // give 13 s for the child and 18 s for the driver.
                const auto limit = std::chrono::milliseconds(options_.paced + 10000);
                Result result = parseResult(child->ask(format("wait %llu %lld", static_cast<unsigned long long>(options_.paced) * 20,
                                                              static_cast<long long>(limit.count())),
                                                       limit + 5s));
                if (result.ok && result.count < options_.paced) {
                    result = failed(format("%llu of %u paced values arrived",
                                                  static_cast<unsigned long long>(result.count), options_.paced));
                }
                runs["latency"].add(result);
            } else {
                runs["latency"].add(failed(failure));
            }
            child->stop();
            // Whatever the client left, the next one finds both devices idle.
            peer_.DropLink(unframedDevice.path);
            peer_.DropLink(framedDevice.path);
        }
    }
}

// ---- writes ----

// The lines the clients write: `count` of `size` bytes with their line feed,
// each numbered in its first 8 characters.
Bytes lineStream(std::size_t count, std::size_t size) {
    Bytes stream;
    stream.reserve(count * size);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string number = format("%08zu", i);
        stream.insert(stream.end(), number.begin(), number.end());
        stream.insert(stream.end(), size - 1 - number.size(), 'x');
        stream.push_back('\n');
    }
    return stream;
}

// Writes without response: 1 MiB of lines through the plug-in (its
// transceiver on the acquired socket) and through a plain send() loop on an
// acquired socket, one datagram per line either way; from the first line
// given to the last byte the device holds. Then 100 lines with response.
void Bench::writes() {
    // Well under the 244 bytes an MTU of 247 leaves, so a line fits in one datagram.
    constexpr std::size_t kLine = 100;
    const std::size_t count = options_.writeBytes / kLine;
    const Bytes expected = lineStream(count, kLine);
    items_["writes"] = expected.size();
    // Polls the peer every 2 ms, so a measured time can be late by about one poll, for either
    // client alike. Extra bytes also end the wait; check() finds them afterwards.
    const auto waitForBytes = [&](const std::string& characteristic, std::uint64_t bytes, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (peer_.WrittenBytes(characteristic) >= bytes) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    // Empty when the device holds exactly `expected`, in order, as `type` writes.
    const auto check = [&](const std::string& characteristic, const Bytes& wanted, const std::string& type,
                           std::size_t longest) -> std::string {
        // The type and the length are checked write by write, the content on the joined bytes, so
        // how the lines were divided into writes does not matter as long as none is too long.
        Bytes joined;
        for (const auto& write : peer_.GetWrites(characteristic)) {
            if (write.type != type) return "a write of type \"" + write.type + "\"";
            if (write.value.size() > longest) return format("a write of %zu bytes", write.value.size());
            joined.insert(joined.end(), write.value.begin(), write.value.end());
        }
        if (joined != wanted) return format("%zu bytes arrived, not in order or not all", joined.size());
        return {};
    };
    // Finds KEY in a line and reads the number after it: with "hwm=", the line "rss=2048 hwm=4096"
    // gives 4096. No line or no such key gives -1.
    const auto kib = [](const std::optional<std::string>& line, const char* key) {
        if (!line) return -1.0;
        const auto at = line->find(key);
        return at == std::string::npos ? -1.0 : std::atof(line->c_str() + at + std::strlen(key));
    };
    // Each run takes some 15 ms, paced by the peer (a Python process that
    // takes most of the machine meanwhile): single runs of either client
    // spread from 13 to 21 ms, so the medians are of three times as many.
    const int repetitions = options_.repetitions * 3;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool plugin = (repetition + turn) % 2 == 0;
            auto& runs = plugin ? plugin_ : reference_;
            // The peer keeps what was written before. Without the clearing, the bytes of the last
            // run would satisfy waitForBytes() at once.
            peer_.ClearWrites(writeDevice_.rx);
            std::unique_ptr<Child> child;
            std::string failure;
            if (plugin) {
                child = std::make_unique<Child>(
                    pluginCommand({"writes", kWriteName, std::to_string(count), std::to_string(kLine)}));
                failure = child->running() ? startPlugin(*child, {&writeDevice_}) : "not started";
            } else {
                child = std::make_unique<Child>(referenceCommand({"send", writeDevice_.path, writeDevice_.rx}));
                const auto ready = child->running() ? child->receive(20s) : std::nullopt;
                if (ready != std::optional<std::string>("ready")) failure = ready.value_or("the reference did not start");
            }
            Result result;
            if (failure.empty()) {
                const auto before = plugin ? child->ask("rss", 5s) : std::nullopt;
                const auto start = std::chrono::steady_clock::now();
                // The plug-in got the number and size of the lines on its command line; the
                // reference gets them with the command. The clock starts just before, so handing
                // over the command is part of the time for both.
                const auto sent = child->ask(plugin ? std::string("send") : format("send %zu %zu", count, kLine), 120s);
                if (!sent || sent->rfind("ok", 0) != 0) {
                    failure = sent.value_or("no answer to send");
                } else if (!waitForBytes(writeDevice_.rx, expected.size(), 120s)) {
                    failure = format("%llu of %zu bytes arrived", static_cast<unsigned long long>(peer_.WrittenBytes(writeDevice_.rx)),
                                     expected.size());
                } else {
                    result.ok = true;
                    result.bytes = expected.size();
                    // Read before check() fetches all the writes back from the peer, which would
                    // otherwise be counted as transfer time.
                    result.wallNs = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
                    // Demanding the type "acquired" makes a run fail when any of its writes took
                    // the D-Bus method instead of the socket.
                    failure = check(writeDevice_.rx, expected, "acquired", kWriteMtu - 3u);
                    if (plugin) {
                        // Growth of the resident set while the lines went out, in bytes.
                        const auto after = child->ask("rss", 5s);
                        // The high-water mark afterwards less the resident size before, so a peak
                        // that has already gone down again still counts. The values are in KiB and
                        // are stored in bytes.
                        result.maxNs = (kib(after, "hwm=") - kib(before, "rss=")) * 1024;
                    }
                }
            }
            // Replaces the figures filled in above when the check failed, so a run with wrong data
            // never enters a median.
            if (!failure.empty()) result = failed(failure + " [" + child->notes() + "]");
            runs["writes"].add(result);
            child->stop();
            peer_.DropLink(writeDevice_.path);
        }
    }

    // With response: each line waits for the answer to the one before.
    constexpr std::size_t kRequests = 100;
    const Bytes requests = lineStream(kRequests, kLine);
    items_["writes/request"] = kRequests;
    // The peer's call log is not cleared, so the calls of this part are the difference to this
    // count.
    const std::size_t callsBefore = callsOf("WriteValue");
    peer_.ClearWrites(requestDevice_.rx);
    // A single run of the plug-in with no reference beside it: this part asks whether the writes
    // are right, and its time is shown without a target.
    Child child(pluginCommand({"writes", kRequestName, std::to_string(kRequests), std::to_string(kLine)}));
    std::string failure = child.running() ? startPlugin(child, {&requestDevice_}) : "not started";
    Result result;
    if (failure.empty()) {
        const auto start = std::chrono::steady_clock::now();
        if (child.ask("send", 30s) != std::optional<std::string>("ok")) {
            failure = "no answer to send";
        } else if (!waitForBytes(requestDevice_.rx, requests.size(), 60s)) {
            failure = format("%llu of %zu bytes arrived", static_cast<unsigned long long>(peer_.WrittenBytes(requestDevice_.rx)),
                             requests.size());
        } else {
            result.ok = true;
            result.count = kRequests;
            result.wallNs = static_cast<double>(std::chrono::nanoseconds(std::chrono::steady_clock::now() - start).count());
            failure = check(requestDevice_.rx, requests, "request", kLine);
            const std::size_t calls = callsOf("WriteValue") - callsBefore;
            // One call per line is required: the content alone would not reveal a line that was
            // split, and the count would also be wrong if calls were repeated.
            if (failure.empty() && calls != kRequests) failure = format("%zu WriteValue calls for %zu lines", calls, kRequests);
        }
    }
    if (!failure.empty()) result = failed(failure + " [" + child.notes() + "]");
    plugin_["writes/request"].add(result);
    child.stop();
    peer_.DropLink(requestDevice_.path);
}

// ---- Classic ----

// Length-framed messages (0x55 0x55, a 16-bit big-endian length, the
// payload) of seeded random sizes, `total` bytes in all; gives the payload bytes.
std::uint64_t lengthFramedStream(std::size_t total, Bytes& stream) {
    // Fills `stream` with messages from a fixed seed, so each call with the same `total` gives the
    // same bytes. The result can be up to 4 bytes shorter than `total`, as a header needs at least
    // one byte of payload after it; callers use stream.size().
    std::uint64_t payload = 0;
    std::uint32_t state = 12345;
    stream.clear();
    stream.reserve(total);
    while (stream.size() + 4 < total) {
        state = state * 1103515245u + 12345u;
        // 16 to 2048 bytes. The low bits of such a generator repeat quickly, so they are shifted
        // out. The next line cuts the last message to the room left, which can make it shorter
        // than 16.
        std::size_t size = 16 + (state >> 8) % 2033;
        size = std::min(size, total - stream.size() - 4);
        stream.push_back(0x55);
        stream.push_back(0x55);
        // High byte first: a length of 300 is written as 0x01 0x2C.
        stream.push_back(static_cast<std::uint8_t>(size >> 8));
        stream.push_back(static_cast<std::uint8_t>(size & 0xff));
        // Lower-case letters, so the header's 0x55 does not occur in a payload. `payload` still
        // has its value from before this message, which lets the alphabet run on from one message
        // to the next.
        for (std::size_t i = 0; i < size; ++i) stream.push_back(static_cast<std::uint8_t>('a' + (i + payload) % 26));
        payload += size;
    }
    return payload;
}

// Seeded random piece sizes, 1 to 4096 bytes, covering `total` bytes.
std::vector<std::size_t> pieceSizes(std::size_t total, std::uint32_t seed) {
    // The sizes add up to exactly `total`: the last piece is cut to what is left. With 5,000
    // bytes, a first piece of 3,000 and a drawn size of 4,000, the second becomes 2,000. A total
    // of 0 gives an empty list.
    std::vector<std::size_t> sizes;
    std::uint32_t state = seed;
    for (std::size_t sent = 0; sent < total;) {
        state = state * 1664525u + 1013904223u;
        const std::size_t size = std::min<std::size_t>(1 + (state >> 8) % 4096, total - sent);
        sizes.push_back(size);
        sent += size;
    }
    return sizes;
}

void Bench::classic() {
    // Live: the peer's own random pieces (SocketSendPieces), at its pace.
    // Held: the client stopped while the peer is handed the pieces one call
    // each (queued in order by its writer), then released: it reads as fast
    // as it can while the peer refills the socket.
    Bytes live;
    const std::uint64_t livePayload = lengthFramedStream(options_.classicBytes / 8, live);
    Bytes held;
    const std::uint64_t heldPayload = lengthFramedStream(options_.classicBytes, held);
    // Whole stream sizes, headers included, for both clients. The bytes each is expected to report
    // differ and are worked out below.
    items_["classic"] = live.size();
    items_["classic/held"] = held.size();
    // Cut once with a fixed seed, so both clients and all repetitions get the same pieces.
    const std::vector<std::size_t> pieces = pieceSizes(held.size(), 7);
    for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool plugin = (repetition + turn) % 2 == 0;
            auto& runs = plugin ? plugin_ : reference_;
            std::unique_ptr<Child> child =
                plugin ? std::make_unique<Child>(pluginCommand({"classic", kClassicName}))
                       : std::make_unique<Child>(referenceCommand({"classic", classicDevice_, kSerialPort}));
            // The plug-in needs no startPlugin() here: there is no advertising step, and like the
            // reference it says "ready" by itself.
            const auto ready = child->running() ? child->receive(30s) : std::nullopt;
            if (ready != std::optional<std::string>("ready")) {
                const Result failure = failed(ready.value_or("no answer") + " [" + child->notes() + "]");
                // Entered under both names, so that neither row lacks a reason.
                runs["classic"].add(failure);
                runs["classic/held"].add(failure);
                child->stop();
                peer_.DropLink(classicDevice_);
                continue;
            }
            for (const bool isHeld : {false, true}) {
                const Bytes& stream = isHeld ? held : live;
                // The plug-in strips the four header bytes of each message and reports payload;
                // the reference counts all it reads.
                const std::uint64_t expected = plugin ? (isHeld ? heldPayload : livePayload) : stream.size();
                child->ask(plugin ? "start binary" : "start", 5s);
                if (isHeld) {
                    // Stopped before the first piece is sent, so the socket and the peer's queue
                    // fill while nothing is read.
                    child->hold();
                    std::size_t offset = 0;
                    for (const std::size_t size : pieces) {
                        const auto from = stream.begin() + static_cast<std::ptrdiff_t>(offset);
                        sendNoReply("SocketSend", sdbus::ObjectPath(classicDevice_),
                                    Bytes(from, from + static_cast<std::ptrdiff_t>(size)));
                        offset += size;
                    }
                    waitForPeer(120s);  // every piece is queued by now
                    child->release();
                } else {
                    // In calls of 256 KiB: the peer takes a large byte array slowly.
                    constexpr std::size_t kCall = 256u << 10;
                    for (std::size_t offset = 0; offset < stream.size(); offset += kCall) {
                        const auto from = stream.begin() + static_cast<std::ptrdiff_t>(offset);
                        const auto to = stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), offset + kCall));
                        // The last argument differs from call to call but depends on the offset
                        // alone, so it is the same in each repetition and for both clients.
                        peer_.SocketSendPieces(classicDevice_, Bytes(from, to), static_cast<std::uint32_t>(offset + 1));
                    }
                }
                Result result =
                    parseResult(child->ask(format("wait %llu 120000", static_cast<unsigned long long>(expected)), 130s));
                if (result.ok && result.bytes < expected) {
                    result = failed(format("%llu of %llu bytes arrived", static_cast<unsigned long long>(result.bytes),
                                           static_cast<unsigned long long>(expected)));
                }
                runs[isHeld ? "classic/held" : "classic"].add(result);
            }
            child->stop();
            peer_.DropLink(classicDevice_);
        }
    }
}

// ---- Scan ----

void Bench::scan() {
    // Known devices, and how many of them the measured advertisements go
    // round: the same 100 among 10,000 tells a cost that grows with the
    // devices known from one that grows with the devices heard.
    const struct {
        std::size_t count;
        std::size_t heard;
    } worlds[] = {{100, 100}, {10000, 10000}, {10000, 100}};
    // The order of the worlds matters: devices are added and never removed, so the world of 100
    // must come before those of 10,000, or it would be measured with all of them known.
    for (const auto& world : worlds) {
        const std::size_t count = world.count;
        addScanDevices(count);
        // Gives "scan/100", "scan/10000" and "scan/10000/heard100", the names report() and
        // threadReport() look up.
        const std::string name =
            world.heard == count ? format("scan/%zu", count) : format("scan/%zu/heard%zu", count, world.heard);
        items_[name] = options_.advertisements;
        for (int repetition = 0; repetition < options_.repetitions; ++repetition) {
            Child child(pluginCommand({"scan"}));
            const auto ready = child.running() ? child.receive(30s) : std::nullopt;
            if (ready != std::optional<std::string>("ready")) {
                plugin_[name].add(failed(ready.value_or("no answer") + " [" + child.notes() + "]"));
                continue;
            }
            const std::size_t before = callsOf("StartDiscovery");
            const auto scanStarted = std::chrono::steady_clock::now();
            // The count was taken before this command, so a StartDiscovery from an earlier
            // repetition can't be mistaken for this one.
            if (child.ask("scan", 5s) != std::optional<std::string>("scanning") || !waitForDiscoveryStart(before)) {
                plugin_[name].add(failed("the scan did not start"));
                continue;
            }
            // Every device that will be heard is heard once, then the
            // measured advertisements: repeats, as a scan mostly hears them.
            // Each part ends once the plug-in has taken all of it (its CPU
            // time stands still).
            for (std::size_t i = 0; i < world.heard; ++i) {
                sendNoReply("Advertise", sdbus::ObjectPath(scanDevices_[i]), std::int16_t{-60});
            }
            peer_.GetCalls();
            waitUntilIdle(child);
            child.ask("start", 5s);
            for (std::uint32_t i = 0; i < options_.advertisements; ++i) {
                // The RSSI falls by one with each round over the heard devices: with 100 of them,
                // advertisements 0 to 99 carry -40, the next 100 carry -41, down to -79 and then
                // -40 again. The first pass used -60, so a device's value differs from its last
                // one each time; PropertiesChanged is about changes, and an equal value might not
                // be signalled.
                const auto rssi = static_cast<std::int16_t>(-40 - static_cast<int>(i / world.heard % 40));
                sendNoReply("Advertise", sdbus::ObjectPath(scanDevices_[i % world.heard]), rssi);
            }
            peer_.GetCalls();
            const bool idle = waitUntilIdle(child);
            // Waits for nothing: the idle check has already shown that the work is done, and this
            // just collects the figures.
            Result result = parseResult(child.ask("wait 0 0", 5s));
            // The checks from here on overwrite `result`, so when several fail the last one is
            // what the report shows.
            if (!idle) result = failed("the plug-in was still busy after 10 s");
            // The scan lasts 5 s: everything measured must fit in it.
            if (std::chrono::steady_clock::now() - scanStarted > 4500ms) result = failed("the scan ended before the measurement did");
            const auto ended = child.ask("ended 10000", 12s);
            // The number starts after the 10 characters of "ok listed=". More devices than were
            // heard is accepted; fewer means that advertisements were lost, and the CPU time would
            // cover less work than it is divided by.
            if (!ended || ended->rfind("ok listed=", 0) != 0) {
                result = failed(ended.value_or("the scan did not end"));
            } else if (std::stoull(ended->substr(10)) < world.heard) {
                result = failed("the scan listed " + ended->substr(10) + " devices");
            }
            plugin_[name].add(result);
        }
    }
}

// ---- the report ----

std::string Bench::verdict(bool met) {
    // Counts as well as formats, so it must be called exactly once per target. Rows that were not
    // measured do not call it and are left out of the total.
    ++targets_;
    met_ += met ? 1 : 0;
    return met ? "met" : "MISSED";
}

std::string Bench::peerNote(const Runs& mine, const Runs& reference, double items) const {
    // Below 90% for either client, the pair is marked as limited by the peer: with the plug-in
    // busy 45% of the time, its rate says how fast the peer sent and not how fast the plug-in
    // could go. The rate shown is that of the plug-in's run.
    const double mineBusy = mine.busy();
    const double referenceBusy = reference.busy();
    const bool limited = mineBusy < 0.9 || referenceBusy < 0.9;
    return format("plug-in busy %.0f%%, reference busy %.0f%%, peer %.0f/s%s", mineBusy * 100, referenceBusy * 100,
                  mine.rate(items), limited ? ": counts limited by the peer" : "");
}

// Prints one block per part from the stored runs and measures nothing, so it also works when
// --only left parts out; their rows say "not measured". A row needs both sides, as its ratio would
// otherwise divide by a median of 0.
void Bench::report() {
    std::printf("\n================================ BlueZ summary ================================\n");
    std::printf("machine: %u cores; load average %s before, %s after\n", std::thread::hardware_concurrency(),
                loadBefore_.c_str(), loadAverage().c_str());
    std::printf("each figure: the median of %d runs per client, the plug-in and the reference alternating,\n"
                "each in its own process; CPU time = the process's, all threads\n\n",
                options_.repetitions);

    // These must be the case names that notificationFloods() builds; a name that differs would
    // print as not measured.
    const struct {
        const char* name;
        const char* label;
    } rows[] = {{"le/20/unframed", "20 B, no framing"},
                {"le/244/unframed", "244 B, no framing"},
                {"le/20/framed", "20 B, line framing"},
                {"le/244/framed", "244 B, line framing"}};
    std::printf("LE notifications: CPU time per notification, plug-in / reference. Judged on the held flood (the\n"
                "client stopped while the peer emits, then it takes the whole backlog: the peer is not the limit);\n"
                "the live flood (as fast as the peer emits) is shown after it.\n");
    for (const auto& row : rows) {
        const std::string held = std::string(row.name) + "/held";
        // The references stay valid while further lookups insert empty entries, since a std::map
        // does not move its elements.
        const Runs& mine = plugin_[held];
        const Runs& floor = reference_[held];
        const Runs& mineLive = plugin_[row.name];
        const Runs& floorLive = reference_[row.name];
        const double items = static_cast<double>(items_[row.name]);
        if (!mine.measured() || !floor.measured()) {
            std::printf("LE notifications %-20s not measured (%s)\n", row.label,
                        !mine.measured() ? ("plug-in: " + mine.error).c_str() : ("reference: " + floor.error).c_str());
            continue;
        }
        // Less is better: 2.40 us against 2.00 us is 1.20 and meets the target, 2.60 us is 1.30
        // and misses it.
        const double ratio = mine.cpuPer(items) / floor.cpuPer(items);
        std::string live = "live flood not measured";
        if (mineLive.measured() && floorLive.measured()) {
            live = format("live flood %.2f / %.2f us = %.2f, %s", mineLive.cpuPer(items) / 1e3, floorLive.cpuPer(items) / 1e3,
                          mineLive.cpuPer(items) / floorLive.cpuPer(items), peerNote(mineLive, floorLive, items).c_str());
        }
        std::printf("LE notifications %-20s held flood: plug-in %6.2f us, reference %6.2f us, ratio %5.2f  "
                    "target <= 1.25  %s  (%s)\n",
                    row.label, mine.cpuPer(items) / 1e3, floor.cpuPer(items) / 1e3, ratio, verdict(ratio <= 1.25).c_str(),
                    live.c_str());
    }

    {
        std::printf("\nLE notifications over the acquired socket (AcquireNotify): CPU time per notification of the plug-in\n"
                    "beside the D-Bus reference above (PropertiesChanged) and a plain read() loop on acquired sockets;\n"
                    "judged on the held flood, the live flood after it.\n");
        for (const auto& row : rows) {
            const std::string held = std::string(row.name) + "/held";
            const Runs& mine = plugin_["acquired/" + held];
            // Comes from lowEnergy(), so this table needs the "le" part in the same run. Dividing
            // it by the acquired case's items is right because both parts send the same number of
            // notifications.
            const Runs& dbus = reference_[held];
            const Runs& plain = reference_["acquired/" + held];
            const double items = static_cast<double>(items_["acquired/" + std::string(row.name)]);
            if (!mine.measured() || !dbus.measured() || !plain.measured()) {
                std::printf("LE acquired %-20s not measured (%s)\n", row.label,
                            !mine.measured() ? ("plug-in: " + mine.error).c_str()
                            : !dbus.measured() ? ("D-Bus reference: " + dbus.error + " (run the le part too)").c_str()
                                               : ("read() loop: " + plain.error).c_str());
                continue;
            }
            // Two targets per row: at most half the cost of the D-Bus reference, and at most one
            // and a half times that of the bare read loop.
            const double toDbus = mine.cpuPer(items) / dbus.cpuPer(items);
            const double toPlain = mine.cpuPer(items) / plain.cpuPer(items);
            const Runs& mineLive = plugin_["acquired/" + std::string(row.name)];
            const Runs& plainLive = reference_["acquired/" + std::string(row.name)];
            std::string live = "live flood not measured";
            if (mineLive.measured() && plainLive.measured()) {
                live = format("live flood %.2f / %.2f us = %.2f of the read() loop", mineLive.cpuPer(items) / 1e3,
                              plainLive.cpuPer(items) / 1e3, mineLive.cpuPer(items) / plainLive.cpuPer(items));
            }
            std::printf("LE acquired %-20s held flood: plug-in %6.2f us, D-Bus reference %6.2f us = %4.2f (target <= 0.50  %s), "
                        "read() loop %6.2f us = %4.2f (target <= 1.50  %s)  (%s)\n",
                        row.label, mine.cpuPer(items) / 1e3, dbus.cpuPer(items) / 1e3, toDbus,
                        verdict(toDbus <= 0.5).c_str(), plain.cpuPer(items) / 1e3, toPlain, verdict(toPlain <= 1.5).c_str(),
                        live.c_str());
        }
    }

    {
        const Runs& mine = plugin_["writes"];
        const Runs& floor = reference_["writes"];
        const double bytes = static_cast<double>(items_["writes"]);
        if (!mine.measured() || !floor.measured()) {
            std::printf("\nWrites without response   not measured (%s)\n",
                        !mine.measured() ? ("plug-in: " + mine.error).c_str() : ("send() loop: " + floor.error).c_str());
        } else {
            // Bytes to MB of 10^6 per second: 1,048,500 bytes in 15 ms are 69.9 MB/s. Here more is
            // better, so the target is a lower limit.
            const auto rate = [&](const Runs& runs) { return runs.medianOf([&](const Result& r) { return bytes / (r.wallNs / 1e9) / 1e6; }); };
            const double ratio = rate(mine) / rate(floor);
            double growth = 0;
            // The worst run and not the median, because the memory bound is meant to hold in each
            // of them. maxNs holds bytes for this case.
            for (const Result& r : mine.results) growth = std::max(growth, r.maxNs);
            constexpr double kBound = (4 + 1) * 1024.0 * 1024.0;
            std::printf("\nWrites without response, %.0f KiB of 100-byte lines at MTU 247 on the acquired socket: every byte in order;\n"
                        "  throughput plug-in %.2f MB/s, plain send() loop %.2f MB/s, ratio %.2f  target >= 0.90  %s\n"
                        "  resident memory growth at most %.2f MiB  target <= 5 MiB (4 MiB backlog + 1 MiB)  %s\n",
                        bytes / 1024, rate(mine), rate(floor), ratio, verdict(ratio >= 0.9).c_str(), growth / (1 << 20),
                        verdict(growth <= kBound).c_str());
        }
        const Runs& requests = plugin_["writes/request"];
        // Unlike the other rows, a failure here counts as a missed target, because being correct
        // is the target itself.
        if (!requests.measured()) {
            std::printf("Writes with response, 100 lines   FAILED (%s)  %s\n", requests.error.c_str(), verdict(false).c_str());
        } else {
            // Having a result is enough to say this: writes() records one only after it has
            // compared the bytes and the number of calls.
            std::printf("Writes with response, 100 lines: all arrived in order, none refused, in %.0f ms  %s\n",
                        requests.medianOf([](const Result& r) { return r.wallNs; }) / 1e6, verdict(true).c_str());
        }
        std::printf("\n");
    }

    {
        const Runs& mine = plugin_["latency"];
        const Runs& floor = reference_["latency"];
        if (!mine.measured()) {
            std::printf("LE latency at 1,000/s   not measured (%s)\n", mine.error.c_str());
        } else {
            const double p50 = mine.medianOf([](const Result& r) { return r.p50Ns; });
            const double p99 = mine.medianOf([](const Result& r) { return r.p99Ns; });
            // The median of the runs' maxima, so a single run may have had a longer delay than the
            // one printed.
            const double max = mine.medianOf([](const Result& r) { return r.maxNs; });
            std::string floorText = "reference n/a";
            if (floor.measured()) {
                floorText = format("reference median %.0f us, 99th %.0f us",
                                   floor.medianOf([](const Result& r) { return r.p50Ns; }) / 1e3,
                                   floor.medianOf([](const Result& r) { return r.p99Ns; }) / 1e3);
            }
            std::printf("LE latency at 1,000/s   emission -> host callback: median %.0f us, 99th percentile %.0f us "
                        "(max %.0f us)  target 99th <= 2000 us  %s  (%s; %u values per run)\n",
                        p50 / 1e3, p99 / 1e3, max / 1e3, verdict(p99 <= 2e6).c_str(), floorText.c_str(), options_.paced);
        }
    }

    {
        const Runs& mine = plugin_["classic/held"];
        const Runs& floor = reference_["classic/held"];
        const Runs& mineLive = plugin_["classic"];
        const Runs& floorLive = reference_["classic"];
        const double bytes = static_cast<double>(items_["classic/held"]);
        const double liveBytes = static_cast<double>(items_["classic"]);
        if (!mine.measured() || !floor.measured()) {
            std::printf("Classic, length framing   not measured (%s)\n",
                        !mine.measured() ? ("plug-in: " + mine.error).c_str() : ("reference: " + floor.error).c_str());
        } else {
            // Held: from the first byte to the last, the client reading as fast as it can.
            const auto rate = [&](const Runs& runs) {
                // Counts from the first byte received: about 16 MiB read between 20 ms and 120 ms
                // is some 168 MB/s. The test keeps a run with no time between first and last byte
                // from being divided by zero.
                return runs.medianOf([&](const Result& r) {
                    return r.wallNs > r.firstNs ? bytes / ((r.wallNs - r.firstNs) / 1e9) / 1e6 : 0.0;
                });
            };
            const double ratio = rate(mine) / rate(floor);
            std::string live = "live flood not measured";
            if (mineLive.measured() && floorLive.measured()) {
                // Speed per second of CPU time instead of wall time, which compares the clients
                // even when the peer sets the pace: 2 MiB for 10 ms of CPU time is about 210 MB/s.
                const double mineCpu = liveBytes / (mineLive.cpuPer(1) / 1e9) / 1e6;
                const double floorCpu = liveBytes / (floorLive.cpuPer(1) / 1e9) / 1e6;
                live = format("live flood of %.0f MiB at the peer's pace: %.1f vs %.1f MB/s, busy %.0f%% vs %.0f%%, "
                              "per CPU second %.0f vs %.0f MB/s = %.2f",
                              liveBytes / (1 << 20), mineLive.rate(liveBytes) / 1e6, floorLive.rate(liveBytes) / 1e6,
                              mineLive.busy() * 100, floorLive.busy() * 100, mineCpu, floorCpu, mineCpu / floorCpu);
            }
            std::printf("Classic %.0f MiB in random pieces, length framing, held flood: throughput plug-in %.1f MB/s, "
                        "read() loop %.1f MB/s, ratio %.2f  target >= 0.80  %s  (CPU per KiB %.2f vs %.2f us; %s)\n",
                        bytes / (1 << 20), rate(mine), rate(floor), ratio, verdict(ratio >= 0.8).c_str(),
                        mine.cpuPer(bytes / 1024) / 1e3, floor.cpuPer(bytes / 1024) / 1e3, live.c_str());
        }
    }

    {
        const Runs& few = plugin_["scan/100"];
        const Runs& many = plugin_["scan/10000"];
        const double items = static_cast<double>(options_.advertisements);
        if (!few.measured() || !many.measured()) {
            std::printf("Scan 100 vs 10,000 devices   not measured (%s)\n", (few.error.empty() ? many.error : few.error).c_str());
        } else {
            // Near 1 when the cost of an advertisement does not depend on the number of devices; a
            // cost that grew in step with them would come out near 100.
            const double ratio = many.cpuPer(items) / few.cpuPer(items);
            // Additional information with no target: when it is missing, the row is printed
            // without it.
            const Runs& hot = plugin_["scan/10000/heard100"];
            const std::string hotText =
                hot.measured() ? format("; 10,000 known of which the same 100 advertise: %.2f us", hot.cpuPer(items) / 1e3)
                               : std::string();
            std::printf("Scan CPU/advertisement: 100 devices %.2f us, 10,000 devices %.2f us, ratio %.2f  target <= 2.00  %s"
                        "  (%u advertisements per run, every device heard once before%s)\n",
                        few.cpuPer(items) / 1e3, many.cpuPer(items) / 1e3, ratio, verdict(ratio <= 2.0).c_str(),
                        options_.advertisements, hotText.c_str());
        }
    }
    threadReport();
    // Has to come after all the rows, since verdict() changes both counters while they are
    // formatted.
    std::printf("BlueZ targets met: %d of %d (goals, not tests: nothing fails on a miss)\n", met_, targets_);
    std::fflush(stdout);
}

// Per thread of each client (the run of median CPU time): CPU time per item
// and how many times per item the thread was put on a CPU (~ its wake-ups).
void Bench::threadReport() {
    std::printf("\nWhere the time goes, per notification (per byte x 1000 for Classic): each thread's CPU time and how\n"
                "often it was put on a CPU (its wake-ups); corvel-ble is the plug-in's bus thread, the unnamed\n"
                "one its main queue, corvel-bluez-pl the host's own thread\n");
    // Case names as stored by the parts; those without results for a client are passed over in
    // silence.
    const char* cases[] = {"le/20/unframed/held", "le/20/framed/held", "le/244/framed/held",
                           "acquired/le/20/unframed/held", "acquired/le/244/framed/held", "le/20/unframed",
                           "le/20/framed", "classic", "classic/held", "scan/100", "scan/10000", "scan/10000/heard100"};
    for (const char* name : cases) {
        for (const bool plugin : {true, false}) {
            const Runs& runs = (plugin ? plugin_ : reference_)[name];
            if (!runs.measured()) continue;
            // One real run, so that its threads add up to its total. Medians taken thread by
            // thread could come from different runs and would not.
            const Result& result = runs.typical();
            double items = static_cast<double>(items_[name]);
            // Makes the figures costs per 1,000 bytes; a single byte's share would vanish in two
            // decimals. The prefix covers the held case too.
            if (std::string(name).rfind("classic", 0) == 0) items /= 1000;
            std::string line;
            std::istringstream threads(result.threads);
            std::string thread;
            // Each entry is NAME:CPU_NS:SLICES. "corvel-ble:4000000:2000" over 20,000
            // notifications prints as 0.20 us and 0.10 wake. An entry without two colons is
            // skipped.
            while (std::getline(threads, thread, ',')) {
                const auto first = thread.find(':');
                const auto second = thread.find(':', first + 1);
                if (first == std::string::npos || second == std::string::npos) continue;
                const double cpu = std::atof(thread.c_str() + first + 1);
                const double slices = std::atof(thread.c_str() + second + 1);
                line += format("  %s %.2f us %.2f wake", thread.substr(0, first).c_str(), cpu / items / 1e3, slices / items);
            }
            std::printf("  %-22s %-9s total %.2f us:%s\n", name, plugin ? "plug-in" : "reference", result.cpuNs / items / 1e3,
                        line.c_str());
        }
    }
}

int Bench::run() {
    // Taken first, so the figure shows the load others put on the machine and not that of the
    // benchmark.
    loadBefore_ = loadAverage();
    peer_.AddAdapter("hci0", "00:11:22:33:44:55", true);
    unframed_ = addUartDevice("C0:00:00:00:00:01", kUnframedName);
    framed_ = addUartDevice("C0:00:00:00:00:02", kFramedName);
    acquiredUnframed_ = addUartDevice("C0:00:00:00:00:03", kAcquiredUnframedName);
    acquiredFramed_ = addUartDevice("C0:00:00:00:00:04", kAcquiredFramedName);
    for (const LeDevice* device : {&acquiredUnframed_, &acquiredFramed_}) {
        peer_.SetCharacteristic(device->rx, {{"Acquired", sdbus::Variant(true)}});
    }
    {
        const TestPeer::Properties properties{{"AddressType", sdbus::Variant(std::string("public"))},
                                              {"Name", sdbus::Variant(std::string(kWriteName))}};
        writeDevice_.path = peer_.AddDevice("hci0", "C0:00:00:00:00:05", properties);
        const std::string service = peer_.AddService(writeDevice_.path, kSerialService, true);
        writeDevice_.rx = peer_.AddCharacteristic(service, kSerial, {"write-without-response", "notify"});
        // kWriteMtu goes in with its own 16-bit type, and "Acquired" makes the peer offer the
        // sockets, as for the two devices above.
        peer_.SetCharacteristic(writeDevice_.rx, {{"MTU", sdbus::Variant(kWriteMtu)}, {"Acquired", sdbus::Variant(true)}});
    }
    {
        // Its TX is where the writes are looked for.
        requestDevice_ = addUartDevice("C0:00:00:00:00:06", kRequestName);
        // writes() looks at rx for both of its devices, so the written characteristic is put
        // there; the notifying one is not used in this part.
        requestDevice_.rx = requestDevice_.tx;
        peer_.SetCharacteristic(requestDevice_.tx, {{"WriteReplyDelay", sdbus::Variant(0.002)}});
    }
    // Paired and listing the serial port service from the start, so a client can connect without a
    // discovery or a pairing first.
    classicDevice_ = peer_.AddDevice("hci0", "C0:00:00:00:00:10",
                                     {{"Name", sdbus::Variant(std::string(kClassicName))},
                                      {"Paired", sdbus::Variant(true)},
                                      {"UUIDs", sdbus::Variant(std::vector<std::string>{kSerialPort})}});
    peer_.SetProfileMode(classicDevice_, "sink");

    // Run in this order. The scan comes last because the thousands of devices it adds stay on the
    // peer and would be known to the clients of any part after it.
    const struct {
        const char* name;
        const char* label;
        void (Bench::*part)();
    } parts[] = {{"le", "Low Energy notifications and latency", &Bench::lowEnergy},
                 {"acquired", "Low Energy notifications over the acquired socket", &Bench::acquired},
                 {"writes", "Low Energy writes", &Bench::writes},
                 {"classic", "Classic", &Bench::classic},
                 {"scan", "scan", &Bench::scan}};
    for (const auto& part : parts) {
        // The commas on both sides make it match whole names: "le,scan" becomes ",le,scan,", which
        // contains ",le," but not ",acquired,". An empty list runs all parts.
        if (!options_.only.empty() && ("," + options_.only + ",").find(std::string(",") + part.name + ",") == std::string::npos) {
            continue;
        }
        std::printf("BlueZ: %s...\n", part.label);
        // Shows the line before a part that can take minutes, also when the output goes to a pipe
        // and is buffered.
        std::fflush(stdout);
        (this->*part.part)();
    }
    report();
    return 0;
}

// The directory of the running program, whatever the current directory is:
// /build/bench/corvel-bluez-bench gives /build/bench. If the link can't be read, the current
// directory is used.
std::string ownDirectory() {
    char path[4096];
    // readlink() does not end the text with a zero, so the string is built from the returned
    // length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.find_last_of('/'));
}

}  // namespace

// The exit status is 0 when the run finished, with targets met or not, 1 when an exception ended
// it and 2 for an unknown argument.
int main(int argc, char** argv) {
    // A measured program that died must not take the driver with it.
    signal(SIGPIPE, SIG_IGN);
    // The plug-in uses the acquired sockets only when asked; the devices of
    // the other parts offer none, so this changes nothing there.
    setenv("CORVEL_BLUEZ_ACQUIRE", "on", 1);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            options.repetitions = 1;
            options.notifications = 5000;
            options.paced = 1000;
            options.classicBytes = 4u << 20;
            options.advertisements = 2000;
            options.writeBytes = 256u << 10;
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = arg.substr(7);
        } else if (arg.rfind("--repetitions=", 0) == 0) {
            // The number starts after the 14 characters of the option. Text that is no number
            // reads as 0 and, like a negative one, becomes 1, so there is always a run to report.
            options.repetitions = std::max(1, std::atoi(arg.c_str() + 14));
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--repetitions=N] [--only=PART[,PART...]] (parts: le, acquired, writes, classic, scan)  (under tests/bluez/with-bus)\n", argv[0]);
            return 2;
        }
    }
    // A failed or timed-out call to the peer arrives here as an exception and ends the benchmark
    // without a report; failures of a measured client are recorded as results instead.
    try {
        Bench bench(options, ownDirectory());
        return bench.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvel-bluez-bench: %s\n", error.what());
        return 1;
    }
}
