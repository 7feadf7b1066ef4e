#ifndef CORVEL_SIM_H
#define CORVEL_SIM_H

/*
 * Control functions of the simulated radio, exported by libcorvel-sim.so next
 * to the plug-in's own functions. Usable from C and C++.
 *
 * Handles are int values of 1 and up, unique across the whole world (a Low
 * Energy peripheral, a service, a characteristic and a Classic device never
 * share one); a function given an unknown handle does nothing and returns 0
 * (or null). Every text argument may be null where a name may be absent, and
 * is copied before the call returns. Every function may be called from any
 * thread. Platform callbacks run only inside corvel_sim_run, on its caller's
 * thread, except the write observer, which runs inside the write itself.
 */

#include <stdint.h>

#ifdef __cplusplus
#define CORVEL_SIM_API extern "C" __attribute__((visibility("default")))
extern "C" {
#else
#define CORVEL_SIM_API __attribute__((visibility("default")))
#endif

/* ---- World and virtual time ---- */

/* Removes every virtual device as if all went out of range at once: every link ends as the platform reports a lost device (a connected peripheral's disconnected callback, an unanswered connection request's failed-to-connect callback, an open or opening RFCOMM channel's closed callback), on the next turn; the radio's other queued callbacks are discarded (tasks the plug-in posted stay). A running inquiry ends as aborted. Radios back to defaults: LE state 5, identifiers available, Classic on, inquiry length 10.24 s, no MTU limit, no write observer. */
CORVEL_SIM_API void corvel_sim_reset(void);
/* Virtual seconds since the process started (starts at 0). */
CORVEL_SIM_API double corvel_sim_now(void);
/* Advances virtual time by seconds (negative or not finite: 0), running every task due in the window in time order, FIFO among equal times, tasks posted meanwhile included; a call from inside a running task returns at once. After 1,000,000 tasks at one virtual instant it stops there, with one line on standard error, and returns. */
CORVEL_SIM_API void corvel_sim_run(double seconds);
/* Number of queued tasks, due or not. */
CORVEL_SIM_API int corvel_sim_pending(void);

/* ---- Low Energy (properties: 0x02 read, 0x04 write without response, 0x08 write, 0x10 notify, 0x20 indicate) ---- */

/* Sets the central's state (2 unsupported, 4 off, 5 on, other: not yet usable); every central with a delegate gets a state update next turn. */
CORVEL_SIM_API void corvel_sim_ble_set_state(int state);
/* 0: the system offers no peripheral identifiers, peripherals report none; non-zero: they do. */
CORVEL_SIM_API void corvel_sim_ble_set_identifiers(int available);
/* 1 while a central scans (from the call that starts a scan to the call that stops it), else 0. */
CORVEL_SIM_API int corvel_sim_ble_is_scanning(void);
/* A new peripheral; name null: advertises without one; identifier null: a fresh deterministic 36-character upper-case UUID text. Returns its handle. */
CORVEL_SIM_API int corvel_sim_ble_add_peripheral(const char* name, const char* identifier);
/* Changes (null: removes) the name the peripheral reports from now on. */
CORVEL_SIM_API void corvel_sim_ble_set_name(int p, const char* name);
/* The peripheral's identifier text (upper case, valid until the next reset), or null. */
CORVEL_SIM_API const char* corvel_sim_ble_identifier(int p);
/* One advertisement: a discovery callback next turn to each central scanning both now and when the callback runs. */
CORVEL_SIM_API void corvel_sim_ble_advertise(int p, int rssi);
/* Adds a service (UUID reported in upper case, 4 digits stay 4 digits); returns its handle, 0 for a null UUID. */
CORVEL_SIM_API int corvel_sim_ble_add_service(int p, const char* uuid);
/* Adds a characteristic to the service, in order; returns its handle, 0 for a null UUID. */
CORVEL_SIM_API int corvel_sim_ble_add_characteristic(int service, const char* uuid, unsigned properties);
/* 0: services and characteristics reported a turn after each request; 1: already known at connection; 2: service discovery fails. */
CORVEL_SIM_API void corvel_sim_ble_set_discovery(int p, int mode);
/* 0: connected callback 0.001 s (virtual) after the request; 1: a connection request is never answered (until the central cancels it); 2: failed-to-connect callback 0.001 s after the request. */
CORVEL_SIM_API void corvel_sim_ble_set_connect_mode(int p, int mode);
/* 1 while the platform link to the peripheral is up, else 0. */
CORVEL_SIM_API int corvel_sim_ble_is_connected(int p);
/* The ATT MTU of the peripheral's links. 0 (default): no limit. 23 or more: the longest write is mtu - 3 bytes without response and 512 with response; a longer write reaches the device cut to that length (the write observer sees the cut bytes), the rest is lost. Other values count as 23. */
CORVEL_SIM_API void corvel_sim_ble_set_mtu(int p, int mtu);
/* 0 (default): writes are taken at once. 1 or more: the links take at most that many writes without response per virtual millisecond (then "can send without response" is false, and the ready callback follows at the next millisecond; a write without response given while it is false is lost and counted), and one write with response at a time per characteristic, answered 0.001 s after it is taken (another given meanwhile is refused as "in progress" and counted). The write observer sees only the writes a link took. */
CORVEL_SIM_API void corvel_sim_ble_set_link_pace(int p, int writes_per_ms);
/* Writes lost or refused on the peripheral's links since the last reset (see corvel_sim_ble_set_link_pace). */
CORVEL_SIM_API int corvel_sim_ble_lost_writes(int p);
/* The peripheral drops the link now: notifications stop, its queued GATT callbacks are discarded, disconnected callback next turn (nothing if not connected). */
CORVEL_SIM_API void corvel_sim_ble_disconnect(int p);
/* The value served on read; bytes null or length < 0: no value; length 0 with a pointer: an empty value. */
CORVEL_SIM_API void corvel_sim_ble_set_value(int c, const unsigned char* bytes, int length);
/* The peripheral sends a new value (also served on read): a value update next turn, only if notifications are on now. */
CORVEL_SIM_API void corvel_sim_ble_notify(int c, const unsigned char* bytes, int length);
/* 1 once the central enabled notifications on c and while the link is up, else 0. */
CORVEL_SIM_API int corvel_sim_ble_is_notifying(int c);
/* The next request to enable notifications on c is answered with this error and they stay off (null: no scripted error). */
CORVEL_SIM_API void corvel_sim_ble_set_notify_error(int c, const char* description);
/* Every write to from is sent back as a notification of to (same peripheral; to may equal from; to 0: stop). */
CORVEL_SIM_API void corvel_sim_ble_loopback(int from, int to);

/* ---- Classic ---- */

/* Classic radio power; also what a plain central reports as its state (5 on, 4 off). */
CORVEL_SIM_API void corvel_sim_classic_set_power(int on);
/* Length in seconds of inquiries started from now on (negative: 0). */
CORVEL_SIM_API void corvel_sim_classic_set_inquiry_length(double seconds);
/* A new device; address as the platform writes it (null: none); paired: among the paired devices; in_range: found by inquiries. Returns its handle. */
CORVEL_SIM_API int corvel_sim_classic_add_device(const char* name, const char* address, int rssi, int paired, int in_range);
/* Lists the device among the paired devices (non-zero) or not (0), from now on. */
CORVEL_SIM_API void corvel_sim_classic_set_paired(int d, int paired);
/* Makes inquiries started from now on find the device (non-zero) or not (0). */
CORVEL_SIM_API void corvel_sim_classic_set_in_range(int d, int in_range);
/* Appends a service record; channel 0..255: its RFCOMM channel; below 0: a record without one. */
CORVEL_SIM_API void corvel_sim_classic_add_service_record(int d, int channel);
/* 0: opens complete with status 0, 0.001 s (virtual) after the request; 1: complete with a non-zero status 0.001 s after it; 2: refused at once; 3: never complete (until the plug-in closes the channel). */
CORVEL_SIM_API void corvel_sim_classic_set_open_mode(int d, int mode);
/* The channel number of the device's open RFCOMM channel, or -1. */
CORVEL_SIM_API int corvel_sim_classic_open_channel(int d);
/* The device sends bytes on its open channel: a data callback next turn (length 0: one with no bytes; nothing without an open channel). */
CORVEL_SIM_API void corvel_sim_classic_send(int d, const unsigned char* bytes, int length);
/* The device closes its channel: the closed callback next turn. */
CORVEL_SIM_API void corvel_sim_classic_close(int d);
/* Non-zero: the device sends back everything it receives. */
CORVEL_SIM_API void corvel_sim_classic_loopback(int d, int on);

/* ---- Observing writes ---- */

/* target: peripheral or Classic device handle; characteristic: its handle, 0 for RFCOMM; type 0 with response, 1 without, 2 RFCOMM. */
typedef void (*corvel_sim_write_fn)(void* context, int target, int characteristic, const unsigned char* bytes,
                                    uint64_t length, int type);
/* Called once for every write that reaches a virtual device, inside the write, in call order (null: no observer). */
CORVEL_SIM_API void corvel_sim_on_write(corvel_sim_write_fn fn, void* context);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_SIM_H */
