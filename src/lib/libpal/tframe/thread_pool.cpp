/*
 * Spreads tasks over worker threads that each own a queue, and tracks completion through
 * per-worker pending counts. thead_ctx_create raises a count and pushes; thread_pool_worker pops,
 * runs the task and lowers the count; thread_pool_wait_idle waits until the counts add up to zero.
 * Shutdown stops the workers before it frees the event and the array they read.
 */
#include "libpal/tframe/thread_pool.h"

#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr const char *TP_TAG = "pal";
constexpr int32_t TP_STOP_WAIT_MS = 1000;

struct thread_task {
    thread_task_fn fn;
    void *arg;
};

void thread_pool_free_workers(workq *w, int32_t n)
{
    // The workers were built by placement new in os_calloc memory, so their destructors are called
    // by hand before the block is freed.
    for (int32_t i = 0; i < n; i++)
        w[i].~workq();
    os_free(w);
}

// Drops what is left in a worker's queue without running it.
void thread_pool_drain(workq *w)
{
    if (w->tasks == NULL)
        return;
    while (auto *t = static_cast<thread_task *>(queue_pop(w->tasks))) {
        w->pending.fetch_sub(1);
        os_free(t);
    }
    queue_close(w->tasks);
    w->tasks = NULL;
}

void thread_pool_stop_worker(workq *w)
{
    log_verb(TP_TAG, "[%s]\n", w->name);
    // The worker tests this once per round, so it finishes its current task and leaves the rest to
    // thread_pool_drain.
    w->running.store(0);
    if (w->thread != NULL) {
        int r = os_thread_wait_kill_exit(w->thread, TP_STOP_WAIT_MS, NULL);
        if (r < 0)
            log_dbg(TP_TAG, "os_thread_wait_kill_exit [%s] ret=%d\n", w->name, r);
        w->thread = NULL;
    }
    thread_pool_drain(w);
}

}  // namespace

int32_t thread_pool_worker(void *arg)
{
    auto *w = static_cast<workq *>(arg);
    log_verb(TP_TAG, "==>\n");
    for (;;) {
        if (w->running.load() == 0) {
            log_verb(TP_TAG, "<==\n");
            return 0;
        }
        auto *t = static_cast<thread_task *>(queue_pop(w->tasks));
        if (t == NULL) {
            // The owner may queue a task between this test and the signal, so a signal does not
            // prove the pool idle.
            if (thread_pool_busy(w->pool) == 0)
                pcond_signal(w->pool->idle_ev);
            // A bounded wait, so a worker without tasks still gets back to the running test.
            t = static_cast<thread_task *>(queue_pop_wait(w->tasks, 1));
            if (t == NULL)
                continue;
        }
        // The task's return value is dropped, and a NULL fn counts as a finished task.
        if (t->fn != NULL)
            t->fn(t->arg);
        // Counted down only after the task returned, so an idle pool never
        // has a task still running.
        w->pending.fetch_sub(1);
        os_free(t);
    }
}

