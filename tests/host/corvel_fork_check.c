/* A host that forks after making an instance. In the child every call fails
   at once: a new instance has id 0, a scan returns false, a connect raises
   OnConnectionFailed before it returns, and the child ends normally. The
   parent goes on unaffected: its scan still ends with OnScanEnded and its next
   instance gets the next id. Loads the library with dlopen, as a host does.
   Usage: corvel_fork_check <library>. Exit status 0 on success; each problem
   is printed to standard error. */

#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "corvel/corvel.h"
#include "library_check.h"

typedef void* (*get_instance_fn)(const char*, bool, corvel_on_connected_fn, corvel_on_connection_failed_fn,
                                 corvel_on_scan_ended_fn, corvel_on_data_received_fn,
                                 corvel_on_binary_data_received_fn, corvel_on_service_not_found_fn,
                                 corvel_on_characteristic_not_found_fn, corvel_on_characteristic_changed_fn);
typedef int32_t (*handle_int_fn)(void*);
typedef bool (*handle_bool_fn)(void*);
typedef void (*handle_void_fn)(void*);
typedef void (*run_fn)(double);

static get_instance_fn getInstance;
static handle_int_fn getId;
static handle_bool_fn scan;
static handle_bool_fn isEnabled;
static handle_void_fn connectTo;
static run_fn simRun;

static atomic_int scansEnded = 0;
static atomic_int connectionsFailed = 0;
static int failures = 0;

static void onScanEnded(int32_t id) {
    (void)id;
    atomic_fetch_add(&scansEnded, 1);
}

static void onConnectionFailed(int32_t id) {
    (void)id;
    atomic_fetch_add(&connectionsFailed, 1);
}

static void* instance(const char* name) {
    return getInstance(name, false, NULL, onConnectionFailed, onScanEnded, NULL, NULL, NULL, NULL, NULL);
}

static void check(int ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "%s\n", what);
    ++failures;
}

/* The child: everything fails at once, and nothing waits. */
static int child(void* made) {
    check(!scan(made), "child: __ScanNearbyDevices of an instance made before the fork returned true");
    check(!isEnabled(made), "child: an instance made before the fork reports enabled");
    void* fresh = instance("child");
    check(fresh != NULL, "child: __GetInstance returned null");
    if (fresh != NULL) {
        check(getId(fresh) == 0, "child: a new instance has a live id");
        check(!scan(fresh), "child: __ScanNearbyDevices of a new instance returned true");
    }
    connectTo(made);
    check(atomic_load(&connectionsFailed) == 1, "child: __Connect raised no OnConnectionFailed before it returned");
    return failures == 0 ? 0 : 1;
}

/* Waits for `pid` at most `seconds`; kills exactly that process when it hangs. */
static int waitChild(pid_t pid, int seconds) {
    for (int k = 0; k < seconds * 100; ++k) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
    return -1;
}

/* Waits until the parent's scan has ended: virtual time on the simulated
   radio, bounded real time otherwise. */
static void awaitScanEnd(int before) {
    for (int k = 0; k < 1000 && atomic_load(&scansEnded) == before; ++k) {
        if (simRun != NULL) {
            simRun(1.0);
        } else {
            struct timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, NULL);
        }
    }
}

int main(int argc, char** argv) {
    void* library = openCheckedLibrary(argc, argv);
    if (!CORVEL_RESOLVE(library, "__GetInstance", getInstance) || !CORVEL_RESOLVE(library, "__getId", getId) ||
        !CORVEL_RESOLVE(library, "__ScanNearbyDevices", scan) ||
        !CORVEL_RESOLVE(library, "__isBluetoothEnabled", isEnabled) ||
        !CORVEL_RESOLVE(library, "__Connect", connectTo)) {
        fprintf(stderr, "missing exported functions\n");
        return 1;
    }
    /* Only in the simulated radio's library. */
    (void)CORVEL_RESOLVE(library, "corvel_sim_run", simRun);

    void* made = instance("before the fork");
    if (made == NULL || getId(made) != 1) {
        fprintf(stderr, "the first instance is not id 1\n");
        return 1;
    }
    fflush(NULL);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) exit(child(made)); /* exit, not _exit: the plug-in's exit path runs too */

    const int childStatus = waitChild(pid, 20);
    if (childStatus != 0) {
        fprintf(stderr, "the child ended with %d (-1: it hung and was killed)\n", childStatus);
        ++failures;
    }
    /* The parent: its instance still works, and its ids go on. */
    const int before = atomic_load(&scansEnded);
    check(scan(made), "parent: __ScanNearbyDevices returned false after the fork");
    awaitScanEnd(before);
    check(atomic_load(&scansEnded) == before + 1, "parent: the scan never ended after the fork");
    void* next = instance("after the fork");
    check(next != NULL && getId(next) == 2, "parent: the next instance is not id 2");
    check(atomic_load(&connectionsFailed) == 0, "parent: heard the child's OnConnectionFailed");
    return failures == 0 ? 0 : 1;
}
