#include "libpal/basic/pl_sort.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libpal/env/os_malloc.h"

namespace {

// --- allocation watch -------------------------------------------------------

struct alloc_watch {
    int mallocs = 0;
    size_t last_size = 0;
    int fail_after = -1;  // number of allocations that still succeed; -1 never fail
};
alloc_watch g_watch;

void *watch_malloc(size_t n)
{
    if (g_watch.fail_after == 0)
        return nullptr;
    if (g_watch.fail_after > 0)
        g_watch.fail_after--;
    g_watch.mallocs++;
    g_watch.last_size = n;
    return malloc(n);
}
void *watch_realloc(void *p, size_t n) { return realloc(p, n); }
void watch_free(void *p) { free(p); }

struct AllocWatch {
    AllocWatch()
    {
        g_watch = {};
        pl_malloc_init(watch_malloc, watch_realloc, watch_free);
    }
    ~AllocWatch() { g_watch = {}; }
};

// --- records of several sizes: a key that orders and a tag that tells equal keys apart

template <size_t N>
struct rec {
    int32_t key;
    int32_t tag;
    char pad[N - 8];
};
template <>
struct rec<8> {
    int32_t key;
    int32_t tag;
};
// 4 bytes: key in the high half, tag in the low half
struct rec4 {
    uint32_t v;
};

int32_t key_of(const rec4 &r) { return (int32_t)(r.v >> 16); }
int32_t tag_of(const rec4 &r) { return (int32_t)(r.v & 0xffff); }
rec4 make(rec4 *, int32_t k, int32_t t) { return rec4{((uint32_t)k << 16) | (uint32_t)t}; }

template <size_t N>
int32_t key_of(const rec<N> &r) { return r.key; }
template <size_t N>
int32_t tag_of(const rec<N> &r) { return r.tag; }
template <size_t N>
rec<N> make(rec<N> *, int32_t k, int32_t t)
{
    rec<N> r{};
    r.key = k;
    r.tag = t;
    return r;
}

struct cmp_stats {
    long calls = 0;
};

template <typename R>
int by_key(const void *a, const void *b, void *ctx)
{
    if (ctx)
        static_cast<cmp_stats *>(ctx)->calls++;
    int32_t x = key_of(*static_cast<const R *>(a)), y = key_of(*static_cast<const R *>(b));
    return (x > y) - (x < y);
}

enum pattern { RANDOM, SORTED, REVERSED, FEW_KEYS, ORGAN };

template <typename R>
std::vector<R> make_input(pattern p, size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<R> v;
    for (size_t i = 0; i < n; i++) {
        int32_t k = 0;
        switch (p) {
        case RANDOM: k = (int32_t)(rng() % 30000); break;
        case SORTED: k = (int32_t)i; break;
        case REVERSED: k = (int32_t)(n - i); break;
        case FEW_KEYS: k = (int32_t)(rng() % 4); break;
        case ORGAN: k = (int32_t)(i < n / 2 ? i : n - i); break;
        }
        v.push_back(make((R *)nullptr, k, (int32_t)i));
    }
    return v;
}

using engine_fn = int (*)(void *, size_t, size_t, pl_cmp_r_fn, void *);

int run_qsort3(void *b, size_t n, size_t s, pl_cmp_r_fn c, void *x) { pl_qsort3_r(b, n, s, c, x); return 0; }
int run_qsort_stack(void *b, size_t n, size_t s, pl_cmp_r_fn c, void *x) { pl_qsort_stack_r(b, n, s, c, x); return 0; }

struct engine {
    const char *name;
    engine_fn fn;
    bool stable;
};

const engine ENGINES[] = {
    {"qsort3", run_qsort3, false},
    {"qsort_stack", run_qsort_stack, false},
    {"timsort", pl_timsort_r, true},
};

template <typename R>
void check_engines(size_t size_bytes)
{
    const pattern pats[] = {RANDOM, SORTED, REVERSED, FEW_KEYS, ORGAN};
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 6, 9, 10, 11, 31, 32, 33, 63, 64, 65, 100, 511, 512, 1000, 4099};
    ASSERT_EQ(sizeof(R), size_bytes);
    for (const engine &e : ENGINES) {
        for (pattern p : pats) {
            for (size_t n : sizes) {
                std::vector<R> in = make_input<R>(p, n, (unsigned)(n * 7 + p));
                std::vector<R> ref = in;
                std::stable_sort(ref.begin(), ref.end(),
                                 [](const R &a, const R &b) { return key_of(a) < key_of(b); });
                std::vector<R> out = in;
                cmp_stats st;
                ASSERT_EQ(e.fn(out.data(), n, sizeof(R), by_key<R>, &st), 0);
                SCOPED_TRACE(std::string(e.name) + " pattern " + std::to_string(p) + " n " + std::to_string(n) +
                             " size " + std::to_string(sizeof(R)));
                std::vector<int32_t> tags_out, tags_ref;
                for (size_t i = 0; i < n; i++) {
                    ASSERT_EQ(key_of(out[i]), key_of(ref[i])) << "at " << i;
                    if (e.stable) {
                        ASSERT_EQ(tag_of(out[i]), tag_of(ref[i])) << "at " << i;
                    }
                    tags_out.push_back(tag_of(out[i]));
                    tags_ref.push_back(tag_of(in[i]));
                }
                // nothing lost or doubled, padding bytes included
                std::sort(tags_out.begin(), tags_out.end());
                std::sort(tags_ref.begin(), tags_ref.end());
                ASSERT_EQ(tags_out, tags_ref);
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(0, memcmp(&out[i], &in[(size_t)tag_of(out[i])], sizeof(R)));
            }
        }
    }
}

}  // namespace

