/*
 * Exercises a growing string builder: appending, growth steps, editing, replacing and handing over
 * the text. The fixture routes the library's allocations through hooks that can refuse requests
 * above a limit, record the size last asked for, and inspect a block just before it is freed. The
 * hooks and the tests communicate through the globals, so a test sets them right before the call
 * it checks. Some tests write the builder's length and capacity directly to reach sizes that could
 * not be allocated.
 */
#include "libpal/string/dstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libpal/env/os_malloc.h"

namespace {

// Pass-through hooks that can refuse large requests and look at blocks
// before they are freed.
size_t g_fail_above = SIZE_MAX;
// Recorded before the limit is applied, so a refused request shows its size too. A test sets it to
// 0 to learn whether any request was made.
size_t g_last_realloc = 0;
// Address of the block to inspect; null switches the check off.
const char *g_watch = nullptr;
size_t g_watch_len = 0;
bool g_watch_zero = false;
// Tells a block that was never freed from one that was freed without being zeroed.
bool g_watch_seen = false;

void *t_malloc(size_t n)
{
    return n > g_fail_above ? nullptr : malloc(n);
}

// A refusal returns null without touching p, so the old block stays valid, as with a failed
// realloc.
void *t_realloc(void *p, size_t n)
{
    g_last_realloc = n;
    return n > g_fail_above ? nullptr : realloc(p, n);
}

void t_free(void *p)
{
    // The look has to come before free(), after which the bytes may not be read.
    if (p != nullptr && p == g_watch) {
        g_watch_seen = true;
        g_watch_zero = true;
        for (size_t i = 0; i < g_watch_len; i++)
            if (static_cast<const char *>(p)[i] != 0)
                g_watch_zero = false;
    }
    free(p);
}

class Dstr : public ::testing::Test {
protected:
    // Resets the limit and the watch, so a test that lowered the limit does not starve the next
    // one and a reused address is not inspected by accident.
    void SetUp() override
    {
        pl_malloc_init(t_malloc, t_realloc, t_free);
        g_fail_above = SIZE_MAX;
        g_watch = nullptr;
    }
};

TEST_F(Dstr, NewIsEmptyWith4096Bytes)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->len, 0u);
    EXPECT_EQ(d->capacity, 4096u);
    EXPECT_STREQ(d->data, "");
    // An empty builder gives null here although its data is a valid empty string.
    EXPECT_EQ(dstr_get(d), nullptr);
    dstr_free(d);
}

// One byte is always needed for the terminator: 4095 + 1 just fits in 4096, while 4096 + 1 does
// not. For 20000 the steps are 4096, 16384, 65536; for 70000 one doubling follows, to 131072.
TEST_F(Dstr, GrowthSteps)
{
    struct {
        size_t n;
        size_t cap;
    } cases[] = {
        {4095, 4096},      // fits exactly with its terminator
        {4096, 16384},     // one byte more than the start
        {20000, 65536},    // fourfold twice
        {70000, 131072},   // twofold from 64 KiB on
        {200000, 262144},
    };
    for (auto &c : cases) {
        dstr *d = dstr_new();
        ASSERT_NE(d, nullptr);
        std::string s(c.n, 'x');
        ASSERT_EQ(dstr_append_mem(d, s.data(), s.size()), 0);
        EXPECT_EQ(d->capacity, c.cap) << c.n;
        EXPECT_EQ(d->len, c.n);
        EXPECT_EQ(d->data[c.n], 0);
        // grown storage is zeroed past the text
        for (size_t i = c.n; i < d->capacity; i++)
            ASSERT_EQ(d->data[i], 0) << i;
        EXPECT_EQ(std::string(d->data, d->len), s);
        dstr_free(d);
    }
}

TEST_F(Dstr, ManySmallAppendsKeepEveryByte)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    std::string want;
    // 30000 characters pass both the 4096 and the 16384 limit, so bytes must survive two moves.
    for (int i = 0; i < 30000; i++) {
        char c = static_cast<char>('a' + i % 26);
        ASSERT_EQ(dstr_append_chr(d, c), 0);
        want += c;
    }
    EXPECT_EQ(std::string(d->data, d->len), want);
    dstr_free(d);
}

TEST_F(Dstr, AppendMemKeepsZeroBytes)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    const char bin[] = {'a', 0, 'b', 0};
    // The length comes from the argument, so zero bytes count like others and d->len becomes 4,
    // where strlen would say 1.
    ASSERT_EQ(dstr_append_mem(d, bin, sizeof(bin)), 0);
    EXPECT_EQ(d->len, 4u);
    EXPECT_EQ(memcmp(d->data, bin, 4), 0);
    EXPECT_EQ(dstr_append_mem(d, "zz", 0), 0);
    EXPECT_EQ(d->len, 4u);
    dstr_free(d);
}

