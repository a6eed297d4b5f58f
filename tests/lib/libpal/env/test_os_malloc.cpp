/*
 * Tests an allocation layer whose requests go through three replaceable hooks set by
 * pl_malloc_init: aligned blocks, cleared blocks, formatted strings, copies, and safe_ forms that
 * end the process on failure. Tests that replace hooks do it inside the child process of a death
 * test, so the parent keeps the defaults. A failed check in the child would not reach the parent,
 * so the child gathers its results in a flag and exits with 0 or 3. Warnings and failure messages
 * from the layer are read back through LogCapture.
 */
#include "libpal/env/os_malloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "liblog/log2.h"

// Huge requests must fail with null, not abort the sanitizer's allocator.
extern "C" const char *__asan_default_options()
{
    // The sanitizer runtime looks this function up by its plain C name when it starts, hence
    // extern "C". In a build without the sanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

std::mutex g_log_mu;
std::string g_log;

int capture_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.append(line, (size_t)len);
    return 0;
}

// Installs one function for both log hooks, for the whole process, and removes it at the end of
// the scope. Two of these must not overlap, since the first to end would silence the other.
struct LogCapture {
    LogCapture()
    {
        g_log.clear();
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, (intptr_t)capture_hook, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, (intptr_t)capture_hook, 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    bool has(const char *s)
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        return g_log.find(s) != std::string::npos;
    }
};

// Recording hooks, installed only inside child processes of death tests so the
// parent keeps the defaults.
int g_hook_calls;
// Address from the latest rec_malloc call, before the layer adds any alignment; rec_realloc does
// not update it.
void *g_last_raw;
void *rec_malloc(size_t n)
{
    g_hook_calls++;
    g_last_raw = malloc(n);
    // dirty memory, so clearing is visible
    if (g_last_raw != NULL)
        memset(g_last_raw, 0xAA, n);
    return g_last_raw;
}
void *rec_realloc(void *p, size_t n)
{
    g_hook_calls++;
    return realloc(p, n);
}
void rec_free(void *p)
{
    free(p);
}
// Stands for exhausted memory, so that even a tiny request fails.
void *null_malloc(size_t)
{
    return NULL;
}

} // namespace

TEST(OsMalloc, AlignedBlocksAreAlignedAndKeepTheirRawAddress)
{
    const size_t aligns[] = {1, 2, 4, 8, 16, 64, 4096};
    // Size 0 is included because it must still give a non-null block that can be freed.
    const size_t sizes[] = {0, 1, 10, 100, 5000};
    for (size_t a : aligns) {
        for (size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << "align=" << a << " size=" << n);
            char *p = (char *)os_malloc_align(n, a);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % a, 0u);
            void *raw;
            // The word just before the block holds the address the allocator returned, which
            // os_free_align needs. It is copied with memcpy because with a small alignment that
            // word may itself be unaligned.
            memcpy(&raw, p - sizeof(void *), sizeof(void *));
            // the back pointer lies inside the raw block, before the caller's
            EXPECT_LE((uintptr_t)raw + sizeof(void *), (uintptr_t)p);
            // The largest offset is one pointer plus a - 1 bytes of padding: for a = 16 and 8-byte
            // pointers, 23 bytes.
            EXPECT_LE((uintptr_t)p - (uintptr_t)raw, a + sizeof(void *) - 1);
            memset(p, 0x5A, n);  // the sanitizer build catches a short block
            os_free_align(p);
        }
    }
    // Null is accepted, as with free.
    os_free_align(NULL);
}

