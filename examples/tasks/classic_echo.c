/* classic_echo.c: sends lines to a paired Classic device over its serial
   (RFCOMM) channel and prints the lines it answers. Pair the device first
   (bluetoothctl pair ADDRESS). Linked with libcorvel.so:
   classic_echo [DEVICE [LINE...]]   (default: "Corvel Classic", "hello") */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static void* device;
static int lineCount = 1;
static char** lines;
static char* fallback[] = {"hello"};
static atomic_int answered;
static atomic_int failed;

static void onConnected(int32_t id) {
    (void)id;
    __startListening(device);
    for (int i = 0; i < lineCount; ++i) {
        __sendData(device, lines[i]); /* each sent with "\n" appended */
    }
}

static void onConnectionFailed(int32_t id) {
    (void)id;
    atomic_store(&failed, 1);
}

/* A one-character terminator delivers each line as bytes, without it. */
static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    (void)id;
    printf("received \"%.*s\"\n", (int)length, (const char*)bytes);
    fflush(stdout);
    atomic_fetch_add(&answered, 1);
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "Corvel Classic";
    lines = fallback;
    if (argc > 2) {
        lines = argv + 2;
        lineCount = argc - 2;
    }
    /* Classic (false): the device is looked for among the paired devices, no scan needed. */
    device = __GetInstance(name, false, onConnected, onConnectionFailed, NULL, NULL, onBinaryDataReceived, NULL,
                           NULL, NULL);
    if (!__isDevicePaired(device)) {
        fprintf(stderr, "%s is not paired (Bluetooth %s)\n", name, __isBluetoothEnabled(device) ? "on" : "off");
        return 1;
    }
    __setTerminatorBasedStream(device, "\n", true);
    __Connect(device);
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 300 && atomic_load(&answered) < lineCount && !atomic_load(&failed); ++i) {
        nanosleep(&tenth, NULL);
    }
    __Disconnect(device);
    return atomic_load(&answered) == lineCount ? 0 : 1;
}
