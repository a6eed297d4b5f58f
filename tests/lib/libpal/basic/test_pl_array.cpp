/*
 * Tests a family of growable arrays that share one set of operations across element types: signed
 * and unsigned integers of several widths, and pointers. Each test fills an array by pushing,
 * applies an operation, and compares the live elements, the return code and the unused slots with
 * what is expected. The unused slots matter because the arrays keep them zero up to and including
 * the slot at index capacity. One test swaps the allocator to make growth fail, and another hooks
 * the log to read the error text.
 */
#include "libpal/basic/pl_array.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

// While true, maybe_realloc returns null without touching the old block, as a failing realloc
// does.
bool g_fail_realloc = false;
// With the flag false these three act like the C library functions they wrap, so they can stay
// installed after the test that sets them.
void *plain_malloc(size_t n) { return malloc(n); }
void *maybe_realloc(void *p, size_t n) { return g_fail_realloc ? nullptr : realloc(p, n); }
void plain_free(void *p) { free(p); }

std::string g_log;
// Log hook: appends each line by its given length, so g_log gathers the text of several calls
// until a test clears it.
int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

// every slot from count up to capacity must read as zero
template <typename A>
void expect_zero_tail(const A *a)
{
    // The bound is inclusive, so the block has one slot more than its capacity. items[0] has a
    // reference type, which cannot be made from empty braces, so the reference is removed to get a
    // zero element.
    for (uint32_t i = a->count; i <= a->capacity; i++)
        EXPECT_EQ(a->items[i], std::remove_reference_t<decltype(a->items[0])>{}) << "slot " << i;
}

// Copies the live elements only. Calls inside a test macro need extra parentheses, because the
// comma between the template arguments would otherwise split the macro's arguments.
template <typename A, typename E>
std::vector<E> elems(const A *a)
{
    return std::vector<E>(a->items, a->items + a->count);
}

// All test pointers point into this one array, so their address order is defined and follows the
// index: P(0) is below P(9).
int g_objs[32];
void *P(int i) { return &g_objs[i]; }

}  // namespace

// A requested capacity of 0 becomes 8, and growth doubles: 8 to 16 on the ninth push, 16 to 32 on
// the seventeenth, and 3 to 6 for the array of odd size.
TEST(PlArray, NewAndGrowth)
{
    ptr_array *a = ptr_array_new(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->capacity, 8u);
    EXPECT_EQ(a->count, 0u);
    expect_zero_tail(a);
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(ptr_array_push(a, P(i)), 0);
    EXPECT_EQ(a->capacity, 16u);
    EXPECT_EQ(a->count, 9u);
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(a->items[i], P(i));
    expect_zero_tail(a);  // slots 9 to 16
    for (int i = 9; i < 17; i++)
        ASSERT_EQ(ptr_array_push(a, P(i)), 0);
    EXPECT_EQ(a->capacity, 32u);
    expect_zero_tail(a);
    ptr_array_free(a);

    u64_array *b = u64_array_new(3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, 3u);
    // Shifting by 40 puts the values above 32 bits, so an element cut to 32 bits anywhere on the
    // way would read back as 0.
    for (uint64_t i = 0; i < 4; i++)
        u64_array_push(b, i << 40);
    EXPECT_EQ(b->capacity, 6u);
    EXPECT_EQ(b->items[3], 3ull << 40);
    expect_zero_tail(b);
    u64_array_free(b);
    // Freeing null must be harmless.
    ptr_array_free(nullptr);
}

TEST(PlArray, GrowthFailureLeavesArrayAsItWas)
{
    i32_array *a = i32_array_new(2);
    ASSERT_NE(a, nullptr);
    // Two pushes fill the capacity of 2, so both the next push and the next insert have to grow.
    i32_array_push(a, 1);
    i32_array_push(a, 2);
    // Remembered to show that a failed growth leaves the block where it was, along with count,
    // capacity and contents.
    int32_t *items = a->items;
    pl_malloc_init(plain_malloc, maybe_realloc, plain_free);
    g_fail_realloc = true;
    EXPECT_EQ(i32_array_push(a, 3), -1);
    EXPECT_EQ(i32_array_insert(a, 0, 3), -1);
    g_fail_realloc = false;
    EXPECT_EQ(a->items, items);
    EXPECT_EQ(a->count, 2u);
    EXPECT_EQ(a->capacity, 2u);
    EXPECT_EQ((elems<i32_array, int32_t>(a)), (std::vector<int32_t>{1, 2}));
    // The same push works once memory is available, so the earlier failure left no lasting state.
    EXPECT_EQ(i32_array_push(a, 3), 0);
    i32_array_free(a);
}

