/* Compiled as C: keeps corvel_sim.h valid C and checks the functions link from C. */

#include "corvel/corvel_sim.h"

#include <stddef.h>

struct c_write_count {
    int writes;
    uint64_t bytes;
};

static void c_count_write(void* context, int target, int characteristic, const unsigned char* data, uint64_t length,
                          int type) {
    struct c_write_count* count = (struct c_write_count*)context;
    (void)target;
    (void)characteristic;
    (void)data;
    (void)type;
    count->writes += 1;
    count->bytes += length;
}

static struct c_write_count c_writes;

/* Builds a small world from C; returns the peripheral's handle and passes the others out. */
int sim_api_c_build_world(int* characteristic, int* device) {
    const unsigned char value[2] = {0x4F, 0x4B};
    int peripheral = corvel_sim_ble_add_peripheral("From C", NULL);
    int service = corvel_sim_ble_add_service(peripheral, "ffe0");
    *characteristic = corvel_sim_ble_add_characteristic(service, "ffe1", 0x1Au);
    corvel_sim_ble_set_value(*characteristic, value, 2);
    corvel_sim_ble_set_discovery(peripheral, 1);
    corvel_sim_ble_set_link_pace(peripheral, 1);
    *device = corvel_sim_classic_add_device("C Device", "00-11-22-33-44-55", -42, 1, 1);
    corvel_sim_classic_add_service_record(*device, 4);
    corvel_sim_classic_loopback(*device, 1);
    c_writes.writes = 0;
    c_writes.bytes = 0;
    corvel_sim_on_write(c_count_write, &c_writes);
    return peripheral;
}

int sim_api_c_writes(void) { return c_writes.writes; }

int sim_api_c_lost_writes(int peripheral) { return corvel_sim_ble_lost_writes(peripheral); }

uint64_t sim_api_c_written_bytes(void) { return c_writes.bytes; }
