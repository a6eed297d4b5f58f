/*
 * Forwards poller calls through the function pointers in os_poller, after checking the arguments;
 * os_poller_init gets the object and its pointers from os_poller_select_init. Callers register
 * objects, run os_poller_wait, and finish with os_poller_exit.
 */
#include "libpal/os/os_poller.h"

#include "libpal/os/os_panic.h"
#include "libpal/os/posix/os_poller_select.h"

os_poller *os_poller_init(void *priv) { return os_poller_select_init(priv); }

void *os_poller_priv(const os_poller *poller) { return poller ? poller->priv : nullptr; }

int os_poller_type(const os_poller *poller) { return poller ? poller->type : 0; }

int os_poller_support(const os_poller *poller, unsigned bits) {
    if (!poller)
        return 0;
    // Each requested bit must be supported. With support 0x3, a request of 0x21 leaves 0x20 and
    // gives 0; a request of no bits gives 1.
    return (bits & ~static_cast<unsigned>(poller->support)) == 0;
}

int os_poller_insert(os_poller *poller, const os_poller_object *object, unsigned bits, void *user) {
    PL_CHK_ASSERT(poller && poller->insert && object, 0);
    // Process objects are refused here with 0, before the implementation sees them; remove and
    // modify do the same.
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->insert(poller, object, bits, user);
}

int os_poller_remove(os_poller *poller, const os_poller_object *object) {
    PL_CHK_ASSERT(poller && poller->remove && object, 0);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->remove(poller, object);
}

int os_poller_modify(os_poller *poller, const os_poller_object *object, unsigned bits, void *user) {
    PL_CHK_ASSERT(poller && poller->modify && object, 0);
    PL_CHK_ASSERT(object->type != OS_POLLER_OBJECT_PROC, 0);
    return poller->modify(poller, object, bits, user);
}

int os_poller_wait(os_poller *poller, os_poller_func func, int timeout_ms, intptr_t arg) {
    PL_CHK_ASSERT(poller && poller->wait && func, -1);
    return poller->wait(poller, func, timeout_ms, arg);
}

void os_poller_spak(os_poller *poller) {
    PL_CHK_ASSERT_V(poller && poller->spak);
    poller->spak(poller);
}

void os_poller_kill(os_poller *poller) {
    PL_CHK_ASSERT_V(poller && poller->kill);
    poller->kill(poller);
}

void os_poller_exit(os_poller *poller) {
    if (!poller)
        return;
    // The kill comes before the exit, which ends the poller's use. Either pointer may be null and
    // is then skipped.
    if (poller->kill)
        poller->kill(poller);
    if (poller->exit)
        poller->exit(poller);
}

void os_poller_attach(os_poller *poller) {
    PL_CHK_ASSERT_V(poller);
    // Attaching is optional for an implementation, so a null pointer is no error here, unlike in
    // os_poller_spak and os_poller_kill.
    if (poller->attach)
        poller->attach(poller);
}
