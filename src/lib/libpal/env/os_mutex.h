#pragma once
// Heap mutexes (a null mutex locks nothing: that is how containers run
// lock-free), auto-reset events, kernel thread ids, the thread-name map and
// sleeps.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include "libpal/env/os_clock.h"

// A POSIX mutex with default attributes (not recursive).
struct os_mutex_t {
    pthread_mutex_t mtx;
};

int mutex_init(os_mutex_t *m);
void mutex_exit(os_mutex_t *m);
os_mutex_t *mutex_malloc(void);
void mutex_free(os_mutex_t *m);
// 1 on success, 0 when busy, on failure or for a null mutex
int mutex_trylock(os_mutex_t *m);
int mutex_lock(os_mutex_t *m);
int mutex_unlock(os_mutex_t *m);

// Auto-reset event: a successful wait consumes the signal.
struct pcond {
    pthread_cond_t cond;  // runs on the monotonic clock
    os_mutex_t *mutex;
    int32_t signalled;  // changed under mutex with atomic stores
};
typedef struct pcond pcond_t;

pcond *pcond_new(void);
void pcond_free(pcond *e);
int pcond_signal(pcond *e);
int pcond_reset(pcond *e);
// 0 signalled, -2 time-out, -1 other failure; ms = -1 waits without limit
int pcond_wait(pcond *e, int ms);

// ms = -1 gives the largest time
void os_time_add_ms(os_timespec *t, int64_t ms);
// monotonic now + ms, the clock pcond waits on
void os_deadline_ms(struct timespec *out, int64_t ms);

pid_t os_gettid(void);
pid_t os_getpid(void);
int os_sched_yield(void);

int os_thread_name_init(void);
void os_thread_name_exit(void);
int os_thread_name_set(const char *name);
char *os_thread_name_get(char *buf, size_t size);
int os_thread_name_del(void);
void log2_thread_name_set(const char *name);

void os_usleep(uint64_t us);
void os_msleep(int64_t ms);
void os_sleep(int64_t s);
void os_sleep_f(double s);