TEST(PlArray, InsertAndErase)
{
    i32_array *a = i32_array_new(2);
    // One call and its result. For an insert n is the value, for a range erase it is the number of
    // elements, and a single erase ignores it.
    struct step {
        char op;  // i insert, e erase, r erase range
        ssize_t idx, n;
        int rc;
        std::vector<int32_t> after;
    } steps[] = {
        {'e', 0, 0, 0, {}},            // empty: success, nothing done
        {'r', 0, -1, 0, {}},
        {'i', 1, 5, -1, {}},           // beyond count
        {'i', 0, 5, 0, {5}},
        {'i', 1, 7, 0, {5, 7}},        // at count: append
        {'i', 0, 1, 0, {1, 5, 7}},     // grows
        {'i', 2, 6, 0, {1, 5, 6, 7}},
        {'i', -1, 6, -1, {1, 5, 6, 7}},
        {'e', -1, 0, 0, {1, 5, 6}},    // -1: the last
        {'e', 3, 0, -1, {1, 5, 6}},
        {'e', -2, 0, -1, {1, 5, 6}},
        {'e', 0, 0, 0, {5, 6}},
        {'i', 2, 8, 0, {5, 6, 8}},
        {'i', 3, 9, 0, {5, 6, 8, 9}},
        {'i', 4, 10, 0, {5, 6, 8, 9, 10}},
        {'r', 5, 1, -1, {5, 6, 8, 9, 10}},
        {'r', 1, 2, 0, {5, 9, 10}},
        {'r', 1, 0, 0, {5, 9, 10}},
        {'r', 1, 50, 0, {5}},          // n beyond the end: to the end
    };
    // All rows work on the same array, each starting from the contents the previous one left, so
    // rows cannot be reordered or removed alone.
    for (const step &s : steps) {
        // Indexes count from 0. For example, erasing the range 1, 2 from 5 6 8 9 10 takes out 6
        // and 8 and leaves 5 9 10.
        int rc = s.op == 'i' ? i32_array_insert(a, s.idx, (int32_t)s.n)
                 : s.op == 'e' ? i32_array_erase(a, s.idx)
                               : i32_array_erase_range(a, s.idx, s.n);
        EXPECT_EQ(rc, s.rc) << s.op << s.idx;
        EXPECT_EQ((elems<i32_array, int32_t>(a)), s.after) << s.op << s.idx;
        expect_zero_tail(a);
    }
    i32_array_free(a);

    // five elements, range from 2 to the end: two left, slots 2 to 4 zero
    ptr_array *p = ptr_array_new(0);
    for (int i = 0; i < 5; i++)
        ptr_array_push(p, P(i));
    // A length of -1 means everything from the index to the end.
    EXPECT_EQ(ptr_array_erase_range(p, 2, -1), 0);
    EXPECT_EQ(p->count, 2u);
    for (int i = 2; i <= 4; i++)
        EXPECT_EQ(p->items[i], nullptr);
    ptr_array_free(p);
}

TEST(PlArray, RemoveIndexCountClear)
{
    ptr_array *a = ptr_array_new(0);
    for (int i : {3, 1, 3, 2, 3})
        ptr_array_push(a, P(i));
    EXPECT_EQ(ptr_array_index(a, P(3)), 0);
    EXPECT_EQ(ptr_array_index(a, P(9)), -1);
    EXPECT_EQ(ptr_array_count(a, P(3)), 3u);
    // remove takes out the first match and returns the index it had: P(1) was at 1, and a second
    // try finds nothing and returns -1.
    EXPECT_EQ(ptr_array_remove(a, P(1)), 1);
    EXPECT_EQ(ptr_array_remove(a, P(1)), -1);
    // Only the first of the three P(3) goes, so the order left is 3, 2, 3.
    EXPECT_EQ(ptr_array_remove(a, P(3)), 0);
    EXPECT_EQ((elems<ptr_array, void *>(a)), (std::vector<void *>{P(3), P(2), P(3)}));
    expect_zero_tail(a);

    // clear empties the array but keeps its storage, with the old slots set back to zero.
    uint32_t cap = a->capacity;
    ptr_array_clear(a);
    EXPECT_EQ(a->count, 0u);
    EXPECT_EQ(a->capacity, cap);
    expect_zero_tail(a);
    ptr_array_free(a);
}

