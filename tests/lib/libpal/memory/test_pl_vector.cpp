/*
 * Exercises two growable containers of pointers. The vector keeps its elements packed and closes
 * gaps on erase, while the handle table leaves a null slot behind so that the other indexes stay
 * valid, and later hands that slot out again. Both read their locked field during init to decide
 * whether to create a mutex, so the tests set the options first, then call init, use the container
 * and call exit. Replaceable allocation functions simulate failures, and threads check that locked
 * containers neither lose nor duplicate entries.
 */
#include "libpal/memory/pl_vector.h"

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

// Supplies distinct addresses to store in the containers. The objects behind them are never read,
// and the index must stay below 64.
int g_objs[64];
void *P(int i) { return &g_objs[i]; }

// Copies only the used part, up to count, so spare capacity does not enter a comparison.
std::vector<void *> items(const pl_vector &v)
{
    return std::vector<void *>(v.items, v.items + v.count);
}

bool g_fail_realloc = false;
void *plain_malloc(size_t n) { return malloc(n); }
// Returns null without touching the old block, just as a failing realloc does, so the caller still
// owns it.
void *maybe_realloc(void *p, size_t n) { return g_fail_realloc ? nullptr : realloc(p, n); }
void plain_free(void *p) { free(p); }

std::string g_log;
// Log hook that collects text for later searching. It appends by the given length and so does not
// depend on a terminator.
int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

}  // namespace

TEST(PlVector, InitCapacityAndGrowth)
{
    pl_vector v{};
    // A requested capacity of 0 selects the default of 16, and the 17th push doubles it to 32.
    ASSERT_EQ(pl_vector_init_cap(&v, 0), 0);
    EXPECT_EQ(v.capacity, 16u);
    EXPECT_EQ(v.mutex, nullptr);
    for (int i = 0; i < 17; i++) {
        uint32_t idx = 99;
        ASSERT_EQ(pl_vector_push_back_idx(&v, P(i), &idx), 0);
        EXPECT_EQ(idx, (uint32_t)i);
    }
    EXPECT_EQ(v.capacity, 32u);
    ASSERT_EQ(v.count, 17u);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(v.items[i], P(i));
    // The bound includes index 32, one beyond the capacity, so the array is expected to carry an
    // extra null slot at its end.
    for (uint32_t i = 17; i <= 32; i++)
        EXPECT_EQ(v.items[i], nullptr) << i;
    EXPECT_EQ(pl_vector_exit(&v), 0);
    EXPECT_EQ(v.items, nullptr);
    EXPECT_EQ(v.count, 0u);

    // The same struct can be initialised again after exit. An explicit capacity of 3 is taken as
    // it is and doubles to 6 on the fourth push.
    ASSERT_EQ(pl_vector_init_cap(&v, 3), 0);
    EXPECT_EQ(v.capacity, 3u);
    for (int i = 0; i < 4; i++)
        pl_vector_push_back(&v, P(i));
    EXPECT_EQ(v.capacity, 6u);
    EXPECT_EQ(items(v), (std::vector<void *>{P(0), P(1), P(2), P(3)}));
    pl_vector_exit(&v);
}

TEST(PlVector, UniqueFlag)
{
    pl_vector v{};
    v.flags = PL_VECTOR_F_UNIQUE;
    pl_vector_init(&v);
    uint32_t idx = 77;
    EXPECT_EQ(pl_vector_push_back_idx(&v, P(1), &idx), 0);
    EXPECT_EQ(idx, 0u);
    idx = 77;
    // Pushing a pointer that is already present counts as success, so a caller can tell the
    // difference only by the index staying unchanged.
    EXPECT_EQ(pl_vector_push_back_idx(&v, P(1), &idx), 0);
    EXPECT_EQ(idx, 77u);  // not touched for a pointer already present
    EXPECT_EQ(pl_vector_push_back(&v, P(2)), 0);
    EXPECT_EQ(v.count, 2u);
    pl_vector_exit(&v);
}

