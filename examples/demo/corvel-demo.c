/*
 * corvel-demo: a host program that loads a Corvel plug-in with dlopen, exactly
 * as a host application does, builds a small virtual world on the simulated
 * radio and runs three exchanges against it:
 *
 *   1. Low Energy, Nordic UART Service, messages ended by a line feed, echo;
 *   2. Low Energy, FFE0 serial service, length-prefixed messages (one of a few
 *      hundred bytes), and the GATT service list;
 *   3. Bluetooth Classic, a paired device whose RFCOMM channel is in its second
 *      service record, messages ended by CR LF, echo.
 *
 * Every event is printed as it arrives, with its instance id. The program ends
 * with a summary and exits with 1 when an expected event or message did not
 * arrive, so it doubles as a smoke test of a plug-in build.
 *
 * Usage: corvel-demo [-v] [plug-in library]
 *   The library defaults to libcorvel-sim.so in the directory of this program.
 *   -v also shows the plug-in's own diagnostic lines (hidden by default).
 *   corvel-demo --version prints the version of this program.
 *
 * Nothing happens on the simulated radio by itself: callbacks run only inside
 * corvel_sim_run(seconds), which advances virtual time. A 5-second scan
 * therefore takes no real time.
 */
#define _POSIX_C_SOURCE 200809L

#include <corvel/corvel.h>
#include <corvel/corvel_sim.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* ---- The plug-in's functions, resolved by name ---- */

/* The exported functions this host uses, without their two leading underscores. */
#define CORVEL_FUNCTIONS(X)                                                                    \
    X(GetInstance) X(ScanNearbyDevices) X(Connect) X(Disconnect) X(startListening)              \
    X(isConnected) X(isDevicePaired) X(getId) X(getLastError) X(getBluetoothDeviceName)         \
    X(getBluetoothDeviceAddress) X(getBluetoothDeviceRssi) X(setTerminatorBasedStream)          \
    X(setBytesTerminatorBasedStream) X(setLengthBasedStream) X(sendData) X(sendBData)           \
    X(getNearbyDevicesList) X(getPairedDevicesList) X(getDevicesListLength)                     \
    X(getDeviceListNameAt) X(getDeviceListAddressAt) X(getDeviceListRssiAt) X(getGattServices)  \
    X(getServiceAt) X(getServiceName) X(getGattServiceCharacteristics) X(getCharacteristicAt)

/* The simulated radio's control functions this host uses, without "corvel_sim_". */
#define SIM_FUNCTIONS(X)                                                                       \
    X(reset) X(now) X(run) X(ble_add_peripheral) X(ble_identifier) X(ble_advertise)             \
    X(ble_add_service) X(ble_add_characteristic) X(ble_set_value) X(ble_is_notifying)           \
    X(ble_is_connected) X(ble_loopback) X(classic_set_inquiry_length) X(classic_add_device)     \
    X(classic_add_service_record) X(classic_open_channel) X(classic_loopback) X(on_write)

/* Each member has the type of the function declared in the headers, so a
   mismatch between this program and the headers cannot go unnoticed. */
static struct {
/* The macro pastes the two underscores back on, so X(Connect) declares a member Connect that
   points to a function of the type of __Connect. __typeof__ only looks at the declaration and does
   not evaluate it, so the program needs no link to the plug-in; the addresses come from dlsym
   alone. */
#define MEMBER(name) __typeof__(__##name)* name;
    CORVEL_FUNCTIONS(MEMBER)
#undef MEMBER
} corvel;

/* The same kind of table for the radio's control functions: X(run) gives a member run with the
   type of corvel_sim_run. Both tables are static and so start out null; call through them only
   after resolveAll has returned true. */
static struct {
#define MEMBER(name) __typeof__(corvel_sim_##name)* name;
    SIM_FUNCTIONS(MEMBER)
#undef MEMBER
} sim;

/* resolve copies the size of a data pointer into a slot that is a function pointer. With a smaller
   function pointer the copy would run over into the next member of the table. */
_Static_assert(sizeof(void*) == sizeof(void (*)(void)), "dlsym results must fit a function pointer");

/* dlsym gives an object pointer; POSIX guarantees it holds the function's
   address. Copying it avoids the conversion that ISO C leaves undefined. */
static int missing;
/* Set when the first lookup fails, so it is non-null whenever missing is above zero. It points to
   a string literal made by RESOLVE and needs no copy. */
static const char* firstMissing;

/* slot is the address of one table member, passed as void* because each member can have a function
   type of its own. A failed lookup stores the null pointer and carries on, so that resolveAll can
   report how many names are absent. */
