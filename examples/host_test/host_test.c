/* host_test.c: a host's test on the simulated radio, linked with libcorvel-sim.so. */
#include <corvel/corvel.h>
#include <corvel/corvel_sim.h>

#include <stdio.h>
#include <string.h>

static int connected;
static int echoed;

static void onConnected(int32_t id) {
    (void)id;
    ++connected;
}

static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    (void)id;
    echoed += length == 4 && memcmp(bytes, "ping", 4) == 0;
}

int main(void) {
    /* A peripheral with the FFE0 serial service; its characteristic echoes what it is sent. */
    int thermometer = corvel_sim_ble_add_peripheral("Thermometer", NULL);
    int service = corvel_sim_ble_add_service(thermometer, "FFE0");
    int data = corvel_sim_ble_add_characteristic(service, "FFE1", 0x08 | 0x10); /* write, notify */
    corvel_sim_ble_loopback(data, data);

    void* device = __GetInstance("Thermometer", true, onConnected, NULL, NULL, NULL, onBinaryDataReceived,
                                 NULL, NULL, NULL);
    __setTerminatorBasedStream(device, "\n", true);
    __ScanNearbyDevices(device);
    corvel_sim_ble_advertise(thermometer, -50); /* seen only while a scan runs */
    corvel_sim_run(6.0);                        /* the whole 5-second scan */
    __Connect(device);
    corvel_sim_run(0.01); /* connection (answered after 0.001 s), GATT discovery, OnConnected */
    __startListening(device);
    __sendData(device, "ping");
    corvel_sim_run(0.0); /* the write, the echo, OnBinaryDataReceived */

    printf("connected %d, echoed %d\n", connected, echoed);
    return connected == 1 && echoed == 1 ? 0 : 1;
}
