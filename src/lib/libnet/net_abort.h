#pragma once
// The stop record an owner hands to a device and its connection. Another
// thread only ever raises the flag; the owner's waits poll it between short
// slices, so nothing has to be cancelled while it may hold a lock.

typedef struct net_abort {
    int stop;                                  // non-zero: stop
    int (*check)(void *arg, int timeout_ms);   // non-zero result: stop; may be null
    void *arg;
} net_abort;

static inline void net_abort_raise(net_abort *a)
{
    if (a) __atomic_store_n(&a->stop, 1, __ATOMIC_RELEASE);
}

static inline void net_abort_clear(net_abort *a)
{
    if (a) __atomic_store_n(&a->stop, 0, __ATOMIC_RELEASE);
}

// Non-zero when the owner asked to stop; timeout_ms is handed to the check
// function (0 asks without waiting).
static inline int net_abort_is_set(net_abort *a, int timeout_ms)
{
    if (!a) return 0;
    if (__atomic_load_n(&a->stop, __ATOMIC_ACQUIRE)) return 1;
    return a->check ? a->check(a->arg, timeout_ms) : 0;
}
