#pragma once
// A fixed set of worker threads, each with its own task queue; tasks are
// handed out in rotation and the owner waits, with a time-out, until all of
// them have finished. Queue from one thread at a time (the pool's owner); a
// task must not queue into or wait on its own pool.

#include <stdint.h>

#include <atomic>

#include "libpal/basic/queue.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_thread.h"

#define THREAD_POOL_NAME_SIZE 256

typedef int32_t (*thread_task_fn)(void *arg);

typedef struct thread_pool_param {
    int32_t thread_count;  // 0: one per online processor, written back here
    const char *name;      // workers are named "<name>_<index>"
    const void *attr;      // 8-byte thread attribute handed to every worker, or NULL
} thread_pool_param;

typedef struct thread_pool thread_pool;

typedef struct workq {
    std::atomic<int32_t> running;  // 1 until the pool is destroyed
    os_thread *thread;
    queue *tasks;
    // Tasks given to this worker that have not finished, the running one
    // included: raised before the push, lowered after the task returns.
    std::atomic<int32_t> pending;
    char name[THREAD_POOL_NAME_SIZE];
    thread_pool *pool;
} workq;

struct thread_pool {
    int32_t count;
    uint32_t dispatch;  // tasks queued so far; wraps
    workq *workers;
    pcond *idle_ev;
};

thread_pool *thread_pool_init(thread_pool_param *param);
// Queues fn(arg) on the next worker: 0, or -1 with nothing queued.
int thead_ctx_create(thread_pool *pool, thread_task_fn fn, void *arg);
// 0 once no task is queued or running, -2 when timeout_ms (-1: no limit)
// passed first; a task still running is left to run.
int thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms);
int32_t thread_pool_busy(thread_pool *pool);
int32_t thread_pool_size(thread_pool *pool);
// Stops the workers (one that does not end within a second is cancelled),
// drops the tasks not yet run and frees the pool: 0.
int thread_ctx_exit(thread_pool *pool);
int32_t thread_pool_worker(void *wq);