static void resolve(void* library, const char* name, void* slot) {
    void* symbol = dlsym(library, name);
    /* The count rises only for a null symbol, since && stops before missing++ otherwise. The old
       value is compared with 0, so the name is kept for the first miss alone. */
    if (symbol == NULL && missing++ == 0) {
        firstMissing = name;
    }
    memcpy(slot, &symbol, sizeof symbol);
}

/* Looks up both tables before it judges, so one run reports the total: with three names absent it
   prints the first and "2 more functions". A plug-in build without the simulated radio's functions
   is refused here too. */
static bool resolveAll(void* library) {
/* Adjacent string literals join, so RESOLVE(Connect) becomes a lookup of "__Connect" stored in
   corvel.Connect. The member and the looked-up name come from the same list entry and cannot drift
   apart. */
#define RESOLVE(name) resolve(library, "__" #name, &corvel.name);
    CORVEL_FUNCTIONS(RESOLVE)
#undef RESOLVE
#define RESOLVE(name) resolve(library, "corvel_sim_" #name, &sim.name);
    SIM_FUNCTIONS(RESOLVE)
#undef RESOLVE
    if (missing > 0) {
        fprintf(stderr, "corvel-demo: the library does not export %s", firstMissing);
        if (missing > 1) {
            fprintf(stderr, " and %d more functions", missing - 1);
        }
        fputc('\n', stderr);
    }
    return missing == 0;
}

/* ---- Output ---- */

/* The demo's own output. With -v it is standard output, shared with the
   plug-in's diagnostic lines; otherwise a copy of standard output, while the
   plug-in's lines go to /dev/null. */
static FILE* out;

/* Adds the line feed itself, so formats are given without one. out must be set before the first
   call, which main does ahead of loading the library. */
static void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vfprintf(out, format, arguments);
    va_end(arguments);
    fputc('\n', out);
}

/* Describes bytes for a human: as quoted text with C escapes when they are
   text (UTF-8 passes through), else as hexadecimal; long ones are cut short. */
static void describeBytes(char* text, size_t size, const unsigned char* bytes, uint64_t length) {
    /* An empty message counts as not text and takes the hexadecimal branch, which leaves an empty
       string. */
    bool isText = length > 0;
    for (uint64_t i = 0; i < length && isText; ++i) {
        /* From 0x20 up, everything but DEL (0x7F) counts as text, bytes of 0x80 and above
           included, without a check that they form valid UTF-8. Below 0x20 only CR, LF and tab do.
           A single zero byte therefore turns the whole message into hexadecimal. */
        isText = bytes[i] >= 0x20 ? bytes[i] != 0x7F : bytes[i] == '\r' || bytes[i] == '\n' || bytes[i] == '\t';
    }
    /* These limits fit the callers' 96-byte buffers. Forty escaped characters take 80 bytes, plus
       2 quotes, 4 for the ellipsis and the final zero: 87. Twelve bytes in hexadecimal take 2 + 11
       * 3 = 35 characters. */
    const uint64_t limit = isText ? 40 : 12;
    const uint64_t shown = length < limit ? length : limit;
    size_t used = 0;
    if (isText) {
        text[used++] = '"';
        /* The margin of 4 keeps room for a two-character escape, the closing quote and the final
           zero. */
        for (uint64_t i = 0; i < shown && used + 4 < size; ++i) {
            const unsigned char byte = bytes[i];
            const char escape = byte == '\r' ? 'r' : byte == '\n' ? 'n' : byte == '\t' ? 't' : byte == '"' ? '"' : 0;
            if (escape != 0) {
                text[used++] = '\\';
                text[used++] = escape;
            } else {
                text[used++] = (char)byte;
            }
        }
        text[used++] = '"';
        text[used] = '\0';
    } else {
        text[0] = '\0';
        for (uint64_t i = 0; i < shown && used + 4 < size; ++i) {
            used += (size_t)snprintf(text + used, size - used, "%s%02X", i ? " " : "", bytes[i]);
        }
    }
    if (shown < length && used + 5 < size) {
        snprintf(text + used, size - used, " ...");
    }
}

/* Texts from the plug-in live only until the next call into it: keep a copy. */
static const char* copyText(char* buffer, size_t size, const char* text) {
    /* Null becomes an empty string, so callers can print or compare the result without a test. A
       longer text is cut to fit the buffer. */
    snprintf(buffer, size, "%s", text != NULL ? text : "");
    return buffer;
}

/* ---- What each instance has heard ---- */

