/* A host's test on the simulated radio, linked with corvel::sim: a Low Energy
   peripheral with the FFE0 serial service echoes one line-framed message. */
#include "library_path.h"

#include <corvel/corvel.h>
#include <corvel/corvel_sim.h>

/* Scans for the peripheral by name, connects, sends one message and lets the callbacks count what
   came back. The simulation is run after each step that needs time to take effect, and the exit
   code is 0 only for exactly one connection and one matching echo. */
static int connected;
static int echoed;

static void onConnected(int32_t id) {
    (void)id;
    ++connected;
}

static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    (void)id;
    /* Length 7 means the newline framing has been taken off again. It is tested first so that
       memcmp does not read past a shorter message. */
    echoed += length == 7 && memcmp(bytes, "consume", 7) == 0;
}

int main(void) {
    const int peripheral = corvel_sim_ble_add_peripheral("Consumer Echo", NULL);
    const int data = corvel_sim_ble_add_characteristic(corvel_sim_ble_add_service(peripheral, "FFE0"), "FFE1", 0x18);
    corvel_sim_ble_loopback(data, data);

    void* device = __GetInstance("Consumer Echo", true, onConnected, NULL, NULL, NULL, onBinaryDataReceived, NULL,
                                 NULL, NULL);
    __setTerminatorBasedStream(device, "\n", true);
    __ScanNearbyDevices(device);
    corvel_sim_ble_advertise(peripheral, -40);
    corvel_sim_run(6.0);
    __Connect(device);
    corvel_sim_run(0.0);
    __startListening(device);
    __sendData(device, "consume");
    corvel_sim_run(0.0);

    printLibraryOf("libcorvel-sim", (AnyFunction)corvel_sim_reset);
    printf("connected %d, echoed %d\n", connected, echoed);
    return connected == 1 && echoed == 1 ? 0 : 1;
}