thread_pool *thread_pool_init(thread_pool_param *param)
{
    if (param == NULL)
        return NULL;
    auto *pool = static_cast<thread_pool *>(os_zalloc(sizeof(thread_pool)));
    if (pool == NULL)
        return NULL;
    if (param->thread_count <= 0)
        param->thread_count = os_cpu_count();
    const int32_t n = param->thread_count;
    pool->workers = static_cast<workq *>(os_calloc(static_cast<size_t>(n), sizeof(workq)));
    // Made only when the array exists, so the failure branch has no event to release.
    pool->idle_ev = pool->workers ? pcond_new() : NULL;
    if (pool->workers == NULL || pool->idle_ev == NULL) {
        log_err(TP_TAG, "malloc workq failed!\n");
        os_free(pool->workers);
        os_free(pool);
        return NULL;
    }
    // Value-initialised, so thread and tasks start as NULL, which the clean-up of a partly started
    // pool relies on.
    for (int32_t i = 0; i < n; i++)
        new (&pool->workers[i]) workq();
    // Set before the first thread starts: an idle worker sums the pending counts of pool->count
    // workers.
    pool->count = n;
    pool->dispatch = 0;
    const queue_param qp = {};
    for (int32_t i = 0; i < n; i++) {
        workq *w = &pool->workers[i];
        str_sprintf_s(w->name, sizeof w->name, "%s_%d", param->name ? param->name : "", i);
        w->tasks = queue_init(&qp);
        w->pool = pool;
        w->running.store(1);
        if (w->tasks != NULL)
            w->thread = os_thread_init2(w->name, thread_pool_worker, w, 0, param->attr);
        if (w->tasks == NULL || w->thread == NULL) {
            // A pool short of a worker would leave every n-th task unrun.
            log_err(TP_TAG, "worker [%s] not started\n", w->name);
            // Includes worker i itself; the NULL tests in the stop and drain steps cover its
            // missing queue or thread.
            for (int32_t k = 0; k <= i; k++)
                thread_pool_stop_worker(&pool->workers[k]);
            pcond_free(pool->idle_ev);
            thread_pool_free_workers(pool->workers, n);
            os_free(pool);
            return NULL;
        }
    }
    return pool;
}

int thead_ctx_create(thread_pool *pool, thread_task_fn fn, void *arg)
{
    if (pool == NULL)
        return -1;
    // An idle signal given before this task must not satisfy a later wait.
    if (thread_pool_busy(pool) == 0)
        pcond_reset(pool->idle_ev);
    // Incremented before use: with 4 workers the first tasks go to 1, 2, 3, 0, 1.
    workq *w = &pool->workers[++pool->dispatch % static_cast<uint32_t>(pool->count)];
    auto *t = static_cast<thread_task *>(os_malloc(sizeof(thread_task)));
    if (t == NULL)
        return -1;
    t->fn = fn;
    t->arg = arg;
    // Raised first, or a fast worker could finish the task and take the count below zero.
    w->pending.fetch_add(1);
    if (queue_push(w->tasks, t) != 0) {
        w->pending.fetch_sub(1);
        log_err(TP_TAG, "Failed to push task to queue");
        os_free(t);
        return -1;
    }
    return 0;
}

int32_t thread_pool_busy(thread_pool *pool)
{
    if (pool == NULL)
        return 0;
    // The counts are read one by one, not as a snapshot; zero is final only while the owner is not
    // queueing.
    int32_t sum = 0;
    for (int32_t i = 0; i < pool->count; i++)
        sum += pool->workers[i].pending.load();
    return sum;
}

int32_t thread_pool_size(thread_pool *pool) { return pool ? pool->count : 0; }

int thread_pool_wait_idle(thread_pool *pool, int32_t timeout_ms)
{
    if (pool == NULL)
        return 0;
    const uint64_t start = os_monotonic_ms();
    pcond_wait(pool->idle_ev, timeout_ms);
    // Only the counts decide: the event merely saves polling.
    for (;;) {
        if (thread_pool_busy(pool) == 0)
            return 0;
        // A timeout_ms of -1 becomes 2^64 - 1 here, which the elapsed time does not reach in
        // practice.
        if (os_monotonic_ms() - start >= static_cast<uint64_t>(static_cast<int64_t>(timeout_ms)))
            return -2;
        pcond_wait(pool->idle_ev, 1);
    }
}

int thread_ctx_exit(thread_pool *pool)
{
    if (pool == NULL)
        return 0;
    // Workers are stopped in turn and TP_STOP_WAIT_MS applies to each, so three long tasks can
    // cost about three seconds.
    for (int32_t i = 0; i < pool->count; i++)
        thread_pool_stop_worker(&pool->workers[i]);
    pcond_free(pool->idle_ev);
    thread_pool_free_workers(pool->workers, pool->count);
    os_free(pool);
    return 0;
}
