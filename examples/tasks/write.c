/* write.c: connects to a Low Energy device and writes a text to one
   characteristic. Linked with libcorvel.so:
   write [DEVICE [SERVICE CHARACTERISTIC [TEXT]]]
   (default: "Corvel Sensor", FFE0 FFE1, "on"). */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static void* device;
static const char* service = "FFE0";
static const char* characteristic = "FFE1";
static const char* text = "on";
static atomic_int outcome; /* 0 waiting, 1 written, 2 failed */

static void onScanEnded(int32_t id) {
    (void)id;
    __Connect(device);
    if (__getLastError(device) == 3) {
        atomic_store(&outcome, 2);
    }
}

static void onConnected(int32_t id) {
    (void)id;
    /* The bytes as they are, no framing; a failure shows as error 6 or 7 (service or characteristic not found). */
    __writeCharacteristic(device, (const unsigned char*)text, (int32_t)strlen(text), service, characteristic);
    atomic_store(&outcome, __getLastError(device) == 0 ? 1 : 2);
}

static void onConnectionFailed(int32_t id) {
    (void)id;
    atomic_store(&outcome, 2);
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "Corvel Sensor";
    if (argc > 3) {
        service = argv[2];
        characteristic = argv[3];
    }
    if (argc > 4) {
        text = argv[4];
    }
    device = __GetInstance(name, true, onConnected, onConnectionFailed, onScanEnded, NULL, NULL, NULL, NULL, NULL);
    if (__getId(device) == 0 || !__ScanNearbyDevices(device)) {
        fprintf(stderr, "Bluetooth Low Energy is not available here\n");
        return 1;
    }
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 200 && atomic_load(&outcome) == 0; ++i) {
        nanosleep(&tenth, NULL);
    }
    if (atomic_load(&outcome) == 1) {
        printf("wrote \"%s\" to %s/%s\n", text, service, characteristic);
        nanosleep(&tenth, NULL); /* the write completes on the plug-in's side: give it time before disconnecting */
    }
    __Disconnect(device);
    return atomic_load(&outcome) == 1 ? 0 : 1;
}
