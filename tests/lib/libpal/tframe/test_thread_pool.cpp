/*
 * Tests a worker pool in which thead_ctx_create queues a task on a worker chosen in rotation,
 * thread_pool_wait_idle waits for every task or a time limit, and thread_ctx_exit destroys the
 * pool. Gated tasks hold their workers so that pending and busy counts can be read while nothing
 * can finish. Tasks receive pointers to locals of the test, so the pool has to be idle or
 * destroyed before those locals go away.
 */
#include "libpal/tframe/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "libpal/env/os_clock.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_meminfo.h"

namespace {

// Destroys the pool at the end of the scope, also when an ASSERT leaves the test early.
struct pool_guard {
    thread_pool *p;
    explicit pool_guard(int32_t n, const char *name = "tp")
    {
        thread_pool_param prm = {n, name, nullptr};
        p = thread_pool_init(&prm);
    }
    ~pool_guard()
    {
        if (p)
            thread_ctx_exit(p);
    }
};

// A task that holds its worker until the gate opens (polling, so that a
// cancelled worker never dies inside a blocking wait).
struct gate {
    std::atomic<bool> open{false};
    std::atomic<int> started{0};
    std::atomic<int> done{0};
};

int32_t gate_task(void *arg)
{
    auto *g = static_cast<gate *>(arg);
    g->started++;
    while (!g->open.load())
        os_msleep(1);
    g->done++;
    return 0;
}

int32_t count_task(void *arg)
{
    static_cast<std::atomic<int> *>(arg)->fetch_add(1);
    return 0;
}

int32_t sleep_task(void *arg)
{
    os_msleep(*static_cast<int *>(arg));
    return 0;
}

// A worker's pending count includes the task it is running, so one worker given three gated tasks
// shows 3.
std::vector<int32_t> pending_of(thread_pool *p)
{
    std::vector<int32_t> v;
    for (int32_t i = 0; i < thread_pool_size(p); i++)
        v.push_back(p->workers[i].pending.load());
    return v;
}

} // namespace

