/*
 * Runs the lbuf item list through allocation, string helpers, realloc, slab forms, iteration and
 * locking, then through the slab and pool managers, whose list member is an lbuf. Item callbacks
 * log pointers into a struct passed as user data, and the tests compare that log and a walk of the
 * iterator with the expected order. Out-of-memory cases swap the allocator hooks for a budgeted
 * malloc inside a scope, so the list must be created before that scope opens unless its creation
 * is what should fail. The last test expects the failing calls to end a child process.
 */
#include "libpal/memory/lbuf.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "libpal/env/os_malloc.h"

namespace {

// Number of mallocs still allowed: negative means no limit, 0 means refuse, and a positive value
// counts down. With 1, the first call succeeds and leaves 0, so the second returns null.
std::atomic<int> g_allow{-1};
void *failing_malloc(size_t n)
{
    if (g_allow.load() == 0)
        return nullptr;
    if (g_allow.load() > 0)
        g_allow--;
    return malloc(n);
}

// Scoped allocation failure. The destructor puts back plain malloc and -1, not the values it
// found, so guards must not be nested. Only malloc is budgeted; realloc and free stay real.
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

// Accepts exit code 254 or death by a signal, so the check holds whether a failed assert exits or
// aborts.
bool died_of_assert(int st)
{
    return (WIFEXITED(st) && WEXITSTATUS(st) == 254) || WIFSIGNALED(st);
}

// Collects items until the iterator returns null. It takes no lock itself, so call it when no
// other thread is changing the list.
std::vector<void *> walk(lbuf *B)
{
    std::vector<void *> out;
    lbuf_iter it;
    lbuf_iter_init(B, &it);
    for (void *p; (p = lbuf_iter_next(&it)) != nullptr;)
        out.push_back(p);
    return out;
}

// Must outlive the lbuf it is registered with, because lbuf_free still runs the free callback for
// the items that are left.
struct calls {
    std::vector<void *> init, freed;
};

void on_init(void *item, void *user)
{
    static_cast<calls *>(user)->init.push_back(item);
}

void on_free(void *item, void *user)
{
    static_cast<calls *>(user)->freed.push_back(item);
}

TEST(Lbuf, ItemsInAllocationOrder)
{
    calls c;
    lbuf_param p{"items", on_init, on_free, &c, 0};
    lbuf *B = lbuf_new(&p);
    ASSERT_NE(B, nullptr);
    void *a = lbuf_malloc(B, 10);
    void *b = lbuf_malloc0(B, 20);
    void *d = lbuf_malloc(B, 30);
    ASSERT_TRUE(a && b && d);
    // The init callback gets the same pointer that the caller receives, once per item.
    EXPECT_EQ(c.init, (std::vector<void *>{a, b, d}));
    EXPECT_EQ(lbuf_get_count(B), 3u);
    EXPECT_EQ(walk(B), (std::vector<void *>{a, b, d}));
    EXPECT_EQ(std::vector<char>((char *)b, (char *)b + 20), std::vector<char>(20, 0));
    // Items are aligned for any type.
    for (void *x : {a, b, d})
        EXPECT_EQ(reinterpret_cast<uintptr_t>(x) % alignof(std::max_align_t), 0u);

    lbuf_free_item(B, b);
    // Freeing null is ignored: the log below still holds b alone and the count drops by one, not
    // two.
    lbuf_free_item(B, nullptr);
    EXPECT_EQ(c.freed, (std::vector<void *>{b}));
    EXPECT_EQ(walk(B), (std::vector<void *>{a, d}));
    EXPECT_EQ(lbuf_get_count(B), 2u);

    EXPECT_EQ(lbuf_contains(B, a), 1);
    // Lookup is by the exact item address; a pointer into the middle of an item is not found.
    EXPECT_EQ(lbuf_contains(B, static_cast<char *>(a) + 1), 0);

    lbuf_clear(B);
    // Clearing releases the remaining items in allocation order. b was logged by the earlier
    // single free, which gives b, a, d.
    EXPECT_EQ(c.freed, (std::vector<void *>{b, a, d}));
    EXPECT_EQ(lbuf_get_count(B), 0u);
    EXPECT_TRUE(walk(B).empty());
    lbuf_free(B);
}

TEST(Lbuf, FreeReleasesWhatIsLeft)
{
    calls c;
    lbuf_param p{nullptr, nullptr, on_free, &c, 0};
    lbuf *B = lbuf_new(&p);
    lbuf_malloc(B, 1);
    lbuf_malloc(B, 2);
    lbuf_free(B);
    EXPECT_EQ(c.freed.size(), 2u);
}

// Builds the va_list that lbuf_vasprintf takes, so a test can call it with plain arguments.
int vfmt(lbuf *B, char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = lbuf_vasprintf(B, out, fmt, ap);
    va_end(ap);
    return n;
}

TEST(Lbuf, Strings)
{
    lbuf *B = lbuf_new(nullptr);
    EXPECT_STREQ(lbuf_strdup(B, "abc"), "abc");
    EXPECT_STREQ(lbuf_strndup(B, "abcdef", 3), "abc");
    EXPECT_STREQ(lbuf_strndup(B, "ab", 10), "ab");
    EXPECT_STREQ(lbuf_asprintf(B, "%s-%d", "x", 42), "x-42");
    char *s = nullptr;
    // The result is the text length without the terminator: "007|y" has 5 characters.
    EXPECT_EQ(vfmt(B, &s, "%03d|%s", 7, "y"), 5);
    EXPECT_STREQ(s, "007|y");
    EXPECT_EQ(lbuf_contains(B, s), 1);
    // Three copies and two formatted strings; each helper adds one item to the list.
    EXPECT_EQ(lbuf_get_count(B), 5u);
    lbuf_free(B);
}

TEST(Lbuf, Realloc)
{
    lbuf *B = lbuf_new(nullptr);
    // With a null item, realloc acts as a first allocation.
    char *p = static_cast<char *>(lbuf_realloc(B, nullptr, 4));
    ASSERT_NE(p, nullptr);
    memcpy(p, "abcd", 4);
    char *q = static_cast<char *>(lbuf_realloc(B, p, 64));
    ASSERT_NE(q, nullptr);
    // Growth copies the bytes to a different item and drops the old one, which is why the count
    // stays at 1.
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "abcd", 4), 0);
    EXPECT_EQ(lbuf_get_count(B), 1u);
    EXPECT_EQ(lbuf_realloc(B, q, 8), q);  // never shrinks
    {
        // Only malloc is limited here, so the null below shows that growth asks for a new block
        // through the malloc hook.
        malloc_failure f(0);
        EXPECT_EQ(lbuf_realloc(B, q, 1000), nullptr);
    }
    EXPECT_EQ(lbuf_contains(B, q), 1);  // the old item stays
    // Size 0 frees the item and returns null, so null alone does not mean failure.
    EXPECT_EQ(lbuf_realloc(B, q, 0), nullptr);
    EXPECT_EQ(lbuf_get_count(B), 0u);
    lbuf_free(B);
}

