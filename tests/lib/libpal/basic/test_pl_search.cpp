/*
 * Checks the sort, search, unique, compare and log2 helpers of pl_search on small fixed inputs,
 * with the standard library or hand-worked results as the reference. The tests hand the library
 * their own callbacks, which order elements, count calls, collect log text or refuse memory. Log
 * text and the malloc switch are globals shared between tests: a LogCapture object empties the log
 * when it is built, and a test that refuses memory must turn the switch off again before it ends.
 * Compare and find functions are also fetched by type number and then called directly or through a
 * search.
 */
#include "libpal/basic/pl_search.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

// --- log capture --------------------------------------------------------------

std::string g_log;

// The text arrives with its length, so it is appended by count and does not depend on a
// terminator.
int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

// Hooks both log2 outputs for the lifetime of the object. The constructor empties g_log first, so
// text from an earlier capture can't satisfy a later check; the destructor sets both hooks back to
// 0.
struct LogCapture {
    LogCapture()
    {
        g_log.clear();
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)capture, 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, (intptr_t)capture, 0);
    }
    ~LogCapture()
    {
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

// Makes maybe_malloc return null while set. The tests that install these allocators do not put
// others back, so a switch left on would starve later tests in the same process.
bool g_fail_malloc = false;
void *maybe_malloc(size_t n) { return g_fail_malloc ? nullptr : malloc(n); }
void *plain_realloc(void *p, size_t n) { return realloc(p, n); }
void plain_free(void *p) { free(p); }

// Built from two comparisons rather than x - y, which would overflow for INT_MIN against 1. The
// result is exactly -1, 0 or 1.
int int_cmp(const void *a, const void *b)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

// Counts calls of int_find and keeps growing across tests, so a test must zero it right before the
// search it wants to measure.
int g_calls;
int int_find(const void *key, const void *elem)
{
    g_calls++;
    int k = *static_cast<const int *>(key), e = *static_cast<const int *>(elem);
    return (k > e) - (k < e);
}

// compares only the high byte of a 16-bit element
int hi_byte_cmp(const void *a, const void *b)
{
    // memcpy reads the elements without assuming that the pointers are aligned for uint16_t.
    uint16_t x, y;
    memcpy(&x, a, 2);
    memcpy(&y, b, 2);
    // Both operands are promoted to int, so the difference can go negative without wrapping.
    // 0x0101 and 0x0102 both give 1 and compare equal although their bytes differ.
    return (x >> 8) - (y >> 8);
}

// The library gets only pointers to such records and does not know this type, so name has to stay
// the first member for the string compares to find it.
struct rec {
    const char *name;
    int n;
};

}  // namespace

TEST(PlSearchSort, EveryAlgorithmSortsAndNoneLeavesAlone)
{
    std::mt19937 rng(1);
    // 3000 values drawn from 500 possible ones must contain duplicates, and the fixed seed gives
    // the same input on each run.
    std::vector<int> in(3000);
    for (int &x : in)
        x = (int)(rng() % 500);
    std::vector<int> ref = in;
    std::sort(ref.begin(), ref.end());
    auto ctx_cmp = [](const void *a, const void *b, void *) { return int_cmp(a, b); };

    std::vector<int> v = in;
    EXPECT_EQ(pl_qsort_r(PL_SORT_NONE, v.data(), v.size(), sizeof(int), ctx_cmp, nullptr), 0);
    EXPECT_EQ(v, in);
    for (int alg : {PL_SORT_QSORT3, PL_SORT_QSORT_STACK, PL_SORT_TIMSORT}) {
        // Start again from the unsorted input; otherwise the second algorithm would be handed an
        // array that is already in order.
        v = in;
        EXPECT_EQ(pl_qsort_r(alg, v.data(), v.size(), sizeof(int), ctx_cmp, nullptr), 0);
        EXPECT_EQ(v, ref) << alg;
    }
    v = in;
    pl_qsort(v.data(), v.size(), sizeof(int), int_cmp);
    EXPECT_EQ(v, ref);
    v = in;
    pl_qsort_r1(v.data(), v.size(), sizeof(int), ctx_cmp, nullptr);
    EXPECT_EQ(v, ref);
}

