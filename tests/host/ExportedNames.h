/* The names of the 42 functions every plug-in library exports, written out
   here independently of the library's own export list, for the tests that
   check the dynamic symbol table and resolve the functions as a host does.
   Valid C and C++. */
#ifndef CORVEL_TESTS_EXPORTED_NAMES_H
#define CORVEL_TESTS_EXPORTED_NAMES_H

#define CORVEL_EXPORTED_FUNCTION_NAMES                                                                             \
    "__GetInstance", "__ScanNearbyDevices", "__Connect", "__Disconnect", "__startListening", "__isConnected",      \
        "__isDevicePaired", "__isBluetoothEnabled", "__getId", "__getLastError", "__setDeviceName",                \
        "__setDeviceAddress", "__getDeviceName", "__getDeviceAddress", "__getBluetoothDeviceName",                 \
        "__getBluetoothDeviceAddress", "__getBluetoothDeviceRssi", "__setTerminatorBasedStream",                   \
        "__setBytesTerminatorBasedStream", "__setLengthBasedStream", "__setFixedLengthBasedStream", "__sendData",  \
        "__sendBData", "__subscribeCharact", "__readCharacteristic", "__writeCharacteristic",                      \
        "__setTxCharacteristic", "__setRxCharacteristic", "__getNearbyDevicesList", "__getPairedDevicesList",      \
        "__getDevicesListLength", "__getDeviceListNameAt", "__getDeviceListAddressAt", "__getDeviceListRssiAt",    \
        "__getGattServices", "__getServiceAt", "__getServiceName", "__getGattServiceCharacteristics",              \
        "__getCharacteristicAt", "__GetIStreamManagerInstance", "__setCustomStreamManager", "__InvokeOnDataReceived"

#endif