TEST(PlVector, EraseRemoveGetSetFind)
{
    pl_vector v{};
    pl_vector_init(&v);
    for (int i : {0, 1, 2})
        pl_vector_push_back(&v, P(i));

    void *out = nullptr;
    // Index -1 means the last element; it is the only negative index accepted, as the -2 below
    // shows.
    EXPECT_EQ(pl_vector_erase_get(&v, -1, &out), 0);
    EXPECT_EQ(out, P(2));
    EXPECT_EQ(items(v), (std::vector<void *>{P(0), P(1)}));
    // The slot freed by an erase is cleared and does not keep the old pointer.
    EXPECT_EQ(v.items[2], nullptr);

    out = P(9);
    // Index 2 equals the count and is out of range. On failure the output keeps its previous
    // value.
    EXPECT_EQ(pl_vector_erase_get(&v, 2, &out), -1);
    EXPECT_EQ(pl_vector_erase_get(&v, -2, &out), -1);
    EXPECT_EQ(out, P(9));

    EXPECT_EQ(pl_vector_get(&v, 1), P(1));
    EXPECT_EQ(pl_vector_get(&v, 2), nullptr);  // index = count
    EXPECT_EQ(pl_vector_get(&v, -1), nullptr);
    EXPECT_EQ(pl_vector_set(&v, 2, P(5)), -1);
    EXPECT_EQ(pl_vector_set(&v, 1, P(5)), 0);
    EXPECT_EQ(pl_vector_find(&v, P(5)), 1);
    EXPECT_EQ(pl_vector_find(&v, P(1)), -1);

    // The vector is now P(0), P(5), P(0), so removing P(0) must shift the remaining two down in
    // order.
    pl_vector_push_back(&v, P(0));
    EXPECT_EQ(pl_vector_remove(&v, P(0)), 0);  // the first of the two
    EXPECT_EQ(items(v), (std::vector<void *>{P(5), P(0)}));
    EXPECT_EQ(pl_vector_remove(&v, P(7)), -1);

    EXPECT_EQ(pl_vector_erase(&v, 0), 0);
    EXPECT_EQ(pl_vector_erase(&v, 0), 0);
    EXPECT_EQ(pl_vector_erase(&v, 0), -1);  // empty
    // On an empty vector even -1 has no last element to refer to, and the call fails.
    EXPECT_EQ(pl_vector_erase_get(&v, -1, nullptr), -1);
    pl_vector_exit(&v);
}

TEST(PlVector, EraseFrontClearReserveReset)
{
    pl_vector v{};
    pl_vector_init(&v);
    EXPECT_EQ(pl_vector_erase_front(&v, 3), 0);  // empty
    for (int i = 0; i < 6; i++)
        pl_vector_push_back(&v, P(i));
    EXPECT_EQ(pl_vector_erase_front(&v, 2), 0);
    EXPECT_EQ(items(v), (std::vector<void *>{P(2), P(3), P(4), P(5)}));
    EXPECT_EQ(v.items[4], nullptr);
    EXPECT_EQ(pl_vector_erase_front(&v, 0), 0);
    EXPECT_EQ(v.count, 4u);
    EXPECT_EQ(pl_vector_erase_front(&v, 10), 0);  // beyond count: all
    EXPECT_EQ(v.count, 0u);
    for (int i = 0; i < 3; i++)
        pl_vector_push_back(&v, P(i));
    // A negative number clears everything, like a number beyond the count.
    EXPECT_EQ(pl_vector_erase_front(&v, -1), 0);
    EXPECT_EQ(v.count, 0u);

    // Reserve fails when the capacity is already sufficient, so -1 here does not mean that memory
    // ran out.
    EXPECT_EQ(pl_vector_reserve(&v, 10), -1);  // capacity 16 already
    EXPECT_EQ(v.capacity, 16u);
    // Reserve sets exactly the requested capacity, whereas the 41st push below goes back to
    // doubling, from 40 to 80.
    EXPECT_EQ(pl_vector_reserve(&v, 40), 0);
    EXPECT_EQ(v.capacity, 40u);
    for (int i = 0; i < 41; i++)
        ASSERT_EQ(pl_vector_push_back(&v, P(i % 64)), 0);
    EXPECT_EQ(v.capacity, 80u);
    EXPECT_EQ(v.items[40], P(40));

    // Clear empties the vector but keeps its capacity of 80; reset, further down, also returns to
    // the default of 16.
    EXPECT_EQ(pl_vector_clear(&v), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, 80u);
    EXPECT_EQ(v.items[0], nullptr);

    pl_vector_push_back(&v, P(1));
    EXPECT_EQ(pl_vector_reset(&v), 0);
    EXPECT_EQ(v.count, 0u);
    EXPECT_EQ(v.capacity, 16u);
    pl_vector_exit(&v);
}

