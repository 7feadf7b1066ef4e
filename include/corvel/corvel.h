/*
 * Corvel: Bluetooth access for a host application, one remote device per
 * instance, over Bluetooth Classic (RFCOMM) or Bluetooth Low Energy (GATT).
 *
 * Conventions of every function below:
 * - Handles (instance, device list, service list, service, characteristic
 *   list, stream manager, invoker) are owned by the plug-in and live until the
 *   process ends; the host never frees them.
 * - Texts in are NUL-terminated UTF-8 and copied before the call returns;
 *   bytes that are not valid UTF-8 give the empty text.
 * - Bytes in are a pointer and a signed 32-bit length; a length of 0 or less
 *   gives no bytes and the pointer is not read.
 * - Texts out are owned by the plug-in; copy them before the next call.
 * - Failures of an operation are never reported through its result: read them
 *   once with __getLastError. A null or unknown handle, a null text, null
 *   bytes with a positive length or an index outside a list give null, 0 or
 *   false and change nothing.
 * - Callbacks run synchronously on the thread that raises the event; the
 *   bytes and texts passed are valid only until the callback returns. A
 *   callback may call any function of this header. A null callback pointer
 *   means that event is not delivered.
 * - Every function may be called from any thread.
 */
#ifndef CORVEL_CORVEL_H
#define CORVEL_CORVEL_H

#include <stdbool.h>
#include <stdint.h>

/* Marks the exported functions; everything else in the plug-in stays hidden. */
#define CORVEL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* A flag in: one byte, zero false and any other value true. Hosts pass a C
   bool; the plug-in itself reads the whole byte, whatever bits are set. */
#ifdef CORVEL_INSIDE_PLUGIN
typedef unsigned char corvel_flag_in;
#else
typedef bool corvel_flag_in;
#endif

/* Event callbacks; `id` is the instance id of __getId. */
typedef void (*corvel_on_connected_fn)(int32_t id);
typedef void (*corvel_on_connection_failed_fn)(int32_t id);
typedef void (*corvel_on_scan_ended_fn)(int32_t id);
typedef void (*corvel_on_data_received_fn)(int32_t id, const char* text);
typedef void (*corvel_on_binary_data_received_fn)(int32_t id, const unsigned char* bytes, uint64_t length);
typedef void (*corvel_on_service_not_found_fn)(int32_t id, const char* service);
typedef void (*corvel_on_characteristic_not_found_fn)(int32_t id, const char* service, const char* characteristic);
typedef void (*corvel_on_characteristic_changed_fn)(int32_t id, const unsigned char* bytes, uint64_t length,
                                                    const char* characteristic, const char* service);

/* Host-defined framing callbacks; `id` is the one given to __GetIStreamManagerInstance. */
/* Frames outgoing data: stores the result's length in *resultLength and returns
   a buffer allocated with C++ new[] (the plug-in releases it with delete[]), or null. */
typedef unsigned char* (*corvel_format_data_to_send_fn)(int32_t id, const unsigned char* bytes, uint64_t length,
                                                        int64_t* resultLength);
typedef void (*corvel_handle_received_data_fn)(int32_t id, const unsigned char* bytes, uint64_t length);
typedef void (*corvel_set_invoke_on_data_received_fn)(int32_t id, void* invoker);

/* Creates an instance for the named device (Low Energy when isLowEnergy, else Classic; a null name is the empty name); an instance whose radio cannot be set up still comes back, with id 0. */
CORVEL_API void* __GetInstance(const char* deviceName, corvel_flag_in isLowEnergy, corvel_on_connected_fn onConnected,
                               corvel_on_connection_failed_fn onConnectionFailed, corvel_on_scan_ended_fn onScanEnded,
                               corvel_on_data_received_fn onDataReceived,
                               corvel_on_binary_data_received_fn onBinaryDataReceived,
                               corvel_on_service_not_found_fn onServiceNotFound,
                               corvel_on_characteristic_not_found_fn onCharacteristicNotFound,
                               corvel_on_characteristic_changed_fn onCharacteristicChanged);

/* Starts a search for nearby devices; true when one was started (it ends with OnScanEnded). */
CORVEL_API bool __ScanNearbyDevices(void* handle);
/* Starts connecting; OnConnected or OnConnectionFailed follows. */
CORVEL_API void __Connect(void* handle);
/* Closes the connection; no event follows. */
CORVEL_API void __Disconnect(void* handle);
/* From now on received bytes reach the framing (needs a connection and a framing). */
CORVEL_API void __startListening(void* handle);
/* Whether the connection is up. */
CORVEL_API bool __isConnected(void* handle);
/* Searches for the device again, then tells whether it is paired. */
CORVEL_API bool __isDevicePaired(void* handle);
/* Whether the instance's radio is powered on. */
CORVEL_API bool __isBluetoothEnabled(void* handle);
/* The instance id carried by every event; 0 when the instance could not be built. */
CORVEL_API int32_t __getId(void* handle);
/* The number of the last failure (0 when none), clearing it. */
CORVEL_API int32_t __getLastError(void* handle);