// Checks how a searched value is compared with an element of narrower or wider type.
TEST(PlArray, ValueMatchingPerFamily)
{
    i8_array *c = i8_array_new(0);
    i8_array_push(c, 5);
    i8_array_push(c, -1);
    EXPECT_EQ(i8_array_index(c, -1), 1);
    EXPECT_EQ(i8_array_index(c, 255), -1);  // the element is -1, not 255
    EXPECT_EQ(i8_array_count(c, -1), 1u);
    i8_array_free(c);

    u16_array *h = u16_array_new(0);
    u16_array_push(h, 65535);
    // The searched value is not cut down to 16 bits; otherwise -1 would become 65535 and match.
    EXPECT_EQ(u16_array_index(h, -1), -1);
    EXPECT_EQ(u16_array_index(h, 65535), 0);
    u16_array_free(h);

    u64_array *q = u64_array_new(0);
    u64_array_push(q, 5);
    // Both elements have the same low 32 bits, so a comparison of only the lower half would mix
    // them up in index, count and remove.
    u64_array_push(q, (1ull << 32) + 5);
    EXPECT_EQ(u64_array_index(q, (1ull << 32) + 5), 1);
    EXPECT_EQ(u64_array_count(q, 5), 1u);
    EXPECT_EQ(u64_array_remove(q, 5), 0);
    EXPECT_EQ(q->items[0], (1ull << 32) + 5);
    u64_array_free(q);

    u32_array *w = u32_array_new(0);
    u32_array_push(w, 0xffffffffu);
    EXPECT_EQ(u32_array_index(w, 0xffffffffu), 0);
    u32_array_free(w);

    int ints[] = {4, 8, -3, 8};
    // 8 stands at 1 and at 3; the first position is returned.
    EXPECT_EQ(pl_lfind_int(ints, 4, 8), 1);
    EXPECT_EQ(pl_lfind_int(ints, 4, -3), 2);
    EXPECT_EQ(pl_lfind_int(ints, 4, 0), -1);
}

TEST(PlArray, GetIsCheckedAndLeavesOutAlone)
{
    i32_array *a = i32_array_new(0);
    i32_array_push(a, 42);
    int32_t out = -7;
    EXPECT_EQ(i32_array_get(a, 0, &out), 0);
    EXPECT_EQ(out, 42);
    // The marker value is put back so that the two failing calls, one past the end and one
    // negative, can be seen to leave out untouched.
    out = -7;
    EXPECT_EQ(i32_array_get(a, 1, &out), -1);
    EXPECT_EQ(i32_array_get(a, -1, &out), -1);
    EXPECT_EQ(out, -7);
    i32_array_free(a);
}

// unique merges equal neighbours only, so 1 2 1 1 becomes 1 2 1; full removal of duplicates needs
// sorted input.
TEST(PlArray, UniqueAndReverse)
{
    struct row {
        std::vector<int32_t> in, out;
    } rows[] = {
        {{1, 1, 2, 3, 3}, {1, 2, 3}},
        {{1, 2}, {1, 2}},
        {{4}, {4}},
        {{}, {}},
        {{7, 7, 7, 7}, {7}},
        {{1, 2, 1, 1}, {1, 2, 1}},
    };
    for (const row &r : rows) {
        i32_array *a = i32_array_new(0);
        for (int32_t v : r.in)
            i32_array_push(a, v);
        // The return value is the number of elements left, and the slots that fall free must be
        // zero again.
        EXPECT_EQ(i32_array_unique(a), (uint32_t)r.out.size());
        EXPECT_EQ((elems<i32_array, int32_t>(a)), r.out);
        expect_zero_tail(a);
        i32_array_reverse(a);
        std::vector<int32_t> rev(r.out.rbegin(), r.out.rend());
        EXPECT_EQ((elems<i32_array, int32_t>(a)), rev);
        i32_array_free(a);
    }
}

