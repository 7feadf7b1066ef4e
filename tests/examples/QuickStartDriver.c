/*
 * Runs the README's quick start, included unchanged, on the simulated radio:
 * a "Thermometer" peripheral with the FFE0 serial service answers the line
 * "READ TEMP" with the line "21.5". The quick start loads the library given as
 * argument with dlopen; the same library is linked here for its corvel_sim_*
 * functions, and the loader gives both the one copy, so they share the world.
 *
 * Exits 0 when the quick start's steps (scan, connect, listen, send) wrote its
 * line to the device; the answer then reaches its receive callback, which
 * prints it (checked by the caller).
 */
#include "example.c"

#include <corvel/corvel_sim.h>

static unsigned char written[64];
static uint64_t writtenLength;

static void onWrite(void* context, int target, int characteristic, const unsigned char* bytes, uint64_t length,
                    int type) {
    (void)context;
    (void)target;
    (void)characteristic;
    (void)type;
    writtenLength = length;
    memcpy(written, bytes, length < sizeof written ? (size_t)length : sizeof written);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s libcorvel-sim.so\n", argv[0]);
        return 2;
    }
    const int peripheral = corvel_sim_ble_add_peripheral("Thermometer", NULL);
    const int service = corvel_sim_ble_add_service(peripheral, "FFE0");
    const int data = corvel_sim_ble_add_characteristic(service, "FFE1", 0x08 | 0x10);
    corvel_sim_on_write(onWrite, NULL);

    if (!thermometerStart(argv[1])) {
        fprintf(stderr, "thermometerStart failed\n");
        return 1;
    }
    /* The peripheral advertises once a second through the scan; the rest of
       the quick start's steps run from its callbacks. */
    for (int second = 0; second < 7; ++second) {
        corvel_sim_ble_advertise(peripheral, -50);
        corvel_sim_run(1.0);
    }
    corvel_sim_on_write(NULL, NULL);

    const char* expected = "READ TEMP\n";
    if (writtenLength != strlen(expected) || memcmp(written, expected, strlen(expected)) != 0) {
        fprintf(stderr, "the device did not receive \"READ TEMP\\n\" (%llu bytes written)\n",
                (unsigned long long)writtenLength);
        return 1;
    }
    corvel_sim_ble_notify(data, (const unsigned char*)"21.5\n", 5);
    corvel_sim_run(0.0);
    fflush(stdout);
    return 0;
}
