/*
 * Exercises the string helpers: in-place edits, searches, tokens, copies, replacement, quoting and
 * version numbers. Most tests walk a table and compare the text left in a buffer or the position
 * returned. Tests that expect a log message create a LogCapture, whose hooks append each log line
 * to g_lines, and then search those lines for a fragment. Because g_lines is shared, a capture
 * empties it when it starts, and only one capture should be alive at a time. Calls that must stop
 * the process run as death tests.
 */
#include "libpal/string/str_tool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"

namespace {

// Kept at file level because the log hook is a plain function and has no object to store lines in.
std::vector<std::string> g_lines;

// The length comes with the line, so exactly len bytes are copied and no terminator is relied on.
// The copy can still be read after the hook has returned.
int capture(int, const char *, const char *line, int len)
{
    g_lines.emplace_back(line, static_cast<size_t>(len));
    return 0;
}

// Ties the hooks to a scope, so they are removed even when an ASSERT leaves the test early. A
// second capture inside the first would empty the list and, when it ends, unhook the outer one as
// well.
struct LogCapture {
    LogCapture()
    {
        // Lines left by an earlier test could otherwise satisfy has().
        g_lines.clear();
        log2_set_level(NULL, LOG_L_VERB);
        // Both hooks get the same function, so lines from either land in one list in the order
        // they arrive.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
    }
    // The fragment must lie within a single logged line; text spread over two lines is not found.
    bool has(const std::string &s) const
    {
        for (auto &l : g_lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

// Runs an in-place edit on a private copy and gives the result.
std::string edit(const std::string &in, const std::function<char *(char *)> &fn)
{
    std::vector<char> b(in.begin(), in.end());
    // The range copy takes only the characters, so the terminator is added by hand. It also gives
    // an empty input one valid byte to point at.
    b.push_back(0);
    char *r = fn(b.data());
    // Each edit must return the pointer it was given. A trim therefore has to move the text to the
    // front of the buffer instead of returning a pointer into its middle.
    EXPECT_EQ(r, b.data());
    return std::string(b.data());
}

TEST(StrTool, InPlaceEdits)
{
    struct {
        // Labels a failure, since the function itself cannot be printed.
        const char *name;
        // Lets plain functions and lambdas that fix the extra arguments share one table.
        std::function<char *(char *)> fn;
        // Some rows mark limits that are easy to miss. str_rtrim_space keeps line ends, so "ab
        // \t\r\n" stays whole. str_strip_ends drops the first and last character whatever they
        // are, while str_strip_pair needs both given marks. str_delete_range clips its count, so
        // start 2 with count 99 turns "abcd" into "ab", and a start at the end changes nothing.
        const char *in, *want;
    } cases[] = {
        {"trim", str_trim, " \t\r\n ", ""},
        {"trim", str_trim, "\v a b \f", "a b"},
        {"trim", str_trim, "  a  \x80", "a  \x80"},  // a high byte stops trimming
        {"trim", str_trim, "\xa0 x \xa0", "\xa0 x \xa0"},
        {"trim_quote_chars", str_trim_quote_chars, "'\"ab\"'", "ab"},
        {"trim_chr", [](char *s) { return str_trim_chr(s, '/'); }, "//a/b//", "a/b"},
        {"rtrim_space", str_rtrim_space, "ab \t\r\n", "ab \t\r\n"},
        {"rtrim_space", str_rtrim_space, "ab \t\v\f", "ab"},
        {"rtrim_set", [](char *s) { return str_rtrim_set(s, ",;"); }, "a,;,", "a"},
        {"rtrim_chr", [](char *s) { return str_rtrim_chr(s, '0'); }, "1.500", "1.5"},
        {"trim_quotes", str_trim_quotes, " \"'a'\" ", "a"},
        {"trim_quotes", str_trim_quotes, "\"a'", "\"a'"},
        {"del_chars", [](char *s) { return str_del_chars(s, "-:"); }, "a-b:c-", "abc"},
        {"del_chr", [](char *s) { return str_del_chr(s, ' '); }, " a b ", "ab"},
        {"del_each_chr", [](char *s) { return str_del_each_chr(s, "ab"); }, "abcab", "c"},
        {"rdelchar", [](char *s) { return str_rdelchar(s, '/'); }, "a/b/c", "a/bc"},
        {"squeeze", [](char *s) { return str_squeeze_chr(s, '/'); }, "//a///b/", "/a/b/"},
        {"strip_ends", str_strip_ends, "[x]", "x"},
        {"strip_ends", str_strip_ends, "ab", ""},
        {"strip_pair", [](char *s) { return str_strip_pair(s, '[', ']'); }, "[x]", "x"},
        {"strip_pair", [](char *s) { return str_strip_pair(s, '[', ']'); }, "[x", "[x"},
        {"cut_suffix", [](char *s) { return str_cut_suffix(s, ".vzz"); }, "a.vzz", "a"},
        {"cut_suffix", [](char *s) { return str_cut_suffix(s, ".vzz"); }, "a.VZZ", "a.VZZ"},
        {"delete_range", [](char *s) { return str_delete_range(s, 1, 2); }, "abcd", "ad"},
        {"delete_range", [](char *s) { return str_delete_range(s, 2, 99); }, "abcd", "ab"},
        {"delete_range", [](char *s) { return str_delete_range(s, 4, 1); }, "abcd", "abcd"},
        {"reverse", str_reverse, "abc", "cba"},
        {"reverse", str_reverse, "", ""},
        {"tolower", str_tolower, "AbC\xc4", "abc\xc4"},
        {"toupper", str_toupper, "aBc\xe4", "ABC\xe4"},
        {"replace_chr", [](char *s) { return str_replace_chr(s, '\\', '/'); }, "a\\b\\c", "a/b/c"},
        {"replace_chr_n", [](char *s) { return str_replace_chr_n(s, '.', '_', 2); }, "a.b.c.d", "a_b_c.d"},
        {"set_last_chr", [](char *s) { return str_set_last_chr(s, 0); }, "a,b,", "a,b"},
    };
    for (auto &c : cases)
        EXPECT_EQ(edit(c.in, c.fn), c.want) << c.name << " [" << c.in << "]";
}

TEST(StrTool, DelSubstrAndWipe)
{
    char a[] = "abcabc";
    // Only the first match goes: "abcabc" loses the "bc" at index 1 and keeps the later one. The
    // result tells whether the text was found.
    EXPECT_EQ(str_del_substr(a, "bc"), 1);
    EXPECT_STREQ(a, "aabc");
    EXPECT_EQ(str_del_substr(a, "zz"), 0);
    EXPECT_EQ(str_del_substr(a, ""), 1);
    EXPECT_STREQ(a, "aabc");
    char w[] = "pw";
    str_wipe(w);
    // Both characters are checked, because a single zero at the front would look like an empty
    // string while the rest stayed in memory.
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(w[1], 0);
    str_wipe(NULL);
    uint32_t ws[] = {'a', '\\', 'b', 0};
    wstr_replace_chr(ws, '\\', '/');
    EXPECT_EQ(ws[1], static_cast<uint32_t>('/'));
}

TEST(StrTool, AddChrNotExistTail)
{
    // The size is what the function is told, not the real array size of 16. That leaves room to
    // see a write past the stated end.
    struct {
        const char *in;
        size_t size;
        int ret;
        const char *want;
    } cases[] = {
        {"abc", 4, 0, "ab/"},    // full buffer: last character replaced
        {"abc", 5, 0, "abc/"},
        {"abc/", 5, 0, "abc/"},
        {"", 2, 0, "/"},
        {"", 1, -1, ""},         // no room for a character and its end
    };
    for (auto &c : cases) {
        char buf[16];
        // The fill makes byte c.size a marker: with size 4 the function may touch indexes 0 to 3,
        // and index 4 must still hold Z.
        memset(buf, 'Z', sizeof(buf));
        strcpy(buf, c.in);
        EXPECT_EQ(str_add_chr_not_exist_tail(buf, c.size, '/'), c.ret) << c.in << " " << c.size;
        EXPECT_STREQ(buf, c.want) << c.in << " " << c.size;
        EXPECT_EQ(buf[c.size], 'Z') << "wrote past the buffer";
    }
    LogCapture cap;
    // The search for the terminator must stop at the given size, or it would read past the array.
    // The length comes out as 1, so 1+1 <= 1 and 1 >= 2 are both false and the check fails.
    char unterminated[1] = {'x'};
    EXPECT_EQ(str_add_chr_not_exist_tail(unterminated, 1, '/'), -1);
    EXPECT_TRUE(cap.has("expr[len+1 <= slen || slen >= 2]: chk_assert failed"));
}

TEST(StrTool, Prepend)
{
    char buf[8] = "def";
    EXPECT_EQ(str_prepend(buf, sizeof(buf), "abc"), 0);
    EXPECT_STREQ(buf, "abcdef");
    LogCapture cap;
    // "xyz" plus "abcdef" needs 10 bytes and the buffer has 8. The call reports failure and
    // empties the buffer, so the old text is lost too.
    EXPECT_NE(str_prepend(buf, sizeof(buf), "xyz"), 0);  // overflow is not success
    EXPECT_STREQ(buf, "");
}

TEST(StrTool, PrefixSuffixTests)
{
    // Case folding touches letters only, so '-' and '_' stay different. Text shorter than the
    // suffix, such as "k" against ".vmdk", must be refused before comparing, since the comparison
    // would start in front of the text.
    struct {
        int (*fn)(const char *, const char *);
        const char *s, *x;
        int want;
    } cases[] = {
        {str_starts_with, "abc", "ab", 1},
        {str_starts_with, "abc", "", 1},
        {str_starts_with, "abc", "Ab", 0},
        {str_starts_with, "ab", "abc", 0},
        {str_istarts_with, "Set Value", "set v", 1},
        {str_istarts_with, "a-b", "A_", 0},
        {str_ends_with, "disk.vmdk", ".vmdk", 1},
        {str_ends_with, "k", ".vmdk", 0},
        {str_iends_with, "DISK.E01", ".e01", 1},
        {str_iends_with, "DISK.E01", ".e02", 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.fn(c.s, c.x), c.want) << c.s << " / " << c.x;
    EXPECT_EQ(str_is_enclosed("[a]", '[', ']'), 1);
    // One character cannot be both the opening and the closing mark, even when the two are the
    // same.
    EXPECT_EQ(str_is_enclosed("[", '[', '['), 0);
    EXPECT_EQ(str_is_all_chr("---", '-'), 1);
    EXPECT_EQ(str_is_all_chr("", '-'), 0);
    EXPECT_EQ(str_is_all_chr("--+", '-'), 0);
    EXPECT_TRUE(str_is_space('\v'));
    // Only the ASCII blanks count, not the Latin-1 no-break space.
    EXPECT_FALSE(str_is_space(0xa0));
    EXPECT_TRUE(str_is_quote('\''));
}

TEST(StrTool, Searching)
{
    const char *t = "Hello World";
    EXPECT_EQ(str_istr(t, "WORLD"), t + 6);
    EXPECT_EQ(str_istr(t, ""), t);
    EXPECT_EQ(str_istr("ab", "abc"), nullptr);
    // The match runs to the end of the text with one letter still missing, so it must fail there.
    EXPECT_EQ(str_istr(t, "worlds"), nullptr);

    const char *r = "a.b.c";
    EXPECT_EQ(str_rstr(r, "."), r + 3);
    EXPECT_EQ(str_rstr(r, "x"), nullptr);

    const char *f = "a/b\\c";
    // The set is tried character by character: the backslash at index 3 is returned although '/'
    // comes earlier, at index 1.
    EXPECT_EQ(str_find_any_chr(f, "\\/"), f + 3);  // set order wins
    // Here the position in the text decides, and the rightmost hit of the whole set is returned.
    EXPECT_EQ(str_find_last_any_chr(f, "/\\"), f + 3);
    EXPECT_EQ(str_find_any_chr(f, "xy"), nullptr);

    const char *n = "a,b,c";
    // Occurrences are numbered from 1, and asking for one more than exist gives null.
    EXPECT_EQ(str_find_nth_chr(n, ',', 1), n + 1);
    EXPECT_EQ(str_find_nth_chr(n, ',', 2), n + 3);
    EXPECT_EQ(str_find_nth_chr(n, ',', 3), nullptr);
    EXPECT_EQ(str_count_chr(n, ','), 2);
    EXPECT_EQ(str_count_any_chr("a,b;c", ",;"), 2);

    const char *w = "ab\tcd";
    EXPECT_EQ(str_skip_nonspace(w), w + 2);
    const char *ns = "abc";
    // Without any white space the result is the terminator, not null, so it can be read without a
    // check.
    EXPECT_EQ(str_skip_nonspace(ns), ns + 3);
    const char *bom = "\xef\xbb\xbfini";
    EXPECT_STREQ(str_skip_utf8_bom(bom), "ini");
    // Two of the three mark bytes are not a mark, and the pointer stays at the start.
    EXPECT_STREQ(str_skip_utf8_bom("\xef\xbbx"), "\xef\xbbx");
}

TEST(StrTool, WholeWords)
{
    // Letters, digits and the underscore continue a word, while a dot or a blank ends it. "bar_x
    // bar" is therefore found at 6, not at 0.
    struct {
        const char *text, *word;
        int icase;
        int at;  // -1: none
    } cases[] = {
        {"foo bar", "bar", 0, 4},
        {"foobar bar", "bar", 0, 7},
        {"bar_x bar", "bar", 0, 6},
        {"x.bar", "bar", 0, 2},
        {"bar1", "bar", 0, -1},
        {"aaa", "aa", 0, -1},  // overlapping tries must see the text before
        {"Foo BAR", "bar", 1, 4},
        {"Foo BAR", "bar", 0, -1},
        {"abc", "", 0, -1},
    };
    for (auto &c : cases) {
        char *p = c.icase ? str_istr_word(c.text, c.word) : str_str_word(c.text, c.word);
        if (c.at < 0)
            EXPECT_EQ(p, nullptr) << c.text << " / " << c.word;
        else
            EXPECT_EQ(p, c.text + c.at) << c.text << " / " << c.word;
    }
    // A non-null start value shows that the call really writes next.
    const char *next = "set";
    const char *t = "barn bar";
    // One call judges one candidate only. The "bar" in "barn" is refused because of the n, and
    // next is set one character further on, so a caller can loop on to the later "bar".
    EXPECT_EQ(str_find_word(t, "bar", &next, 0), nullptr);
    EXPECT_EQ(next, t + 1);
    EXPECT_EQ(str_find_word("xyz", "bar", &next, 0), nullptr);
    // A null next means that no candidate is left and ends such a loop.
    EXPECT_EQ(next, nullptr);
}

TEST(StrTool, CmpShowDbg)
{
    LogCapture cap;
    // The return value is 0 although the strings differ; the difference is reported in the log
    // only, and equal positions are not logged.
    EXPECT_EQ(str_cmp_show_dbg("abcd", "abXd"), 0);
    EXPECT_TRUE(cap.has("off=2 c=X"));
    EXPECT_FALSE(cap.has("off=0"));
    // Needed because "off=2 c=" is also part of the line logged above, which would make the last
    // check pass on its own.
    g_lines.clear();
    str_cmp_show_dbg("abc", "a");
    EXPECT_TRUE(cap.has("off=1 b="));
    EXPECT_TRUE(cap.has("off=2 c="));
}

TEST(StrTool, Tokens)
{
    char buf[32];
    const char *s = "key=value&x";
    const char *p = str_ctok(s, "=&", buf, sizeof(buf));
    // The result points at the separator itself, so the next call starts at p + 1.
    EXPECT_EQ(p, s + 3);
    EXPECT_STREQ(buf, "key");
    p = str_ctok(p + 1, "=&", buf, sizeof(buf));
    EXPECT_STREQ(buf, "value");
    EXPECT_EQ(*p, '&');
    const char *e = "";
    EXPECT_EQ(str_ctok(e, ",", buf, sizeof(buf)), e);
    EXPECT_STREQ(buf, "");
    LogCapture cap;
    std::string big(40, 't');
    // 40 characters and the terminator need 41 bytes against 32. An oversized token gives null,
    // and the log names both lengths.
    EXPECT_EQ(str_ctok(big.c_str(), ",", buf, sizeof(buf)), nullptr);
    EXPECT_TRUE(cap.has("need_len=41 req_len=32 head=[ttttttttttttttttttttttttttttttt]"));

    char text[] = "a::b::c";
    char *pos = text;
    EXPECT_STREQ(str_sep_str(&pos, "::"), "a");
    EXPECT_STREQ(str_sep_str(&pos, "::"), "b");
    EXPECT_STREQ(str_sep_str(&pos, "::"), "c");
    // After the last piece the position becomes null, and a further call then returns null, which
    // ends a loop.
    EXPECT_EQ(pos, nullptr);
    EXPECT_EQ(str_sep_str(&pos, "::"), nullptr);
    char one[] = "x";
    pos = one;
    EXPECT_EQ(str_sep_str(&pos, ""), nullptr);
}

TEST(StrTool, CopyFromMem)
{
    char buf[4];
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "abc", 3), "abc");
    LogCapture cap;
    // Text that is too long is cut to the three characters that fit and logged, not refused.
    EXPECT_STREQ(str_copy_from_mem(buf, sizeof(buf), "abcdef", 6), "abc");
    EXPECT_TRUE(cap.has("len >= bsize len=6 bsize=4"));

    char dst[8];
    EXPECT_STREQ(str_copy_delete_range(dst, sizeof(dst), "abcdef", 1, 2), "adef");
    // The count is clipped at the end of the text.
    EXPECT_STREQ(str_copy_delete_range(dst, sizeof(dst), "abcdef", 4, 10), "abcd");
    // Dropping one character leaves five, which need six bytes. This copy returns null where the
    // one above would cut.
    EXPECT_EQ(str_copy_delete_range(dst, 3, "abcdef", 0, 1), nullptr);
}

TEST(StrTool, NewStrings)
{
    // Replaced text is not scanned again: "aaaa" holds two pairs and becomes "aa", not "a".
    struct {
        const char *s, *from, *to, *want;
    } cases[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"abc", "", "x", "abc"},
        {"aaaa", "aa", "a", "aa"},
        {"xyz", "xyz", "", ""},
        {"", "a", "b", ""},
    };
    for (auto &c : cases) {
        char *r = str_replace(c.s, c.from, c.to);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, c.want) << c.s;
        // The new string belongs to the caller and is released with os_free.
        os_free(r);
    }
    char buf[8];
    EXPECT_STREQ(str_replace_buf("a-b", "-", "--", buf, sizeof(buf)), "a--b");
    // Each '-' adds a character, so seven grow to ten and need 11 bytes; the buffer has 8 and the
    // result is null.
    EXPECT_EQ(str_replace_buf("a-b-c-d", "-", "--", buf, sizeof(buf)), nullptr);
    char r2[32];
    EXPECT_STREQ(str_replace_imp("a.b.c.d", ".", "/", 2, r2, sizeof(r2)), "a/b/c.d");
    // the caller's buffer may hold the source itself
    char same[16] = "x-y";
    // Writing "--" at index 1 would overwrite the y at index 2 before it was read, so the source
    // has to be kept aside first.
    EXPECT_STREQ(str_replace_buf(same, "-", "--", same, sizeof(same)), "x--y");

