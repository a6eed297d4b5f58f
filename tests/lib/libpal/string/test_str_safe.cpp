/*
 * Checks the bounded copy, append and print functions of libpal at the edges of their buffers.
 * Guarded surrounds the tested size with marker bytes to reveal stray writes, while LogCapture
 * hooks the logger so that the overflow message can be searched. Functions that refuse an overflow
 * empty the destination and log the sizes; their truncating counterparts keep what fits and log no
 * such line. Broken preconditions stop the process and are tested in child processes.
 */
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>

#include "liblog/log2.h"

namespace {

// Guards g_log between the hook, which runs on whichever thread logs, and text().
std::mutex g_log_mu;
std::string g_log;

int capture_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log.append(line, (size_t)len);
    return 0;
}

struct LogCapture {
    LogCapture()
    {
        g_log.clear();
        // The hooks stay in place for the life of the object, so it must be created before the
        // call whose log is examined.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, (intptr_t)capture_hook, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, (intptr_t)capture_hook, 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string text()
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        return g_log;
    }
};

// Buffer with guard bytes after it, so writes past the size show.
struct Guarded {
    // Must be larger than any tested size, or no marker bytes remain. With size 6, bytes 6 to 79
    // have to stay '#'.
    char mem[80];
    size_t size;
    explicit Guarded(size_t n, const char *init = "") : size(n)
    {
        memset(mem, '#', sizeof(mem));
        // Comes after the fill, which would otherwise overwrite it. The initial text has to fit in
        // size, since its terminator would replace a marker byte.
        strcpy(mem, init);
    }
    bool intact() const
    {
        for (size_t i = size; i < sizeof(mem); i++)
            if (mem[i] != '#')
                return false;
        return true;
    }
};

enum Op { COPY, COPY_TRUNC, NCOPY, CAT, CAT_TRUNC, NCAT };

// Gives the six functions one signature so that a single table can drive them. Only NCOPY and NCAT
// use n; the other rows carry -1.
int run(Op op, char *d, size_t size, const char *src, ssize_t n)
{
    switch (op) {
    case COPY: return str_safecopy(d, size, src);
    case COPY_TRUNC: return str_safecopy_trunc(d, size, src);
    case NCOPY: return str_safencopy(d, size, src, n);
    case CAT: return str_safecat(d, size, src);
    case CAT_TRUNC: return str_safecat_trunc(d, size, src);
    case NCAT: return str_safencat(d, size, src, n);
    }
    return -1;
}

} // namespace

TEST(StrSafe, CopyAndAppend)
{
    struct {
        Op op;
        size_t size;
        const char *init;
        const char *src;
        ssize_t n;
        // 34 is the value of ERANGE on Linux, and the same error is expected in errno.
        int ret;
        const char *result;
        // The needed size counts the existing text, the source and the terminator: appending four
        // characters to "xy" needs 2 + 4 + 1 = 7, one more than the 6 available. The head shows
        // the source alone, and for counted calls only the counted part, here "abcd". The old text
        // "xy" is lost as well when an append is refused.
        const char *log;  // overflow line, or null when nothing is logged
    } cases[] = {
        {COPY, 6, "", "abcde", -1, 0, "abcde", nullptr},
        {COPY, 6, "", "abcdef", -1, 34, "", "buf_size=6 need_size=7 head=[abcdef]"},
        {COPY, 6, "", "", -1, 0, "", nullptr},
        {COPY_TRUNC, 6, "", "abcdefgh", -1, 0, "abcde", nullptr},
        {NCOPY, 6, "", "abcdefgh", 3, 0, "abc", nullptr},
        {NCOPY, 6, "", "abcdefgh", 5, 0, "abcde", nullptr},
        {NCOPY, 6, "", "abcdefgh", 6, 34, "", "buf_size=6 need_size=7 head=[abcdef]"},
        {CAT, 8, "xy", "abcde", -1, 0, "xyabcde", nullptr},
        {CAT, 8, "xy", "abcdef", -1, 34, "", "buf_size=8 need_size=9 head=[abcdef]"},
        {CAT_TRUNC, 6, "xy", "abcdef", -1, 0, "xyabc", nullptr},
        {NCAT, 8, "xy", "abcdef", 2, 0, "xyab", nullptr},
        {NCAT, 6, "xy", "abcdef", 4, 34, "", "buf_size=6 need_size=7 head=[abcd]"},
        {CAT, 3, "xy", "", -1, 0, "xy", nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "op=" << c.op << " src=" << c.src << " n=" << c.n);
        Guarded g(c.size, c.init);
        LogCapture cap;
        // Cleared so that an ERANGE left by an earlier case cannot pass for this one.
        errno = 0;
        EXPECT_EQ(run(c.op, g.mem, c.size, c.src, c.n), c.ret);
        EXPECT_STREQ(g.mem, c.result);
        EXPECT_TRUE(g.intact());
        if (c.log) {
            EXPECT_EQ(errno, ERANGE);
            EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
        } else {
            // Only the overflow line is ruled out here; other log output would not fail the case.
            EXPECT_EQ(cap.text().find("buf_size="), std::string::npos) << cap.text();
        }
    }
}

