/*
 * Exercises an item queue through its C interface: order, limits, timed waits, removal and failed
 * allocations. Most tests own their queue through qguard, so it is closed even when an ASSERT
 * leaves the test early. Items are mostly small integers cast to pointers, which the queue hands
 * back without reading them. Several tests depend on the queue having a producer side and a
 * consumer side: a pop that finds the consumer side empty takes over everything pushed so far. The
 * allocation hooks, g_allow and g_dropped are process-wide, so a test that uses them has to set or
 * clear them first.
 */
#include "libpal/basic/queue.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"

namespace {

// Allocation hook that fails once the countdown reaches 0 (-1: never).
std::atomic<int> g_allow{-1};
// With g_allow at 2, two calls succeed and the third returns null; the count then stays at 0, so
// later calls fail too. The check and the decrement are separate steps, so the count is exact only
// while one thread allocates.
void *failing_malloc(size_t n)
{
    if (g_allow.load() == 0)
        return nullptr;
    if (g_allow.load() > 0)
        g_allow--;
    return malloc(n);
}

// Hooks are swapped for the whole process, not for one queue, so the object should live only
// around the calls meant to fail. Blocks from failing_malloc come from malloc, so they can be
// freed before or after the hooks are put back.
struct malloc_failure {
    explicit malloc_failure(int allow)
    {
        g_allow = allow;
        pl_malloc_init(failing_malloc, realloc, free);
    }
    ~malloc_failure()
    {
        pl_malloc_init(malloc, realloc, free);
        g_allow = -1;
    }
};

// Takes a raw wait status and accepts either way of dying, exit code 254 or a signal. WEXITSTATUS
// has a meaning only after WIFEXITED, hence the order.
bool died_of_assert(int st)
{
    return (WIFEXITED(st) && WEXITSTATUS(st) == 254) || WIFSIGNALED(st);
}

// Pass a nonzero value: 0 would become a null pointer, which pop returns for an empty queue and
// push asserts against.
void *item(uintptr_t v)
{
    return reinterpret_cast<void *>(v);
}

// Sole owner of the queue; do not copy it, or both copies would close it. q is null if queue_init
// failed.
struct qguard {
    queue *q;
    explicit qguard(const queue_param &p) : q(queue_init(&p)) {}
    ~qguard()
    {
        if (q != nullptr)
            queue_close(q);
    }
};

TEST(Queue, FifoAcrossTakeOver)
{
    qguard g(queue_param{});
    ASSERT_NE(g.q, nullptr);
    EXPECT_EQ(queue_pop(g.q), nullptr);
    for (uintptr_t i = 1; i <= 3; i++)
        ASSERT_EQ(queue_push(g.q, item(i)), 0);
    EXPECT_EQ(queue_pop(g.q), item(1));  // takes 2, 3 over privately
    // This lands on the producer side while 2 and 3 wait on the consumer side, so the pops below
    // must finish the old batch before taking 4.
    ASSERT_EQ(queue_push(g.q, item(4)), 0);
    for (uintptr_t i = 2; i <= 4; i++)
        EXPECT_EQ(queue_pop(g.q), item(i));
    EXPECT_EQ(queue_pop(g.q), nullptr);
    EXPECT_EQ(queue_empty(g.q), 1);
    EXPECT_EQ(queue_isfull(g.q), 0);
}

TEST(Queue, IntrusiveItemsLinkThroughFirstWord)
{
    struct rec {
        void *link;
        int v;
    } r[3] = {{item(0xdead), 1}, {nullptr, 2}, {nullptr, 3}};
    queue_param p{};
    // The queue now links items through their own first word instead of a wrapper. That word is
    // overwritten, so the 0xdead in r[0] must not matter, and the items must outlive the queue; r
    // is declared before g for that reason.
    p.not_alloc_node = 1;
    qguard g(p);
    for (auto &x : r)
        ASSERT_EQ(queue_push(g.q, &x), 0);
    EXPECT_EQ(queue_size(g.q), 3);
    for (auto &x : r)
        EXPECT_EQ(queue_pop(g.q), &x);
    EXPECT_EQ(queue_size(g.q), 0);
}

TEST(Queue, ManyProducersLoseAndDuplicateNothing)
{
    // The limit of 8 makes producers wait for room many times over the 20000 items.
    for (int32_t max : {0, 8}) {
        SCOPED_TRACE(max);
        queue_param p{};
        p.max = max;
        qguard g(p);
        constexpr int producers = 4, per = 5000;
        std::vector<std::thread> ts;
        for (int t = 0; t < producers; t++)
            ts.emplace_back([&, t] {
                // The value carries producer and index, plus 1 to stay non-null: t = 1, i = 0
                // gives 5001. The consumer subtracts 1 and gets 5000, so 5000 / 5000 is producer 1
                // and 5000 % 5000 is index 0.
                for (int i = 0; i < per; i++)
                    ASSERT_EQ(queue_push_wait(g.q, item(static_cast<uintptr_t>(t * per + i + 1)), -1), 0);
            });
        std::vector<int> seen(producers * per, 0);
        // Starts at -1 so that index 0 passes the greater-than check.
        std::vector<int> last(producers, -1);
        for (int n = 0; n < producers * per; n++) {
            void *it = queue_pop_wait(g.q, -1);
            ASSERT_NE(it, nullptr);
            int v = static_cast<int>(reinterpret_cast<uintptr_t>(it)) - 1;
            seen[v]++;
            // Each producer's items come out in its own order.
            EXPECT_GT(v % per, last[v / per]);
            last[v / per] = v % per;
        }
        // Joining must come after the pops: with a limit of 8 the producers cannot finish until
        // the loop has made room.
        for (auto &t : ts)
            t.join();
        for (int v : seen)
            ASSERT_EQ(v, 1);
        EXPECT_EQ(queue_pop(g.q), nullptr);
    }
}

TEST(Queue, PopTimeouts)
{
    qguard g(queue_param{});
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(queue_pop_wait(g.q, 0), nullptr);
    EXPECT_EQ(queue_pop_wait(g.q, 50), nullptr);
    // Only a lower bound is checked, since a busy machine may wake late; 40 instead of 50 leaves
    // room for clock rounding.
    EXPECT_GE(os_monotonic_ms() - t0, 40u);
}

TEST(Queue, StaleSignalDoesNotEndAWaitEarly)
{
    qguard g(queue_param{});
    // A pop that found the item without waiting leaves the push's signal set.
    ASSERT_EQ(queue_push(g.q, item(1)), 0);
    ASSERT_EQ(queue_pop(g.q), item(1));

    uint64_t t0 = os_monotonic_ms();
    // The leftover signal wakes this wait at once. The queue must find nothing there and go on
    // waiting for the rest of the 80 ms.
    EXPECT_EQ(queue_pop_wait(g.q, 80), nullptr);
    EXPECT_GE(os_monotonic_ms() - t0, 60u);

    ASSERT_EQ(queue_push(g.q, item(2)), 0);
    ASSERT_EQ(queue_pop(g.q), item(2));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue_push(g.q, item(3));
    });
    // The same leftover signal with no time limit: returning null on the first wake would lose
    // item 3, which arrives about 50 ms later.
    EXPECT_EQ(queue_pop_wait(g.q, -1), item(3));
    late.join();
}