TEST(PlSearchSort, TimsortFailureIsPassedOn)
{
    std::vector<int> v(5000);
    // The values fall in steps of one and jump back up to 96 after each 0: 53, 52, ... 0, 96, 95,
    // ... That makes many descending runs, so timsort has to merge and needs memory for it.
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (int)(v.size() - i) % 97;
    pl_malloc_init(maybe_malloc, plain_realloc, plain_free);
    g_fail_malloc = true;
    int rc = pl_qsort_r(PL_SORT_TIMSORT, v.data(), v.size(), sizeof(int),
                        [](const void *a, const void *b, void *) { return int_cmp(a, b); }, nullptr);
    // Switched off before the check, so that whatever runs next can allocate again.
    g_fail_malloc = false;
    EXPECT_EQ(rc, -1);
}

// EXPECT_EXIT runs each call in a child process, so the exit does not end the test run. It wants
// exit code 1 and matches the message against the child's stderr.
TEST(PlSearchSortDeathTest, UnknownAlgorithmEndsProcess)
{
    int v[3] = {3, 1, 2};
    auto ctx_cmp = [](const void *a, const void *b, void *) { return int_cmp(a, b); };
    EXPECT_EXIT(pl_qsort_r(4, v, 3, sizeof(int), ctx_cmp, nullptr), ::testing::ExitedWithCode(1),
                "type=4 invalid type");
    EXPECT_EXIT(pl_qsort_r(-1, v, 3, sizeof(int), ctx_cmp, nullptr), ::testing::ExitedWithCode(1),
                "type=-1 invalid type");
}

TEST(PlSearchSorted, IsSorted)
{
    // Zero or one element counts as all equal. A direction needs one strict step, and ties do not
    // break it: 1, 2, 2 is ascending. In 2, 2, 1, 3 the step down to 1 is followed by a step up to
    // 3, so there is no order.
    struct row {
        std::vector<int> v;
        int want;
    } rows[] = {
        {{}, PL_SORTED_EQUAL},     {{5}, PL_SORTED_EQUAL},    {{1, 1, 1}, PL_SORTED_EQUAL},
        {{1, 2, 2}, PL_SORTED_ASC}, {{3, 2, 2}, PL_SORTED_DESC}, {{1, 3, 2}, PL_SORTED_NO},
        {{2, 2, 1, 3}, PL_SORTED_NO},
    };
    for (const row &r : rows)
        EXPECT_EQ(pl_is_sorted(r.v.data(), r.v.size(), sizeof(int), int_cmp), r.want) << r.v.size();
}

TEST(PlSearchUnique, KeepsFirstOfEachGroupAndMovesTheRestBehind)
{
    std::vector<int> v = {1, 1, 2, 2, 2, 3};
    ASSERT_EQ(pl_unique(v.data(), v.size(), sizeof(int), int_cmp), 3u);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(v[2], 3);
    // Only the set of displaced elements is promised, not their order, so they are sorted before
    // the compare. Of 1, 1, 2, 2, 2, 3 one 1 and two 2s are left over.
    std::vector<int> rest(v.begin() + 3, v.end());
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<int>{1, 2, 2}));

    int one = 9;
    EXPECT_EQ(pl_unique(&one, 1, sizeof(int), int_cmp), 1u);
    EXPECT_EQ(pl_unique(nullptr, 0, sizeof(int), int_cmp), 0u);
}

TEST(PlSearchUnique, EveryExchangeWidthKeepsTheFirstOfAGroup)
{
    // equal by the compare but different bytes: the kept one must be the first
    uint16_t h[] = {0x0101, 0x0102, 0x0201, 0x0202, 0x0203, 0x0301};
    // The high bytes are 1, 1, 2, 2, 2, 3, so three groups remain, and the low byte 01 marks the
    // first member of each.
    ASSERT_EQ(pl_unique(h, 6, 2, hi_byte_cmp), 3u);
    EXPECT_EQ(h[0], 0x0101);
    EXPECT_EQ(h[1], 0x0201);
    EXPECT_EQ(h[2], 0x0301);

    unsigned char b[] = {1, 1, 4, 4, 7};
    ASSERT_EQ(pl_unique(b, 5, 1, [](const void *x, const void *y) {
                  return *(const unsigned char *)x - *(const unsigned char *)y;
              }),
              3u);
    EXPECT_EQ(0, memcmp(b, "\x01\x04\x07", 3));

    uint64_t q[] = {5, 5, 6, 6, 9};
    ASSERT_EQ(pl_unique(q, 5, 8, cmp_u64_p), 3u);
    EXPECT_EQ(q[1], 6u);
    EXPECT_EQ(q[2], 9u);

    // A 3-byte element matches no integer width. Only the letter is compared; the digit shows
    // which member of a group was kept.
    struct tri {
        char c[3];
    } t[] = {{{'a', '1', 'x'}}, {{'a', '2', 'x'}}, {{'b', '1', 'x'}}, {{'c', '1', 'x'}}, {{'c', '2', 'x'}}};
    ASSERT_EQ(pl_unique(t, 5, 3, [](const void *x, const void *y) {
                  return *(const char *)x - *(const char *)y;
              }),
              3u);
    EXPECT_EQ(std::string(t[0].c, 3), "a1x");
    EXPECT_EQ(std::string(t[1].c, 3), "b1x");
    EXPECT_EQ(std::string(t[2].c, 3), "c1x");
}