TEST(PlVector, GrowthFailureKeepsElements)
{
    pl_vector v{};
    pl_vector_init_cap(&v, 2);
    pl_vector_push_back(&v, P(0));
    pl_vector_push_back(&v, P(1));
    pl_malloc_init(plain_malloc, maybe_realloc, plain_free);
    g_fail_realloc = true;
    // The vector is full at 2, so this push has to grow. When that fails, the elements and
    // capacity must be exactly as before.
    EXPECT_EQ(pl_vector_push_back(&v, P(2)), -1);
    EXPECT_EQ(pl_vector_reserve(&v, 100), -1);
    g_fail_realloc = false;
    EXPECT_EQ(items(v), (std::vector<void *>{P(0), P(1)}));
    EXPECT_EQ(v.capacity, 2u);
    pl_vector_exit(&v);
}

TEST(PlVector, ArrayOperationsWorkOnTheVector)
{
    pl_vector v{};
    pl_vector_init(&v);
    pl_vector_push_back(&v, P(3));
    // The cast works only as long as both types lay out their shared members alike; a change to
    // either struct must preserve that.
    ptr_array *a = reinterpret_cast<ptr_array *>(&v);
    EXPECT_EQ(ptr_array_push(a, P(4)), 0);
    EXPECT_EQ(ptr_array_index(a, P(4)), 1);
    EXPECT_EQ(pl_vector_get(&v, 1), P(4));
    pl_vector_exit(&v);
}

TEST(PlVector, LockedUniqueVectorStoresEachPointerOnce)
{
    pl_vector v{};
    // Must be set before init, which creates the mutex only for a locked vector.
    v.locked = 1;
    v.flags = PL_VECTOR_F_UNIQUE;
    ASSERT_EQ(pl_vector_init(&v), 0);
    ASSERT_NE(v.mutex, nullptr);
    std::vector<std::thread> ths;
    // All four threads offer the same 64 pointers repeatedly. The search for a duplicate and the
    // append must happen under one lock, otherwise two threads could both miss a pointer and both
    // add it.
    for (int t = 0; t < 4; t++)
        ths.emplace_back([&v] {
            for (int round = 0; round < 200; round++)
                for (int i = 0; i < 64; i++)
                    pl_vector_push_back(&v, P(i));
        });
    for (auto &th : ths)
        th.join();
    ASSERT_EQ(v.count, 64u);
    std::vector<void *> got = items(v);
    std::sort(got.begin(), got.end());
    // After sorting, equal pointers are neighbours, so std::unique returns the end only if there
    // are none.
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
    pl_vector_exit(&v);
    EXPECT_EQ(v.mutex, nullptr);
}

TEST(PlVector, LockedVectorKeepsEveryConcurrentPush)
{
    pl_vector v{};
    v.locked = 1;
    pl_vector_init(&v);
    std::vector<std::thread> ths;
    // Each thread pushes its own values: thread 0 uses 1 to 2000, thread 1 uses 10001 to 12000,
    // and so on. All 8000 are distinct, so a lost or doubled push shows up. t is captured by value
    // because the loop changes it.
    for (int t = 0; t < 4; t++)
        ths.emplace_back([&v, t] {
            for (int i = 0; i < 2000; i++)
                pl_vector_push_back(&v, (void *)(uintptr_t)(t * 10000 + i + 1));
        });
    for (auto &th : ths)
        th.join();
    ASSERT_EQ(v.count, 8000u);
    std::vector<void *> got = items(v);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
    pl_vector_exit(&v);
}