enum { MAX_MESSAGES = 8, MAX_MESSAGE = 1024, MAX_INSTANCES = 4 };

/* The event fields are counters and not flags, so a check can tell one arrival from two. They
   cover the whole life of an instance: newInstance zeroes them and nothing resets them later. */
typedef struct {
    int32_t id;
    int connected;
    int connectionFailed;
    int scanEnded;
    int notFound; /* OnServiceNotFound and OnCharacteristicNotFound */
    int changed;  /* OnCharacteristicChanged */
    /* Counts every arrival, also those beyond MAX_MESSAGES that are not stored. Code that uses it
       to index message or length must apply that bound itself. */
    int messages; /* OnDataReceived and OnBinaryDataReceived */
    unsigned char message[MAX_MESSAGES][MAX_MESSAGE];
    /* The full length as received, even when only the first MAX_MESSAGE bytes were kept. Check it
       against MAX_MESSAGE before reading that many bytes from the slot. */
    size_t length[MAX_MESSAGES];
} Inbox;

/* Callbacks are given an instance id and no context pointer, so they find their inbox through this
   static array. newInstance takes the next slot each time and slots are not reused: raise
   MAX_INSTANCES before creating more than four instances. */
static Inbox inboxes[MAX_INSTANCES];
static int instanceCount;
static int strayEvents; /* events for an id this host never received */

/* Returns NULL for an unknown id, after printing and counting the event; the callbacks then drop
   it. Such an event belongs to no exchange, so main looks at strayEvents separately when it picks
   the exit code. */
static Inbox* inboxFor(int32_t id, const char* event) {
    for (int i = 0; i < instanceCount; ++i) {
        if (inboxes[i].id == id) {
            return &inboxes[i];
        }
    }
    ++strayEvents;
    say("      [%7.2f s] id %d  %s  (unknown instance id)", sim.now(), (int)id, event);
    return NULL;
}

static void printEvent(int32_t id, const char* event, const char* detail) {
    say("      [%7.2f s] id %d  %s%s%s", sim.now(), (int)id, event, detail[0] ? "  " : "", detail);
}

/* Copies the bytes because exchange compares them after the callback has returned. From the ninth
   message on only the counter moves, and a message over 1024 bytes is stored in part but with its
   true length. */
static void keepMessage(Inbox* inbox, const unsigned char* bytes, uint64_t length) {
    if (inbox->messages < MAX_MESSAGES) {
        const size_t kept = length < MAX_MESSAGE ? (size_t)length : MAX_MESSAGE;
        memcpy(inbox->message[inbox->messages], bytes, kept);
        inbox->length[inbox->messages] = (size_t)length;
    }
    ++inbox->messages;
}

static void onConnected(int32_t id) {
    Inbox* inbox = inboxFor(id, "OnConnected");
    if (inbox != NULL) {
        ++inbox->connected;
        printEvent(id, "OnConnected", "");
    }
}

static void onConnectionFailed(int32_t id) {
    Inbox* inbox = inboxFor(id, "OnConnectionFailed");
    if (inbox != NULL) {
        ++inbox->connectionFailed;
        printEvent(id, "OnConnectionFailed", "");
    }
}

static void onScanEnded(int32_t id) {
    Inbox* inbox = inboxFor(id, "OnScanEnded");
    if (inbox != NULL) {
        ++inbox->scanEnded;
        printEvent(id, "OnScanEnded", "");
    }
}

static void onDataReceived(int32_t id, const char* text) {
    Inbox* inbox = inboxFor(id, "OnDataReceived");
    if (inbox != NULL) {
        char detail[160];
        /* Only the printed form is cut at 120 bytes; keepMessage below still gets the whole text. */
        snprintf(detail, sizeof detail, "\"%.120s\"", text);
        printEvent(id, "OnDataReceived", detail);
        keepMessage(inbox, (const unsigned char*)text, strlen(text));
    }
}

static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    Inbox* inbox = inboxFor(id, "OnBinaryDataReceived");
    if (inbox != NULL) {
        char shown[96];
        char detail[128];
        describeBytes(shown, sizeof shown, bytes, length);
        /* The count needs at most 20 digits and the description at most 86 characters, so with "
           bytes " between them the line stays within 128. */
        snprintf(detail, sizeof detail, "%llu bytes %s", (unsigned long long)length, shown);
        printEvent(id, "OnBinaryDataReceived", detail);
        keepMessage(inbox, bytes, length);
    }
}

static void onServiceNotFound(int32_t id, const char* service) {
    Inbox* inbox = inboxFor(id, "OnServiceNotFound");
    if (inbox != NULL) {
        ++inbox->notFound;
        printEvent(id, "OnServiceNotFound", service);
    }
}