TEST(PlSearchUnique, ScratchFailureChangesNothing)
{
    std::vector<int> v = {1, 1, 2};
    pl_malloc_init(maybe_malloc, plain_realloc, plain_free);
    g_fail_malloc = true;
    // A failed allocation has no return code of its own: the full count 3 comes back, as if there
    // were no duplicates, and the array stays as it was.
    size_t n = pl_unique(v.data(), v.size(), sizeof(int), int_cmp);
    int u = pl_is_unique(v.data(), v.size(), sizeof(int), int_cmp);
    g_fail_malloc = false;
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(v, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(u, 0);
}

TEST(PlSearchUnique, IsUniqueLeavesTheArrayAlone)
{
    std::vector<int> a = {5, 3, 9, 1};
    EXPECT_EQ(pl_is_unique(a.data(), a.size(), sizeof(int), int_cmp), 1);
    EXPECT_EQ(a, (std::vector<int>{5, 3, 9, 1}));
    // The two 3s are not neighbours, so comparing adjacent elements of the input as given would
    // miss them.
    std::vector<int> b = {5, 3, 9, 3};
    EXPECT_EQ(pl_is_unique(b.data(), b.size(), sizeof(int), int_cmp), 0);
    EXPECT_EQ(pl_is_unique(b.data(), 1, sizeof(int), int_cmp), 1);
}

TEST(PlSearchFind, BinarySearch)
{
    std::vector<int> v = {1, 3, 5, 7, 9, 11};
    for (size_t i = 0; i < v.size(); i++)
        EXPECT_EQ(pl_bsearch(&v[i], v.data(), v.size(), sizeof(int), int_find), (ssize_t)i);
    // One miss below the first element, one in a gap and one above the last, so the search runs
    // out on either side and in the middle.
    for (int miss : {0, 4, 12}) {
        EXPECT_EQ(pl_bsearch(&miss, v.data(), v.size(), sizeof(int), int_find), -1) << miss;
    }
    g_calls = 0;
    int k = 1;
    EXPECT_EQ(pl_bsearch(&k, nullptr, 0, sizeof(int), int_find), -1);
    // With a count of 0 the compare must not be called, since there is no element to pass; the
    // base is null here.
    EXPECT_EQ(g_calls, 0);

    // equal runs: any of the equal elements
    std::vector<int> eq = {2, 2, 2, 2, 2, 4};
    k = 2;
    ssize_t at = pl_bsearch(&k, eq.data(), eq.size(), sizeof(int), int_find);
    // Must stop the test on a miss: -1 cast to size_t would index far outside the vector.
    ASSERT_GE(at, 0);
    EXPECT_EQ(eq[(size_t)at], 2);
}

TEST(PlSearchFind, LinearFindAndCount)
{
    std::vector<int> v = {4, 2, 4, 8, 4};
    int k = 4, miss = 5, eight = 8;
    EXPECT_EQ(pl_lfind(&k, v.data(), v.size(), sizeof(int), int_find), 0);
    EXPECT_EQ(pl_lfind(&eight, v.data(), v.size(), sizeof(int), int_find), 3);
    EXPECT_EQ(pl_lfind(&miss, v.data(), v.size(), sizeof(int), int_find), -1);
    EXPECT_EQ(pl_lcount(&k, v.data(), v.size(), sizeof(int), int_find), 3u);
    EXPECT_EQ(pl_lcount(&miss, v.data(), v.size(), sizeof(int), int_find), 0u);

    int ctx_seen = 0;
    auto ctx_find = [](const void *key, const void *elem, void *c) {
        ++*static_cast<int *>(c);
        return int_find(key, elem);
    };
    EXPECT_EQ(pl_lfind_r(&eight, v.data(), v.size(), sizeof(int), ctx_find, &ctx_seen), 3);
    // The search stops at its first match: 8 sits at index 3, so the elements 4, 2, 4 and 8 take
    // four calls.
    EXPECT_EQ(ctx_seen, 4);
    EXPECT_EQ(pl_lcount_r(&k, v.data(), v.size(), sizeof(int), ctx_find, &ctx_seen), 3u);
    EXPECT_EQ(pl_bsearch_r(&k, v.data(), 1, sizeof(int), ctx_find, &ctx_seen), 0);
}

TEST(PlSearchFind, FindProceduresPerValueType)
{
    // For text the key is the string itself, while each element is a pointer to a string, so the
    // find function follows the element one level deeper than the key.
    const char *texts[] = {"apple", "kiwi", "pear"};
    pl_find_fn fs = cmp2_val_get_find_proc(29);
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(pl_bsearch("kiwi", texts, 3, sizeof texts[0], fs), 1);
    EXPECT_EQ(pl_bsearch("plum", texts, 3, sizeof texts[0], fs), -1);

    int8_t cs[] = {-100, -1, 0, 5, 120};
    // For the small integer types the key is the value itself, cast to a pointer, and not the
    // address of a value. Negative keys go through intptr_t.
    pl_find_fn fc = cmp2_val_get_find_proc(17);
    ASSERT_NE(fc, nullptr);
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)-1, cs, 5, 1, fc), 1);
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)-100, cs, 5, 1, fc), 0);
    // only the low 8 bits of the key word count
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)0x178, cs, 5, 1, fc), 4);

    int is[] = {-70000, -3, 0, 2, 70000};
    pl_find_fn fi = cmp2_val_get_find_proc(23);
    ASSERT_NE(fi, nullptr);
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)-70000, is, 5, sizeof(int), fi), 0);
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)70000, is, 5, sizeof(int), fi), 4);
    EXPECT_EQ(pl_bsearch((const void *)(intptr_t)1, is, 5, sizeof(int), fi), -1);

    // the whole 64-bit key takes part: 5 and 2^32 + 5 differ only above bit 31
    uint64_t us[] = {5, (1ull << 32) + 5, UINT64_MAX};
    pl_find_fn fu = cmp2_val_get_find_proc(15);
    ASSERT_NE(fu, nullptr);
    // 64-bit keys go through pl_find_key_u64, which takes an address, because a plain cast would
    // drop the high half wherever pointers have 32 bits.
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(pl_bsearch(pl_find_key_u64(&us[i]), us, 3, 8, fu), (ssize_t)i);
    // The low 32 bits are again 5, so a find that cut the key short would report a hit at index 0
    // or 1.
    uint64_t miss = (1ull << 33) + 5;
    EXPECT_EQ(pl_bsearch(pl_find_key_u64(&miss), us, 3, 8, fu), -1);

    int objs[3];
    void *ps[] = {&objs[0], &objs[1], &objs[2]};
    // The search needs its array in the order of the find function, here addresses taken as
    // unsigned numbers. The objects are never read; only their addresses matter.
    std::sort(ps, ps + 3, [](void *a, void *b) { return (uintptr_t)a < (uintptr_t)b; });
    pl_find_fn fp = cmp2_val_get_find_proc(25);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(pl_bsearch(ps[2], ps, 3, sizeof(void *), fp), 2);

    int64_t ss[] = {INT64_MIN, -1, 1ll << 40};
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(pl_bsearch(pl_find_key_i64(&ss[i]), ss, 3, 8, find_i64_p), (ssize_t)i);

    rec r1{"alpha", 1}, r2{"beta", 2};
    rec *rs[] = {&r1, &r2};
    EXPECT_EQ(pl_bsearch("beta", rs, 2, sizeof rs[0], find_rec_str_p), 1);
    EXPECT_EQ(pl_lfind("gamma", rs, 2, sizeof rs[0], find_rec_str_p), -1);
}