TEST(ThreadPool, ZeroThreadsMeansOnePerProcessorAndIsWrittenBack)
{
    thread_pool_param prm = {0, "cpu", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    // The count that 0 was resolved to is stored back into the caller's parameter block.
    EXPECT_EQ(prm.thread_count, os_cpu_count());
    EXPECT_EQ(thread_pool_size(p), os_cpu_count());
    std::set<std::string> names;
    for (int32_t i = 0; i < thread_pool_size(p); i++)
        names.insert(p->workers[i].name);
    EXPECT_EQ(names.count("cpu_0"), 1u);
    EXPECT_EQ(names.count("cpu_" + std::to_string(os_cpu_count() - 1)), 1u);
    EXPECT_EQ(thread_ctx_exit(p), 0);
}

TEST(ThreadPool, TasksGoToWorkersInRotation)
{
    // The counter is advanced before the modulo: from 0 with three workers, four tasks go to
    // workers 1, 2, 0, 1, which gives {1, 2, 1}.
    struct {
        int32_t workers;
        uint32_t dispatch_start;
        int tasks;
        std::vector<int32_t> pending;
    } cases[] = {
        {3, 0, 1, {0, 1, 0}},
        {3, 0, 2, {0, 1, 1}},
        {3, 0, 3, {1, 1, 1}},
        {3, 0, 4, {1, 2, 1}},
        {1, 0, 3, {3}},
        // The counter wraps: UINT32_MAX % 3 == 0, then 0, then 1.
        {3, std::numeric_limits<uint32_t>::max() - 1, 3, {2, 1, 0}},
    };
    for (auto &c : cases) {
        pool_guard g(c.workers);
        ASSERT_NE(g.p, nullptr);
        // Set before the first task, so the starting worker is known.
        g.p->dispatch = c.dispatch_start;
        gate gt;
        for (int i = 0; i < c.tasks; i++)
            ASSERT_EQ(thead_ctx_create(g.p, gate_task, &gt), 0);
        EXPECT_EQ(pending_of(g.p), c.pending) << c.workers << " workers, " << c.tasks << " tasks";
        EXPECT_EQ(thread_pool_busy(g.p), c.tasks);
        gt.open = true;
        EXPECT_EQ(thread_pool_wait_idle(g.p, 10000), 0);
        EXPECT_EQ(gt.done.load(), c.tasks);
        EXPECT_EQ(thread_pool_busy(g.p), 0);
    }
}

TEST(ThreadPool, FreshPoolIsIdleAtOnce)
{
    pool_guard g(4);
    ASSERT_NE(g.p, nullptr);
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(thread_pool_wait_idle(g.p, 5000), 0);
    EXPECT_LT(os_monotonic_ms() - t0, 1000u);
    EXPECT_EQ(thread_pool_busy(g.p), 0);
}

TEST(ThreadPool, WaitTimesOutWhileATaskRunsAndSucceedsLater)
{
    pool_guard g(2);
    ASSERT_NE(g.p, nullptr);
    gate gt;
    ASSERT_EQ(thead_ctx_create(g.p, gate_task, &gt), 0);
    // -2 reports a timeout; it neither cancels the task nor spoils a later wait.
    EXPECT_EQ(thread_pool_wait_idle(g.p, 1), -2);
    EXPECT_EQ(thread_pool_wait_idle(g.p, 50), -2);
    EXPECT_EQ(thread_pool_busy(g.p), 1);
    EXPECT_EQ(gt.done.load(), 0); // left running
    gt.open = true;
    EXPECT_EQ(thread_pool_wait_idle(g.p, 10000), 0);
    EXPECT_EQ(gt.done.load(), 1);
}

TEST(ThreadPool, ManyTasksAllRunBeforeIdle)
{
    pool_guard g(4);
    ASSERT_NE(g.p, nullptr);
    std::atomic<int> n{0};
    for (int batch = 1; batch <= 3; batch++) {
        for (int i = 0; i < 20000; i++)
            ASSERT_EQ(thead_ctx_create(g.p, count_task, &n), 0);
        // Poll as the per-block hashing does: 1 ms waits until idle.
        int r;
        // Only a timeout repeats the loop, so any other error falls through to the check of r.
        while ((r = thread_pool_wait_idle(g.p, 1)) == -2) {
        }
        EXPECT_EQ(r, 0);
        // n is not reset between batches, so the expected total grows by 20000 each time on the
        // same pool.
        EXPECT_EQ(n.load(), 20000 * batch);
        EXPECT_EQ(thread_pool_busy(g.p), 0);
    }
}

// A task without a function must still lower the pending count, or the wait would run into its
// time limit.
TEST(ThreadPool, NullFunctionCountsAsFinished)
{
    pool_guard g(2);
    ASSERT_NE(g.p, nullptr);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(thead_ctx_create(g.p, nullptr, nullptr), 0);
    EXPECT_EQ(thread_pool_wait_idle(g.p, 10000), 0);
    EXPECT_EQ(thread_pool_busy(g.p), 0);
}

TEST(ThreadPool, DestroyDropsQueuedTasksWithoutRunningThem)
{
    // A single worker forces the ten counting tasks to queue behind the 200 ms sleeper, so
    // destruction begins while they are all still waiting.
    thread_pool_param prm = {1, "drop", nullptr};
    thread_pool *p = thread_pool_init(&prm);
    ASSERT_NE(p, nullptr);
    int ms = 200;
    std::atomic<int> n{0};
    ASSERT_EQ(thead_ctx_create(p, sleep_task, &ms), 0);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(thead_ctx_create(p, count_task, &n), 0);
    os_msleep(20); // the sleeper is running, the rest wait behind it
    EXPECT_EQ(thread_ctx_exit(p), 0);
    EXPECT_EQ(n.load(), 0);
}

TEST(ThreadPool, IdleSignalFromBeforeABatchDoesNotEndItsWait)
{
    pool_guard g(2);
    ASSERT_NE(g.p, nullptr);
    os_msleep(20); // workers have signalled idle many times by now
    int ms = 100;
    ASSERT_EQ(thead_ctx_create(g.p, sleep_task, &ms), 0);
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(thread_pool_wait_idle(g.p, 10000), 0);
    // The bound is a little under the 100 ms sleep to allow for timer rounding; a wait ended by a
    // stale signal would return almost at once.
    EXPECT_GE(os_monotonic_ms() - t0, 90u);
}
