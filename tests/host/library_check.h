/* What the C programs that load a plug-in library share: the library named
   on the command line, opened as a host opens it, and functions looked up by
   name. */
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The library of `corvel_x_check <library>`; ends the program when it cannot
   be opened (status 2 for a wrong command line, 1 otherwise). */
static inline void* openCheckedLibrary(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <library>\n", argv[0]);
        exit(2);
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        exit(1);
    }
    return library;
}

/* Stores the address of `name` in the function pointer at `function` (POSIX
   guarantees that a dlsym result holds a function pointer's value); false
   when the library has no such function. */
static inline bool resolveFunction(void* library, const char* name, void* function, size_t size) {
    void* symbol = dlsym(library, name);
    memcpy(function, &symbol, size);
    return symbol != NULL;
}

#define CORVEL_RESOLVE(library, name, function) resolveFunction((library), (name), &(function), sizeof(function))