TEST(PlSearchCmp, AscendingTableByType)
{
    using by_u64 = int (*)(uint64_t, uint64_t);
    using by_int = int (*)(int, int);
    // Types 14, 16 and 22 take their arguments by value, so the returned pointer must be cast back
    // to its real signature before the call. The step through void (*)(void) keeps the compiler
    // from warning about mismatched function types.
    auto u64v = reinterpret_cast<by_u64>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(14, 0)));
    EXPECT_EQ(u64v(UINT64_MAX, 1), 1);
    EXPECT_EQ(u64v(1, UINT64_MAX), -1);
    EXPECT_EQ(u64v(7, 7), 0);
    auto charv = reinterpret_cast<by_int>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(16, 0)));
    EXPECT_EQ(charv(-1, 1), -1);
    auto intv = reinterpret_cast<by_int>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(22, 0)));
    EXPECT_EQ(intv(-5, -6), 1);
    EXPECT_EQ(reinterpret_cast<by_int>(reinterpret_cast<void (*)(void)>(cmp_val_get_proc(22, 1)))(-5, -6), -1);

    // The low 32 bits of 1 << 40 are all zero, so a compare that looked only at them would put a
    // below b.
    uint64_t a = 1ull << 40, b = 3;
    EXPECT_EQ(cmp_val_get_proc(15, 0)(&a, &b), 1);
    EXPECT_EQ(cmp_val_get_proc(15, 1)(&a, &b), -1);
    int8_t c1 = -128, c2 = 127;
    EXPECT_EQ(cmp_val_get_proc(17, 0)(&c1, &c2), -1);  // signed, not unsigned
    EXPECT_EQ(cmp_val_get_proc(17, 1)(&c1, &c2), 1);
    int i1 = INT32_MIN, i2 = INT32_MAX;
    EXPECT_EQ(cmp_val_get_proc(23, 0)(&i1, &i2), -1);  // no overflow from subtraction
    EXPECT_EQ(cmp_val_get_proc(23, 1)(&i1, &i2), 1);
    // These addresses are compared and never followed. Type 24 takes the pointers themselves, type
    // 25 the places that hold them. Read as signed, UINTPTR_MAX would be -1 and sort below 0x10.
    void *p1 = (void *)0x10, *p2 = (void *)UINTPTR_MAX;
    EXPECT_EQ(cmp_val_get_proc(24, 0)(p1, p2), -1);  // unsigned address order
    EXPECT_EQ(cmp_val_get_proc(24, 1)(p1, p2), 1);
    EXPECT_EQ(cmp_val_get_proc(25, 0)(&p1, &p2), -1);
    EXPECT_EQ(cmp_val_get_proc(25, 1)(&p1, &p2), 1);
}