TEST(Lbuf, SlabFormsNeedAnItemSize)
{
    lbuf_param p{};
    // The slab calls take no length and use this value instead. With no item size they return null
    // and add nothing, as the second half checks.
    p.item_size = 24;
    lbuf *B = lbuf_new(&p);
    uint8_t *x = static_cast<uint8_t *>(lbuf_slab_malloc0(B));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(x, x + 24), std::vector<uint8_t>(24, 0));
    EXPECT_NE(lbuf_slab_malloc(B), nullptr);
    lbuf_free(B);

    lbuf *N = lbuf_new(nullptr);
    EXPECT_EQ(lbuf_slab_malloc(N), nullptr);
    EXPECT_EQ(lbuf_slab_malloc0(N), nullptr);
    EXPECT_EQ(lbuf_get_count(N), 0u);
    lbuf_free(N);
}

TEST(Lbuf, AllocationFailureChangesNothing)
{
    calls c;
    lbuf_param p{nullptr, on_init, nullptr, &c, 0};
    lbuf *B = lbuf_new(&p);
    {
        malloc_failure f(0);
        EXPECT_EQ(lbuf_malloc(B, 8), nullptr);
        EXPECT_EQ(lbuf_strdup(B, "x"), nullptr);
        EXPECT_EQ(lbuf_asprintf(B, "%d", 1), nullptr);
        EXPECT_EQ(lbuf_malloc(B, SIZE_MAX), nullptr);
    }
    // The guard has ended, so this refusal does not come from the failing hook.
    EXPECT_EQ(lbuf_malloc(B, SIZE_MAX - 8), nullptr);  // header would overflow
    EXPECT_EQ(lbuf_get_count(B), 0u);
    EXPECT_TRUE(c.init.empty());
    lbuf_free(B);
    // Budgets 0, 1 and 2 stop lbuf_new at successive mallocs. The result goes straight to
    // lbuf_free, which has to accept a null as well as a finished list.
    for (int allow = 0; allow < 3; allow++) {
        malloc_failure f(allow);
        lbuf_param np{"named", nullptr, nullptr, nullptr, 0};
        lbuf_free(lbuf_new(&np));
    }
}

