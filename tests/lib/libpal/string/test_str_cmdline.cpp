/*
 * Checks the command-line helpers: splitting a line into words, joining words back, and working on
 * the first word only. The local split helper runs the real splitter twice, first to count and
 * then to fill buffers of exactly the counted size, so wrong counts show up along with wrong
 * words. Further cases feed joined lines, and lines quoted by Python, back through it and compare
 * the words.
 */
#include "libpal/string/str_cmdline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

static std::vector<std::string> split(const char *line)
{
    // The first pass has null outputs and only counts. nargs includes the closing null pointer, so
    // it is 1 even for an empty line and argv[nargs - 1] below stays in range.
    size_t nargs = 0, nchars = 0;
    str_cmdline_split(line, NULL, NULL, &nargs, &nchars);
    std::vector<char *> argv(nargs);
    // One '#' past the counted size acts as a guard; if the second pass wrote beyond nchars it
    // would be overwritten.
    std::vector<char> chars(nchars + 1, '#');
    size_t n2 = 0, c2 = 0;
    str_cmdline_split(line, argv.data(), chars.data(), &n2, &c2);
    EXPECT_EQ(n2, nargs);
    EXPECT_EQ(c2, nchars);
    EXPECT_EQ(chars[nchars], '#');  // the counted size is enough
    EXPECT_EQ(argv[nargs - 1], nullptr);
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < nargs; i++)
        out.emplace_back(argv[i]);
    return out;
}

using V = std::vector<std::string>;

TEST(StrCmdline, Split)
{
    // Backslashes count only before a quote: four of them and a quote give two backslashes and
    // open a quoted part, while a\b\\c stays as it is. A doubled quote inside quotes gives one
    // literal quote.
    struct {
        const char *line;
        V want;
    } cases[] = {
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog c\\\"d", {"prog", "c\"d"}},
        {"prog \\\\\\\\\"x y\"", {"prog", "\\\\x y"}},
        {"prog \"c\"\"d\"", {"prog", "c\"d"}},
        {"prog 'x y' z", {"prog", "x y", "z"}},
        {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},
        {"\"C:\\Program Files\\x.exe\" -v", {"C:\\Program Files\\x.exe", "-v"}},
        {"prog \"it's\"", {"prog", "it's"}},
        {"  prog\t a  \t b  ", {"prog", "a", "b"}},
        {"prog \"\"", {"prog", ""}},
        {"prog", {"prog"}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.line), c.want) << c.line;

    size_t nargs = 0, nchars = 0;
    str_cmdline_split("prog \"a b\" c", NULL, NULL, &nargs, &nchars);
    // Three words plus the null pointer make 4; the characters are 5 + 4 + 2 because each word
    // carries its NUL.
    EXPECT_EQ(nargs, 4u);
    EXPECT_EQ(nchars, 5u + 4u + 2u);
}

TEST(StrCmdline, JoinSplitRoundTrip)
{
    const V words[] = {{"prog", "a b", "c"}, {"x", "with space", "plain", "-f=1"}, {"one"}};
    for (const auto &w : words) {
        std::vector<const char *> p;
        for (const auto &s : w)
            p.push_back(s.c_str());
        char out[256];
        ASSERT_EQ(str_argv_join(p.size(), p.data(), out, sizeof(out)), 0);
        EXPECT_EQ(split(out), w) << out;
    }
    const char *two[] = {"a b", "c"};
    char out[64];
    ASSERT_EQ(str_argv_join(2, two, out, sizeof(out)), 0);
    // The join ends every word with a space, the last one too, so the text is 8 characters and
    // does not fit the 6 bytes tried next.
    EXPECT_STREQ(out, "\"a b\" c ");
    char small[6];
    EXPECT_EQ(str_argv_join(2, two, small, sizeof(small)), -1);
    EXPECT_STREQ(small, "");
}

TEST(StrCmdline, FirstWord)
{
    char line[] = "prog -a -b";
    char *end = str_cmdline_cut_first(line);
    ASSERT_NE(end, nullptr);
    EXPECT_STREQ(line, "prog");
    char q[] = "\"my prog\" -a";
    ASSERT_NE(str_cmdline_cut_first(q), nullptr);
    EXPECT_STREQ(q, "\"my prog\"");
    char one[] = "prog";
    EXPECT_EQ(str_cmdline_cut_first(one), nullptr);
    char qone[] = "\"my prog\"";
    // The space inside the quotes is no word end, so there is nothing to cut and the result is
    // null.
    EXPECT_EQ(str_cmdline_cut_first(qone), nullptr);

    char out[8];
    EXPECT_STREQ(str_cmdline_first_word("prog -a", out, sizeof(out)), "prog");
    // An overlong first word is cut to fit: 8 bytes hold 7 characters and the NUL.
    EXPECT_STREQ(str_cmdline_first_word("verylongprogram -a", out, sizeof(out)), "verylon");
    EXPECT_STREQ(str_cmdline_first_word("single", out, sizeof(out)), "single");

    char buf[64];
    EXPECT_STREQ(str_cmdline_replace_prog("old -a b", "/bin/new", buf, sizeof(buf)), "/bin/new -a b");
    EXPECT_STREQ(str_cmdline_replace_prog("old", "/bin/new", buf, sizeof(buf)), "/bin/new");
    EXPECT_EQ(str_cmdline_replace_prog("old -a", "/bin/new", buf, 5), nullptr);
}

// Python's list2cmdline quotes arguments for the Windows C runtime's parser,
// the rules the split follows: its lines must split back into the words.
TEST(StrCmdline, SplitsWhatList2cmdlineQuotes)
{
    const V words = {"prog", "a b", "c\"d", "x\\\"y", "tail\\\\", "q \\", "", "\\\\srv\\share",
                     "\"quoted\"", "tab\there", "mixed 'single' \"double\""};
    std::string cmd = "python3 -c \"import subprocess,sys; "
                      "print(subprocess.list2cmdline([bytes.fromhex(a).decode() for a in sys.argv[1:]]))\"";
    for (const auto &w : words) {
        // Hex keeps quotes and backslashes away from the shell. An empty word has no digits, so ''
        // is passed to keep it as an argument.
        std::string hex = w.empty() ? "''" : "";
        for (unsigned char c : w) {
            char h[3];
            snprintf(h, sizeof(h), "%02x", c);
            hex += h;
        }
        cmd += " " + hex;
    }
    cmd += " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[1024] = {0};
    bool got = fgets(line, sizeof(line), p) != nullptr;
    int rc = pclose(p);
    if (!got || rc != 0)
        GTEST_SKIP() << "python3 not available";
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    EXPECT_EQ(split(l.c_str()), words) << l;
}
