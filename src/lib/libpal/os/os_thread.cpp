#include "libpal/os/os_thread.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr uint32_t kLetGo = 1;
constexpr uint32_t kFinished = 2;

std::atomic_ref<uint32_t> thread_state(os_thread *t) { return std::atomic_ref<uint32_t>(t->state); }

// Sets one bit; true when the other side had set its bit already, which
// makes the caller the one to free the record.
bool thread_set_bit(os_thread *t, uint32_t bit)
{
    uint32_t old = thread_state(t).fetch_or(bit, std::memory_order_acq_rel);
    uint32_t other = bit == kLetGo ? kFinished : kLetGo;
    return (old & bit) == 0 && (old & other) != 0;
}

// Runs when the function returns and also when the thread is cancelled or
// calls os_thread_exit (both unwind the stack), so the name and the record
// are never left behind.
struct thread_end_guard {
    os_thread *t;
    void *alt_stack;
    ~thread_end_guard()
    {
        os_panic_thread_stack_off(alt_stack);
        os_thread_name_del();
        if (thread_set_bit(t, kFinished))
            os_free_align(t);
    }
};

void *thread_body(void *p)
{
    auto *st = static_cast<os_thread_start *>(p);
    os_thread_fn func = st->func;
    void *arg = st->arg;
    os_thread *t = st->thread;
    uint8_t attr[8];
    memcpy(attr, st->attr, sizeof(attr));  // nothing of it applies here
    (void)attr;
    os_thread_name_set(st->name);
    os_free(st);

    int32_t res;
    {
        // The crash handler needs room of its own when this stack overflows.
        thread_end_guard guard{t, os_panic_thread_stack_on()};
        res = func(arg);
    }
    return reinterpret_cast<void *>(static_cast<intptr_t>(res));
}

}  // namespace

int32_t os_thread_default_stack_size(void)
{
    uint64_t v = os_getenv_size("VZ_THREAD_STACK_SIZE");
    if (v > 0 && v <= INT32_MAX) {
        log_verb("pal", "VZ_ENV_STACK_SIZE=%d", static_cast<int>(v));
        return static_cast<int32_t>(v);
    }
    return OS_THREAD_STACK_DEFAULT;
}

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, int32_t stack_size,
                           const void *attr)
{
    PL_ASSERT(name!=NULL);
    PL_ASSERT(func!=NULL);
    auto *st = static_cast<os_thread_start *>(os_zalloc(sizeof(os_thread_start)));
    if (!st)
        return nullptr;
    str_safecopy(st->name, sizeof(st->name), name);
    st->func = func;
    st->arg = arg;
    if (attr)
        memcpy(st->attr, attr, sizeof(st->attr));
    auto *t = static_cast<os_thread *>(os_zalloc_align(sizeof(os_thread), 4));
    if (!t) {
        os_free(st);
        return nullptr;
    }
    st->thread = t;

    pthread_attr_t pa;
    pthread_attr_init(&pa);
    // A negative size would read as a stack of almost 4 GiB: take the default.
    int32_t size = stack_size > 0 ? stack_size : os_thread_default_stack_size();
    // A size the system refuses leaves its default in force.
    (void)pthread_attr_setstacksize(&pa, static_cast<size_t>(static_cast<uint32_t>(size)));
    int rc = pthread_create(&t->tid, &pa, thread_body, st);
    pthread_attr_destroy(&pa);
    if (rc != 0) {
        errno = rc;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "pthread_create name:%s error: ", name);
        os_free_align(t);
        os_free(st);
        return nullptr;
    }
    return t;
}

os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, int32_t stack_size)
{
    return os_thread_init2(name, func, arg, stack_size, nullptr);
}

int os_thread_wait(os_thread *t, int32_t timeout_ms, int32_t *result)
{
    PL_CHK_ASSERT(t != NULL, -1);
    uint64_t start = os_monotonic_ms();
    if (thread_state(t).load() & kLetGo) {
        if (result)
            *result = 0;
        return 0;
    }
    uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(timeout_ms));
    while (!(thread_state(t).load() & kFinished)) {
        if (timeout_ms != -1 && os_monotonic_ms() - start >= limit)
            return -2;
        os_msleep(1);
    }
    void *ret = nullptr;
    int rc = pthread_join(t->tid, &ret);
    if (rc != 0) {
        log_warn("pal", "pthread_join ret=%d failed", rc);
        pthread_detach(t->tid);
        thread_set_bit(t, kLetGo);  // finished is set, the owner frees on release
        return -1;
    }
    // The finished bit is set, so setting let-go here never frees: the owner's
    // release that follows does.
    thread_state(t).fetch_or(kLetGo);
    if (result)
        *result = static_cast<int32_t>(reinterpret_cast<intptr_t>(ret));
    return 0;
}

int os_thread_release(os_thread *t)
{
    PL_CHK_ASSERT(t != NULL, -1);
    uint32_t old = thread_state(t).load();
    if (!(old & kLetGo)) {
        pthread_detach(t->tid);
        old = thread_state(t).fetch_or(kLetGo);
    }
    if (old & kFinished) {
        os_free_align(t);
        return 0;
    }
    return -1;
}

int os_thread_cancel(os_thread *t)
{
    PL_CHK_ASSERT(t != NULL, -1);
    if (thread_state(t).load() & kLetGo)
        return -1;  // joined: the id may belong to another thread by now
    return pthread_cancel(t->tid) == 0 ? 0 : -1;
}

int os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, int32_t *result)
{
    PL_CHK_ASSERT(t != NULL, -1);
    int r = os_thread_wait(t, timeout_ms, result);
    if (r < 0)
        os_thread_cancel(t);
    os_thread_release(t);
    return r;
}

void os_thread_exit(int32_t value)
{
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(value)));
}

void os_noop(void) {}

intptr_t os_cb_call(const os_cb *cb, intptr_t a, intptr_t b, intptr_t c)
{
    PL_CHK_ASSERT(cb != NULL && cb->func != NULL, -1);
    return cb->func(a, b, cb->user, c);
}
