/* The public headers compiled as C. Each exported function is assigned,
   without a cast, to a pointer of the C type a host would write by hand from
   the contract, so a changed type in corvel.h fails to compile here. */

#include "corvel/corvel.h"
#include "corvel/corvel_sim.h"
#include "corvel_header_c.h"

#include <stddef.h>

/* Holds the flag to one byte, then checks the C interface in two steps. The take_ pointers are the
   compile-time step: their initialisers bring every declared type face to face with a handwritten
   one. corvel_c_exported_count is the run-time step and walks the same pointers in one array, so a
   new export needs a typedef that fits, a pointer and an array entry.
   corvel_c_instance_with_radio_byte calls through one of these pointers with the flag retyped as
   unsigned char, which relies on the size asserted here. */
_Static_assert(sizeof(bool) == 1, "flags cross the interface as one byte");

/* Name, radio flag, then eight callbacks in the order the host passes them. The first three
   callbacks have the same type, so swapping two of them in the header would still compile here;
   the other five are only partly told apart, since the fourth and the sixth also match. */
typedef void* (*get_instance_fn)(const char*, bool, void (*)(int32_t), void (*)(int32_t), void (*)(int32_t),
                                 void (*)(int32_t, const char*), void (*)(int32_t, const unsigned char*, uint64_t),
                                 void (*)(int32_t, const char*), void (*)(int32_t, const char*, const char*),
                                 void (*)(int32_t, const unsigned char*, uint64_t, const char*, const char*));
/* Handles are plain void* in all these types, so the compiler cannot tell an instance from a list
   or a bridge; that check is left to run time. */
typedef bool (*handle_flag_fn)(void*);
typedef void (*handle_fn)(void*);
typedef int32_t (*handle_int_fn)(void*);
typedef void (*handle_text_in_fn)(void*, const char*);
typedef const char* (*handle_text_out_fn)(void*);
typedef void (*text_flag_in_fn)(void*, const char*, bool);
/* Byte lengths going into the library are int32_t and can therefore be negative, while the
   callbacks above receive theirs as uint64_t. */
typedef void (*bytes_flag_in_fn)(void*, const unsigned char*, int32_t, bool);
typedef void (*int_in_fn)(void*, int32_t);
typedef void (*bytes_in_fn)(void*, const unsigned char*, int32_t);
typedef void (*two_texts_in_fn)(void*, const char*, const char*);
typedef void (*bytes_two_texts_in_fn)(void*, const unsigned char*, int32_t, const char*, const char*);
typedef void* (*handle_list_fn)(void*);
typedef uint64_t (*list_length_fn)(void*);
/* The index is a signed 32-bit value although list_length_fn returns uint64_t, so a host that
   loops up to the length has to narrow it first. */
typedef const char* (*list_text_fn)(void*, int32_t);
typedef int32_t (*list_int_fn)(void*, int32_t);
/* The list is the return value and its length comes back through the int64_t pointer, unlike the
   device lists, whose length has a function of its own. */
typedef void* (*list_counted_fn)(void*, int64_t*);
typedef void* (*list_item_fn)(void*, int32_t);
/* The first callback returns a buffer and reports its size through the int64_t pointer. The last
   one hands the host a void* along with the id; that pointer is the handle to pass to
   __InvokeOnDataReceived. */
typedef void* (*stream_manager_fn)(int32_t, unsigned char* (*)(int32_t, const unsigned char*, uint64_t, int64_t*),
                                   void (*)(int32_t, const unsigned char*, uint64_t), void (*)(int32_t, void*));
typedef void (*two_handles_fn)(void*, void*);

/* These initialisers must stay without casts: a cast would accept a function of another type and
   the comparison would be lost. */
