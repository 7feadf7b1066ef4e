/* thermometer.c: asks a Low Energy thermometer for its temperature. The
   plug-in to load is the argument (default: libcorvel.so, found beside the
   program or on the loader's path). */
#define _POSIX_C_SOURCE 200809L
#include <corvel/corvel.h>

#include <dlfcn.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* The functions this host calls, as pointers of the types the header declares. */
static __typeof__(__GetInstance)* GetInstance;
static __typeof__(__getId)* getId;
static __typeof__(__ScanNearbyDevices)* ScanNearbyDevices;
static __typeof__(__setTerminatorBasedStream)* setTerminatorBasedStream;
static __typeof__(__Connect)* Connect;
static __typeof__(__startListening)* startListening;
static __typeof__(__sendData)* sendData;
static __typeof__(__getLastError)* getLastError;
static __typeof__(__Disconnect)* Disconnect;

static void* thermometer;  /* the instance: one remote device */
static atomic_int outcome; /* 0 while waiting, 1 answered, 2 failed */

/* dlsym gives an object pointer; copying it into the function pointer is the
   conversion POSIX guarantees. */
static bool resolve(void* plugin, const char* name, void* function) {
    void* address = dlsym(plugin, name);
    memcpy(function, &address, sizeof address);
    return address != NULL;
}

/* The callbacks run on the plug-in's thread, not on main's, and may arrive
   before the call that caused them has returned. Each may call any function
   of the plug-in. */
static void onScanEnded(int32_t id) {
    Connect(thermometer);
    if (getLastError(thermometer) == 3) { /* not ready: the scan did not see it */
        printf("[%d] Thermometer not found\n", id);
        atomic_store(&outcome, 2);
    }
}

static void onConnected(int32_t id) {
    printf("[%d] connected\n", id);
    startListening(thermometer);        /* received bytes now reach the framing */
    sendData(thermometer, "READ TEMP"); /* written as "READ TEMP\n" */
}

static void onConnectionFailed(int32_t id) {
    printf("[%d] connection failed or lost\n", id);
    atomic_store(&outcome, 2);
}

/* One call per complete message, without its terminator. The bytes are valid
   only during the call: copy what you keep. */
static void onBinaryDataReceived(int32_t id, const unsigned char* bytes, uint64_t length) {
    printf("[%d] received \"%.*s\"\n", id, (int)length, (const char*)bytes);
    atomic_store(&outcome, 1);
}

int main(int argc, char** argv) {
    const char* pluginPath = argc > 1 ? argv[1] : "libcorvel.so";
    void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
    if (plugin == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    if (!resolve(plugin, "__GetInstance", &GetInstance) || !resolve(plugin, "__getId", &getId) ||
        !resolve(plugin, "__ScanNearbyDevices", &ScanNearbyDevices) ||
        !resolve(plugin, "__setTerminatorBasedStream", &setTerminatorBasedStream) ||
        !resolve(plugin, "__Connect", &Connect) || !resolve(plugin, "__startListening", &startListening) ||
        !resolve(plugin, "__sendData", &sendData) || !resolve(plugin, "__getLastError", &getLastError) ||
        !resolve(plugin, "__Disconnect", &Disconnect)) {
        fprintf(stderr, "%s is not a Corvel plug-in\n", pluginPath);
        return 1;
    }

    /* Low Energy (true) or Classic (false). The callbacks come in this order:
       connected, connection failed, scan ended, text data, binary data,
       service not found, characteristic not found, characteristic changed.
       A null callback is not called. */
    thermometer = GetInstance("Thermometer", true, onConnected, onConnectionFailed, onScanEnded, NULL,
                              onBinaryDataReceived, NULL, NULL, NULL);
    if (getId(thermometer) == 0) { /* the radio could not be set up; there is no error number to read */
        fprintf(stderr, "Bluetooth Low Energy is not available here\n");
        return 1;
    }

    /* Choose the framing before connecting: messages end with a line feed,
       which is appended to every message sent. The first choice stays. */
    setTerminatorBasedStream(thermometer, "\n", true);

    /* A 5-second scan; at its end the instance knows the device and OnScanEnded follows. */
    if (!ScanNearbyDevices(thermometer)) {
        fprintf(stderr, "the scan did not start (error %d)\n", (int)getLastError(thermometer));
        return 1;
    }

    /* Everything else happens in the callbacks: wait for the answer, 20 s at most. */
    const struct timespec tenth = {0, 100000000};
    for (int i = 0; i < 200 && atomic_load(&outcome) == 0; ++i) {
        nanosleep(&tenth, NULL);
    }
    if (atomic_load(&outcome) == 0) {
        fprintf(stderr, "no answer within 20 s\n");
    }
    Disconnect(thermometer);
    return atomic_load(&outcome) == 1 ? 0 : 1;
}
