/*
 * Checks a map from text keys to values whose flags decide whether key and value are stored inside
 * the row or by pointer, and whether the map owns its values. Many tests swap in allocator
 * functions that note sizes and freed addresses and can fail on request, which shows row layout
 * and ownership from outside. The recording lists are global and are reset whenever the hooks are
 * installed. Other tests cover lookup order, sorted insertion, in-place updates and growth of the
 * row array.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_map.h"

namespace {

// Records the sizes asked of the allocator and can make it fail.
std::vector<size_t> g_sizes;
int g_fail_after = -1;  // fail the n-th malloc from now; -1 never
std::vector<void *> g_freed;

// The size is noted before the decision to fail, so a refused request is recorded too. A count of
// 0 fails the next call and then switches itself off; a count of 1 lets one call through first.
void *rec_malloc(size_t n)
{
    g_sizes.push_back(n);
    if (g_fail_after == 0) {
        g_fail_after = -1;
        return nullptr;
    }
    if (g_fail_after > 0)
        g_fail_after--;
    return malloc(n);
}
void rec_free(void *p)
{
    if (p)
        g_freed.push_back(p);
    free(p);
}

// Hooks last for the enclosing block. The constructor resets g_fail_after, so a test must set it
// after creating the guard. Blocks may be allocated outside and freed inside, since both sides end
// in the C heap.
struct HookGuard {
    HookGuard()
    {
        g_sizes.clear();
        g_freed.clear();
        g_fail_after = -1;
        pl_malloc_init(rec_malloc, realloc, rec_free);
    }
    ~HookGuard() { pl_malloc_init(malloc, realloc, free); }
};

const char *val_text(str_map *m, const char *k) { return (const char *)str_map_get(m, k); }

}  // namespace

TEST(StrMap, RowSizesFollowThePointerWidth)
{
    // Inline text takes its length plus a terminator, so both parts inline need 4 + 6 = 10 bytes,
    // and an inline key with a pointer needs 4 + 8 = 12 where pointers have 8 bytes.
    struct {
        uint32_t flags;
        size_t want;  // for key "abc" and value "hello"
    } cases[] = {
        {STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE, 3 + 5 + 2},
        {STR_MAP_KEY_INLINE, 3 + 1 + sizeof(void *)},
        {STR_MAP_VAL_INLINE, sizeof(void *) + 5 + 1},
        {0, 2 * sizeof(void *)},
    };
    for (const auto &c : cases) {
        str_map *m = str_map_new(c.flags);
        ASSERT_NE(m, nullptr);
        static char key[] = "abc", val[] = "hello";
        {
            HookGuard hg;
            ASSERT_EQ(str_map_add(m, key, val), 0);
            ASSERT_FALSE(g_sizes.empty());
            // The row is the last thing an add allocates, so its size is at the back whatever was
            // requested before it.
            EXPECT_EQ(g_sizes.back(), c.want) << std::hex << c.flags;
        }
        EXPECT_STREQ(str_map_key_at(m, 0), "abc");
        if (c.flags & STR_MAP_VAL_INLINE)
            EXPECT_STREQ((const char *)str_map_val_at(m, 0), "hello");
        else
            EXPECT_EQ(str_map_val_at(m, 0), (void *)val);
        str_map_free(m);
    }
}

TEST(StrMap, UnalignedPointersInPackedRowsReadBack)
{
    // keys of every length put the value pointer at every misalignment
    str_map *m = str_map_new(STR_MAP_KEY_INLINE);
    // Key i has i + 1 characters and a terminator, which puts the pointer at offsets 2 to 10 and
    // so covers all eight remainders of 8.
    static int objs[9];
    std::vector<std::string> keys;
    for (int i = 0; i < 9; i++)
        keys.push_back(std::string((size_t)i + 1, (char)('a' + i)));
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(str_map_add(m, keys[(size_t)i].c_str(), &objs[i]), 0);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(str_map_get(m, keys[(size_t)i].c_str()), &objs[i]);
    int other = 0;
    ASSERT_EQ(str_map_set(m, "ccc", &other), 0);
    EXPECT_EQ(str_map_get(m, "ccc"), &other);
    str_map_free(m);
}

TEST(StrMap, FlagsDefaultToKeysByPointer)
{
    str_map m = {};
    ASSERT_EQ(str_map_init(&m, STR_MAP_VAL_INLINE), 0);
    EXPECT_EQ(m.flags, (uint32_t)(STR_MAP_VAL_INLINE | STR_MAP_KEY_PTR));
    char key[] = "k";
    ASSERT_EQ(str_map_add(&m, key, "v"), 0);
    EXPECT_EQ(str_map_key_at(&m, 0), key);  // the caller's text, not a copy
    str_map_exit(&m);

    str_map pre = {};
    // A capacity set before init is taken as the starting size and the rows are allocated at once.
    // The sixth add then grows 5 to 20.
    pre.capacity = 5;
    ASSERT_EQ(str_map_init(&pre, STR_MAP_KEY_INLINE), 0);
    ASSERT_NE(pre.rows, nullptr);
    EXPECT_EQ(pre.capacity, 5u);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(str_map_add(&pre, "x", "y"), 0);
    EXPECT_EQ(pre.capacity, 20u);
    str_map_exit(&pre);
}

TEST(StrMap, DuplicateAddsAndFind)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    ASSERT_EQ(str_map_add(m, "k", "first"), 0);
    ASSERT_EQ(str_map_add(m, "k", "second"), 0);
    EXPECT_EQ(m->count, 2u);
    EXPECT_EQ(str_map_find(m, "k"), 0);
    EXPECT_STREQ(val_text(m, "k"), "first");
    EXPECT_EQ(str_map_find(m, "absent"), -1);
    EXPECT_EQ(str_map_get(m, "absent"), nullptr);
    EXPECT_EQ(str_map_del(m, "absent"), -1);
    EXPECT_EQ(str_map_key_at(m, 2), nullptr);
    EXPECT_EQ(str_map_val_at(m, 2), nullptr);
    str_map_sort(m);
    // Sorting may leave equal keys in either order and a binary search may hit either, so both
    // indexes are accepted.
    int64_t i = str_map_find(m, "k");
    EXPECT_TRUE(i == 0 || i == 1);
    str_map_free(m);
}

TEST(StrMap, SetInlineValueInPlaceOrNewRow)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    ASSERT_EQ(str_map_set(m, "key", "medium"), 0);
    char *at = (char *)str_map_get(m, "key");
    ASSERT_EQ(str_map_set(m, "key", "tiny"), 0);
    EXPECT_EQ((char *)str_map_get(m, "key"), at);  // same row, same address
    EXPECT_STREQ(at, "tiny");
    ASSERT_EQ(str_map_set(m, "key", "tin"), 0);
    EXPECT_EQ((char *)str_map_get(m, "key"), at);
    EXPECT_STREQ(at, "tin");
    ASSERT_EQ(str_map_set(m, "key", "a much longer value"), 0);
    // From here on the pointer in at must not be used, because the longer value did not fit and
    // the row it pointed into was replaced.
    EXPECT_STREQ(val_text(m, "key"), "a much longer value");
    EXPECT_EQ(m->count, 1u);
    EXPECT_STREQ(str_map_key_at(m, 0), "key");
    str_map_free(m);
}

TEST(StrMap, SetKeepsTheOldRowWhenTheNewOneCannotBeMade)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    ASSERT_EQ(str_map_set(m, "key", "v"), 0);
    {
        HookGuard hg;
        // The first allocation fails, and that is the replacement row. The old row may be released
        // only once the new one exists, or the key would be lost.
        g_fail_after = 0;
        EXPECT_EQ(str_map_set(m, "key", "longer value"), -1);
    }
    EXPECT_STREQ(val_text(m, "key"), "v");
    {
        HookGuard hg;
        g_fail_after = 0;
        EXPECT_EQ(str_map_add(m, "k2", "x"), -1);
    }
    EXPECT_EQ(m->count, 1u);
    str_map_free(m);
}

TEST(StrMap, OwnedValuesAreFreedOnReplaceDeleteAndClear)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_OWNED);
    char *a = os_strdup("a"), *b = os_strdup("b"), *c = os_strdup("c");
    {
        HookGuard hg;
        ASSERT_EQ(str_map_set(m, "k", a), 0);
        ASSERT_EQ(str_map_set(m, "k", b), 0);
        // Exactly one block is freed: the old value. The row stays and just has its pointer
        // overwritten.
        ASSERT_EQ(g_freed.size(), 1u);
        EXPECT_EQ(g_freed[0], (void *)a);
        ASSERT_EQ(str_map_add(m, "j", c), 0);
        g_freed.clear();
        ASSERT_EQ(str_map_del(m, "k"), 0);
        // Deleting frees the row as well as the value, so the test searches for the address
        // instead of counting blocks.
        EXPECT_NE(std::find(g_freed.begin(), g_freed.end(), (void *)b), g_freed.end());
        g_freed.clear();
        str_map_clear(m);
        EXPECT_NE(std::find(g_freed.begin(), g_freed.end(), (void *)c), g_freed.end());
    }
    EXPECT_EQ(m->count, 0u);
    str_map_free(m);

    // without the owned flag the caller keeps its values
    str_map *n = str_map_new(STR_MAP_KEY_INLINE);
    // This is static storage, so a map that wrongly freed it would hand the heap an address it
    // never gave out.
    static char keep[] = "keep";
    {
        HookGuard hg;
        ASSERT_EQ(str_map_set(n, "k", keep), 0);
        ASSERT_EQ(str_map_del(n, "k"), 0);
        EXPECT_EQ(std::find(g_freed.begin(), g_freed.end(), (void *)keep), g_freed.end());
    }
    str_map_free(n);
}

TEST(StrMap, DeleteClosesUpRows)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    for (const char *k : {"a", "b", "c", "d"})
        ASSERT_EQ(str_map_add(m, k, k), 0);
    ASSERT_EQ(str_map_del(m, "b"), 0);
    ASSERT_EQ(m->count, 3u);
    EXPECT_STREQ(str_map_key_at(m, 0), "a");
    EXPECT_STREQ(str_map_key_at(m, 1), "c");
    EXPECT_STREQ(str_map_key_at(m, 2), "d");
    // The slot left over after closing up is set to null, not left pointing at the moved row.
    EXPECT_EQ(m->rows[3], nullptr);
    EXPECT_STREQ(val_text(m, "d"), "d");
    str_map_free(m);
}

TEST(StrMap, SortedMapsStayInKeyOrder)
{
    // The same steps run with keys stored in the row and keys held by pointer, since comparing has
    // to reach the text differently in each.
    for (uint32_t flags : {(uint32_t)(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE), (uint32_t)STR_MAP_VAL_INLINE}) {
        str_map *m = str_map_new(flags);
        static const char *keys[] = {"pear", "apple", "fig", "banana", "cherry"};
        for (const char *k : keys)
            ASSERT_EQ(str_map_add(m, k, k), 0);
        str_map_sort(m);
        EXPECT_TRUE(m->flags & STR_MAP_SORTED);
        ASSERT_EQ(str_map_set(m, "date", "d"), 0);
        ASSERT_EQ(str_map_set(m, "aardvark", "x"), 0);
        const char *want[] = {"aardvark", "apple", "banana", "cherry", "date", "fig", "pear"};
        ASSERT_EQ(m->count, 7u);
        for (uint32_t i = 0; i < 7; i++)
            EXPECT_STREQ(str_map_key_at(m, i), want[i]) << i;
        for (const char *k : want)
            EXPECT_NE(str_map_find(m, k), -1) << k;
        EXPECT_STREQ(val_text(m, "fig"), "fig");
        // a plain add on a sorted map must not hide keys from the binary search
        ASSERT_EQ(str_map_add(m, "apricot", "a2"), 0);
        ASSERT_EQ(str_map_add(m, "zucchini", "z"), 0);
        // An equal key goes in behind the one already there, so "apple" holds index 1 and its
        // duplicate index 2, after "aardvark".
        ASSERT_EQ(str_map_add(m, "apple", "second apple"), 0);
        for (uint32_t i = 1; i < m->count; i++)
            EXPECT_LE(strcmp(str_map_key_at(m, i - 1), str_map_key_at(m, i)), 0) << i;
        EXPECT_STREQ(val_text(m, "apricot"), "a2");
        EXPECT_STREQ(val_text(m, "zucchini"), "z");
        EXPECT_STREQ(str_map_key_at(m, 1), "apple");
        EXPECT_STREQ((const char *)str_map_val_at(m, 2), "second apple");
        EXPECT_EQ(str_map_find(m, "grape"), -1);
        // "aa" sorts before the first key, while "grape" falls between two keys, so the search
        // misses both at the edge and in the middle.
        EXPECT_EQ(str_map_find(m, "aa"), -1);
        str_map_free(m);
    }
}

TEST(StrMap, RowArrayGrowth)
{
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    struct {
        uint32_t adds;
        uint32_t cap;
    } steps[] = {{1, 16}, {16, 16}, {17, 64}, {65, 256}, {16385, 65536}, {65536, 65536}, {65537, 131072}};
    uint32_t done = 0;
    for (const auto &s : steps) {
        for (; done < s.adds; done++)
            ASSERT_EQ(str_map_add(m, "k", ""), 0);
        EXPECT_EQ(m->capacity, s.cap) << s.adds;
    }
    str_map_free(m);
}

TEST(StrMap, SettingTheValueARowHoldsKeepsIt)
{
    // an owned value set again under its key must stay alive
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_OWNED);
    ASSERT_NE(m, nullptr);
    char *a = os_strdup("alive");
    {
        HookGuard hg;
        ASSERT_EQ(str_map_set(m, "k", a), 0);
        // Freeing the old value before storing the new one would leave the row with a dead pointer
        // here, as both are the same block.
        ASSERT_EQ(str_map_set(m, "k", a), 0);
        EXPECT_TRUE(g_freed.empty());
    }
    EXPECT_EQ(str_map_get(m, "k"), (void *)a);
    EXPECT_STREQ((const char *)str_map_get(m, "k"), "alive");
    str_map_free(m);
}

TEST(StrMap, SortOfAZeroFilledRecord)
{
    // a record never passed through str_map_init keeps its keys by pointer
    str_map m;
    // All flags are zero, so the keys are not copied and must outlive the map, which the literals
    // do. The record itself is on the stack, hence str_map_exit and not str_map_free.
    memset(&m, 0, sizeof(m));
    static const char *keys[] = {"b", "c", "a"};
    for (const char *k : keys)
        ASSERT_EQ(str_map_add(&m, k, k), 0);
    str_map_sort(&m);
    EXPECT_STREQ(str_map_key_at(&m, 0), "a");
    EXPECT_STREQ(str_map_key_at(&m, 2), "c");
    EXPECT_EQ(str_map_find(&m, "b"), 1);
    str_map_exit(&m);
}