static const get_instance_fn take_GetInstance = __GetInstance;
static const handle_flag_fn take_ScanNearbyDevices = __ScanNearbyDevices;
static const handle_fn take_Connect = __Connect;
static const handle_fn take_Disconnect = __Disconnect;
static const handle_fn take_startListening = __startListening;
static const handle_flag_fn take_isConnected = __isConnected;
static const handle_flag_fn take_isDevicePaired = __isDevicePaired;
static const handle_flag_fn take_isBluetoothEnabled = __isBluetoothEnabled;
static const handle_int_fn take_getId = __getId;
static const handle_int_fn take_getLastError = __getLastError;
static const handle_text_in_fn take_setDeviceName = __setDeviceName;
static const handle_text_in_fn take_setDeviceAddress = __setDeviceAddress;
static const handle_text_out_fn take_getDeviceName = __getDeviceName;
static const handle_text_out_fn take_getDeviceAddress = __getDeviceAddress;
static const handle_text_out_fn take_getBluetoothDeviceName = __getBluetoothDeviceName;
static const handle_text_out_fn take_getBluetoothDeviceAddress = __getBluetoothDeviceAddress;
static const handle_int_fn take_getBluetoothDeviceRssi = __getBluetoothDeviceRssi;
static const text_flag_in_fn take_setTerminatorBasedStream = __setTerminatorBasedStream;
static const bytes_flag_in_fn take_setBytesTerminatorBasedStream = __setBytesTerminatorBasedStream;
static const handle_fn take_setLengthBasedStream = __setLengthBasedStream;
static const int_in_fn take_setFixedLengthBasedStream = __setFixedLengthBasedStream;
static const handle_text_in_fn take_sendData = __sendData;
static const bytes_in_fn take_sendBData = __sendBData;
static const two_texts_in_fn take_subscribeCharact = __subscribeCharact;
static const two_texts_in_fn take_readCharacteristic = __readCharacteristic;
static const bytes_two_texts_in_fn take_writeCharacteristic = __writeCharacteristic;
static const two_texts_in_fn take_setTxCharacteristic = __setTxCharacteristic;
static const two_texts_in_fn take_setRxCharacteristic = __setRxCharacteristic;
static const handle_list_fn take_getNearbyDevicesList = __getNearbyDevicesList;
static const handle_list_fn take_getPairedDevicesList = __getPairedDevicesList;
static const list_length_fn take_getDevicesListLength = __getDevicesListLength;
static const list_text_fn take_getDeviceListNameAt = __getDeviceListNameAt;
static const list_text_fn take_getDeviceListAddressAt = __getDeviceListAddressAt;
static const list_int_fn take_getDeviceListRssiAt = __getDeviceListRssiAt;
static const list_counted_fn take_getGattServices = __getGattServices;
static const list_item_fn take_getServiceAt = __getServiceAt;
static const handle_text_out_fn take_getServiceName = __getServiceName;
static const list_counted_fn take_getGattServiceCharacteristics = __getGattServiceCharacteristics;
static const list_text_fn take_getCharacteristicAt = __getCharacteristicAt;
static const stream_manager_fn take_GetIStreamManagerInstance = __GetIStreamManagerInstance;
/* Both parameters are void*, so this type does not fix which comes first; callers pass the
   instance and then the bridge. */
static const two_handles_fn take_setCustomStreamManager = __setCustomStreamManager;
static const bytes_in_fn take_InvokeOnDataReceived = __InvokeOnDataReceived;

/* Puts all the pointers into one array and counts those that are not null. The array has 42
   entries, one for each take_ pointer above, so the full result is 42. */
int corvel_c_exported_count(void) {
    /* The pointers have many different types and an array needs one. C lets a function pointer be
       converted to another function pointer type and compared with NULL; nothing is called through
       any_fn. */
    typedef void (*any_fn)(void);
    const any_fn taken[] = {
        (any_fn)take_GetInstance, (any_fn)take_ScanNearbyDevices, (any_fn)take_Connect, (any_fn)take_Disconnect,
        (any_fn)take_startListening, (any_fn)take_isConnected, (any_fn)take_isDevicePaired,
        (any_fn)take_isBluetoothEnabled, (any_fn)take_getId, (any_fn)take_getLastError, (any_fn)take_setDeviceName,
        (any_fn)take_setDeviceAddress, (any_fn)take_getDeviceName, (any_fn)take_getDeviceAddress,
        (any_fn)take_getBluetoothDeviceName, (any_fn)take_getBluetoothDeviceAddress,
        (any_fn)take_getBluetoothDeviceRssi, (any_fn)take_setTerminatorBasedStream,
        (any_fn)take_setBytesTerminatorBasedStream, (any_fn)take_setLengthBasedStream,
        (any_fn)take_setFixedLengthBasedStream, (any_fn)take_sendData, (any_fn)take_sendBData,
        (any_fn)take_subscribeCharact, (any_fn)take_readCharacteristic, (any_fn)take_writeCharacteristic,
        (any_fn)take_setTxCharacteristic, (any_fn)take_setRxCharacteristic, (any_fn)take_getNearbyDevicesList,
        (any_fn)take_getPairedDevicesList, (any_fn)take_getDevicesListLength, (any_fn)take_getDeviceListNameAt,
        (any_fn)take_getDeviceListAddressAt, (any_fn)take_getDeviceListRssiAt, (any_fn)take_getGattServices,
        (any_fn)take_getServiceAt, (any_fn)take_getServiceName, (any_fn)take_getGattServiceCharacteristics,
        (any_fn)take_getCharacteristicAt, (any_fn)take_GetIStreamManagerInstance,
        (any_fn)take_setCustomStreamManager, (any_fn)take_InvokeOnDataReceived,
    };
    int count = 0;
    /* The bound comes from the array itself, so an added entry is counted without a change here. */
    for (size_t i = 0; i < sizeof taken / sizeof taken[0]; ++i) {
        if (taken[i] != NULL) ++count;
    }
    return count;
}

/* A host in another language passes the radio flag as a plain byte. */
typedef void* (*raw_get_instance_fn)(const char*, unsigned char, corvel_on_connected_fn, corvel_on_connection_failed_fn,
                                     corvel_on_scan_ended_fn, corvel_on_data_received_fn,
                                     corvel_on_binary_data_received_fn, corvel_on_service_not_found_fn,
                                     corvel_on_characteristic_not_found_fn, corvel_on_characteristic_changed_fn);

void* corvel_c_instance_with_radio_byte(const char* name, unsigned char radio) {
    /* volatile: an optimising compiler must not see through the pointer and
       refuse the call; a host in another language makes exactly this call. */
    const raw_get_instance_fn volatile get = (raw_get_instance_fn)(void (*)(void))take_GetInstance;
    return get(name, radio, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
}
