#include "libpal/os/os_dl.h"

#include <dlfcn.h>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

void *os_dlopen(const char *name) {
    PL_CHK_ASSERT(name, nullptr);
    return dlopen(name, RTLD_LAZY);
}

void *os_dlopen2(const char *name) {
    log_verb("pal", "dll=%s\n", name ? name : "(null)");
    void *h = os_dlopen(name);
    if (!h && name) {
        // The loader's own reason says more than errno (missing file,
        // wrong class, unresolved symbol).
        const char *why = dlerror();
        log_verb("pal", "os_dlopen %s error: %s\n", name, why ? why : "");
    }
    return h;
}

void *os_dlsym(void *h, const char *name) {
    PL_CHK_ASSERT(h && name, nullptr);
    return dlsym(h, name);
}

void os_dlclose(void *h) {
    PL_CHK_ASSERT_V(h);
    // A reason left from an earlier failed lookup is no fault of this close.
    dlerror();
    dlclose(h);
    PL_ASSERT(!dlerror());
}

const char *os_dlerror(void) {
    return dlerror();
}