static void onCharacteristicNotFound(int32_t id, const char* service, const char* characteristic) {
    Inbox* inbox = inboxFor(id, "OnCharacteristicNotFound");
    if (inbox != NULL) {
        char detail[128];
        snprintf(detail, sizeof detail, "%.50s %.50s", service, characteristic);
        ++inbox->notFound;
        printEvent(id, "OnCharacteristicNotFound", detail);
    }
}

/* The event is counted and printed, but its bytes are not stored. No exchange asks for value
   events, and disconnectInstance fails the exchange if one was counted. */
static void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length,
                                    const char* characteristic, const char* service) {
    Inbox* inbox = inboxFor(id, "OnCharacteristicChanged");
    if (inbox != NULL) {
        char shown[96];
        char detail[192];
        describeBytes(shown, sizeof shown, bytes, length);
        snprintf(detail, sizeof detail, "%.40s of %.40s: %s", characteristic, service, shown);
        ++inbox->changed;
        printEvent(id, "OnCharacteristicChanged", detail);
    }
}

/* Written bytes as the virtual device receives them: the framing on the wire. */
static void onWrite(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                    int type) {
    static const char* const kinds[] = {"write", "write without response", "RFCOMM"};
    char shown[96];
    (void)context;
    (void)target;
    (void)characteristic;
    describeBytes(shown, sizeof shown, bytes, length);
    say("      device <- %llu bytes %s  (%s)", (unsigned long long)length, shown,
        type >= 0 && type <= 2 ? kinds[type] : "?");
}

/* ---- Checks ---- */

static int failures; /* failed checks of the exchange in progress */

/* Formats the text first and hands it to say as an argument, so a percent sign in a device name is
   not taken for a format. The condition is returned so that a caller can stop early; the failure
   is already counted by then. */
static bool check(bool condition, const char* format, ...) {
    char text[200];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    say("    %s %s", condition ? "ok  " : "FAIL", text);
    if (!condition) {
        ++failures;
    }
    return condition;
}

/* Advances virtual time in small steps until *counter reaches target or
   limit seconds have passed; true when it did. */
static bool runUntil(const int* counter, int target, double limit) {
    /* A limit of 1.0 allows about 20 steps. The callbacks raise the counter inside sim.run, so it
       is read again through the pointer before each step, and time stops within one step of the
       awaited event. */
    const double step = 0.05;
    sim.run(0.0);
    for (double waited = 0.0; *counter < target && waited < limit; waited += step) {
        sim.run(step);
    }
    return *counter >= target;
}

/* Creates a plug-in instance and ties it to a fresh inbox. The id is known only after GetInstance
   returns, so it must be stored before the next sim.run: an event delivered earlier would not find
   its inbox and would count as stray. */
static void* newInstance(const char* name, bool lowEnergy, Inbox** inbox) {
    void* handle = corvel.GetInstance(name, lowEnergy, onConnected, onConnectionFailed, onScanEnded,
                                      onDataReceived, onBinaryDataReceived, onServiceNotFound,
                                      onCharacteristicNotFound, onCharacteristicChanged);
    *inbox = &inboxes[instanceCount++];
    memset(*inbox, 0, sizeof **inbox);
    (*inbox)->id = corvel.getId(handle);
    say("    > __GetInstance(\"%s\", %s): instance id %d", name, lowEnergy ? "Low Energy" : "Classic",
        (int)(*inbox)->id);
    return handle;
}

static void printDeviceList(const char* title, void* list) {
    const uint64_t count = corvel.getDevicesListLength(list);
    say("    %s: %llu", title, (unsigned long long)count);
    for (int32_t i = 0; (uint64_t)i < count; ++i) {
        char name[128];
        char address[64];
        copyText(name, sizeof name, corvel.getDeviceListNameAt(list, i));
        copyText(address, sizeof address, corvel.getDeviceListAddressAt(list, i));
        say("      \"%s\"  %s  rssi %d", name, address, (int)corvel.getDeviceListRssiAt(list, i));
    }
}

/* Compares each name in place, without copyText, because strcmp is done with it before the next
   call into the plug-in. Entries with a null name are passed over. */
static bool listHas(void* list, const char* name) {
    const uint64_t count = corvel.getDevicesListLength(list);
    for (int32_t i = 0; (uint64_t)i < count; ++i) {
        const char* entry = corvel.getDeviceListNameAt(list, i);
        if (entry != NULL && strcmp(entry, name) == 0) {
            return true;
        }
    }
    return false;
}

