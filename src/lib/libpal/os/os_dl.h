#pragma once
// Loading shared objects (the block layer's disk plug-ins).

// Lazy binding; null on failure.
void *os_dlopen(const char *name);
// os_dlopen with a verb line before and the loader's reason on failure.
void *os_dlopen2(const char *name);
void *os_dlsym(void *h, const char *name);
void os_dlclose(void *h);
const char *os_dlerror(void);