TEST(Queue, BoundedPush)
{
    queue_param p{};
    p.max = 2;
    qguard g(p);
    ASSERT_EQ(queue_push(g.q, item(1)), 0);
    ASSERT_EQ(queue_push(g.q, item(2)), 0);
    EXPECT_EQ(queue_isfull(g.q), 1);
    // Two failures are told apart: -2 means the time ran out, -1 means a signal came but there was
    // still no room.
    EXPECT_EQ(queue_push_wait(g.q, item(3), 0), -2);  // no signal pending

    // A pop signals "not full"; refilling without a wait leaves it set.
    EXPECT_EQ(queue_pop(g.q), item(1));
    ASSERT_EQ(queue_push(g.q, item(3)), 0);
    EXPECT_EQ(queue_push_wait(g.q, item(4), 0), -1);  // signalled, still full

    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(queue_push_wait(g.q, item(4), 50), -2);
    EXPECT_GE(os_monotonic_ms() - t0, 40u);

    // An unlimited push outlives a stale signal and lands after a real pop.
    EXPECT_EQ(queue_pop(g.q), item(2));
    ASSERT_EQ(queue_push(g.q, item(4)), 0);
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(queue_pop(g.q), item(3));
    });
    // The queue holds 3 and 4 and the signal from popping 2 is still set. The push must wait again
    // until the consumer takes 3, which leaves 4 and 5.
    EXPECT_EQ(queue_push_wait(g.q, item(5), -1), 0);
    consumer.join();
    EXPECT_EQ(queue_pop(g.q), item(4));
    EXPECT_EQ(queue_pop(g.q), item(5));
}

