/* Where the loader found the library that defines a function: the test
   checks that it is the installed one, not a build tree. */
#ifndef CORVEL_CONSUMER_LIBRARY_PATH_H
#define CORVEL_CONSUMER_LIBRARY_PATH_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef void (*AnyFunction)(void);

static void printLibraryOf(const char* label, AnyFunction function) {
    void* address;
    memcpy(&address, &function, sizeof address);
    Dl_info info;
    memset(&info, 0, sizeof info);
    if (dladdr(address, &info) != 0 && info.dli_fname != NULL) {
        printf("%s from %s\n", label, info.dli_fname);
    } else {
        printf("%s from an unknown library\n", label);
    }
}

#endif