TEST(StrSafe, OverflowHeadIsCutAndFlat)
{
    char d[4];
    LogCapture cap;
    // The line break is dropped from the logged head but still counts in the size: 13 + 60
    // characters and a terminator make need_size=74.
    std::string src = "line1\r\nline2 " + std::string(60, 'z');
    EXPECT_EQ(str_safecopy(d, sizeof(d), src.c_str()), 34);
    std::string head = "line1line2 " + std::string(20, 'z');  // 31 characters
    std::string want = "buf_size=4 need_size=" + std::to_string(src.size() + 1) + " head=[" + head + "]";
    EXPECT_NE(cap.text().find(want), std::string::npos) << cap.text();
}

// A counted source is read for its count only, in the copy and in the log head.
TEST(StrSafe, CountedSourceNeedNotBeTerminated)
{
    const char src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    char d[4];
    EXPECT_EQ(str_safencopy(d, sizeof(d), src, 3), 0);
    EXPECT_STREQ(d, "abc");
    LogCapture cap;
    EXPECT_EQ(str_safencopy(d, sizeof(d), src, 6), 34);
    EXPECT_NE(cap.text().find("buf_size=4 need_size=7 head=[abcdef]"), std::string::npos)
        << cap.text();
    char e[8] = "x";
    // Exactly full: one character, six more and the terminator take all eight bytes.
    EXPECT_EQ(str_safencat(e, sizeof(e), src, 6), 0);
    EXPECT_STREQ(e, "xabcdef");
}

TEST(StrSafe, CopyOntoItselfChangesNothing)
{
    char d[8] = "abc";
    // Source and destination are the same memory, a case that strcpy leaves undefined, so the
    // function must not rely on it here.
    EXPECT_EQ(str_safecopy(d, sizeof(d), d), 0);
    EXPECT_STREQ(d, "abc");
}

TEST(StrSafe, CopyLenAndChar)
{
    char d[4];
    // The result is the number of characters stored, not the source length as with strlcpy: 3 of 6
    // here.
    EXPECT_EQ(str_copy_len(d, "abcdef", sizeof(d)), 3u);
    EXPECT_STREQ(d, "abc");
    EXPECT_EQ(str_copy_len(d, "ab", sizeof(d)), 2u);

    char e[4] = "ab";
    EXPECT_EQ(str_safecat_chr(e, sizeof(e), 'c'), 0);
    EXPECT_STREQ(e, "abc");
    // A fourth character would need five bytes, so the whole text is dropped, not just the new
    // character.
    EXPECT_EQ(str_safecat_chr(e, sizeof(e), 'd'), 34);
    EXPECT_STREQ(e, "");
}