    char *c = str_concat_dup("ab", "cd");
    EXPECT_STREQ(c, "abcd");
    os_free(c);
    c = str_concat_dup("ab", NULL);
    EXPECT_STREQ(c, "ab");
    os_free(c);
    // Only the second part may be null; a null first part gives null.
    EXPECT_EQ(str_concat_dup(NULL, "x"), nullptr);
    c = str_dup_add_chr("ab", '/');
    EXPECT_STREQ(c, "ab/");
    os_free(c);
    EXPECT_EQ(str_dup_add_chr("ab", 0), nullptr);

    c = str_to_crlf("a\nb\rc\r\nd");
    // A lone \n, a lone \r and a \r\n pair each become one \r\n, so existing pairs are not
    // doubled.
    EXPECT_STREQ(c, "a\r\nb\r\nc\r\nd");
    os_free(c);
}

TEST(StrTool, Rejoin)
{
    char a[] = "a\tb c";
    EXPECT_STREQ(str_rejoin(a, " \t", " "), "a b c");
    char b[] = "a,b,c";
    // The full result "a, b, c" has seven characters, but only the original five may be used, so
    // it is cut.
    EXPECT_STREQ(str_rejoin(b, ",", ", "), "a, b,");  // never longer than before
}

TEST(StrTool, Quoting)
{
    // Quotes are added only when a character calls for them, and which characters do depends on
    // the function: '$' and '%' count in the _var forms, '#' in the ini form, where a tab does
    // not. Text that already starts with a quote is left alone, and null is treated as empty text.
    struct {
        char *(*fn)(const char *, char *, size_t);
        const char *in, *want;
    } cases[] = {
        {str_quote, "", "\"\""},
        {str_quote, NULL, "\"\""},
        {str_quote, "a;b", "\"a;b\""},
        {str_quote, "a b", "\"a b\""},
        {str_quote, "\"a b", "\"a b"},
        {str_quote, "ab", "ab"},
        {str_squote, "a\tb", "'a\tb'"},
        {str_squote, "", "''"},
        {str_squote_var, "$HOME", "'$HOME'"},
        {str_quote_var, "50%", "\"50%\""},
        {str_quote, "$HOME", "$HOME"},
        {str_quote_ini, "a#b", "\"a#b\""},
        {str_quote_ini, "a\tb", "a\tb"},
    };
    for (auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(c.fn(c.in, buf, sizeof(buf)), c.want) << (c.in ? c.in : "(null)");
    }
    // The in-place calls pass no size, so the caller must leave room for two more characters; the
    // quoted text here needs six bytes.
    char big[8192] = "a b";
    EXPECT_STREQ(str_quote_inplace(big), "\"a b\"");
    strcpy(big, "x;y");
    EXPECT_STREQ(str_squote_inplace(big), "'x;y'");
}

TEST(StrTool, ShellQuoting)
{
    // Inside single quotes the shell expands nothing, so "$(rm -rf /)" stays plain text. A single
    // quote cannot stand there: "it's" closes the quotes, adds \' and opens them again, while a
    // run of quotes is put between double quotes.
    struct {
        const char *in, *want;
    } cases[] = {
        {"abc", "'abc'"},
        {"it's", "'it'\\''s'"},
        {"a''b", "'a'\"''\"'b'"},
        {"'", "\\'"},
        {"$(rm -rf /)", "'$(rm -rf /)'"},
        {"", "''"},  // an empty word must not vanish
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_NE(str_quote_sh(c.in, buf, sizeof(buf)), nullptr) << c.in;
        EXPECT_STREQ(buf, c.want) << c.in;
    }
    char small[5];
    // "'abc'" is five characters plus the terminator, one byte too many, while "'ab'" fills the
    // five bytes exactly.
    EXPECT_EQ(str_quote_sh("abc", small, sizeof(small)), nullptr);
    EXPECT_NE(str_quote_sh("ab", small, sizeof(small)), nullptr);
    EXPECT_STREQ(small, "'ab'");
}

TEST(StrTool, ShellQuotingRoundTripsThroughSh)
{
    // Here a real shell judges the quoting, so an error shared by the function and the table above
    // would still show up.
    const char *words[] = {"plain", "it's", "a''b'", "$HOME `x` \"q\"", "tab\there", "\\"};
    for (const char *w : words) {
        char q[256];
        // Stops before an unfinished buffer can become part of a command.
        ASSERT_NE(str_quote_sh(w, q, sizeof(q)), nullptr);
        // "%s" without a line end makes the output exactly the word the shell received.
        std::string cmd = std::string("printf '%s' ") + q;
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char out[256] = {0};
        size_t n = fread(out, 1, sizeof(out) - 1, f);
        pclose(f);
        EXPECT_EQ(std::string(out, n), w) << q;
    }
}

TEST(StrTool, Versions)
{
    // Four fields of 16 bits are packed with the first on top, and missing ones count as 0, so "1"
    // is 1 << 48. A leading 0 or a fifth field gives 0. In "1.65536" the second field is 1 << 16,
    // which adds one to the first.
    struct {
        const char *v;
        uint64_t want;
    } conv[] = {
        {"1.2.3.4", 0x0001000200030004ull},
        {"1", 0x0001000000000000ull},
        {"0.5", 0},
        {"1.2.3.4.5", 0},
        {"", 0},
        {"1.65536", 0x0002000000000000ull},  // spills into the field above
    };
    for (auto &c : conv)
        EXPECT_EQ(str_ver_to_u64(c.v), c.want) << c.v;
    // Fields compare as numbers, so 10 is above 9, and missing fields equal zeros. The result is
    // exactly -1, 0 or 1.
    struct {
        const char *a, *b;
        int want;
    } cmp[] = {
        {"1.10", "1.9", 1},
        {"2", "2.0.0.0", 0},
        {"0.5", "1", -1},
        {"1.7.7.0", "1.7.6.9", 1},
    };
    for (auto &c : cmp)
        EXPECT_EQ(str_ver_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StrTool, NullArgumentsStop)
{
    char t[] = "x";
    // The call runs in a child process, so its abort does not end the test program; the pattern is
    // matched against the child's error output.
    EXPECT_DEATH(str_istr(NULL, "a"), "pstr!=NULL");
    EXPECT_DEATH(str_istr("a", NULL), "psubstr!=NULL");
    // The brackets are escaped because the pattern is a regular expression, where [dst] would
    // match a single letter.
    EXPECT_DEATH(str_rstr(NULL, "a"), "expr\\[dst\\]");
    EXPECT_DEATH(str_rstr(t, NULL), "expr\\[src\\]");
    EXPECT_DEATH(str_rdelchar(NULL, 'a'), "str!=NULL");
}

}  // namespace
