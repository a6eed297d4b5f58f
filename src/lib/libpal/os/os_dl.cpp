#include "libpal/os/os_dl.h"

#include <dlfcn.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

// os_dlopen2 reads the loader's reason to log it, which clears it; it is
// kept here so that os_dlerror still gives it, once, like dlerror.
static thread_local std::string t_dl_reason;
static thread_local bool t_dl_reason_pending;

void *os_dlopen(const char *name) {
    PL_CHK_ASSERT(name, nullptr);
    t_dl_reason_pending = false;
    return dlopen(name, RTLD_LAZY);
}

void *os_dlopen2(const char *name) {
    log_verb("pal", "dll=%s\n", name ? name : "(null)");
    void *h = os_dlopen(name);
    if (!h && name) {
        // The loader's own reason says more than errno (missing file,
        // wrong class, unresolved symbol).
        const char *why = dlerror();
        t_dl_reason = why ? why : "";
        t_dl_reason_pending = why != nullptr;
        log_verb("pal", "os_dlopen %s error: %s\n", name, t_dl_reason.c_str());
    }
    return h;
}

void *os_dlsym(void *h, const char *name) {
    PL_CHK_ASSERT(h && name, nullptr);
    t_dl_reason_pending = false;
    return dlsym(h, name);
}

void os_dlclose(void *h) {
    PL_CHK_ASSERT_V(h);
    // A reason left from an earlier failed lookup is no fault of this close.
    dlerror();
    t_dl_reason_pending = false;
    dlclose(h);
    PL_ASSERT(!dlerror());
}

const char *os_dlerror(void) {
    const char *why = dlerror();
    if (why || !t_dl_reason_pending)
        return why;
    t_dl_reason_pending = false;
    return t_dl_reason.c_str();
}