/* A Low Energy scan of 5 s during which the peripheral advertises once a second. */
static void scanLowEnergy(void* handle, Inbox* inbox, int peripheral, const char* name) {
    say("    > __ScanNearbyDevices: a 5-second scan; \"%s\" advertises once a second", name);
    if (!check(corvel.ScanNearbyDevices(handle), "the scan started")) {
        return;
    }
    /* Allows 7 seconds for a 5-second scan and leaves as soon as the end is reported. Advertising
       comes before the run so that each simulated second has its advertisement. */
    for (int second = 0; second < 7 && inbox->scanEnded == 0; ++second) {
        /* The signal strength cycles through -48, -49 and -50: second 4 gives 4 % 3 = 1, hence
           -49. */
        sim.ble_advertise(peripheral, -48 - second % 3);
        sim.run(1.0);
    }
    check(inbox->scanEnded == 1, "OnScanEnded arrived once");
    printDeviceList("nearby devices", corvel.getNearbyDevicesList(handle));
    char found[128];
    char address[64];
    copyText(found, sizeof found, corvel.getBluetoothDeviceName(handle));
    copyText(address, sizeof address, corvel.getBluetoothDeviceAddress(handle));
    check(strcmp(found, name) == 0, "the instance found \"%s\" (%s, rssi %d)", found, address,
          (int)corvel.getBluetoothDeviceRssi(handle));
}

/* The result says only whether OnConnected arrived. If __isConnected disagrees, the failure is
   counted but the exchange goes on. On false the callers return at once, without disconnecting. */
static bool connectInstance(void* handle, Inbox* inbox) {
    say("    > __Connect");
    corvel.Connect(handle);
    /* The target is absolute, which works because each inbox sees a single connection. A second
       call with the same inbox would find the counter at 1 already and return without waiting for
       the new connection. */
    const bool connected = runUntil(&inbox->connected, 1, 2.0);
    check(connected && corvel.isConnected(handle), "OnConnected arrived and __isConnected is true");
    return connected;
}

/* Sends each message and waits for its echo; checks the echoes are the messages. */
static void exchange(void* handle, Inbox* inbox, const unsigned char* const* messages, const size_t* lengths,
                     int count, bool asText) {
    say("    > __startListening");
    corvel.startListening(handle);
    /* Messages that arrived before this point are left out of the comparison: echo i is expected
       at slot first + i. */
    const int first = inbox->messages;
    for (int i = 0; i < count; ++i) {
        char shown[96];
        describeBytes(shown, sizeof shown, messages[i], lengths[i]);
        if (asText) {
            say("    > __sendData(%s)", shown);
            corvel.sendData(handle, (const char*)messages[i]);
        } else {
            say("    > __sendBData(%zu bytes %s)", lengths[i], shown);
            corvel.sendBData(handle, messages[i], (int32_t)lengths[i]);
        }
        /* The next message goes out once this echo is in, or after a second of virtual time. The
           result is not needed here, as the final check counts the echoes; after one lost echo the
           later targets are out of reach as well, so each of those waits runs its full second. */
        runUntil(&inbox->messages, first + i + 1, 1.0);
    }
    int echoed = 0;
    /* Three bounds: the messages sent, those that arrived, and those that keepMessage stored. */
    for (int i = 0; i < count && first + i < inbox->messages && first + i < MAX_MESSAGES; ++i) {
        const int slot = first + i;
        /* The length is compared first, and the MAX_MESSAGE test keeps memcmp inside the slot. */
        if (inbox->length[slot] == lengths[i] && lengths[i] <= MAX_MESSAGE &&
            memcmp(inbox->message[slot], messages[i], lengths[i]) == 0) {
            ++echoed;
        }
    }
    /* Both counts must match. A message delivered in two pieces gives 4 arrivals for 3 sent and
       fails, even where other echoes are intact. */
    check(inbox->messages - first == count && echoed == count, "%d of %d messages came back intact", echoed, count);
}

/* The same for texts sent with __sendData. */
static void exchangeLines(void* handle, Inbox* inbox, const char* const* lines, int count) {
    const unsigned char* messages[MAX_MESSAGES];
    size_t lengths[MAX_MESSAGES];
    for (int i = 0; i < count && i < MAX_MESSAGES; ++i) {
        messages[i] = (const unsigned char*)lines[i];
        lengths[i] = strlen(lines[i]);
    }
    exchange(handle, inbox, messages, lengths, count < MAX_MESSAGES ? count : MAX_MESSAGES, true);
}

