/* no_radio.c: what a host sees from libcorvel.so on a machine without a radio. */
#include <corvel/corvel.h>

#include <stdio.h>

int main(void) {
    void* sensor = __GetInstance("Sensor", true, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    /* The error is read before the scan call, so the value printed is the one __GetInstance left
       behind. */
    const int32_t error = __getLastError(sensor);
    const bool scanning = __ScanNearbyDevices(sensor);
    printf("Low Energy: id %d, error %d, enabled %d, scan started %d\n", (int)__getId(sensor), (int)error,
           __isBluetoothEnabled(sensor), scanning);

    void* printer = __GetInstance("Printer", false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    const bool inquiring = __ScanNearbyDevices(printer);
    const bool paired = __isDevicePaired(printer);
    __Connect(printer);
    /* The scan, pairing and connect calls are statements of their own because C leaves the order
       of argument evaluation open; this way the error is read after __Connect has returned. */
    printf("Classic: id %d, enabled %d, scan started %d, paired %d, connect error %d\n", (int)__getId(printer),
           __isBluetoothEnabled(printer), inquiring, paired, (int)__getLastError(printer));
    return 0;
}