TEST_F(Dstr, GrowthBeyond4GiBIsAskedInFullAndFailsCleanly)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dstr_append(d, "keep"), 0);
    // The true values are kept because both fields are falsified below and must be right again
    // before the text is read and the builder freed.
    size_t real_len = d->len, real_cap = d->capacity;
#if SIZE_MAX > 0xffffffffu
    // pretend the text is near 4 GiB; the hook refuses the real allocation
    d->len = (size_t{1} << 32) - 10;
    d->capacity = (size_t{1} << 32) - 5;
    g_fail_above = size_t{1} << 20;
    g_last_realloc = 0;
    EXPECT_EQ(dstr_append_mem(d, "0123456789", 10), -1);
    // The needed size is 2^32 - 10 + 10 + 1, just over 4 GiB. Computed in 32 bits it would wrap to
    // 1 and a tiny request would succeed.
    EXPECT_GT(g_last_realloc, size_t{1} << 32);
    EXPECT_EQ(d->len, (size_t{1} << 32) - 10);
#endif
    // a length that cannot grow at all fails before any allocation
    d->len = SIZE_MAX - 3;
    d->capacity = SIZE_MAX - 2;
    g_last_realloc = 0;
    EXPECT_EQ(dstr_append_mem(d, "0123456789", 10), -1);
    // SIZE_MAX - 3 plus 10 does not fit in size_t, so the append must give up before asking the
    // allocator.
    EXPECT_EQ(g_last_realloc, 0u);
    d->len = real_len;
    d->capacity = real_cap;
    EXPECT_STREQ(d->data, "keep");
    dstr_free(d);
}

TEST_F(Dstr, FailedGrowthLeavesTextUnchanged)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dstr_append(d, "abc"), 0);
    // The 5000 characters need a step from 4096 to 16384, which this limit refuses.
    g_fail_above = 8192;
    std::string big(5000, 'y');
    EXPECT_EQ(dstr_append(d, big.c_str()), -1);
    // The formatted append keeps the same promise: either all of the text is added or none of it.
    EXPECT_EQ(dstr_printf(d, "%s", big.c_str()), -1);
    EXPECT_STREQ(d->data, "abc");
    EXPECT_EQ(d->len, 3u);
    EXPECT_EQ(d->capacity, 4096u);
    dstr_free(d);
}

// Detaching uses up the builder, so no dstr_free follows; the returned text belongs to the caller.
// For an empty builder one form returns null, the other an allocated empty string that must be
// freed as well.
TEST_F(Dstr, DetachForms)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dstr_detach(d), nullptr);

    d = dstr_new();
    ASSERT_NE(d, nullptr);
    char *e = dstr_detach_or_empty(d);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);

    d = dstr_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dstr_append(d, "text"), 0);
    char *t = dstr_detach(d);
    EXPECT_STREQ(t, "text");
    os_free(t);
}

TEST_F(Dstr, FreeWipeZeroesTheTextFirst)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(dstr_append(d, "secret-password"), 0);
    // Noted beforehand, because the builder and its fields are gone after the call. The flags are
    // then read from the globals, not from the freed block.
    g_watch = d->data;
    g_watch_len = d->len;
    g_watch_seen = false;
    dstr_free_wipe(d);
    EXPECT_TRUE(g_watch_seen);
    EXPECT_TRUE(g_watch_zero);
}

// The result is the number of characters added by this call, not the total: 10000 + 2 brackets
// gives 10002, while the length becomes 4 + 10002 = 10006.
TEST_F(Dstr, PrintfResult)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dstr_printf(d, "%d-%s", 42, "x"), 4);
    EXPECT_EQ(dstr_printf(d, "%s", ""), 0);
    EXPECT_STREQ(d->data, "42-x");
    std::string big(10000, 'q');
    EXPECT_EQ(dstr_printf(d, "[%s]", big.c_str()), 10002);
    EXPECT_EQ(d->len, 10006u);
    EXPECT_EQ(std::string(d->data + 4), "[" + big + "]");
    dstr_free(d);
}

TEST_F(Dstr, EditingOperations)
{
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dstr_del_last_chr(d), 0);  // empty: nothing happens
    EXPECT_EQ(d->len, 0u);
    // Adds the character only if the text does not already end with it, so the second call changes
    // nothing.
    EXPECT_EQ(dstr_append_chr_once(d, '/'), 0);
    EXPECT_EQ(dstr_append_chr_once(d, '/'), 0);
    EXPECT_STREQ(d->data, "/");
    ASSERT_EQ(dstr_append(d, "abcdef"), 0);
    EXPECT_EQ(dstr_del_last_chr(d), 0);
    EXPECT_STREQ(d->data, "/abcde");
    EXPECT_EQ(dstr_cut_tail(d, 2), 0);
    EXPECT_STREQ(d->data, "/abc");
    // Index 5 held the e that was cut off. It lies beyond the new terminator at 4, so this shows
    // that cut bytes are zeroed and not just hidden.
    EXPECT_EQ(d->data[5], 0);
    // Cutting more than there is empties the text and is no error.
    EXPECT_EQ(dstr_cut_tail(d, 100), 0);
    EXPECT_EQ(d->len, 0u);
    EXPECT_EQ(dstr_get(d), nullptr);
    ASSERT_EQ(dstr_append(d, "xyz"), 0);
    EXPECT_STREQ(dstr_get(d), "xyz");
    dstr_clear(d);
    EXPECT_EQ(d->len, 0u);
    EXPECT_EQ(d->data[0], 0);
    // Index 1 held y, so clearing also wipes the bytes after the first; the storage itself is
    // kept.
    EXPECT_EQ(d->data[1], 0);
    EXPECT_EQ(d->capacity, 4096u);
    dstr_free(d);
}