TEST(PlSortEngines, MatchReferenceOrderForEverySize)
{
    check_engines<rec4>(4);
    check_engines<rec<8>>(8);
    check_engines<rec<12>>(12);
    check_engines<rec<16>>(16);
    check_engines<rec<300>>(300);
}

TEST(PlSortEngines, TimsortCopiesAgreeOnOddSizes)
{
    // every copy must give the stable order, not only the one picked by size
    std::vector<rec<16>> in = make_input<rec<16>>(FEW_KEYS, 3000, 5);
    std::vector<rec<16>> ref = in;
    std::stable_sort(ref.begin(), ref.end(), [](auto &a, auto &b) { return a.key < b.key; });
    for (engine_fn f : {timsort_r_any, timsort_r_w16}) {
        std::vector<rec<16>> out = in;
        ASSERT_EQ(f(out.data(), out.size(), sizeof(rec<16>), by_key<rec<16>>, nullptr), 0);
        for (size_t i = 0; i < out.size(); i++)
            ASSERT_EQ(out[i].tag, ref[i].tag) << i;
    }
}

TEST(PlSortEngines, ByteSizedAndOddSizedElements)
{
    std::mt19937 rng(3);
    for (const engine &e : ENGINES) {
        for (size_t es : {1u, 2u, 3u, 5u, 7u}) {
            size_t n = 777;
            std::vector<unsigned char> buf(n * es);
            for (auto &c : buf)
                c = (unsigned char)(rng() % 16);
            // compare the whole element as a big-endian number
            struct ctx_t {
                size_t es;
            } cx{es};
            auto cmp = [](const void *a, const void *b, void *c) {
                return memcmp(a, b, static_cast<ctx_t *>(c)->es);
            };
            std::vector<std::string> ref;
            for (size_t i = 0; i < n; i++)
                ref.emplace_back((const char *)&buf[i * es], es);
            std::sort(ref.begin(), ref.end());
            ASSERT_EQ(e.fn(buf.data(), n, es, cmp, &cx), 0);
            for (size_t i = 0; i < n; i++)
                ASSERT_EQ(std::string((const char *)&buf[i * es], es), ref[i]) << e.name << " es " << es;
        }
    }
}

TEST(PlSortQsort3, InsertionBelowTenPartitionFromTen)
{
    // sorted input: insertion sort needs exactly n - 1 compares
    for (size_t n : {2u, 5u, 9u}) {
        std::vector<rec<8>> v = make_input<rec<8>>(SORTED, n, 0);
        cmp_stats st;
        pl_qsort3_r(v.data(), n, sizeof v[0], by_key<rec<8>>, &st);
        EXPECT_EQ(st.calls, (long)n - 1) << n;
    }
    std::vector<rec<8>> v = make_input<rec<8>>(SORTED, 10, 0);
    cmp_stats st;
    pl_qsort3_r(v.data(), 10, sizeof v[0], by_key<rec<8>>, &st);
    EXPECT_GT(st.calls, 9);
}

TEST(PlSortQsort3, IdenticalKeysTakeOnePass)
{
    // pivot choice (2 compares) plus one compare per element but the pivot;
    // the only move is the pivot (element n/2) going to the end
    const size_t n = 1000;
    std::vector<rec<8>> v;
    for (size_t i = 0; i < n; i++)
        v.push_back({7, (int32_t)i});
    cmp_stats st;
    pl_qsort3_r(v.data(), n, sizeof v[0], by_key<rec<8>>, &st);
    EXPECT_EQ(st.calls, (long)n + 1);
    for (size_t i = 0; i < n; i++) {
        int32_t want = i == n / 2 ? (int32_t)(n - 1) : i == n - 1 ? (int32_t)(n / 2) : (int32_t)i;
        ASSERT_EQ(v[i].tag, want) << i;
    }
}