TEST(OsMalloc, AlignedBackPointerIsTheHookResult)
{
    EXPECT_EXIT(
        {
            pl_malloc_init(rec_malloc, rec_realloc, rec_free);
            bool ok = true;
            for (size_t a : {1, 2, 4, 8, 16, 32}) {
                char *p = (char *)os_zalloc_align(10, a);
                void *raw;
                memcpy(&raw, p - sizeof(void *), sizeof(void *));
                // The stored address must be exactly what the hook returned, or the free hook
                // would get a pointer it never gave out. The zeros checked next must come from the
                // layer, since rec_malloc fills blocks with 0xAA.
                ok = ok && raw == g_last_raw && (uintptr_t)p % a == 0;
                for (int i = 0; i < 10; i++)
                    ok = ok && p[i] == 0;
                os_free_align(p);
            }
            exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OsMalloc, CallocOverflowFailsWithoutCallingTheHook)
{
    // (SIZE_MAX / 2 + 1) * 2 wraps to 0 and 2 * SIZE_MAX wraps to SIZE_MAX - 1, so an unchecked
    // product could yield a block far too small. The hook count is saved before the valid 3 by 5
    // request, which does reach the hook and must come back cleared.
    EXPECT_EXIT(
        {
            pl_malloc_init(rec_malloc, rec_realloc, rec_free);
            g_hook_calls = 0;
            void *a = os_calloc(SIZE_MAX / 2 + 1, 2);
            void *b = os_calloc(2, SIZE_MAX);
            int calls = g_hook_calls;
            unsigned char *c = (unsigned char *)os_calloc(3, 5);
            bool cleared = c != NULL;
            for (int i = 0; c && i < 15; i++)
                cleared = cleared && c[i] == 0;
            os_free(c);
            exit(a == NULL && b == NULL && calls == 0 && cleared ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

#if SIZE_MAX > 0xffffffffu
TEST(OsMalloc, SizesAbove4GiBAreNotCut)
{
    // Cut to 32 bits, the first size would be 16 and the second, 2^20 * 2^13 = 2^33, would be 0.
    // The hook must be a plain function pointer, so the lambda captures nothing and writes to a
    // static instead. It returns null, so no such block is ever made.
    EXPECT_EXIT(
        {
            static size_t seen;
            pl_malloc_init([](size_t n) -> void * { seen = n; return NULL; }, rec_realloc, rec_free);
            os_malloc(((size_t)1 << 32) + 16);
            size_t m = seen;
            os_calloc((size_t)1 << 20, (size_t)1 << 13);
            exit(m == ((size_t)1 << 32) + 16 && seen == ((size_t)1 << 33) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}
#endif

TEST(OsMalloc, ReallocZeroClearsOnlyTheGrownPart)
{
    unsigned char *p = (unsigned char *)os_malloc(8);
    ASSERT_NE(p, nullptr);
    memset(p, 0xAB, 8);
    // The caller supplies the old size, and it decides where clearing starts: here bytes 8 to 31.
    p = (unsigned char *)os_realloc_zero(p, 8, 32);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(p[i], 0xAB) << i;
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(p[i], 0) << i;
    // The new size minus the old, 4 - 32, would wrap to a huge count in size_t, so clearing has to
    // depend on the block having grown.
    p = (unsigned char *)os_realloc_zero(p, 32, 4);  // shrinking clears nothing
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[3], 0xAB);
    os_free(p);
}

TEST(OsMalloc, Realloc0LogsThatItDoesNotClear)
{
    LogCapture cap;
    // A null pointer makes this a fresh allocation, and the warning is expected even then.
    void *p = os_realloc0(NULL, 16);
    ASSERT_NE(p, nullptr);
    os_free(p);
    EXPECT_TRUE(cap.has("_realloc not support extend mem clear 0"));
}

TEST(OsMalloc, Vasprintf)
{
    // Starts as a bad address, so the checks show that the call stores a pointer of its own. Even
    // an empty result is a real block that has to be freed.
    char *p = (char *)0x1;
    EXPECT_EQ(os_asprintf(&p, "%s", ""), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    os_free(p);

    // The result counts characters without the terminator.
    EXPECT_EQ(os_asprintf(&p, "a=%d b=%s", 1, "two"), 9);
    EXPECT_STREQ(p, "a=1 b=two");
    os_free(p);

    // Long enough to show that the block is sized from the formatted length.
    std::string big(10000, 'x');
    EXPECT_EQ(os_asprintf(&p, "%s!", big.c_str()), 10001);
    EXPECT_EQ(std::string(p), big + "!");
    os_free(p);

    EXPECT_EQ(safe_asprintf(&p, "%05d", 42), 5);
    EXPECT_STREQ(p, "00042");
    os_free(p);
}

static char g_arena[64];
static void *g_seen_ctx;
static size_t g_seen_n;
// Records what it was asked for and hands out the same static 64 bytes each time, so its result
// must never go to os_free and the text must stay short.
static void *arena_alloc(void *ctx, size_t n)
{
    g_seen_ctx = ctx;
    g_seen_n = n;
    return g_arena;
}
static void *fail_alloc(void *, size_t)
{
    return NULL;
}
// os_vasprintf_imp takes a va_list, so this wrapper builds one from ordinary arguments.
static int vasprintf_with(char **p, os_alloc_fn fn, void *ctx, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = os_vasprintf_imp(p, fmt, ap, fn, ctx);
    va_end(ap);
    return r;
}

TEST(OsMalloc, VasprintfImpUsesTheGivenAllocatorAndContext)
{
    // Only its address matters, as a context value that the allocator must receive unchanged.
    int tag;
    char *p = nullptr;
    EXPECT_EQ(vasprintf_with(&p, arena_alloc, &tag, "%d-%d", 12, 345), 6);
    EXPECT_EQ(p, g_arena);
    EXPECT_STREQ(g_arena, "12-345");
    EXPECT_EQ(g_seen_ctx, &tag);
    // Six characters for "12-345" and one for the terminator.
    EXPECT_EQ(g_seen_n, 7u);

    // Set to a bad address so that the null below proves a failed call resets the pointer.
    p = (char *)0x1;
    EXPECT_EQ(vasprintf_with(&p, fail_alloc, NULL, "x"), -1);
    EXPECT_EQ(p, nullptr);
}

TEST(OsMalloc, StringCopies)
{
    // A null source gives null instead of a crash; contrast safe_strdup, which ends the process.
    EXPECT_EQ(os_strdup(NULL), nullptr);
    EXPECT_EQ(os_strndup(NULL, 3), nullptr);

    char *e = os_strdup_empty();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    os_free(e);

    struct {
        const char *src;
        size_t limit;
        size_t nlen;
        const char *dup;
    } cases[] = {
        {"abcdef", 3, 3, "abc"},
        {"abc", 10, 3, "abc"},
        {"abc", 0, 0, ""},
        {"", 5, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.src);
        EXPECT_EQ(os_strnlen(c.src, c.limit), c.nlen);
        char *d = os_strndup(c.src, c.limit);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d, c.dup);
        os_free(d);
    }

    // Zeros at the start and in the middle would cut short a copy that treats the data as text.
    const unsigned char bytes[] = {0, 1, 2, 0, 255};
    void *m = os_memdup(bytes, sizeof(bytes));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
    os_free(m);
}

TEST(OsMalloc, StrdupOfAHugeTextWarnsButCopiesAll)
{
    // 40 MiB, enough to trigger the warning. The last character differs from the rest, so a copy
    // that loses its end is noticed.
    std::string big(40u << 20, 'q');
    big[big.size() - 1] = 'z';
    LogCapture cap;
    char *d = os_strdup(big.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(strlen(d), big.size());
    EXPECT_EQ(d[big.size() - 1], 'z');
    os_free(d);
    EXPECT_TRUE(cap.has("str is too long, may invalid"));
}

// Above PTRDIFF_MAX: no allocator gives it, even a 32-bit process that
// has the whole 4 GiB of a 64-bit kernel.
constexpr size_t kTooBig = SIZE_MAX / 2 + 1;

TEST(OsMalloc, DefaultHooksLogFailures)
{
    LogCapture cap;
    EXPECT_EQ(os_malloc(kTooBig), nullptr);
    EXPECT_TRUE(cap.has("malloc failed"));
    void *p = os_malloc(4);
    ASSERT_NE(p, nullptr);
    // A failed realloc leaves the old block valid, so p is kept and not overwritten with the
    // result.
    EXPECT_EQ(os_realloc(p, kTooBig), nullptr);
    EXPECT_TRUE(cap.has("realloc failed"));
    os_free(p);  // still ours after a failed realloc
    EXPECT_EQ(os_zalloc(kTooBig), nullptr);
    // Adding room for the back pointer and padding passes SIZE_MAX: with 8-byte pointers, SIZE_MAX
    // - 4 + 23 wraps to 18. The request must fail instead of yielding such a tiny block.
    EXPECT_EQ(os_malloc_align(SIZE_MAX - 4, 16), nullptr);
}

TEST(OsMalloc, SafeMallocClearsTheBlock)
{
    // rec_malloc returns memory filled with 0xAA, so any zeros found were written by safe_malloc.
    EXPECT_EXIT(
        {
            pl_malloc_init(rec_malloc, rec_realloc, rec_free);
            unsigned char *p = (unsigned char *)safe_malloc(64);
            bool ok = true;
            for (int i = 0; i < 64; i++)
                ok = ok && p[i] == 0;
            exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OsMallocDeath, SafeFormsEndTheProcess)
{
    // Exit code 1 is required, so ending by a signal would not pass. The texts are matched against
    // the child's stderr.
    EXPECT_EXIT(safe_strdup(NULL), testing::ExitedWithCode(1),
                "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    // The byte count is matched as any digits because kTooBig depends on the width of size_t.
    EXPECT_EXIT(safe_malloc(kTooBig), testing::ExitedWithCode(1),
                "Failed to malloc [0-9]+ bytes of memory: .*Bailing out");
    // The message shows both factors, count and size, as their product does not fit in size_t.
    EXPECT_EXIT(safe_calloc(SIZE_MAX, 4), testing::ExitedWithCode(1),
                "Failed to calloc [0-9]+-4 bytes of memory");
    EXPECT_EXIT(safe_realloc(NULL, kTooBig), testing::ExitedWithCode(1),
                "Failed to realloc buffer to [0-9]+ bytes of memory");
    // Copying "x" needs only two bytes, so the failure has to come from null_malloc.
    EXPECT_EXIT(
        {
            pl_malloc_init(null_malloc, rec_realloc, rec_free);
            safe_strdup("x");
        },
        testing::ExitedWithCode(1), "Failed to duplicate a string: .*Bailing out");
}

TEST(OsMallocDeath, NullHookIsABrokenInvariant)
{
    // Each hook is checked on its own, and the message names the parameter that was null. The
    // brackets are escaped because the expected text is a regular expression.
    EXPECT_DEATH(pl_malloc_init(NULL, rec_realloc, rec_free), "expr\\[m!=NULL\\]: assert failed");
    EXPECT_DEATH(pl_malloc_init(rec_malloc, NULL, rec_free), "expr\\[r!=NULL\\]: assert failed");
    EXPECT_DEATH(pl_malloc_init(rec_malloc, rec_realloc, NULL), "expr\\[f!=NULL\\]: assert failed");
}