TEST(PlSearchCmp, TextCompares)
{
    const char *a = "abc", *z = "abz";
    // The library's strcmp, not one the optimiser folds to -1 on literals.
    int (*volatile lib_strcmp)(const char *, const char *) = strcmp;
    // ascending: strcmp's own value; descending: exactly -1, 0 or 1
    EXPECT_EQ(cmp_val_get_proc(28, 0)(a, z), lib_strcmp(a, z));
    // Type 29 takes the address of a string pointer, as a sort over an array of strings passes it;
    // type 28 takes the string itself.
    EXPECT_EQ(cmp_val_get_proc(29, 0)(&a, &z), lib_strcmp(a, z));
    EXPECT_EQ(cmp_val_get_proc(28, 1)(a, z), 1);
    EXPECT_EQ(cmp_val_get_proc(28, 1)(z, a), -1);
    EXPECT_EQ(cmp_val_get_proc(29, 1)(&a, &z), 1);
    EXPECT_EQ(cmp_val_get_proc(29, 1)(&a, &a), 0);
}

TEST(PlSearchCmp, UnknownTypesGiveNullAfterALogLine)
{
    for (int t : {7, 11, 2, 6, 10, 12, 26, 0, 99}) {
        LogCapture lc;
        EXPECT_EQ(cmp_val_get_proc(t, 0), nullptr) << t;
        EXPECT_NE(g_log.find("val_type=" + std::to_string(t) + " not support"), std::string::npos) << g_log;
    }
    // 14, 16, 22, 24 and 28 do have a compare function, but no find function. 7 and 11 have
    // neither.
    for (int t : {14, 16, 22, 24, 28, 7, 11}) {
        LogCapture lc;
        EXPECT_EQ(cmp2_val_get_find_proc(t), nullptr) << t;
        EXPECT_NE(g_log.find("val_type=" + std::to_string(t) + " not support"), std::string::npos);
    }
}

