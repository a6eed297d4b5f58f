/*
 * Wraps pthread mutexes, a signalled-flag event, deadline arithmetic, sleeps and a per-thread name
 * table. Event waits turn a relative time into an absolute monotonic deadline through
 * os_deadline_ms and os_time_add_ms. Thread names live in a map keyed by thread id, built on first
 * use and guarded by one mutex; an atomic state tells callers whether it can be used. Since the
 * log itself asks for thread names, two thread-local flags stop that nested call from re-entering
 * the set-up or the lock. In the waits and sleeps, -1 means no limit.
 */
#include "libpal/env/os_mutex.h"

#include "libpal/basic/pl_map.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_safe.h"

#define OS_MUTEX_ALIGN 16

int mutex_init(os_mutex_t *m)
{
    PL_CHK_ASSERT(m != nullptr, -1);
    return pthread_mutex_init(&m->mtx, NULL) == 0 ? 0 : -1;
}

void mutex_exit(os_mutex_t *m)
{
    if (m != NULL)
        pthread_mutex_destroy(&m->mtx);
}

os_mutex_t *mutex_malloc(void)
{
    // The block comes from the aligned allocator, so it must be released with mutex_free, not
    // os_free.
    os_mutex_t *m = (os_mutex_t *)os_zalloc_align(sizeof(os_mutex_t), OS_MUTEX_ALIGN);
    if (m == NULL)
        return NULL;
    if (pthread_mutex_init(&m->mtx, NULL) != 0) {
        os_free_align(m);
        return NULL;
    }
    return m;
}

void mutex_free(os_mutex_t *m)
{
    if (m == NULL)
        return;
    pthread_mutex_destroy(&m->mtx);
    os_free_align(m);
}

// The lock calls return 1 on success and 0 on failure or null, the reverse of mutex_init, which
// returns 0 on success.
int mutex_trylock(os_mutex_t *m)
{
    return m != NULL && pthread_mutex_trylock(&m->mtx) == 0;
}

int mutex_lock(os_mutex_t *m)
{
    return m != NULL && pthread_mutex_lock(&m->mtx) == 0;
}

int mutex_unlock(os_mutex_t *m)
{
    return m != NULL && pthread_mutex_unlock(&m->mtx) == 0;
}

pcond *pcond_new(void)
{
    pcond *e = (pcond *)os_zalloc_align(sizeof(pcond), OS_MUTEX_ALIGN);
    if (e == NULL)
        return NULL;
    e->mutex = mutex_malloc();
    if (e->mutex == NULL) {
        os_free_align(e);
        return NULL;
    }
    // waits must not jump when the wall clock is set
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // The attribute object is destroyed whether or not the condition was made, since the
        // condition no longer needs it after initialisation.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&e->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        mutex_free(e->mutex);
        os_free_align(e);
        return NULL;
    }
    __atomic_store_n(&e->signalled, 0, __ATOMIC_RELEASE);
    return e;
}

void pcond_free(pcond *e)
{
    if (e == NULL)
        return;
    mutex_free(e->mutex);
    pthread_cond_destroy(&e->cond);
    os_free_align(e);
}

int pcond_signal(pcond *e)
{
    PL_CHK_ASSERT(e != nullptr, -1);
    mutex_lock(e->mutex);
    // The flag changes under the mutex, so a waiter cannot test it, find it clear and then miss
    // the wake-up before it sleeps. With no waiter the flag stays set and the next wait returns at
    // once.
    __atomic_store_n(&e->signalled, 1, __ATOMIC_RELEASE);
    int r = pthread_cond_signal(&e->cond);
    mutex_unlock(e->mutex);
    return r;
}

int pcond_reset(pcond *e)
{
    PL_CHK_ASSERT(e != nullptr, -1);
    mutex_lock(e->mutex);
    __atomic_store_n(&e->signalled, 0, __ATOMIC_RELEASE);
    mutex_unlock(e->mutex);
    return 0;
}

int pcond_wait(pcond *e, int ms)
{
    PL_CHK_ASSERT(e != nullptr, -1);
    // Only -1 waits without limit; a negative remainder that a caller computed
    // from an expired deadline must not block forever.
    struct timespec deadline;
    if (ms != -1)
        os_deadline_ms(&deadline, ms < 0 ? 0 : ms);

    mutex_lock(e->mutex);
    // The loop absorbs spurious wake-ups, and the absolute deadline keeps them from lengthening
    // the wait. Returns 0 when signalled, -2 on time-out and -1 on error.
    while (__atomic_load_n(&e->signalled, __ATOMIC_ACQUIRE) == 0) {
        int rc = ms == -1 ? pthread_cond_wait(&e->cond, &e->mutex->mtx)
                          : pthread_cond_timedwait(&e->cond, &e->mutex->mtx, &deadline);
        if (rc == ETIMEDOUT) {
            mutex_unlock(e->mutex);
            return -2;
        }
        if (rc != 0) {
            mutex_unlock(e->mutex);
            log_err("pal", "pthread_cond_timedwait error ret=%d", rc);
            return -1;
        }
    }
    // The waiter consumes the signal, so one signal releases one waiter, and several signals sent
    // before a wait count as one.
    __atomic_store_n(&e->signalled, 0, __ATOMIC_RELEASE);
    mutex_unlock(e->mutex);
    return 0;
}