/* Checks the counters for the instance's whole life, so a connection failure or a not-found event
   from any earlier step of the exchange also shows up here. */
static void disconnectInstance(void* handle, Inbox* inbox) {
    say("    > __Disconnect");
    corvel.Disconnect(handle);
    /* Gives events that follow the disconnection half a second to arrive before their absence is
       checked. */
    sim.run(0.5);
    check(!corvel.isConnected(handle) && inbox->connectionFailed == 0,
          "disconnected, without OnConnectionFailed (a local disconnection raises none)");
    const int32_t error = corvel.getLastError(handle);
    check(error == 0, "__getLastError is %d", (int)error);
    check(inbox->notFound == 0 && inbox->changed == 0, "no service, characteristic or value events on the way");
}

/* ---- The three exchanges ---- */

#define NUS_SERVICE "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"
#define NUS_TX "6E400002-B5A3-F393-E0A9-E50E24DCCA9E" /* written by the host */
#define NUS_RX "6E400003-B5A3-F393-E0A9-E50E24DCCA9E" /* notifies the host */

/* Characteristic properties, in the platform's bits. */
enum { PROP_READ = 0x02, PROP_WRITE_WITHOUT_RESPONSE = 0x04, PROP_WRITE = 0x08, PROP_NOTIFY = 0x10 };

static void nordicUart(void) {
    const char* name = "Corvel UART";
    const int peripheral = sim.ble_add_peripheral(name, NULL);
    const int service = sim.ble_add_service(peripheral, NUS_SERVICE);
    const int tx = sim.ble_add_characteristic(service, NUS_TX, PROP_WRITE | PROP_WRITE_WITHOUT_RESPONSE);
    const int rx = sim.ble_add_characteristic(service, NUS_RX, PROP_NOTIFY);
    sim.ble_loopback(tx, rx);
    say("    world: peripheral \"%s\" (%s), Nordic UART Service, echoing TX to RX", name,
        sim.ble_identifier(peripheral));

    Inbox* inbox;
    void* handle = newInstance(name, true, &inbox);
    scanLowEnergy(handle, inbox, peripheral, name);

    say("    > __setTerminatorBasedStream(\"\\n\", append)");
    /* The framing is chosen before connecting, so it is in place when the first bytes arrive. */
    corvel.setTerminatorBasedStream(handle, "\n", true);
    if (!connectInstance(handle, inbox)) {
        return;
    }
    /* Nothing above names a service or characteristic to the plug-in, so this holds only if it
       picked the RX characteristic by itself. */
    check(sim.ble_is_notifying(rx) == 1, "notifications are on for the RX characteristic (default binding)");

    /* The lines carry no line feed. The stream adds it on sending and has to take it off again on
       receiving, because exchange compares with the bare line: "hello" must come back as 5 bytes,
       not 6. */
    const char* lines[] = {"hello", "from the host", "over the Nordic UART Service"};
    exchangeLines(handle, inbox, lines, 3);
    disconnectInstance(handle, inbox);
}

static void serialLength(void) {
    const char* name = "Corvel Serial";
    const int peripheral = sim.ble_add_peripheral(name, NULL);
    const int serial = sim.ble_add_service(peripheral, "FFE0");
    const int data = sim.ble_add_characteristic(serial, "FFE1", PROP_WRITE | PROP_NOTIFY);
    const int information = sim.ble_add_service(peripheral, "180A");
    const int manufacturer = sim.ble_add_characteristic(information, "2A29", PROP_READ);
    sim.ble_set_value(manufacturer, (const unsigned char*)"Corvel", 6);
    sim.ble_loopback(data, data);
    say("    world: peripheral \"%s\", services FFE0 (FFE1 echoes itself) and 180A (2A29)", name);

    Inbox* inbox;
    void* handle = newInstance(name, true, &inbox);
    scanLowEnergy(handle, inbox, peripheral, name);

    say("    > __setLengthBasedStream: 55 55, 16-bit big-endian length, payload");
    corvel.setLengthBasedStream(handle);
    if (!connectInstance(handle, inbox)) {
        return;
    }

    int64_t count = 0;
    void* services = corvel.getGattServices(handle, &count);
    say("    > __getGattServices: %lld services", (long long)count);
    bool serialListed = false;
    for (int32_t i = 0; i < count; ++i) {
        void* entry = corvel.getServiceAt(services, i);
        char serviceName[64];
        /* Copied because the name is still needed after the calls below that fetch the
           characteristics. */
        copyText(serviceName, sizeof serviceName, corvel.getServiceName(entry));
        int64_t characteristics = 0;
        void* list = corvel.getGattServiceCharacteristics(entry, &characteristics);
        say("      service %s", serviceName);
        const bool isSerial = strcmp(serviceName, "FFE0") == 0;
        for (int32_t k = 0; k < characteristics; ++k) {
            char characteristic[64];
            copyText(characteristic, sizeof characteristic, corvel.getCharacteristicAt(list, k));
            say("        characteristic %s", characteristic);
            /* Once true it stays true. FFE1 counts only under FFE0, so the same name listed under
               another service would not satisfy the check. */
            serialListed = serialListed || (isSerial && strcmp(characteristic, "FFE1") == 0);
        }
    }
    check(count == 2 && serialListed, "both services listed, FFE0 with FFE1");

    static unsigned char block[300];
    for (size_t i = 0; i < sizeof block; ++i) {
        /* The values run 0, 7, 14 and wrap at 256: i = 37 gives 259, stored as 3. The pattern
           repeats only after 256 bytes, so a lost or swapped piece shows up in the comparison. It
           contains zero bytes, which is why this exchange sends with an explicit length. At 300
           bytes the block also needs more than one length byte. */
        block[i] = (unsigned char)(i * 7);
    }
    const unsigned char* messages[3] = {(const unsigned char*)"status?", block, (const unsigned char*)"bye"};
    const size_t lengths[3] = {7, sizeof block, 3};
    exchange(handle, inbox, messages, lengths, 3, false);
    disconnectInstance(handle, inbox);
}