TEST(PlSearchCmp, ArrayElementComparators)
{
    pl_cmp_fn own = int_cmp;
    // A compare function given by the caller comes back unchanged; the mode and the descending
    // flag have no effect on it.
    EXPECT_EQ(cmp_array_get_proc(0x4, own, 1), own);

    const char *t1 = "b", *t2 = "a";
    // Bits 0x1 and 0x2 both select text order, and 0x7 shows that text also wins over 0x4.
    // Ascending results are checked by sign only, descending ones are exactly -1.
    for (unsigned m : {0x1u, 0x2u, 0x3u, 0x7u}) {
        EXPECT_GT(cmp_array_get_proc(m, nullptr, 0)(&t1, &t2), 0) << m;
        EXPECT_EQ(cmp_array_get_proc(m, nullptr, 1)(&t1, &t2), -1) << m;
    }
    void *p1 = (void *)0x20, *p2 = (void *)0x10;
    EXPECT_EQ(cmp_array_get_proc(0x4, nullptr, 0)(&p1, &p2), 1);
    EXPECT_EQ(cmp_array_get_proc(0xc, nullptr, 1)(&p1, &p2), -1);  // 0x4 wins over 0x8

    // Mode 0x8 orders by the name inside the record. The array elements are record pointers, so
    // the compare receives pointers to those.
    rec r1{"zeta", 0}, r2{"eta", 0};
    rec *e1 = &r1, *e2 = &r2;
    EXPECT_GT(cmp_array_get_proc(0x8, nullptr, 0)(&e1, &e2), 0);
    EXPECT_EQ(cmp_array_get_proc(0x8, nullptr, 1)(&e1, &e2), -1);

    LogCapture lc;
    EXPECT_EQ(cmp_array_get_proc(0x30, nullptr, 0), nullptr);
    EXPECT_NE(g_log.find("mode=0x30 not support"), std::string::npos) << g_log;
}

TEST(PlSearchCmp, DefaultAndHelpers)
{
    // A given compare function is returned as it is. With null the number decides: 1 and 2 compare
    // text, 0 and 4 the two words.
    EXPECT_EQ(cmp_default_proc(0, int_cmp), int_cmp);
    EXPECT_EQ(cmp_default_proc(1, nullptr)("b", "a"), strcmp("b", "a"));
    EXPECT_EQ(cmp_default_proc(2, nullptr)("a", "a"), 0);
    // words: unsigned order of the key words themselves
    EXPECT_EQ(cmp_default_proc(4, nullptr)((void *)1, (void *)UINTPTR_MAX), -1);
    EXPECT_EQ(cmp_default_proc(0, nullptr)((void *)9, (void *)2), 1);

    EXPECT_EQ(cmp_sign(INT32_MIN), -1);
    EXPECT_EQ(cmp_sign(0), 0);
    EXPECT_EQ(cmp_sign(42), 1);

    EXPECT_EQ(cmp_double(1.5, 1.5), 0);
    EXPECT_EQ(cmp_double(2.0, 1.0), 1);
    EXPECT_EQ(cmp_double(1.0, 2.0), -1);
    // A NaN on either side gives -1, so swapping the arguments does not flip the sign as it does
    // for ordinary numbers.
    EXPECT_EQ(cmp_double(__builtin_nan(""), 1.0), -1);
    EXPECT_EQ(cmp_double(1.0, __builtin_nan("")), -1);

    int64_t n1 = -2, n2 = 1;
    // The distance between these two limits does not fit in 64 signed bits, so the order can't
    // come from a subtraction.
    EXPECT_EQ(cmp_i64(INT64_MIN, INT64_MAX), -1);
    EXPECT_EQ(cmp_i64_desc(INT64_MIN, INT64_MAX), 1);
    EXPECT_EQ(cmp_i64_p(&n1, &n2), -1);
    EXPECT_EQ(cmp_i64_p_desc(&n1, &n2), 1);
}

TEST(PlSearchLog2, FloorOfLog2)
{
    // Zero has no logarithm and is defined to give 0, the same as 1. 4097 lies between 4096 and
    // 8192 and rounds down to 12. The values fit in 32 bits, so both widths can share the table.
    struct row {
        uint64_t v;
        unsigned want;
    } rows[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4096, 12}, {4097, 12}, {UINT32_MAX, 31}};
    for (const row &r : rows) {
        EXPECT_EQ(pl_log2_u32((uint32_t)r.v), r.want) << r.v;
        EXPECT_EQ(pl_log2_u64(r.v), r.want) << r.v;
    }
    EXPECT_EQ(pl_log2_u64(1ull << 40), 40u);
    EXPECT_EQ(pl_log2_u64(UINT64_MAX), 63u);
}
