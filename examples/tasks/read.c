/* read.c: connects to a Low Energy device and reads one characteristic.
   Linked with libcorvel.so:  read [DEVICE [SERVICE CHARACTERISTIC]]
   (default: "Corvel Sensor", the manufacturer name 2A29 of the device
   information service 180A). */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static void* device;
static const char* service = "180A";
static const char* characteristic = "2A29";
static atomic_int outcome; /* 0 waiting, 1 read, 2 failed */

static void onScanEnded(int32_t id) {
    (void)id;
    __Connect(device);
    if (__getLastError(device) == 3) { /* the scan did not hear it */
        atomic_store(&outcome, 2);
    }
}

static void onConnected(int32_t id) {
    (void)id;
    __readCharacteristic(device, service, characteristic);
}

static void onConnectionFailed(int32_t id) {
    (void)id;
    atomic_store(&outcome, 2);
}

/* Without a framing, a value read arrives here with its characteristic. */
static void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length, const char* changed,
                                    const char* ofService) {
    (void)id;
    printf("%s/%s: \"%.*s\"\n", ofService, changed, (int)length, (const char*)bytes);
    atomic_store(&outcome, 1);
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "Corvel Sensor";
    if (argc > 3) {
        service = argv[2];
        characteristic = argv[3];
    }
    device = __GetInstance(name, true, onConnected, onConnectionFailed, onScanEnded, NULL, NULL, NULL, NULL,
                           onCharacteristicChanged);
    if (__getId(device) == 0 || !__ScanNearbyDevices(device)) {
        fprintf(stderr, "Bluetooth Low Energy is not available here\n");
        return 1;
    }
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 200 && atomic_load(&outcome) == 0; ++i) {
        nanosleep(&tenth, NULL);
    }
    __Disconnect(device);
    if (atomic_load(&outcome) != 1) {
        fprintf(stderr, "%s: not found, not connected or nothing read\n", name);
        return 1;
    }
    return 0;
}