TEST(PlHandleTable, SlotsAreReusedLowestFirst)
{
    pl_handle_table t{};
    ASSERT_EQ(pl_handle_table_init(&t), 0);
    EXPECT_EQ(t.capacity, 16u);
    EXPECT_EQ(t.len, 0u);
    for (int i = 0; i < 3; i++) {
        int idx = -5;
        ASSERT_EQ(pl_handle_table_add_idx(&t, P(i), &idx), 0);
        EXPECT_EQ(idx, i);
    }
    void *out = nullptr;
    // Take returns the pointer and frees slot 1, but the used length stays at 3. The next add must
    // fill that gap before extending the table.
    EXPECT_EQ(pl_handle_table_take(&t, 1, &out), 0);
    EXPECT_EQ(out, P(1));
    EXPECT_EQ(pl_handle_table_get(&t, 1), nullptr);
    EXPECT_EQ(t.len, 3u);
    int idx = -5;
    EXPECT_EQ(pl_handle_table_add_idx(&t, P(7), &idx), 0);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(t.len, 3u);

    // the used length never shrinks
    EXPECT_EQ(pl_handle_table_erase(&t, 2), 0);
    EXPECT_EQ(t.len, 3u);
    EXPECT_EQ(pl_handle_table_get(&t, 2), nullptr);
    pl_handle_table_exit(&t);
    EXPECT_EQ(t.slots, nullptr);
    EXPECT_EQ(t.len, 0u);
}

TEST(PlHandleTable, GrowsWhenFull)
{
    pl_handle_table t{};
    pl_handle_table_init(&t);
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(pl_handle_table_add(&t, P(i)), 0);
    EXPECT_EQ(t.capacity, 16u);

    g_log.clear();
    // Both hooks are set so the text is caught whichever of them receives it, and both are removed
    // right after the one add that grows the table.
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)capture, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, (intptr_t)capture, 0);
    int idx = -1;
    ASSERT_EQ(pl_handle_table_add_idx(&t, P(16), &idx), 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    EXPECT_NE(g_log.find("_realloc not support extend mem clear 0"), std::string::npos);

    EXPECT_EQ(idx, 16);
    EXPECT_EQ(t.capacity, 32u);
    EXPECT_EQ(t.len, 17u);
    for (int i = 0; i < 17; i++)
        EXPECT_EQ(t.slots[i], P(i));
    // A null slot means free, so the slots gained by growing must be null or they would never be
    // handed out.
    for (uint32_t i = 17; i < 32; i++)
        EXPECT_EQ(t.slots[i], nullptr) << i;

    pl_malloc_init(plain_malloc, maybe_realloc, plain_free);
    for (int i = 17; i < 32; i++)
        pl_handle_table_add(&t, P(i));
    // All 32 slots are in use by now, so the next add cannot succeed without growing.
    g_fail_realloc = true;
    EXPECT_EQ(pl_handle_table_add(&t, P(40)), -1);
    g_fail_realloc = false;
    EXPECT_EQ(t.capacity, 32u);
    EXPECT_EQ(t.len, 32u);
    EXPECT_EQ(pl_handle_table_find(&t, P(31)), 31);
    pl_handle_table_exit(&t);
}

TEST(PlHandleTable, IndexChecksAgainstUsedLength)
{
    pl_handle_table t{};
    pl_handle_table_init(&t);
    pl_handle_table_add(&t, P(0));
    pl_handle_table_add(&t, P(1));

    // below capacity but at or beyond len
    EXPECT_EQ(pl_handle_table_get(&t, 2), nullptr);
    EXPECT_EQ(pl_handle_table_get(&t, 15), nullptr);
    EXPECT_EQ(pl_handle_table_get(&t, -1), nullptr);
    // Set only replaces within the used length. It cannot extend the table, even though slot 2
    // exists within the capacity.
    EXPECT_EQ(pl_handle_table_set(&t, 2, P(5)), -1);
    EXPECT_EQ(t.len, 2u);
    void *out = P(9);
    EXPECT_EQ(pl_handle_table_take(&t, 2, &out), -1);
    EXPECT_EQ(out, P(9));
    EXPECT_EQ(pl_handle_table_erase(&t, -3), -1);

    EXPECT_EQ(pl_handle_table_set(&t, 1, P(5)), 0);
    EXPECT_EQ(pl_handle_table_get(&t, 1), P(5));
    EXPECT_EQ(pl_handle_table_find(&t, P(5)), 1);
    EXPECT_EQ(pl_handle_table_find(&t, P(1)), -1);
    EXPECT_EQ(pl_handle_table_remove(&t, P(5)), 0);
    // The first remove left a null in the slot, so the pointer is no longer found.
    EXPECT_EQ(pl_handle_table_remove(&t, P(5)), -1);
    EXPECT_EQ(pl_handle_table_get(&t, 1), nullptr);

    // a null pointer would read as free and be handed out twice
    EXPECT_EQ(pl_handle_table_add(&t, nullptr), -1);
    pl_handle_table_exit(&t);
}