// The scan goes left to right without overlap and does not look at what it inserted: "aaa" with aa
// replaced by b gives "ba", and turning "-" into "--" comes to an end. An empty search text
// changes nothing.
TEST_F(Dstr, Replace)
{
    struct {
        const char *text, *from, *to, *want;
    } cases[] = {
        {"a-b-c", "-", "--", "a--b--c"},
        {"a--b--c", "--", "", "abc"},
        {"abc", "", "x", "abc"},
        {"abc", "z", "x", "abc"},
        {"aaa", "aa", "b", "ba"},
    };
    for (auto &c : cases) {
        dstr *d = dstr_new();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(dstr_append(d, c.text), 0);
        EXPECT_EQ(dstr_replace(d, c.from, c.to), 0);
        EXPECT_STREQ(d->data, c.want) << c.text;
        EXPECT_EQ(d->len, strlen(c.want));
        dstr_free(d);
    }
    // the result may outgrow the storage
    dstr *d = dstr_new();
    ASSERT_NE(d, nullptr);
    // 3000 dots become 6000 characters, which with the terminator no longer fit in 4096.
    std::string s(3000, '.');
    ASSERT_EQ(dstr_append(d, s.c_str()), 0);
    EXPECT_EQ(dstr_replace(d, ".", "ab"), 0);
    EXPECT_EQ(d->len, 6000u);
    EXPECT_GE(d->capacity, 6001u);
    EXPECT_EQ(std::string(d->data, 4), "abab");
    dstr_free(d);
}

// Appending the builder's own text: growth moves the storage, so the
// source must be found again in the new block.
TEST_F(Dstr, AppendOfItsOwnText)
{
    struct {
        size_t len, from, n;
    } cases[] = {
        {10, 0, 10},        // fits, no growth
        {4000, 0, 4000},    // grows 4096 -> 16384
        {4000, 1000, 3000}, // a tail of the text, with growth
        {16000, 0, 16000},  // grows 16384 -> 65536
    };
    for (auto &c : cases) {
        dstr *d = dstr_new();
        ASSERT_NE(d, nullptr);
        std::string s;
        for (size_t i = 0; i < c.len; i++)
            s += static_cast<char>('a' + i % 26);
        ASSERT_EQ(dstr_append(d, s.c_str()), 0);
        // The source points into the builder's own storage. With 4000 + 4000 + 1 bytes needed, the
        // block is reallocated during the call and this pointer may no longer be valid.
        ASSERT_EQ(dstr_append_mem(d, d->data + c.from, c.n), 0);
        std::string want = s + s.substr(c.from, c.n);
        EXPECT_EQ(d->len, want.size());
        // Compared as a truth value, so a failure does not print thousands of characters.
        EXPECT_TRUE(std::string(d->data, d->len) == want) << c.len << " " << c.from;
        dstr_free(d);
    }
}

// Text built with dstr_append_mem may hold NULs; replacing must keep the
// bytes after them.
TEST_F(Dstr, ReplaceInTextWithZeroBytes)
{
    using std::string;
    // The texts are built with explicit lengths, since a plain literal would end at its first zero
    // byte. In the third row both "ab" go and the three zero bytes remain.
    struct {
        string text;
        const char *from, *to;
        string want;
    } cases[] = {
        {string("a-b\0c-d", 7), "-", "+", string("a+b\0c+d", 7)},
        {string("\0x-", 3), "-", "--", string("\0x--", 4)},
        {string("ab\0\0ab\0", 7), "ab", "", string("\0\0\0", 3)},
        {string("q\0", 2), "z", "y", string("q\0", 2)},
    };
    for (auto &c : cases) {
        dstr *d = dstr_new();
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(dstr_append_mem(d, c.text.data(), c.text.size()), 0);
        EXPECT_EQ(dstr_replace(d, c.from, c.to), 0);
        EXPECT_TRUE(string(d->data, d->len) == c.want) << c.from;
        // The terminator must follow the counted length, whatever zero bytes the text itself
        // holds.
        EXPECT_EQ(d->data[d->len], 0);
        dstr_free(d);
    }
}

}  // namespace
