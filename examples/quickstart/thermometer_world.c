/*
 * libthermometer-world.so: the simulated radio with one virtual Low Energy
 * thermometer, for running the README's quick start without hardware. Load it
 * in place of libcorvel-sim.so (it links it, so dlsym finds the plug-in's
 * functions through it):
 *
 *   build/release/lib/thermometer build/release/lib/libthermometer-world.so
 *
 * "Thermometer" offers the FFE0 serial service and answers the line
 * "READ TEMP" with the line "21.5". A thread of this library runs the virtual
 * clock in step with real time and makes the thermometer advertise once a
 * second while a scan runs, so that the host's callbacks arrive on another
 * thread than the host's own, as on a real radio.
 */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel_sim.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

static int thermometer;
static int data;
static pthread_t clockThread;
static atomic_int running;

/* The line being received; writes arrive on the thread of the plug-in call that made them. */
static pthread_mutex_t requestLock = PTHREAD_MUTEX_INITIALIZER;
static char request[64];
static size_t requestLength;

static void onWrite(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                    int type) {
    (void)context;
    (void)target;
    (void)type;
    if (characteristic != data) {
        return;
    }
    pthread_mutex_lock(&requestLock);
    for (uint64_t i = 0; i < length; ++i) {
        if (bytes[i] != '\n') {
            if (requestLength < sizeof request) {
                request[requestLength++] = (char)bytes[i];
            }
            continue;
        }
        if (requestLength == 9 && memcmp(request, "READ TEMP", 9) == 0) {
            corvel_sim_ble_notify(data, (const unsigned char*)"21.5\n", 5);
        }
        requestLength = 0;
    }
    pthread_mutex_unlock(&requestLock);
}

static void* runClock(void* unused) {
    (void)unused;
    const struct timespec step = {0, 20000000}; /* 20 ms */
    double nextAdvertisement = 0.0;
    while (atomic_load(&running)) {
        if (corvel_sim_ble_is_scanning() && corvel_sim_now() >= nextAdvertisement) {
            corvel_sim_ble_advertise(thermometer, -55);
            nextAdvertisement = corvel_sim_now() + 1.0;
        }
        corvel_sim_run(0.02);
        nanosleep(&step, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void startWorld(void) {
    thermometer = corvel_sim_ble_add_peripheral("Thermometer", NULL);
    data = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(thermometer, "FFE0"), "FFE1", 0x08 | 0x10);
    corvel_sim_on_write(onWrite, NULL);
    atomic_store(&running, 1);
    if (pthread_create(&clockThread, NULL, runClock, NULL) != 0) {
        atomic_store(&running, 0);
    }
}

/* At exit, before libcorvel-sim.so goes: the clock stops between two steps. */
__attribute__((destructor)) static void stopWorld(void) {
    if (atomic_exchange(&running, 0)) {
        pthread_join(clockThread, NULL);
    }
    corvel_sim_on_write(NULL, NULL);
}