static void classicRfcomm(void) {
    const char* name = "Corvel Classic";
    const int device = sim.classic_add_device(name, "00-1a-7d-da-71-13", -62, 1, 1);
    sim.classic_add_service_record(device, -1); /* a record without an RFCOMM channel */
    sim.classic_add_service_record(device, 4);
    sim.classic_loopback(device, 1);
    sim.classic_add_device("Corvel Speaker", "00-1A-7D-00-00-2B", -75, 0, 1);
    sim.classic_set_inquiry_length(3.0);
    say("    world: paired device \"%s\", service records: none, then RFCOMM channel 4; echoing", name);
    say("           unpaired device \"Corvel Speaker\" in range; inquiries last 3 s");

    Inbox* inbox;
    void* handle = newInstance(name, false, &inbox);
    char address[64];
    /* Asked before any inquiry has run, so the device can only come from the paired list, found by
       the name given to newInstance. */
    const bool paired = corvel.isDevicePaired(handle);
    copyText(address, sizeof address, corvel.getBluetoothDeviceAddress(handle));
    check(paired, "\"%s\" found among the paired devices (%s)", name, address);
    printDeviceList("paired devices", corvel.getPairedDevicesList(handle));

    say("    > __ScanNearbyDevices: a device inquiry");
    check(corvel.ScanNearbyDevices(handle), "the inquiry started");
    /* The inquiry lasts 3 seconds, so a limit of 4 leaves one to spare. */
    runUntil(&inbox->scanEnded, 1, 4.0);
    check(inbox->scanEnded == 1, "OnScanEnded arrived once");
    void* nearby = corvel.getNearbyDevicesList(handle);
    printDeviceList("nearby devices", nearby);
    check(listHas(nearby, name) && listHas(nearby, "Corvel Speaker"), "both devices were found");

    say("    > __setBytesTerminatorBasedStream(CR LF, append)");
    corvel.setBytesTerminatorBasedStream(handle, (const unsigned char*)"\r\n", 2, true);
    if (!connectInstance(handle, inbox)) {
        return;
    }
    check(sim.classic_open_channel(device) == 4, "the channel opened is 4, from the second service record");

    /* The accented letter is the two bytes C3 A9, so this line tests bytes above 0x7F in text. The
       space after \xA9 ends the escape; a hexadecimal digit there would be read as part of it. */
    const char* lines[] = {"AT", "AT+NAME?", "caf\xC3\xA9 au lait, in UTF-8"};
    exchangeLines(handle, inbox, lines, 3);
    disconnectInstance(handle, inbox);
}

/* ---- Main ---- */