void os_time_add_ms(os_timespec *t, int64_t ms)
{
    PL_CHK_ASSERT_V(t != nullptr);
    if (ms == -1) {
        t->tv_sec = INT64_MAX;
        t->tv_nsec = 0;
        return;
    }
    // The remainder keeps the sign of ms, so one carry or borrow is enough. Adding 1250 ms to
    // 900000000 ns gives 1150000000, which becomes 150000000 and two more seconds in all; adding
    // -250 ms to 100000000 ns gives 850000000 and one second less.
    int64_t ns = (int64_t)t->tv_nsec + (ms % 1000) * 1000000;
    int64_t sec = t->tv_sec;
    if (ns > 999999999) {
        ns -= 1000000000;
        sec++;
    } else if (ns < 0) {
        ns += 1000000000;
        sec--;
    }
    // Saturates instead of wrapping, so a huge delay cannot turn into a deadline in the past.
    if (__builtin_add_overflow(sec, ms / 1000, &sec)) {
        sec = ms > 0 ? INT64_MAX : INT64_MIN;
        ns = 0;
    }
    t->tv_sec = sec;
    t->tv_nsec = (uint32_t)ns;
}

void os_deadline_ms(struct timespec *out, int64_t ms)
{
    PL_CHK_ASSERT_V(out != nullptr);
    os_timespec t;
    // The monotonic clock must match the one pcond_new sets on its condition, or timed waits would
    // compare unrelated times.
    os_clock_get(OS_CLOCK_MONOTONIC, &t);
    os_time_add_ms(&t, ms);
    out->tv_sec = (time_t)t.tv_sec;
    out->tv_nsec = (long)t.tv_nsec;
}

pid_t os_gettid(void)
{
    return (pid_t)syscall(SYS_gettid);
}

pid_t os_getpid(void)
{
    return getpid();
}

int os_sched_yield(void)
{
    return sched_yield();
}

// Thread-name map. 0 not made, 1 failed (or freed), 2 ready. The state leaves
// 0 only when the make is over, so concurrent first callers all wait in
// call_once instead of seeing a half-made map.
static std::atomic<int> g_tn_state{0};
static std::once_flag g_tn_once;
static os_mutex_t *g_tn_mutex;
static pl_map *g_tn_map; // tid (opaque word) -> owned copy of the name
// The make may log (an allocation failure), and the log asks for the thread
// name: that nested call must not enter call_once again.
static thread_local bool t_tn_making;
// Set while this thread holds the map's mutex: a map operation that logs
// asks for the thread name, which must not lock the mutex a second time.
static thread_local bool t_tn_holding;

// Thread ids are positive, so the key word is never NULL.
static const void *os_tn_key(pid_t tid)
{
    return (const void *)(uintptr_t)tid;
}

static void os_thread_name_make(void)
{
    t_tn_making = true;
    g_tn_mutex = mutex_malloc();
    if (g_tn_mutex == NULL) {
        // The state is set before logging, so the log's nested name lookup sees a finished, failed
        // make and falls back to the bare thread id.
        g_tn_state.store(1);
        t_tn_making = false;
        log_err("pal", "mutex_malloc filed\n");
        return;
    }
    g_tn_map = pl_map_new_flags(PL_MAP_F_VAL_DUP);
    if (g_tn_map == NULL) {
        g_tn_state.store(1);
        t_tn_making = false;
        log_err("pal", "pl_map_new filed\n");
        return;
    }
    // The release store publishes the mutex and map pointers to threads that load the state with
    // acquire.
    g_tn_state.store(2, std::memory_order_release);
    t_tn_making = false;
}

int os_thread_name_init(void)
{
    if (g_tn_state.load(std::memory_order_acquire) > 0)
        return 0;
    if (t_tn_making)
        return -1;
    std::call_once(g_tn_once, os_thread_name_make);
    return g_tn_state.load(std::memory_order_acquire) == 2 ? 0 : -1;
}

static bool os_thread_name_ready(void)
{
    if (g_tn_state.load(std::memory_order_acquire) == 0)
        os_thread_name_init();
    return g_tn_state.load(std::memory_order_acquire) == 2;
}

// The mutex outlives the map: threads that still log during shutdown lock it
// and find no map, instead of locking freed memory.
void os_thread_name_exit(void)
{
    // If no map was made, this uses up the once flag so that a later caller cannot build one. If
    // another thread is in the middle of the make, call_once waits for it to finish.
    if (g_tn_state.load(std::memory_order_acquire) == 0 && !t_tn_making)
        std::call_once(g_tn_once, [] { g_tn_state.store(1); });
    // The exchange lets only one caller see 2, so the map is freed once.
    if (g_tn_state.exchange(1) != 2)
        return;
    mutex_lock(g_tn_mutex);
    pl_map *map = g_tn_map;
    g_tn_map = NULL;
    mutex_unlock(g_tn_mutex);
    pl_map_free(map);
}