// The second argument of sort is 0 for ascending and 1 for descending. is_sorted answers 0 for
// unsorted, 2 for ascending and 3 for descending, and bsearch is used here on ascending data.
TEST(PlArray, SortSortednessAndSearch)
{
    i8_array *c = i8_array_new(0);
    for (int v : {3, -128, 127, -1, 0})
        i8_array_push(c, v);
    EXPECT_EQ(i8_array_is_sorted(c), 0);
    EXPECT_EQ(i8_array_sort(c, 0), 0);
    EXPECT_EQ((elems<i8_array, int8_t>(c)), (std::vector<int8_t>{-128, -1, 0, 3, 127}));
    EXPECT_EQ(i8_array_is_sorted(c), 2);
    EXPECT_EQ(i8_array_bsearch(c, -1), 1);
    EXPECT_EQ(i8_array_bsearch(c, 4), -1);
    EXPECT_EQ(i8_array_sort(c, 1), 0);
    EXPECT_EQ((elems<i8_array, int8_t>(c)), (std::vector<int8_t>{127, 3, 0, -1, -128}));
    EXPECT_EQ(i8_array_is_sorted(c), 3);
    i8_array_free(c);

    i32_array *a = i32_array_new(0);
    // INT32_MAX and INT32_MIN differ by more than an int can hold, so a compare that subtracts
    // would overflow and order them wrongly.
    for (int32_t v : {INT32_MAX, 5, INT32_MIN, 5})
        i32_array_push(a, v);
    i32_array_sort(a, 0);
    EXPECT_EQ((elems<i32_array, int32_t>(a)), (std::vector<int32_t>{INT32_MIN, 5, 5, INT32_MAX}));
    EXPECT_EQ(i32_array_bsearch(a, INT32_MIN), 0);
    EXPECT_EQ(i32_array_bsearch(a, INT32_MAX), 3);
    i32_array_free(a);

    // MAC-like 48-bit values: the whole 64-bit value orders and matches
    u64_array *q = u64_array_new(0);
    for (uint64_t v : {(1ull << 32) + 5, 5ull, 0xffffffffffffull, (1ull << 32) + 4})
        u64_array_push(q, v);
    u64_array_sort(q, 0);
    EXPECT_EQ((elems<u64_array, uint64_t>(q)),
              (std::vector<uint64_t>{5, (1ull << 32) + 4, (1ull << 32) + 5, 0xffffffffffffull}));
    EXPECT_EQ(u64_array_bsearch(q, (1ull << 32) + 5), 2);
    // Shares its low 32 bits with two stored values, yet must not be found.
    EXPECT_EQ(u64_array_bsearch(q, (1ull << 33) + 5), -1);
    u64_array_free(q);

    ptr_array *p = ptr_array_new(0);
    // Pointers are sorted by address, which here means by index: descending gives 9, 4, 2, 0, and
    // ascending puts P(4) at position 2.
    for (int i : {4, 0, 9, 2})
        ptr_array_push(p, P(i));
    ptr_array_sort(p, 1);
    EXPECT_EQ((elems<ptr_array, void *>(p)), (std::vector<void *>{P(9), P(4), P(2), P(0)}));
    ptr_array_sort(p, 0);
    EXPECT_EQ(ptr_array_is_sorted(p), 2);
    EXPECT_EQ(ptr_array_bsearch(p, P(4)), 2);
    EXPECT_EQ(ptr_array_bsearch(p, P(5)), -1);
    ptr_array_free(p);
}

TEST(PlArray, SortByCallerCompare)
{
    const char *words[] = {"pear", "apple", "fig"};
    ptr_array *p = ptr_array_new(0);
    for (const char *w : words)
        ptr_array_push(p, (void *)w);
    // The built-in pointer order knows nothing about the texts, so alphabetical order needs a
    // compare function from the caller.
    ASSERT_EQ(ptr_array_sort_by(p, cmp_str_p), 0);
    EXPECT_STREQ((const char *)p->items[0], "apple");
    EXPECT_STREQ((const char *)p->items[1], "fig");
    EXPECT_STREQ((const char *)p->items[2], "pear");
    EXPECT_EQ(p->items[3], nullptr);
    ptr_array_free(p);
}

// For these two element types sort, is_sorted and bsearch return -1. An unsuccessful sort leaves
// the elements as they were and logs the type number.
TEST(PlArray, UnsignedSixteenAndThirtyTwoHaveNoCompare)
{
    g_log.clear();
    // Both hooks get the same function, so the message is caught whichever of the two it passes
    // through.
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)capture, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, (intptr_t)capture, 0);

    u32_array *w = u32_array_new(0);
    for (uint32_t v : {3u, 1u, 2u})
        u32_array_push(w, v);
    EXPECT_EQ(u32_array_sort(w, 0), -1);
    EXPECT_EQ((elems<u32_array, uint32_t>(w)), (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(u32_array_is_sorted(w), -1);
    // 1 is in the array, so this -1 means that searching is not supported, not that the value is
    // absent.
    EXPECT_EQ(u32_array_bsearch(w, 1), -1);
    u32_array_free(w);
    EXPECT_NE(g_log.find("val_type=11 not support"), std::string::npos) << g_log;

    u16_array *h = u16_array_new(0);
    u16_array_push(h, 2);
    u16_array_push(h, 1);
    EXPECT_EQ(u16_array_sort(h, 1), -1);
    EXPECT_EQ(h->items[0], 2);
    u16_array_free(h);
    EXPECT_NE(g_log.find("val_type=7 not support"), std::string::npos);

    // The hooks are taken out again so that later log output does not keep running into capture.
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
}
