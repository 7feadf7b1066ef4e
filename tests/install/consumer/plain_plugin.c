/* Linked with corvel::corvel: the plug-in loads with all its dependencies and
   answers calls that need no radio. */
#include <corvel/corvel.h>

#include <stdio.h>

int main(void) {
    const int answered = __getId(NULL) == 0 && __getLastError(NULL) == 0 && __getDevicesListLength(NULL) == 0 &&
                         __getDeviceListNameAt(NULL, 0) == NULL;
    printf("plain plug-in %s\n", answered ? "answers" : "gave wrong answers");
    return answered ? 0 : 1;
}