// --- deep-recursion input for the three-way quicksort --------------------------
//
// A lazy adversary: items start as "gas" (below every fixed value); whenever two
// gas items meet, the one that keeps turning up as a pivot candidate is fixed to
// the largest free value. The pivots thus end up large and the smaller-keys side
// stays big at every level. Replaying the fixed values gives the same partitions.

namespace {

struct adversary {
    std::vector<int> val;
    int gas;
    int next_solid;
    int candidate = -1;
    long calls = 0;
};

int adversary_cmp(const void *pa, const void *pb, void *c)
{
    auto *ad = static_cast<adversary *>(c);
    int x = *static_cast<const int *>(pa), y = *static_cast<const int *>(pb);
    ad->calls++;
    if (ad->val[x] == ad->gas && ad->val[y] == ad->gas)
        ad->val[x == ad->candidate ? x : y] = ad->next_solid--;
    if (ad->val[x] == ad->gas)
        ad->candidate = x;
    else if (ad->val[y] == ad->gas)
        ad->candidate = y;
    return (ad->val[x] > ad->val[y]) - (ad->val[x] < ad->val[y]);
}

std::vector<int> deep_input(size_t n)
{
    adversary ad;
    ad.gas = -1;
    ad.next_solid = (int)n - 1;
    ad.val.assign(n, ad.gas);
    std::vector<int> ids(n);
    for (size_t i = 0; i < n; i++)
        ids[i] = (int)i;
    pl_qsort3_r(ids.data(), n, sizeof(int), adversary_cmp, &ad);
    // the items never compared get the lowest values, in any order
    for (size_t i = 0; i < n; i++)
        if (ad.val[i] == ad.gas)
            ad.val[i] = ad.next_solid--;
    return ad.val;
}

int int_cmp(const void *a, const void *b, void *c)
{
    if (c)
        static_cast<cmp_stats *>(c)->calls++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return (x > y) - (x < y);
}

struct sort_job {
    std::vector<int> *v;
    cmp_stats st;
};

void *sort_thread(void *arg)
{
    auto *j = static_cast<sort_job *>(arg);
    pl_qsort3_r(j->v->data(), j->v->size(), sizeof(int), int_cmp, &j->st);
    return nullptr;
}

}  // namespace

TEST(PlSortQsort3, AdversarialInputSortsOnSmallStack)
{
    const size_t n = 12000;
    std::vector<int> v = deep_input(n);
    std::vector<int> ref = v;
    std::sort(ref.begin(), ref.end());

    // 64 KiB would hold a few hundred nested frames; this input would nest
    // thousands deep if the larger side were recursed into
    sort_job job{&v, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // (or the least the C library allows: 128 KiB on MIPS)
    ASSERT_EQ(pthread_attr_setstacksize(&attr, std::max<size_t>(64 * 1024, PTHREAD_STACK_MIN)), 0);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, sort_thread, &job), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(v, ref);
    // the pattern defeats the pivot choice: far more than n log n compares
    EXPECT_GT(job.st.calls, (long)(n * n / 8));
}

TEST(PlSortQsortStack, SmallCountsUseInsertionOnly)
{
    for (size_t n : {1u, 2u, 3u, 4u}) {
        std::vector<rec<8>> v = make_input<rec<8>>(REVERSED, n, 0);
        pl_qsort_stack_r(v.data(), n, sizeof v[0], by_key<rec<8>>, nullptr);
        for (size_t i = 1; i < n; i++)
            EXPECT_LE(v[i - 1].key, v[i].key);
    }
    pl_qsort_stack_r(nullptr, 0, 8, by_key<rec<8>>, nullptr);  // count 0 touches nothing
}

TEST(PlSortTimsort, ShortArraysAllocateNothing)
{
    AllocWatch w;
    std::vector<rec4> v = make_input<rec4>(RANDOM, 31, 1);
    EXPECT_EQ(pl_timsort_r(v.data(), 31, 4, by_key<rec4>, nullptr), 0);
    EXPECT_EQ(g_watch.mallocs, 0);
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), [](rec4 a, rec4 b) { return key_of(a) < key_of(b); }));
}

TEST(PlSortTimsort, BufferStartsAtHalfOrAt256)
{
    struct row {
        size_t n;
        size_t first_alloc_elems;
    } rows[] = {{32, 16}, {511, 255}, {512, 256}, {5000, 256}};
    for (const row &r : rows) {
        AllocWatch w;
        std::vector<rec4> v = make_input<rec4>(SORTED, r.n, 1);
        EXPECT_EQ(pl_timsort_r(v.data(), r.n, 4, by_key<rec4>, nullptr), 0);
        ASSERT_GE(g_watch.mallocs, 1) << r.n;
        // sorted input is one run: the start-up buffer is the only allocation
        EXPECT_EQ(g_watch.mallocs, 1) << r.n;
        EXPECT_EQ(g_watch.last_size, r.first_alloc_elems * 4) << r.n;
    }
}

