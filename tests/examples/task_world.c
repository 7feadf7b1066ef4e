/*
 * The task world: the simulated radio with the devices the task examples
 * (examples/tasks) talk to by default, built into a second build of each
 * example, linked with libcorvel-sim.so in place of libcorvel.so, so that the
 * example's own source runs unchanged:
 *
 *   "Corvel Sensor"   Low Energy: 180A/2A29 reads "Corvel"; FFE0/FFE1 takes
 *                     writes (each printed as `sensor got "..."`); 181A/2A6E
 *                     notifies "21.0", "21.5", "22.0", ... once a second.
 *   "Corvel Lamp"     Low Energy, advertising only.
 *   "Corvel Classic"  Classic, paired, RFCOMM channel 4, echoes.
 *
 * A thread runs the virtual clock five times faster than real time (a scan
 * takes one real second), so the callbacks arrive on another thread than the
 * example's, as on a real radio.
 */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel_sim.h>

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

static int sensor;
static int lamp;
static int writable;
static int temperature;
static pthread_t clockThread;
static atomic_int running;

static void onWrite(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                    int type) {
    (void)context;
    (void)target;
    (void)type;
    if (characteristic == writable) {
        printf("sensor got \"%.*s\"\n", (int)length, (const char*)bytes);
    }
}

static void* runClock(void* unused) {
    (void)unused;
    const struct timespec step = {0, 20000000}; /* 20 ms of real time, 100 ms of virtual time */
    double nextSecond = 0.0;
    int tenths = 210;
    while (atomic_load(&running)) {
        if (corvel_sim_now() >= nextSecond) {
            nextSecond = corvel_sim_now() + 1.0;
            if (corvel_sim_ble_is_scanning()) {
                corvel_sim_ble_advertise(sensor, -52);
                corvel_sim_ble_advertise(lamp, -70);
            }
            if (corvel_sim_ble_is_notifying(temperature)) {
                char value[16];
                const int length = snprintf(value, sizeof value, "%d.%d", tenths / 10, tenths % 10);
                corvel_sim_ble_notify(temperature, (const unsigned char*)value, length);
                tenths += 5;
            }
        }
        corvel_sim_run(0.1);
        nanosleep(&step, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void startWorld(void) {
    sensor = corvel_sim_ble_add_peripheral("Corvel Sensor", NULL);
    const int information = corvel_sim_ble_add_service(sensor, "180A");
    corvel_sim_ble_set_value(corvel_sim_ble_add_characteristic(information, "2A29", 0x02), /* read */
                             (const unsigned char*)"Corvel", 6);
    writable = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(sensor, "FFE0"), "FFE1", 0x08); /* write */
    temperature = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(sensor, "181A"), "2A6E",
                                                    0x02 | 0x10); /* read, notify */
    lamp = corvel_sim_ble_add_peripheral("Corvel Lamp", NULL);

    const int classic = corvel_sim_classic_add_device("Corvel Classic", "00:1A:7D:DA:71:13", -60, 1, 1);
    corvel_sim_classic_add_service_record(classic, 4);
    corvel_sim_classic_loopback(classic, 1);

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
