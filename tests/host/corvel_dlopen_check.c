/* Loads a plug-in library with dlopen, exactly as a host does, resolves every
   exported function by name, and makes one Classic instance through the
   resolved pointers. Usage: corvel_dlopen_check <library>. Exit status 0 on
   success; each problem is printed to standard error. */

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "ExportedNames.h"
#include "corvel/corvel.h"

static const char* const names[] = {CORVEL_EXPORTED_FUNCTION_NAMES};

typedef void* (*get_instance_fn)(const char*, bool, corvel_on_connected_fn, corvel_on_connection_failed_fn,
                                 corvel_on_scan_ended_fn, corvel_on_data_received_fn,
                                 corvel_on_binary_data_received_fn, corvel_on_service_not_found_fn,
                                 corvel_on_characteristic_not_found_fn, corvel_on_characteristic_changed_fn);
typedef int32_t (*handle_int_fn)(void*);
typedef const char* (*handle_text_fn)(void*);

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <library>\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int failures = 0;
    void* found[sizeof names / sizeof names[0]];
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        found[i] = dlsym(library, names[i]);
        if (found[i] == NULL) {
            fprintf(stderr, "missing: %s\n", names[i]);
            ++failures;
        }
    }
    if (failures > 0) return 1;

    get_instance_fn getInstance;
    handle_int_fn getId;
    handle_int_fn getLastError;
    handle_text_fn getDeviceName;
    /* POSIX guarantees that a dlsym result holds a function pointer's value. */
    memcpy(&getInstance, &found[0], sizeof getInstance);
    memcpy(&getId, &found[8], sizeof getId);
    memcpy(&getLastError, &found[9], sizeof getLastError);
    memcpy(&getDeviceName, &found[12], sizeof getDeviceName);

    void* handle = getInstance("loaded", false, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
    if (handle == NULL) {
        fprintf(stderr, "__GetInstance returned null\n");
        return 1;
    }
    if (getId(handle) != 1) {
        fprintf(stderr, "first instance id %d, expected 1\n", (int)getId(handle));
        ++failures;
    }
    if (getLastError(handle) != 0) {
        fprintf(stderr, "a new instance has an error waiting\n");
        ++failures;
    }
    const char* name = getDeviceName(handle);
    if (name == NULL || strcmp(name, "loaded") != 0) {
        fprintf(stderr, "__getDeviceName: %s\n", name ? name : "(null)");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