// Keeps the order of the drops, which the test below compares; clear it before each use.
std::vector<void *> g_dropped;
void record_drop(void *user, void *it)
{
    EXPECT_EQ(user, item(0x77));
    g_dropped.push_back(it);
}

TEST(Queue, DelAndClearHandItemsToTheCallback)
{
    queue_param p{};
    p.user_data = item(0x77);
    p.item_cb = record_drop;
    qguard g(p);
    g_dropped.clear();
    for (uintptr_t i = 1; i <= 3; i++)
        queue_push(g.q, item(i));
    // After this the producer side must end at 2, or the push of 4 would link behind a removed
    // node.
    EXPECT_EQ(queue_del(g.q, item(3)), 0);  // the producer tail
    EXPECT_EQ(queue_del(g.q, item(9)), -1);
    queue_push(g.q, item(4));
    EXPECT_EQ(queue_pop(g.q), item(1));  // 2, 4 now on the consumer side
    EXPECT_EQ(queue_del(g.q, item(4)), 0);
    queue_push(g.q, item(5));
    EXPECT_EQ(queue_size(g.q), 2);
    // Item 1 is missing here: popping gives an item to the caller, not to the callback.
    EXPECT_EQ(g_dropped, (std::vector<void *>{item(3), item(4)}));

    g_dropped.clear();
    EXPECT_EQ(queue_clear(g.q), 0);
    // Clearing empties the producer side (5) before the consumer side (2), so the drops do not
    // come in queue order.
    EXPECT_EQ(g_dropped, (std::vector<void *>{item(5), item(2)}));
    EXPECT_EQ(queue_size(g.q), 0);
    EXPECT_EQ(queue_pop(g.q), nullptr);
    // Clearing reset the events: a timed wait really waits.
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(queue_pop_wait(g.q, 30), nullptr);
    EXPECT_GE(os_monotonic_ms() - t0, 20u);
}

TEST(Queue, WrapperAllocationFailureQueuesNothing)
{
    qguard g(queue_param{});
    {
        malloc_failure f(0);
        EXPECT_EQ(queue_push(g.q, item(1)), -1);
    }
    EXPECT_EQ(queue_size(g.q), 0);
    EXPECT_EQ(queue_pop(g.q), nullptr);
    // Fails init at its first, second, third or fourth allocation. Either result is accepted, so
    // the loop only shows that init copes and that a queue it does return can be closed.
    for (int allow = 0; allow < 4; allow++) {
        malloc_failure f(allow);
        queue_param p{};
        queue *q = queue_init(&p);
        if (q != nullptr)
            queue_close(q);
    }
}

TEST(QueueDeathTest, BrokenInvariantsStop)
{
    qguard g(queue_param{});
    // EXPECT_EXIT runs the call in a child process, so the parent and its queue survive the
    // assert.
    EXPECT_EXIT(queue_push(g.q, nullptr), died_of_assert, "node!=NULL");
    EXPECT_EXIT(queue_pop(nullptr), died_of_assert, "hq!=NULL");
    queue_param p{};
    p.not_alloc_node = 1;
    qguard gi(p);
    EXPECT_EXIT(queue_del(gi.q, item(1)), died_of_assert, "ctx->not_alloc_node == FALSE");
}

} // namespace