TEST(PlSortTimsort, DescendingIsOneReversedRun)
{
    std::vector<rec<8>> v = make_input<rec<8>>(REVERSED, 1000, 0);
    cmp_stats st;
    EXPECT_EQ(pl_timsort_r(v.data(), v.size(), sizeof v[0], by_key<rec<8>>, &st), 0);
    EXPECT_EQ(st.calls, 999);  // only the run count: no insertion, no merge
    for (size_t i = 0; i < v.size(); i++)
        ASSERT_EQ(v[i].key, (int32_t)i + 1);
}

TEST(PlSortTimsort, AlwaysGreaterIsOneRun)
{
    std::vector<int> v(1000);
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (int)(v.size() - i);
    std::vector<int> before = v;
    long calls = 0;
    auto one = [](const void *, const void *, void *c) {
        ++*static_cast<long *>(c);
        return 1;
    };
    EXPECT_EQ(pl_timsort_r(v.data(), v.size(), sizeof(int), one, &calls), 0);
    EXPECT_EQ(calls, 999);
    EXPECT_EQ(v, before);
}

TEST(PlSortTimsort, AllocationFailureKeepsAllElements)
{
    for (int ok_allocs : {0, 1}) {
        AllocWatch w;
        // alternating short runs force merges that need a bigger buffer
        std::vector<rec<8>> v = make_input<rec<8>>(RANDOM, 20000, 9);
        std::vector<rec<8>> in = v;
        g_watch.fail_after = ok_allocs;
        EXPECT_EQ(pl_timsort_r(v.data(), v.size(), sizeof v[0], by_key<rec<8>>, nullptr), -1) << ok_allocs;
        g_watch.fail_after = -1;
        auto by_tag = [](const rec<8> &a, const rec<8> &b) { return a.tag < b.tag; };
        std::sort(v.begin(), v.end(), by_tag);
        for (size_t i = 0; i < v.size(); i++)
            ASSERT_EQ(v[i].key, in[i].key) << i;
    }
}

TEST(PlSortEngines, InconsistentCompareStaysInBounds)
{
    // a compare that answers at random: no engine may read or write outside
    // the array (the sanitizer build checks) or lose an element; timsort may
    // notice and fail with EINVAL
    int failures = 0;
    for (unsigned seed = 0; seed < 40; seed++) {
        for (const engine &e : ENGINES) {
            std::mt19937 rng(seed);
            std::vector<rec<8>> v = make_input<rec<8>>(RANDOM, 700, seed);
            auto rnd = [](const void *, const void *, void *c) {
                return (int)((*static_cast<std::mt19937 *>(c))() % 3) - 1;
            };
            errno = 0;
            int rc = e.fn(v.data(), v.size(), sizeof v[0], rnd, &rng);
            if (rc != 0) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(errno, EINVAL);
                failures++;
            }
            std::vector<int32_t> tags;
            for (auto &r : v)
                tags.push_back(r.tag);
            std::sort(tags.begin(), tags.end());
            for (size_t i = 0; i < tags.size(); i++)
                ASSERT_EQ(tags[i], (int32_t)i) << e.name << " seed " << seed;
        }
    }
    EXPECT_GT(failures, 0);
}

TEST(PlSortMem, SwapAndVecswap)
{
    char a[] = "abcd", b[] = "wxyz";
    mem_swap(a, b, 3);
    EXPECT_STREQ(a, "wxyd");
    EXPECT_STREQ(b, "abcz");

    struct row {
        const char *in;
        size_t n1, n2;
        const char *out;
    } rows[] = {
        {"AAbbb", 2, 3, "bbbAA"},  // only two bytes move: the b's are rotated
        {"AAAbb", 3, 2, "bbAAA"},
        {"Abbbb", 1, 4, "bbbbA"},
        {"AAAAb", 4, 1, "bAAAA"},
        {"ab", 1, 1, "ba"},
        {"abc", 0, 3, "abc"},
    };
    for (const row &r : rows) {
        std::string s = r.in;
        mem_vecswap(s.data(), r.n1, r.n2);
        EXPECT_EQ(s, r.out) << r.in;
    }
    // the longer block comes out rotated, not in its own order
    std::string s = "12abc";
    mem_vecswap(s.data(), 2, 3);
    EXPECT_EQ(s, "bca12");
}