int os_thread_name_set(const char *name)
{
    pid_t tid = os_gettid();
    if (!os_thread_name_ready())
        return -1;
    if (name == NULL)
        name = "";

    os_timespec now;
    os_clock_get(OS_CLOCK_REALTIME, &now);
    // The record is 8 bytes of seconds, 4 of nanoseconds and 4 zero bytes. Its checksum depends on
    // the time alone, not the name: "net" with checksum 0x00a1 is stored as "net_00a1".
    uint8_t rec[16] = {0};
    memcpy(rec, &now.tv_sec, sizeof(now.tv_sec));
    memcpy(rec + 8, &now.tv_nsec, sizeof(now.tv_nsec));
    uint16_t crc = hash_crc16(rec, sizeof(rec), 0);

    char text[64];
    str_sprintf_s2(text, sizeof(text), "%s_%04x", name, crc);

    int ret = 0;
    mutex_lock(g_tn_mutex);
    // Must be set for the whole time the map is in use, or a log line from inside it would lock
    // the mutex again.
    t_tn_holding = true;
    if (g_tn_map == NULL || pl_map_set(g_tn_map, os_tn_key(tid), text) != 0)
        ret = -1;
    t_tn_holding = false;
    mutex_unlock(g_tn_mutex);
    return ret;
}

char *os_thread_name_get(char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != nullptr && size > 0, buf);
    pid_t tid = os_gettid();
    bool found = false;
    if (!t_tn_holding && os_thread_name_ready()) {
        mutex_lock(g_tn_mutex);
        const char *name = g_tn_map ? (const char *)pl_map_find(g_tn_map, os_tn_key(tid)) : NULL;
        if (name != NULL) {
            // Formatted while the lock is held, because the name belongs to the map and
            // os_thread_name_exit may free it after the unlock. Thread 1234 with "net_00a1" reads
            // "net_00a1_1234"; without an entry it reads "1234".
            str_sprintf_s2(buf, size, "%s_%llu", name, (unsigned long long)tid);
            found = true;
        }
        mutex_unlock(g_tn_mutex);
    }
    if (!found)
        str_sprintf_s2(buf, size, "%llu", (unsigned long long)tid);
    return buf;
}

// Call it from the thread itself before it ends: the kernel reuses thread ids, and a new thread
// would otherwise inherit the old name. It does not build the map just to delete from it.
int os_thread_name_del(void)
{
    pid_t tid = os_gettid();
    if (g_tn_state.load(std::memory_order_acquire) != 2)
        return 0;
    mutex_lock(g_tn_mutex);
    t_tn_holding = true;
    if (g_tn_map != NULL)
        pl_map_del(g_tn_map, os_tn_key(tid));
    t_tn_holding = false;
    mutex_unlock(g_tn_mutex);
    return 0;
}

void log2_thread_name_set(const char *name)
{
    if (name != NULL)
        os_thread_name_set(name);
    else
        os_thread_name_del();
}

static void os_sleep_forever(void)
{
    // pause returns after each handled signal, hence the loop.
    for (;;)
        pause();
}

// nanosleep resumed after signals, so the whole time passes
static void os_nanosleep(int64_t sec, long nsec)
{
    struct timespec req = {(time_t)sec, nsec};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

void os_usleep(uint64_t us)
{
    os_nanosleep((int64_t)(us / 1000000), (long)(us % 1000000) * 1000);
}

void os_msleep(int64_t ms)
{
    if (ms == -1)
        os_sleep_forever();
    if (ms <= 0)
        return;
    // Splits the time so that 2500 ms sleeps 2 s here and the remaining 500 ms below.
    if (ms >= 1000)
        os_nanosleep(ms / 1000, 0);
    os_usleep((uint64_t)(ms % 1000) * 1000);
}

void os_sleep(int64_t s)
{
    if (s == -1)
        os_sleep_forever();
    if (s <= 0)
        return;
    // Capped so that the multiplication below cannot overflow.
    if (s > INT64_MAX / 1000)
        s = INT64_MAX / 1000;
    os_msleep(s * 1000);
}

void os_sleep_f(double s)
{
    if (s == -1.0)
        os_sleep_forever();
    // Written as a negation so that NaN also returns at once.
    if (!(s > 0))
        return;
    // Converting a double beyond the int64_t range is undefined, so the value is capped first;
    // below 2^53 the whole part is also exact.
    if (s > 9.0e15)
        s = 9.0e15;
    int64_t whole = (int64_t)s;
    if (whole != 0)
        os_sleep(whole);
    // 2.75 sleeps 2 s above and 750 ms here; a fraction under one millisecond is dropped.
    os_msleep((int64_t)((s - (double)whole) * 1000));
}
