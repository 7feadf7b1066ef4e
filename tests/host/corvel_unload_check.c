/* A host that unloads the plug-in while it is still in use: a second thread
   reads a text getter, the host calls dlclose (with a live instance and a scan
   under way), and only then does the thread end and the instance's scan time
   run out. The plug-in's per-thread text storage is released as that thread
   ends, and its own threads keep running, so the library must still be
   mapped; the process must end normally. Usage: corvel_unload_check
   <library>. Exit status 0 on success; each problem is printed to standard
   error. */

#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "corvel/corvel.h"
#include "library_check.h"

typedef void* (*get_instance_fn)(const char*, bool, corvel_on_connected_fn, corvel_on_connection_failed_fn,
                                 corvel_on_scan_ended_fn, corvel_on_data_received_fn,
                                 corvel_on_binary_data_received_fn, corvel_on_service_not_found_fn,
                                 corvel_on_characteristic_not_found_fn, corvel_on_characteristic_changed_fn);
typedef const char* (*handle_text_fn)(void*);
typedef bool (*scan_fn)(void*);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int stage = 0; /* 1: the thread has read; 2: the library is closed */
static handle_text_fn getDeviceName;
static void* handle;
static int failures = 0;

static void waitFor(int wanted) {
    pthread_mutex_lock(&lock);
    while (stage < wanted) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
}

static void advance(int to) {
    pthread_mutex_lock(&lock);
    stage = to;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

static void* reader(void* unused) {
    (void)unused;
    const char* name = getDeviceName(handle);
    if (name == NULL || strcmp(name, "unloaded") != 0) {
        fprintf(stderr, "__getDeviceName from the second thread gave %s\n", name ? name : "null");
        pthread_mutex_lock(&lock);
        ++failures;
        pthread_mutex_unlock(&lock);
    }
    advance(1);
    /* The thread ends only after the host has unloaded the library. */
    waitFor(2);
    return NULL;
}

int main(int argc, char** argv) {
    void* library = openCheckedLibrary(argc, argv);
    get_instance_fn getInstance;
    scan_fn scan;
    if (!CORVEL_RESOLVE(library, "__GetInstance", getInstance) ||
        !CORVEL_RESOLVE(library, "__getDeviceName", getDeviceName) ||
        !CORVEL_RESOLVE(library, "__ScanNearbyDevices", scan)) {
        fprintf(stderr, "missing exported functions\n");
        return 1;
    }
    handle = getInstance("unloaded", false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    if (handle == NULL) {
        fprintf(stderr, "__GetInstance returned null\n");
        return 1;
    }
    /* A scan keeps the plug-in's own machinery busy across the unload (where
       there is a radio to scan with). */
    (void)scan(handle);

    pthread_t thread;
    if (pthread_create(&thread, NULL, reader, NULL) != 0) {
        fprintf(stderr, "pthread_create failed\n");
        return 1;
    }
    waitFor(1);
    if (dlclose(library) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        ++failures;
    }
    advance(2);
    pthread_join(thread, NULL);
    /* The plug-in's own threads go on after the unload. */
    struct timespec pause = {0, 400 * 1000 * 1000};
    nanosleep(&pause, NULL);
    return failures == 0 ? 0 : 1;
}
