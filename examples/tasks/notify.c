/* notify.c: connects to a Low Energy device and prints the values one
   characteristic notifies. Linked with libcorvel.so:
   notify [DEVICE [SERVICE CHARACTERISTIC [COUNT]]]
   (default: "Corvel Sensor", the temperature 2A6E of the environmental
   sensing service 181A, 3 values). */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void* device;
static atomic_int received;
static atomic_int failed;

static void onScanEnded(int32_t id) {
    (void)id;
    __Connect(device);
    if (__getLastError(device) == 3) {
        atomic_store(&failed, 1);
    }
}

static void onConnectionFailed(int32_t id) {
    (void)id;
    atomic_store(&failed, 1);
}

static void onCharacteristicChanged(int32_t id, const unsigned char* bytes, uint64_t length, const char* changed,
                                    const char* ofService) {
    (void)id;
    printf("%s/%s: \"%.*s\"\n", ofService, changed, (int)length, (const char*)bytes);
    fflush(stdout);
    atomic_fetch_add(&received, 1);
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "Corvel Sensor";
    const char* service = argc > 3 ? argv[2] : "181A";
    const char* characteristic = argc > 3 ? argv[3] : "2A6E";
    const int count = argc > 4 ? atoi(argv[4]) : 3;
    device = __GetInstance(name, true, NULL, onConnectionFailed, onScanEnded, NULL, NULL, NULL, NULL,
                           onCharacteristicChanged);
    if (__getId(device) == 0) {
        fprintf(stderr, "Bluetooth Low Energy is not available here\n");
        return 1;
    }
    /* Asked before connecting: notifications are enabled as soon as the device is connected. */
    __subscribeCharact(device, service, characteristic);
    if (!__ScanNearbyDevices(device)) {
        fprintf(stderr, "the scan did not start (error %d)\n", (int)__getLastError(device));
        return 1;
    }
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 600 && atomic_load(&received) < count && !atomic_load(&failed); ++i) {
        nanosleep(&tenth, NULL);
    }
    __Disconnect(device);
    return atomic_load(&received) >= count ? 0 : 1;
}