/* Looks for the device by this name from now on, and searches for it. */
CORVEL_API void __setDeviceName(void* handle, const char* name);
/* Looks for the device by this address (stored in upper case) from now on, and searches for it. */
CORVEL_API void __setDeviceAddress(void* handle, const char* address);
/* The name looked for, or null when the device is looked for by address. */
CORVEL_API const char* __getDeviceName(void* handle);
/* The address looked for, or null when the device is looked for by name. */
CORVEL_API const char* __getDeviceAddress(void* handle);
/* The found device's name; the empty text when none was found. */
CORVEL_API const char* __getBluetoothDeviceName(void* handle);
/* The found device's address or identifier; the empty text when none was found. */
CORVEL_API const char* __getBluetoothDeviceAddress(void* handle);
/* The found device's signal strength; 127 when none was found. */
CORVEL_API int32_t __getBluetoothDeviceRssi(void* handle);

/* Frames messages ended by a terminator text; the first framing chosen stays. */
CORVEL_API void __setTerminatorBasedStream(void* handle, const char* terminator, corvel_flag_in appendTerminator);
/* Frames messages ended by a terminator byte sequence; the first framing chosen stays. */
CORVEL_API void __setBytesTerminatorBasedStream(void* handle, const unsigned char* terminator, int32_t length,
                                                corvel_flag_in appendTerminator);
/* Frames messages as 0x55 0x55, a 16-bit big-endian length and the payload; the first framing chosen stays. */
CORVEL_API void __setLengthBasedStream(void* handle);
/* Frames messages of a fixed length; the first framing chosen stays. */
CORVEL_API void __setFixedLengthBasedStream(void* handle, int32_t length);
/* Sends the text, UTF-8 encoded, as one framed message. */
CORVEL_API void __sendData(void* handle, const char* text);
/* Sends the bytes as one framed message. */
CORVEL_API void __sendBData(void* handle, const unsigned char* bytes, int32_t length);

/* Enables notifications of a characteristic (Low Energy). */
CORVEL_API void __subscribeCharact(void* handle, const char* service, const char* characteristic);
/* Reads a characteristic; the value arrives with OnCharacteristicChanged (Low Energy). */
CORVEL_API void __readCharacteristic(void* handle, const char* service, const char* characteristic);
/* Writes the bytes to a characteristic (Low Energy). */
CORVEL_API void __writeCharacteristic(void* handle, const unsigned char* bytes, int32_t length, const char* service,
                                      const char* characteristic);
/* Chooses the characteristic that sent messages are written to (Low Energy). */
CORVEL_API void __setTxCharacteristic(void* handle, const char* service, const char* characteristic);
/* Chooses the characteristic that received messages come from (Low Energy). */
CORVEL_API void __setRxCharacteristic(void* handle, const char* service, const char* characteristic);

/* The devices of the last completed search; the list's entries stay readable until this instance asks again. */
CORVEL_API void* __getNearbyDevicesList(void* handle);
/* The paired devices (Classic); null when the radio offers no such list. */
CORVEL_API void* __getPairedDevicesList(void* handle);
/* Number of entries of a device list; 0 for null. */
CORVEL_API uint64_t __getDevicesListLength(void* list);
/* Name of the entry at index; null outside the list. */
CORVEL_API const char* __getDeviceListNameAt(void* list, int32_t index);
/* Address or identifier of the entry at index; null outside the list. */
CORVEL_API const char* __getDeviceListAddressAt(void* list, int32_t index);
/* Signal strength of the entry at index; 0 outside the list. */
CORVEL_API int32_t __getDeviceListRssiAt(void* list, int32_t index);

/* The discovered GATT services; writes their number to *count (when not null). Null and 0 on failure. */
CORVEL_API void* __getGattServices(void* handle, int64_t* count);
/* The service at index of a service list; null outside the list. */
CORVEL_API void* __getServiceAt(void* services, int32_t index);
/* The service's UUID text in upper case. */
CORVEL_API const char* __getServiceName(void* service);
/* The service's characteristics; writes their number to *count (when not null). */
CORVEL_API void* __getGattServiceCharacteristics(void* service, int64_t* count);
/* The UUID text of the characteristic at index; null outside the list. */
CORVEL_API const char* __getCharacteristicAt(void* characteristics, int32_t index);

/* Creates a bridge to a host-defined framing; `id` is passed back to its three callbacks. */
CORVEL_API void* __GetIStreamManagerInstance(int32_t id, corvel_format_data_to_send_fn formatDataToSend,
                                             corvel_handle_received_data_fn handleReceivedData,
                                             corvel_set_invoke_on_data_received_fn setInvokeOnDataReceived);
/* Makes the bridge the instance's framing (setInvokeOnDataReceived runs before it returns); ignored once a framing was chosen. */
CORVEL_API void __setCustomStreamManager(void* handle, void* streamManager);
/* Hands one complete received message back; it reaches OnBinaryDataReceived before this returns. */
CORVEL_API void __InvokeOnDataReceived(void* invoker, const unsigned char* bytes, int32_t length);

#ifdef __cplusplus
}
#endif

#endif /* CORVEL_CORVEL_H */
