/* scan.c: a 5-second Low Energy scan, then every device it heard.
   Linked with libcorvel.so:  scan */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static atomic_int scanEnded;

static void onScanEnded(int32_t id) {
    (void)id;
    atomic_store(&scanEnded, 1);
}

int main(void) {
    /* Any name: this instance only scans. */
    void* radio = __GetInstance("", true, NULL, NULL, onScanEnded, NULL, NULL, NULL, NULL, NULL);
    if (__getId(radio) == 0 || !__ScanNearbyDevices(radio)) {
        fprintf(stderr, "Bluetooth Low Energy is not available here\n");
        return 1;
    }
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 100 && !atomic_load(&scanEnded); ++i) {
        nanosleep(&tenth, NULL);
    }
    /* The list belongs to the plug-in: read it right away. */
    void* devices = __getNearbyDevicesList(radio);
    const uint64_t count = __getDevicesListLength(devices);
    for (int32_t i = 0; (uint64_t)i < count; ++i) {
        printf("%-36s %4d  %s\n", __getDeviceListAddressAt(devices, i), (int)__getDeviceListRssiAt(devices, i),
               __getDeviceListNameAt(devices, i));
    }
    printf("%d devices\n", (int)count);
    return atomic_load(&scanEnded) ? 0 : 1;
}