TEST(StrSafe, FormattedPrint)
{
    const char *twenty = "01234567890123456789";
    {
        Guarded g(10);
        LogCapture cap;
        // Returns the length the text would have had, as snprintf does, although the buffer is
        // left empty. A result of at least the buffer size therefore means failure.
        EXPECT_EQ(str_sprintf_s(g.mem, g.size, "%s", twenty), 20);
        EXPECT_STREQ(g.mem, "");
        EXPECT_TRUE(g.intact());
        EXPECT_NE(cap.text().find("buf_size=10 need_size=21 fmt=[%s]"), std::string::npos)
            << cap.text();
    }
    {
        Guarded g(10);
        LogCapture cap;
        // The truncating form returns what was stored: nine characters and a terminator fill the
        // ten bytes.
        EXPECT_EQ(str_sprintf_s2(g.mem, g.size, "%s", twenty), 9);
        EXPECT_STREQ(g.mem, "012345678");
        EXPECT_TRUE(g.intact());
        EXPECT_EQ(cap.text().find("buf_size="), std::string::npos);
    }
    Guarded g(10);
    EXPECT_EQ(str_sprintf_s(g.mem, g.size, "%d-%s", 7, "ab"), 4);
    EXPECT_STREQ(g.mem, "7-ab");
    // exactly full: 9 characters fit, 10 do not
    EXPECT_EQ(str_sprintf_s(g.mem, g.size, "%s", "123456789"), 9);
    EXPECT_STREQ(g.mem, "123456789");
    EXPECT_EQ(str_sprintf_s(g.mem, g.size, "%s", "1234567890"), 10);
    EXPECT_STREQ(g.mem, "");
}

TEST(StrSafe, FormattedAppend)
{
    Guarded g(10, "ab");
    // The result is the total length after appending, 2 + 3, not the number of characters added.
    EXPECT_EQ(strcat_printf(g.mem, g.size, "%d", 123), 5);
    EXPECT_STREQ(g.mem, "ab123");
    // Five of ten bytes are taken by text and one is needed for the terminator, so four of the six
    // new characters fit.
    EXPECT_EQ(strcat_printf2(g.mem, g.size, "%s", "xyzxyz"), 9);
    EXPECT_STREQ(g.mem, "ab123xyzx");
    EXPECT_TRUE(g.intact());

    // full (or unterminated) buffer: nothing written
    char full[4] = {'a', 'b', 'c', 'd'};
    // With no terminator within the size there is no end to append to, which gives -1. A
    // terminated but full buffer, as below, reports its current length instead.
    EXPECT_EQ(strcat_printf(full, sizeof(full), "x"), -1);
    EXPECT_EQ(memcmp(full, "abcd", 4), 0);
    char filled[4] = "abc";
    EXPECT_EQ(strcat_printf2(filled, sizeof(filled), "x"), 3);
    EXPECT_STREQ(filled, "abc");
}

TEST(StrSafe, Head)
{
    char b[32];
    EXPECT_STREQ(str_get_head("ab\r\ncd", b, sizeof(b)), "abcd");
    char s[4];
    EXPECT_STREQ(str_get_head("abcdef", s, sizeof(s)), "abc");
    // The three line feeds use up the three characters that fit, so x is not reached, and they are
    // then dropped.
    EXPECT_STREQ(str_get_head("\n\n\nx", s, sizeof(s)), "");
}

// The patterns are regular expressions, hence the escaped brackets. In the last case need_size=9
// counts the appended eight characters and a terminator, without the "abc" already there. Unlike
// str_sprintf_s, which returns on overflow, strcat_printf stops the process.
TEST(StrSafeDeath, BrokenInvariantsStop)
{
    char d[4] = "abc";
    // Filled to the last byte with no terminator, which str_safecat treats as a broken
    // precondition and not as a full buffer.
    char nt[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(str_safecopy(NULL, 4, "x"), "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_safecopy(d, 0, "x"), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_safecat(d, sizeof(d), NULL), "expr\\[_Expr_val\\]: \\(src\\) != NULL");
    EXPECT_DEATH(str_safecat(nt, sizeof(nt), "x"), "\\(\"String is not null terminated\" && 0\\)");
    EXPECT_DEATH(str_sprintf_s(NULL, 4, "x"), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(strcat_printf(d, 0, "x"), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_DEATH(str_get_head(NULL, d, 4), "expr\\[info!=NULL\\]: assert failed");
    EXPECT_DEATH(str_get_head("x", d, 0), "expr\\[blen>0\\]: assert failed");
    // a checking formatted append that overflows stops the process
    EXPECT_DEATH(
        {
            char b[8] = "abc";
            strcat_printf(b, sizeof(b), "%s", "overflow");
        },
        "need_size=9 fmt=\\[%s\\].*expr\\[ret<clen\\]: assert failed");
}