TEST(PlHandleTable, ReserveAndLock)
{
    pl_handle_table t{};
    t.locked = 1;
    pl_handle_table_init(&t);
    ASSERT_NE(t.mutex, nullptr);
    // As with the vector, asking for no more than the current capacity returns -1.
    EXPECT_EQ(pl_handle_table_reserve(&t, 16), -1);
    EXPECT_EQ(pl_handle_table_reserve(&t, 100), 0);
    EXPECT_EQ(t.capacity, 100u);
    for (uint32_t i = 0; i < 100; i++)
        ASSERT_EQ(t.slots[i], nullptr);

    // concurrent adds never hand out one slot twice
    std::vector<std::thread> ths;
    std::vector<std::vector<int>> got(4);
    // Four threads add 50 pointers each, 200 in total, to a table of capacity 100, so growth also
    // happens under contention. Each thread writes only to its own result vector, which therefore
    // needs no lock.
    for (int th = 0; th < 4; th++)
        ths.emplace_back([&t, &got, th] {
            for (int i = 0; i < 50; i++) {
                int idx = -1;
                // The + 1 keeps the first pointer of thread 0 from being null, which the table
                // would refuse.
                if (pl_handle_table_add_idx(&t, (void *)(uintptr_t)(th * 1000 + i + 1), &idx) == 0)
                    got[th].push_back(idx);
            }
        });
    for (auto &th : ths)
        th.join();
    std::vector<int> all;
    for (auto &g : got)
        all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), 200u);
    // Nothing is removed, so the lowest free slots handed out must be exactly 0 to 199, each once.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(all[i], i);
    EXPECT_EQ(t.len, 200u);
    pl_handle_table_exit(&t);
    EXPECT_EQ(t.mutex, nullptr);
}

namespace {
int g_malloc_left = -1;  // allocations that still succeed; -1 = all
// Counts down the remaining successes and then returns null; a negative value means no limit.
void *counting_malloc(size_t n)
{
    if (g_malloc_left == 0)
        return nullptr;
    if (g_malloc_left > 0)
        g_malloc_left--;
    return malloc(n);
}
}  // namespace

// A locked container whose mutex cannot be made must refuse to start rather
// than run unlocked under several threads.
TEST(PlVector, LockedInitFailsWithoutItsMutex)
{
    pl_malloc_init(counting_malloc, realloc, plain_free);
    g_malloc_left = 1;  // the slot array only
    pl_vector v{};
    v.locked = 1;
    // The slot array gets the one permitted allocation and the mutex gets none. Init must then
    // undo its work and leave both pointers null.
    EXPECT_EQ(pl_vector_init(&v), -1);
    EXPECT_EQ(v.items, nullptr);
    EXPECT_EQ(v.mutex, nullptr);
    // The vector's init used up the allowance, so it is renewed for the table.
    g_malloc_left = 1;
    pl_handle_table t{};
    t.locked = 1;
    EXPECT_EQ(pl_handle_table_init(&t), -1);
    EXPECT_EQ(t.slots, nullptr);
    EXPECT_EQ(t.mutex, nullptr);
    g_malloc_left = -1;
    pl_malloc_init(malloc, realloc, free);

    // The same structs, still marked as locked, are initialised again, so a failed init must leave
    // them in a state that allows a retry.
    ASSERT_EQ(pl_vector_init(&v), 0);
    EXPECT_NE(v.mutex, nullptr);
    pl_vector_exit(&v);
    ASSERT_EQ(pl_handle_table_init(&t), 0);
    EXPECT_NE(t.mutex, nullptr);
    pl_handle_table_exit(&t);
}
