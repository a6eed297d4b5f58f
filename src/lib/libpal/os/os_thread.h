#pragma once
// Named threads with a small owner record: millisecond waits, cancel, release.
#include <pthread.h>
#include <stdint.h>

typedef int32_t (*os_thread_fn)(void *arg);

typedef struct os_thread {
    pthread_t tid;
    // Bit 0: let go by the owner; bit 1: finished. One word so that the
    // side that sets its bit second, and only that side, frees the record.
    uint32_t state;
} os_thread;

#define OS_THREAD_NAME_SIZE 256
#define OS_THREAD_STACK_DEFAULT 262144

typedef struct os_thread_start {
    char name[OS_THREAD_NAME_SIZE];
    uint8_t attr[8];
    os_thread_fn func;
    void *arg;
    os_thread *thread;
} os_thread_start;

os_thread *os_thread_init2(const char *name, os_thread_fn func, void *arg, int32_t stack_size,
                           const void *attr /* 8 bytes or NULL */);
os_thread *os_thread_init(const char *name, os_thread_fn func, void *arg, int32_t stack_size);
// 0 joined (result stored), -2 time-out (thread untouched), -1 join failed.
int os_thread_wait(os_thread *t, int32_t timeout_ms, int32_t *result);
// 0 when freed here, -1 while the thread runs (it frees the record itself).
int os_thread_release(os_thread *t);
int os_thread_cancel(os_thread *t);
// Waits; cancels on -1/-2; always releases. Returns the wait's result.
int os_thread_wait_kill_exit(os_thread *t, int32_t timeout_ms, int32_t *result);
[[noreturn]] void os_thread_exit(int32_t value);

// Stack size a thread started with size 0 gets now.
int32_t os_thread_default_stack_size(void);

void os_noop(void);

typedef intptr_t (*os_cb_fn)(intptr_t a, intptr_t b, void *user, intptr_t c);
typedef struct os_cb {
    void *user;
    os_cb_fn func;
} os_cb;
intptr_t os_cb_call(const os_cb *cb, intptr_t a, intptr_t b, intptr_t c);