TEST(Lbuf, HolderReleasesWhileIterating)
{
    lbuf *B = lbuf_new(nullptr);
    for (int i = 0; i < 5; i++)
        lbuf_malloc(B, 8);
    lbuf_iter it;
    ASSERT_EQ(lbuf_lock(B), 1);
    lbuf_iter_init(B, &it);
    // Each item is freed before the next step, so the iterator must have read its successor before
    // returning p. The frees run under a lock this thread already holds and must not block on it.
    for (void *p; (p = lbuf_iter_next(&it)) != nullptr;)
        lbuf_free_item(B, p);
    lbuf_unlock(B);
    EXPECT_EQ(lbuf_get_count(B), 0u);
    lbuf_free(B);
}

TEST(Lbuf, OnlyTheHolderSkipsTheMutex)
{
    lbuf *B = lbuf_new(nullptr);
    void *a = lbuf_malloc(B, 8);
    lbuf_malloc(B, 8);
    ASSERT_EQ(lbuf_lock(B), 1);
    std::atomic<bool> done{false};
    std::thread other([&] {
        lbuf_free_item(B, a);
        done = true;
    });
    // Gives the other thread time to reach the lock. Its free must wait there, while the holder
    // can still read the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(lbuf_get_count(B), 2u);
    lbuf_unlock(B);
    other.join();
    EXPECT_EQ(lbuf_get_count(B), 1u);
    lbuf_free(B);
}

TEST(Lbuf, ConcurrentAllocAndFree)
{
    lbuf *B = lbuf_new(nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([B] {
            std::vector<void *> mine;
            for (int i = 0; i < 2000; i++)
                mine.push_back(lbuf_malloc(B, 16));
            for (size_t i = 0; i < mine.size(); i += 2)
                lbuf_free_item(B, mine[i]);
        });
    for (auto &t : ts)
        t.join();
    // Each of the 4 threads adds 2000 items and frees the 1000 at even indexes, leaving 4 * 1000.
    EXPECT_EQ(lbuf_get_count(B), 4000u);
    EXPECT_EQ(walk(B).size(), 4000u);
    lbuf_free(B);
}

TEST(MemMgr, SlabManager)
{
    mem_alloc_mgr *m = mem_slab_mgr_init(0, nullptr, 40);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, 0);
    EXPECT_EQ(m->item_size, 40u);
    uint8_t *a = static_cast<uint8_t *>(mem_slab_mgr_calloc(m));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(a, a + 40), std::vector<uint8_t>(40, 0));
    void *b = mem_slab_mgr_alloc(m);
    EXPECT_EQ(lbuf_get_count(m->list), 2u);
    mem_slab_mgr_free(m, b);
    EXPECT_EQ(lbuf_get_count(m->list), 1u);
    mem_slab_mgr_clear(m);
    EXPECT_EQ(lbuf_get_count(m->list), 0u);
    mem_slab_mgr_alloc(m);
    mem_slab_mgr_exit(m);  // releases what is left
    {
        malloc_failure f(0);
        EXPECT_EQ(mem_slab_mgr_init(0, nullptr, 8), nullptr);
    }
    {
        // Init needs more than one malloc: the first succeeds here, and the failure of the second
        // must still end in null.
        malloc_failure f(1);
        EXPECT_EQ(mem_slab_mgr_init(0, nullptr, 8), nullptr);
    }
}

TEST(MemMgr, PoolManager)
{
    mem_alloc_mgr *m = mem_pool_mgr_init(0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->item_size, 0u);
    char *e = mem_pool_mgr_strdup(m, "");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], '\0');
    EXPECT_STREQ(mem_pool_mgr_strdup(m, "key"), "key");
    void *blk = mem_pool_mgr_alloc(m, 1000);
    EXPECT_NE(blk, nullptr);
    // The empty string, "key" and the block are three items; an empty string takes up an item too.
    EXPECT_EQ(lbuf_get_count(m->list), 3u);
    mem_pool_mgr_free(m, blk);
    EXPECT_EQ(lbuf_get_count(m->list), 2u);
    {
        malloc_failure f(0);
        EXPECT_EQ(mem_pool_mgr_strdup(m, "x"), nullptr);
        EXPECT_EQ(mem_pool_mgr_alloc(m, 4), nullptr);
    }
    EXPECT_EQ(lbuf_get_count(m->list), 2u);
    mem_pool_mgr_clear(m);
    EXPECT_EQ(lbuf_get_count(m->list), 0u);
    mem_pool_mgr_exit(m);
}

TEST(MemMgrDeathTest, KindOtherThanZeroStops)
{
    // The statement runs in a child process, so the stop leaves this one alone. The brackets are
    // escaped because the last argument is a regular expression matched against the child's
    // stderr.
    EXPECT_EXIT(mem_slab_mgr_init(1, nullptr, 8), died_of_assert, "expr\\[0\\]: assert failed");
    EXPECT_EXIT(mem_pool_mgr_init(2, nullptr), died_of_assert, "expr\\[0\\]: assert failed");
    EXPECT_EXIT(lbuf_iter_next(nullptr), died_of_assert, "iter != NULL");
}

} // namespace