/* libcorvel-sim.so in the directory of this program. */
static void defaultLibrary(char* path, size_t size, const char* argv0) {
    char self[4096];
    /* readlink writes no final zero. One byte is held back for the zero stored below, once the
       length is known. */
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        length = (ssize_t)strlen(argv0);
        /* A program name too long for the buffer is treated as empty, which leads to the current
           directory below. */
        if ((size_t)length >= sizeof self) {
            length = 0;
        }
        memcpy(self, argv0, (size_t)length);
    }
    self[length] = '\0';
    char* slash = strrchr(self, '/');
    if (slash == NULL) {
        /* The leading "./" matters: dlopen looks up a name without a slash in the system's library
           search path, not in the current directory. */
        snprintf(path, size, "./libcorvel-sim.so");
    } else {
        /* Cuts just after the last slash: /opt/demo/corvel-demo becomes /opt/demo/, and the
           library name is added to that. */
        slash[1] = '\0';
        snprintf(path, size, "%slibcorvel-sim.so", self);
    }
}

/* Turns the plug-in's own diagnostic lines off (they go to standard error
   unless CORVEL_LOG says otherwise), so that only the demo's lines show. Set
   before the plug-in is loaded: it reads CORVEL_LOG once, on its first line. */
static void hidePluginLines(void) {
    setenv("CORVEL_LOG", "off", 1);
}

int main(int argc, char** argv) {
    bool verbose = false;
    const char* library = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("corvel-demo %s\n", CORVEL_VERSION);
            return 0;
        } else if (argv[i][0] == '-' || library != NULL) {
            fprintf(stderr, "usage: %s [-v] [plug-in library] | --version\n", argv[0]);
            return 2;
        } else {
            library = argv[i];
        }
    }
    /* Holds the up to 4095 characters of self plus the 16 of the library name and the final zero. */
    char path[4200];
    if (library == NULL) {
        defaultLibrary(path, sizeof path, argv[0]);
        library = path;
    }

    out = stdout;
    /* Done before dlopen, so that lines printed while the library loads are hidden as well. */
    if (!verbose) {
        hidePluginLines();
    }
    /* Must come before the first write to the stream. Line buffering sends out each line as it is
       finished, also into a pipe or a file, where full buffering would be usual. */
    setvbuf(out, NULL, _IOLBF, 0);

    /* RTLD_NOW makes an unresolved function fail here, with a message from dlerror, and not in the
       middle of an exchange. RTLD_LOCAL keeps the plug-in's names out of the global scope; resolve
       finds them through the handle. */
    void* plugin = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "corvel-demo: cannot load %s: %s\n", library, dlerror());
        return 2;
    }
    if (!resolveAll(plugin)) {
        fprintf(stderr, "corvel-demo: %s is not a Corvel plug-in with the simulated radio\n", library);
        return 2;
    }
    say("Corvel demo: a host that loaded %s", library);
    say("Virtual time in brackets; events are printed as they arrive, with their instance id.");

    /* The radio is reset once, not between exchanges. Devices added by one exchange are still
       there in the next and virtual time runs on, so each exchange needs a device name of its own. */
    sim.reset();
    sim.on_write(onWrite, NULL);

    static const struct {
        const char* title;
        void (*run)(void);
    } exchanges[] = {
        {"Low Energy, Nordic UART Service, line framing, echo", nordicUart},
        {"Low Energy, FFE0 serial service, length framing, GATT services", serialLength},
        {"Classic, RFCOMM channel of the second service record, CR LF framing, echo", classicRfcomm},
    };
    /* Taken from the table, so a new entry also sizes the results array and both loops. Each entry
       creates an instance, so MAX_INSTANCES has to keep up. */
    enum { EXCHANGES = sizeof exchanges / sizeof exchanges[0] };
    int failed[EXCHANGES];
    int passed = 0;
    for (int i = 0; i < EXCHANGES; ++i) {
        say("");
        say("%d. %s", i + 1, exchanges[i].title);
        /* check adds to this shared counter, so it has to be zero before each exchange for the
           result to be that exchange's alone. */
        failures = 0;
        exchanges[i].run();
        failed[i] = failures;
        passed += failures == 0;
    }
    if (strayEvents > 0) {
        say("");
        say("%d events carried an instance id that no instance has", strayEvents);
    }

    say("");
    say("Summary");
    for (int i = 0; i < EXCHANGES; ++i) {
        if (failed[i] == 0) {
            say("  %d. passed  %s", i + 1, exchanges[i].title);
        } else {
            say("  %d. FAILED  %s (%d failed check%s)", i + 1, exchanges[i].title, failed[i],
                failed[i] == 1 ? "" : "s");
        }
    }
    /* Stray events are not charged to an exchange, so the program can report 3 of 3 passed and
       still exit with 1. */
    const bool success = passed == EXCHANGES && strayEvents == 0;
    say("%d of %d exchanges passed.", passed, (int)EXCHANGES);
    sim.on_write(NULL, NULL);
    fflush(out);
    return success ? 0 : 1;
}
