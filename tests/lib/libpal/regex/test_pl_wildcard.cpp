/*
 * Checks glob matching of single patterns and of lists separated by "|", and the regular
 * expression helpers for matching and replacing. Tables give the expected results, and the C
 * library's fnmatch serves as a second opinion. Where a message matters, a LogCapture object hooks
 * the logger for its scope and the test searches the text gathered in g_log.
 */
#include "libpal/regex/pl_wildcard.h"

#include <gtest/gtest.h>

#include <fnmatch.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/regex/pl_regex.h"

namespace {

// Filled by the capture hook and shared by the tests, so it is cleared at the start of each
// capture and again between steps.
std::string g_log;

// Appends by length, so the line needs no terminator.
int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

// Hooks both logger outputs while it lives. The destructor removes the hooks, so later tests do
// not keep writing to g_log.
struct LogCapture {
    LogCapture()
    {
        g_log.clear();
        // The call takes an integer argument, hence the cast of the function pointer.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

struct GlobCase {
    const char *pat, *text;
    int icase, want;
};

// The bracket rows fix the corner cases: "]" right after "[" and "-" at the end of a set are
// literal, and an unclosed set matches as plain text. "*ab" on "aab" needs a retry: with the star
// empty, b meets the second a, so the star must take one character more.
const GlobCase kGlob[] = {
    {"*.ini", "config.ini", 0, 1},
    {"*.ini", "config.ini.bak", 0, 0},
    {"?:*", "C:\\data", 0, 1},
    {"?:*", "C", 0, 0},
    {"[!0-9]*", "abc", 0, 1},
    {"[!0-9]*", "9abc", 0, 0},
    {"[]x]", "]", 0, 1},
    {"[]x]", "x", 0, 1},
    {"a\\*", "a*", 0, 1},
    {"a\\*", "ab", 0, 0},
    {"[a-]", "-", 0, 1},
    {"[a-]", "b", 0, 0},
    {"[ab", "[ab", 0, 1},
    {"[a-", "[a-", 0, 1},
    {"*.INI", "config.ini", 1, 1},
    {"*.INI", "config.ini", 0, 0},
    {"[A-C]", "b", 1, 1},
    {"[A-C]", "b", 0, 0},
    {"*", "", 0, 1},
    {"", "", 0, 1},
    {"", "a", 0, 0},
    {"?", "", 0, 0},
    {"a*b*c", "axxbyyc", 0, 1},
    {"a*b*c", "axxbyy", 0, 0},
    {"*ab", "aab", 0, 1},
    {"*a*", "bbb", 0, 0},
    {"**x", "abx", 0, 1},
    {"a?c", "abc", 0, 1},
    {"[", "[", 0, 1},
};

TEST(PlGlob, Table)
{
    for (const auto &c : kGlob) {
        EXPECT_EQ(pl_glob_match(c.pat, c.text, c.icase, 0), c.want)
            << c.pat << " vs " << c.text << " icase=" << c.icase;
    }
}

// On patterns where both dialects agree, the C library's fnmatch is a peer.
TEST(PlGlob, AgreesWithFnmatch)
{
    // Unclosed brackets are absent here, as the two matchers need not agree on them. fnmatch
    // returns 0 for a match, so its result is turned into 1 or 0 before comparing.
    const char *pats[] = {"*.img", "disk?.e01", "*[0-9]", "[!a]*z", "a*b?c*", "*", "x\\*y"};
    const char *texts[] = {"a.img", "disk1.e01", "disk12.e01", "part7", "bz", "abz",
                           "aXbYcZ", "ab", "x*y", "xzy", ""};
    for (const char *p : pats)
        for (const char *t : texts)
            EXPECT_EQ(pl_glob_match(p, t, 0, 0), fnmatch(p, t, 0) == 0 ? 1 : 0) << p << " " << t;
}

TEST(PlGlob, Lists)
{
    // One matching item is enough. An empty list has no item and matches nothing, while the gap in
    // "a||b" is an empty item that matches the empty text.
    const char *cfg = "*.ini|*.vzi|*.inf|*.cfg|*.dat";
    EXPECT_EQ(pl_glob_match_list("app.cfg", cfg), 1);
    EXPECT_EQ(pl_glob_match_list("app.CFG", cfg), 0);
    EXPECT_EQ(pl_glob_match_list_icase("app.CFG", cfg), 1);
    EXPECT_EQ(pl_glob_match_list("app.txt", cfg), 0);
    EXPECT_EQ(pl_glob_match_list("app.cfg", ""), 0);
    EXPECT_EQ(pl_glob_match_list("", "a||b"), 1);
    EXPECT_EQ(pl_glob_match_list("", "a|b"), 0);
    EXPECT_EQ(pl_glob_match_list("b", "a||b"), 1);
}

TEST(PlGlob, DebugLines)
{
    LogCapture cap;
    // Raises the level so that the verbose lines of the _dbg variants reach the hook.
    log2_ioctl(NULL, LOG2_IOC_LEVEL, LOG_L_VERB, 0);
    // The "?" needs one more character, but the text has ended after a.
    EXPECT_EQ(pl_glob_match_list_dbg("a", "a?"), 0);
    EXPECT_NE(g_log.find("Wildcard: anything but nul"), std::string::npos) << g_log;
    g_log.clear();
    EXPECT_EQ(pl_glob_match_list_icase_dbg("x", "y"), 0);
    EXPECT_NE(g_log.find("return false"), std::string::npos) << g_log;
    g_log.clear();
    EXPECT_EQ(pl_glob_match_list("x", "y"), 0);
    // The plain variant stays silent even with the hook and the verbose level still on.
    EXPECT_EQ(g_log, "");
}

// Matching is a search, not a whole-text match, so "err" is found inside "error". In
// "line1\nerror" the "^" matches after the newline.
TEST(PlRegex, Match)
{
    struct {
        const char *text, *pat;
        int want, want_icase;
    } cases[] = {
        {"disk error", "err|warn", 1, 1},
        {"disk error", "^error", 0, 0},
        {"disk error", "ERROR", 0, 1},
        {"line1\nerror", "^error", 1, 1},  // newline-sensitive
        {"abc", "b+c$", 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(regmatch(c.text, c.pat), c.want) << c.pat;
        EXPECT_EQ(regmatch_icase(c.text, c.pat), c.want_icase) << c.pat;
    }
    LogCapture cap;
    // A pattern that does not compile gives 0 like a mismatch; only the log tells the two apart.
    EXPECT_EQ(regmatch("a(", "a("), 0);
    EXPECT_NE(g_log.find("regcomp"), std::string::npos);
}

// The pattern x* matches nothing in "abc" but succeeds as empty before each letter and at the end,
// which gives "-a-b-c-". The result is a new string for the caller to release with os_free, even
// when nothing was replaced.
TEST(PlRegex, Substitute)
{
    struct {
        const char *text, *pat, *repl, *want;
    } cases[] = {
        {"aXbXc", "X", "-", "a-b-c"},
        {"abc", "z", "-", "abc"},
        {"aXbXc", "X", "X", "aXbXc"},
        {"aaa", "a", "aa", "aaaaaa"},     // the replacement is not searched again
        {"abc", "x*", "-", "-a-b-c-"},    // empty matches step on
        {"a.b", ".", "\\1", "\\1\\1\\1"},  // the replacement is literal
        {"path/to/file", "/[a-z]+$", "", "path/to"},
        {"", "x", "y", ""},
    };
    for (const auto &c : cases) {
        char *r = cns_reg(c.text, c.pat, c.repl);
        ASSERT_NE(r, nullptr) << c.pat;
        EXPECT_STREQ(r, c.want) << c.text << " / " << c.pat;
        os_free(r);
    }
    LogCapture cap;
    // Here a bad pattern gives null, so it can be told from text without a match.
    EXPECT_EQ(cns_reg("abc", "a(", "x"), nullptr);
    EXPECT_NE(g_log.find("regex 'a('"), std::string::npos) << g_log;
}

}  // namespace
