/*
 * Drives the ini library through its C interface: text or a file is opened into an integer handle,
 * entries are read and changed, and the result is formatted or saved and often loaded again for
 * comparison. Tests that need more than the interface gives cast the handle to reach its
 * dictionary, where an entry is stored under "section<tab>key" and a section under its bare name
 * with a null value. Small owners close handles and remove directories when a test leaves early
 * through ASSERT. Log lines go to one global string that a capture object clears, fills and
 * unhooks, so the capture has to exist before the call whose messages are checked.
 */
#include "libconf/ini/ini_conf.h"

#include <gtest/gtest.h>
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These are the three bytes of the UTF-8 byte order mark. A saved file is expected to begin with
// them, while the text from ini_conf_format comes without them, so comparisons with a file add the
// mark and comparisons with formatted text do not.
const std::string kBom = "\xEF\xBB\xBF";

// Owns a fresh directory for its lifetime. A copy would remove the same directory a second time,
// so it is not to be copied.
struct TmpDir {
    std::string path;
    TmpDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/ini_conf_XXXXXX";
        path = mkdtemp(t);
    }
    // Write permission comes back first because a test may leave a directory at mode 0555, from
    // which rm could not unlink entries as an ordinary user.
    ~TmpDir() { std::system(("chmod -R u+w " + path + " 2>/dev/null; rm -rf " + path).c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &p, const std::string &text)
{
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are in
    // the file before the caller opens it.
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Owns one handle and closes it on scope exit. The destructor also runs after a failed open, when
// h is 0. A copy would close the same handle twice.
struct Ini {
    uintptr_t h;
    explicit Ini(uintptr_t x) : h(x) {}
    ~Ini() { ini_conf_close(h); }
    std::string get(const char *s, const char *k) const
    {
        const char *v = ini_conf_get(h, s, k, "<none>");
        return v ? v : "<null>";
    }
};

// Takes over the list: the strings are copied out and the list is freed, so the caller's pointer
// is dead afterwards. A null list gives an empty vector, hence a caller cannot tell null from a
// list of no items.
std::vector<std::string> vec(str_vector *v)
{
    std::vector<std::string> r;
    if (!v) return r;
    for (int i = 0; i < v->count; i++) r.push_back(v->items[i]);
    str_vector_free(v);
    return r;
}

TEST(IniConfParse, Values)
{
    // Each text is loaded on its own and one key is looked up. Unquoted values lose outer blanks
    // and end at ; or #, so "v#c" gives "v", while quotes keep both blanks and ; as in "  a ; b ".
    // The doubled backslashes are single ones in the text: "a=b\" followed by "c" joins to "bc".
    // Keys ahead of the first section are found under the section name "".
    struct Case {
        const char *text, *sec, *key, *want;
    } cases[] = {
        {"[A]\nKey = Value ; note\n", "A", "Key", "Value"},
        {"[A]\nKey = Value ; note\n", "a", "Key", "<none>"},  // names keep their case
        {"[s]\nk = \"  a ; b \"\n", "s", "k", "  a ; b "},
        {"[s]\nk = '  x\"y '\n", "s", "k", "  x\"y "},
        {"[s]\nk=\n", "s", "k", ""},
        {"[s]\nk=;\n", "s", "k", ""},
        {"[s]\nk=#\n", "s", "k", ""},
        {"[s]\nk=\"\"\n", "s", "k", ""},
        {"[s]\nk=v#c\n", "s", "k", "v"},
        {"[s]\nnoequals\nk=v\n", "s", "noequals", "<none>"},
        {"[s]\nnoequals\nk=v\n", "s", "k", "v"},
        {"[s]\na=b\\\nc\n", "s", "a", "bc"},
        {"[s]\na=b\\\n", "s", "a", "b"},  // continuation at the end of input
        {"\xEF\xBB\xBF[s]\r\nk=v\r\n", "s", "k", "v"},
        {"top=1\n[s]\nk=v\n", "", "top", "1"},
        {"  [ s ]  \n  k  =  v  \n", "s", "k", "v"},
    };
    for (const auto &c : cases) {
        Ini ini(ini_conf_open_str(c.text));
        ASSERT_NE(ini.h, 0u) << c.text;
        EXPECT_EQ(ini.get(c.sec, c.key), c.want) << c.text;
    }
}

TEST(IniConfParse, SectionsAndKeysInOrder)
{
    // The names are out of alphabetical order on purpose, so a sorted result would fail. [y] has
    // no keys but still counts as a section, and the text mixes CRLF with a bare LF.
    Ini ini(ini_conf_open_str("\xEF\xBB\xBF[z]\r\nb=1\r\na=2\r\n[y]\r\n[x]\nq=3\n"));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"z", "y", "x"}));
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "z")), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(vec(ini_conf_get_keys(ini.h, "missing")).empty());
}

// The hook is a plain function without an object to write to, so capture and LogCapture share this
// global.
std::string g_log;

int capture(int, const char *, const char *line, int len)
{
    // The append goes by the length passed in and does not look for a terminator.
    g_log.append(line, static_cast<size_t>(len));
    return 0;
}

// Collects every log line at every level while alive.
struct LogCapture {
    int old_level;
    LogCapture()
    {
        g_log.clear();
        // The level is read before it is raised, since the destructor needs the earlier value to
        // put back.
        old_level = log2_ioctl(NULL, LOG2_IOC_GET_LEVEL, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_LEVEL, LOG_L_VERB, 0);
        // The hook travels through an integer argument of log2_ioctl, hence the cast. Both hook
        // slots get the same function, so lines from either end up in g_log.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    }
    ~LogCapture()
    {
        // The slots are set to 0, not to what they held before. An inner capture would therefore
        // end the outer one too, so two must not overlap.
        log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
        log2_ioctl(NULL, LOG2_IOC_LEVEL, old_level, 0);
    }
};

// A line past the limit is skipped with one line naming it; the lines
// before and after it still count, and a save will not drop it silently.
TEST(IniConfParse, TooLongLineIsSkippedAlone)
{
    // At 1100 characters this is past the limit of 1022 by itself, whatever stands around it.
    const std::string big(1100, 'x');
    struct Case {
        std::string text;
        int lineno;
    } cases[] = {
        {"[s]\na=1\nk=" + big + "\nj=2\n", 3},
        {"[s]\na=1\nk=" + big + "\\\nmore\nj=2\n", 3},
        {"[s]\na=1\nk=" + std::string(600, 'y') + "\\\n" + std::string(600, 'z') + "\nj=2\n", 4},
        {"[s]\na=1\n; " + big + "\nj=2\n", 3},
        {"[s]\na=1\nj=2\nk=" + big, 4},  // no LF at the end
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lineno);
        // Declared before the handle because the message is written during the open. A new capture
        // for each case also clears the lines of the case before.
        LogCapture cap;
        Ini ini(ini_conf_open_str(c.text.c_str()));
        ASSERT_NE(ini.h, 0u);
        EXPECT_EQ(ini.get("s", "a"), "1");
        EXPECT_EQ(ini.get("s", "j"), "2");
        EXPECT_EQ(ini.get("s", "k"), "<none>");
        std::string told = "line " + std::to_string(c.lineno) + " is longer than 1022 characters: skipped";
        size_t at = g_log.find(told);
        EXPECT_NE(at, std::string::npos) << g_log;
        // The search starts behind the first message, so a second report for the same text would
        // be found here.
        EXPECT_EQ(g_log.find("longer than", at + told.size()), std::string::npos) << g_log;
        EXPECT_EQ(ini_conf_format(reinterpret_cast<ini_conf_handle *>(ini.h)->dict), nullptr);
    }
    // 1022 characters before the LF still fit.
    std::string ok = "[s]\nk=" + std::string(1020, 'x') + "\n";
    Ini ini(ini_conf_open_str(ok.c_str()));
    ASSERT_NE(ini.h, 0u);
    // "k=" takes 2 characters and the value 1020, which makes exactly 1022.
    EXPECT_EQ(ini.get("s", "k").size(), 1020u);
}

// The index stays right through what changes slots: deletes, section and
// key renames, and the compaction that a full table makes.
TEST(IniConfParse, ManyKeysStayFoundThroughChanges)
{
    std::string text = "[a]\n";
    for (int i = 0; i < 5000; i++) text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    text += "[b]\nx=1\n";
    Ini ini(ini_conf_open_str(text.c_str()));
    ASSERT_NE(ini.h, 0u);
    // The pointer is used again after all the changes below, so compaction has to work inside this
    // dictionary object and not swap in another.
    dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    // A sample of every seventh key checks the index before anything has been deleted.
    for (int i = 0; i < 5000; i += 7) EXPECT_EQ(ini.get("a", ("k" + std::to_string(i)).c_str()), std::to_string(i));
    // This removes the 2500 even-numbered keys and leaves holes all through the table. k1 has an
    // odd number and is still there for the rename.
    for (int i = 0; i < 5000; i += 2) ASSERT_EQ(ini_conf_del_key(ini.h, "a", ("k" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(ini_conf_rename_key(ini.h, "a", "k1", "one"), 0);
    ASSERT_EQ(ini_conf_rename_section(ini.h, "b", "c"), 0);
    // fill the slots freed at the end until the table compacts
    for (int i = 0; i < 4000; i++) ASSERT_EQ(ini_conf_set(ini.h, "n", ("m" + std::to_string(i)).c_str(), "v"), 0);
    EXPECT_EQ(ini.get("a", "k1"), "<none>");
    EXPECT_EQ(ini.get("a", "one"), "1");
    EXPECT_EQ(ini.get("a", "k2"), "<none>");
    EXPECT_EQ(ini.get("a", "k4999"), "4999");
    EXPECT_EQ(ini.get("c", "x"), "1");
    EXPECT_EQ(ini.get("b", "x"), "<none>");
    EXPECT_EQ(ini.get("n", "m3999"), "v");
    // Deleted slots have a null key, so counting the others must give the same number as the
    // dictionary's own counter n.
    size_t in_use = 0;
    for (size_t i = 0; i < d->size; i++) in_use += d->key[i] != nullptr;
    EXPECT_EQ(in_use, d->n);
    // Of 5000 keys 2500 were deleted, and renaming k1 to "one" does not change the count.
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "a")).size(), 2500u);
}

// Every entry of a dictionary with its value.
std::map<std::string, std::string> entries(uintptr_t h)
{
    std::map<std::string, std::string> m;
    const dictionary *d = reinterpret_cast<ini_conf_handle *>(h)->dict;
    // Empty slots are passed over, and a null value marks a section. The map drops order and
    // comments, so equal maps mean equal names and values; tests that care about the rest compare
    // the formatted text.
    for (size_t i = 0; i < d->size; i++)
        if (d->key[i]) m[d->key[i]] = d->val[i] ? d->val[i] : "<section>";
    return m;
}

// Frees the library's text with os_free after copying it. A refused format returns null and
// becomes "<refused>", which keeps it apart from an empty text.
std::string format(uintptr_t h)
{
    char *t = ini_conf_format(reinterpret_cast<ini_conf_handle *>(h)->dict);
    std::string r = t ? t : "<refused>";
    os_free(t);
    return r;
}

// A secret in a file must not reach the log through its lines, nor the
// printing functions through its values.
TEST(IniConf, SecretsStayOutOfLogAndPrints)
{
    LogCapture cap;
    Ini ini(ini_conf_open_str("[s]\npassword hunter2\npassword=hunter3\nproxy_pwd = hunter4\nuser=bob\n"));
    ASSERT_NE(ini.h, 0u);
    // The error names the line by its number, 2, and the next check makes sure that its text is
    // not quoted.
    EXPECT_NE(g_log.find("syntax error in (2)"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("hunter"), std::string::npos) << g_log;
    // Masking belongs to the printing functions; a plain lookup still returns the real value.
    EXPECT_EQ(ini.get("s", "password"), "hunter3");

    const dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    ini_print_entries(d, out);
    dictionary_print(d, out);
    // The buffer and length of a memory stream are up to date only after a flush or close, so the
    // stream is closed before they are read.
    fclose(out);
    std::string printed(buf, len);
    // The buffer was allocated by the C library, so it goes back through free and not os_free.
    free(buf);
    EXPECT_EQ(printed.find("hunter"), std::string::npos) << printed;
    // The key is printed in its stored form with a tab between section and name, and the value is
    // replaced by an underscore. The next check shows that an ordinary value such as bob is
    // printed as it is.
    EXPECT_NE(printed.find("[s\tpassword]=[_]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[s\tuser]=[bob]"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\t[_]"), std::string::npos) << printed;

    // ini_conf_dump prints to standard output, so it is caught there and not through the stream
    // used above.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ini_conf_dump(ini.h), 0);
    std::string dumped = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dumped, "[s]\npassword hunter2\npassword=_\nproxy_pwd=_\nuser=bob\n\n");
    // the malformed line itself is a line of the file, kept as it stood
    EXPECT_EQ(format(ini.h), "[s]\npassword hunter2\npassword=hunter3\nproxy_pwd=hunter4\nuser=bob\n\n");
}

// What set accepts must load again: a line longer than the loader reads
// would make every other key of the file unreachable.
TEST(IniConf, EntriesThatWouldNotLoadAreRefused)
{
    Ini ini(ini_conf_open_str("[s]\nj=1\n"));
    ASSERT_NE(ini.h, 0u);
    // Both lengths are past 1022 before the name, the equals sign or the brackets are added.
    const std::string v1500(1500, 'v'), s1100(1100, 's');
    EXPECT_EQ(ini_conf_set(ini.h, "s", "k", v1500.c_str()), -1);
    EXPECT_EQ(ini_conf_set(ini.h, s1100.c_str(), "k", "1"), -1);
    EXPECT_EQ(ini_conf_set(ini.h, "s", std::string(1030, 'k').c_str(), "1"), -1);
    EXPECT_EQ(ini_conf_set(ini.h, "s", "k", std::string(1020, 'v').c_str()), 0);  // "k=" + 1020
    // "kk=" is one character longer than "k=": 3 + 1020 = 1023, one too many.
    EXPECT_EQ(ini_conf_set(ini.h, "s", "kk", std::string(1020, 'v').c_str()), -1);
    // a value that needs quotes counts its quotes
    EXPECT_EQ(ini_conf_set(ini.h, "s", "q", (" " + std::string(1017, 'v')).c_str()), 0);
    // The leading blank forces quotes. With 1017 v's the line is 2 for "q=", 2 quotes and 1018 for
    // the value, which is 1022 and fits; with 1018 v's it is 1023.
    EXPECT_EQ(ini_conf_set(ini.h, "s", "q", (" " + std::string(1018, 'v')).c_str()), -1);
    // A section line counts its brackets: 1020 + 2 = 1022 fits, and the 1021 characters of the
    // next check make 1023.
    EXPECT_EQ(ini_conf_set(ini.h, std::string(1020, 's').c_str(), "k", "1"), 0);
    EXPECT_EQ(ini_conf_rename_section(ini.h, "s", std::string(1021, 'r').c_str()), -1);
    // A rename is measured together with the value it carries. k holds 1020 characters, so under
    // the name kk its line would have 1023.
    EXPECT_EQ(ini_conf_rename_key(ini.h, "s", "k", "kk"), -1);
    // The new line has 1019 + 1 + 1 = 1021 characters, so this long name is accepted.
    EXPECT_EQ(ini_conf_rename_key(ini.h, "s", "j", std::string(1019, 'j').c_str()), 0);

    const std::string text = format(ini.h);
    Ini back(ini_conf_open_str(text.c_str()));
    ASSERT_NE(back.h, 0u) << "the saved text must load";
    // The refused calls must have left no trace and the accepted ones must survive a load, long
    // section name included.
    EXPECT_EQ(entries(back.h), entries(ini.h));

    // without sections the spaced form is dropped where it would not fit
    Ini top(ini_conf_open_str(("k=" + std::string(1019, 'v') + "\nj=1\n").c_str()));
    ASSERT_NE(top.h, 0u);
    const std::string t2 = format(top.h);
    // Written as "k = " the first line would have 4 + 1019 = 1023 characters, so it keeps the
    // tight form with 1021. The choice is made line by line, as j still gets its blanks.
    EXPECT_EQ(t2, "k=" + std::string(1019, 'v') + "\nj = 1\n");
    Ini top2(ini_conf_open_str(t2.c_str()));
    ASSERT_NE(top2.h, 0u);
    EXPECT_EQ(entries(top2.h), entries(top.h));
}

// A comment line ending in a backslash is a comment, not the start of a
// continued key line.
TEST(IniConf, ContinuationJoinsKeyLinesOnly)
{
    // The first four texts end a comment, a line without an equals sign or a line without a key
    // name in a backslash, and k must still be a key of its own. The last one chains two
    // continuations and shows that leading blanks of a continued line belong to the value: "b" + "
    // c" + "d" gives "b  cd".
    struct {
        const char *text, *sec, *key, *want;
    } cases[] = {
        {"[s]\n# dir C:\\tmp\\\nk=v\n", "s", "k", "v"},
        {"[s]\n; x\\\nk=v\n", "s", "k", "v"},
        {"[s]\nnoequals\\\nk=v\n", "s", "k", "v"},
        {"[s]\n=junk\\\nk=v\n", "s", "k", "v"},
        {"[s]\na=b\\\nc\n", "s", "a", "bc"},
        {"[s]\na=b\\\n  c\\\nd\n", "s", "a", "b  cd"},
    };
    for (const auto &c : cases) {
        Ini ini(ini_conf_open_str(c.text));
        ASSERT_NE(ini.h, 0u) << c.text;
        EXPECT_EQ(ini.get(c.sec, c.key), c.want) << c.text;
        // and the saved form keeps both the comment and the key
        const std::string t = format(ini.h);
        Ini back(ini_conf_open_str(t.c_str()));
        ASSERT_NE(back.h, 0u);
        EXPECT_EQ(entries(back.h), entries(ini.h)) << t;
        // Formatting the reloaded text must give the same text again, so repeated saves do not
        // drift.
        EXPECT_EQ(format(back.h), t);
    }
    Ini ini(ini_conf_open_str("[s]\n# dir C:\\tmp\\\nk=v\n"));
    EXPECT_EQ(format(ini.h), "[s]\n# dir C:\\tmp\\\nk=v\n\n");
}

TEST(IniConf, RepeatedEntriesKeepTheirComments)
{
    Ini ini(ini_conf_open_str("[a]\nk=1\n# about the second k\nk=2\n# about j\nj=3\n# again a\n[a]\n"));
    ASSERT_NE(ini.h, 0u);
    // The later value wins, yet the comments in front of the second k and the second [a] must be
    // kept although those lines add no new entry.
    EXPECT_EQ(ini.get("a", "k"), "2");
    const std::string t = format(ini.h);
    EXPECT_NE(t.find("# about the second k"), std::string::npos) << t;
    EXPECT_NE(t.find("# again a"), std::string::npos) << t;
}

// Random texts from the pieces that matter to the dialect: whatever loads
// either saves into a text that loads into the same entries, or the save
// is refused.
TEST(IniConf, WhatASaveWritesLoadsTheSame)
{
    // The line feed is listed twice to be drawn twice as often, which gives more separate lines.
    // Whole pieces such as "[s]\n" make sure that valid entries turn up among the noise.
    const char *pieces[] = {"[", "]", "=", "#", ";", "\\", "\n", "\n", "\r", "\"", "'", " ",
                            "\t", "k", "v", "s", "password", "[s]\n", "k=v\n", "\xEF\xBB\xBF"};
    // A fixed seed gives the same texts on every run, so a failure can be repeated.
    uint32_t seed = 0x1a2b3c;
    // The low bits of this kind of generator repeat after short periods, so the lowest eight are
    // dropped before the remainder is taken.
    auto next = [&]() { return (seed = seed * 1103515245u + 12345u) >> 8; };
    int loaded = 0, refused = 0;
    for (int round = 0; round < 6000; round++) {
        std::string text;
        int n = static_cast<int>(next() % 30);
        for (int i = 0; i < n; i++) text += pieces[next() % std::size(pieces)];
        // About one round in fifty gets a run of 1000 to 1039 characters, which falls on both
        // sides of the 1022 limit.
        if (next() % 50 == 0) text += std::string(1000 + next() % 40, 'x');
        Ini ini(ini_conf_open_str(text.c_str()));
        if (!ini.h) continue;
        loaded++;
        char *t = ini_conf_format(reinterpret_cast<ini_conf_handle *>(ini.h)->dict);
        // A refusal is a valid outcome here, but it is counted so that the check at the end can
        // bound it.
        if (!t) {
            refused++;
            continue;
        }
        std::string saved = t;
        os_free(t);
        // a save puts the mark first
        Ini back(ini_conf_open_str((kBom + saved).c_str()));
        ASSERT_NE(back.h, 0u) << testing::PrintToString(text) << " saved as " << testing::PrintToString(saved);
        // keys before the first section are written under an empty-named one
        ASSERT_EQ(entries(back.h), entries(ini.h)) << testing::PrintToString(text) << " saved as "
                                                   << testing::PrintToString(saved);
        // (the stream drops a carriage return at some buffer edges, so a
        // comment holding one may come back without it)
        if (saved.find('\r') == std::string::npos) {
            ASSERT_EQ(format(back.h), saved) << testing::PrintToString(text);
        }
    }
    // These bounds keep the test from passing on nothing: more than half of the 6000 texts must
    // load, and refusals must stay under a tenth. With 4000 loaded, at most 399 may be refused.
    EXPECT_GT(loaded, 3000);
    EXPECT_LT(refused, loaded / 10);
}

TEST(IniConfDict, HashAndGrowth)
{
    // The one-at-a-time hash's known vectors.
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash(""), 0u);
    // A requested size of 0 still gives a table of 128 slots.
    dictionary *d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 128u);
    for (int i = 0; i < 300; i++) {
        std::string k = "s\tk" + std::to_string(i);
        ASSERT_EQ(dictionary_put(d, k.c_str(), std::to_string(i).c_str(), nullptr), 0);
    }
    // Doubling from 128, 512 is the first size that can hold 300 entries.
    EXPECT_EQ(d->size, 512u);
    EXPECT_STREQ(dictionary_get(d, "s\tk299", nullptr), "299");
    // k0 went in while the table was at its first size, so finding it shows that growth kept the
    // early entries reachable.
    EXPECT_STREQ(dictionary_get(d, "s\tk0", nullptr), "0");
    EXPECT_EQ(dictionary_del(d, "s\tk0"), 0);
    // Deleting a key that is gone reports -1 and must not lower the counter a second time, so n is
    // 299 below.
    EXPECT_EQ(dictionary_del(d, "s\tk0"), -1);
    EXPECT_EQ(d->n, 299u);
    dictionary_free(d);
}

// Removes the comment text that follows the last entry, so a later save does not write it. The
// pointer is cleared after the free so that nothing uses or frees the old text again.
void d_clear_tail(uintptr_t h)
{
    dictionary *d = reinterpret_cast<ini_conf_handle *>(h)->dict;
    os_free(d->tail_comment);
    d->tail_comment = nullptr;
}

// Every test gets its own directory. It is a member of the fixture, so it is removed after the
// test body has ended and its handles are closed.
class IniConfFile : public ::testing::Test {
protected:
    TmpDir dir;
};

TEST_F(IniConfFile, RoundTripKeepsCommentsBlanksOrderAndTopKeys)
{
    // The text already has the form a save writes, down to the indented comment and the closing
    // blank line, so the mark in front is the one difference allowed.
    const std::string text =
        "; head comment\n"
        "top=1\n"
        "\n"
        "# sec a\n"
        "[a]\n"
        "k1=v1\n"
        "  ; before k2\n"
        "k2=v2\n"
        "\n"
        "[b]\n"
        "x=y\n"
        "# tail\n"
        "\n";
    std::string p = dir.file("r.ini");
    write_file(p, text);
    {
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        EXPECT_EQ(ini.get("", "top"), "1");
        ASSERT_EQ(ini_conf_save(ini.h), 0);
    }
    EXPECT_EQ(read_file(p), kBom + text);
    // And once more from the saved file (with its mark).
    {
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        ASSERT_EQ(ini_conf_save(ini.h), 0);
    }
    EXPECT_EQ(read_file(p), kBom + text);
}

TEST_F(IniConfFile, SaveForms)
{
    // A file without any section is written with blanks around the equals sign. As soon as there
    // is a section, top-level keys lose them too: "k=v" stays tight in the last case.
    struct Case {
        const char *in, *out;
    } cases[] = {
        // no trailing comment: one LF after the last key
        {"[a]\nk=v\n", "[a]\nk=v\n\n"},
        // sections without their own comment are parted by one LF
        {"[a]\nk=v\n[b]\nj=w\n", "[a]\nk=v\n\n[b]\nj=w\n\n"},
        // no section at all
        {"# c\nk = v\nj=\n", "# c\nk = v\nj = \n"},
        {"k=v\n[a]\nj=w\n", "k=v\n\n[a]\nj=w\n\n"},
    };
    for (const auto &c : cases) {
        std::string p = dir.file("f.ini");
        write_file(p, c.in);
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        ASSERT_EQ(ini_conf_save(ini.h), 0);
        EXPECT_EQ(read_file(p), kBom + c.out) << c.in;
    }
}

TEST_F(IniConfFile, SetAddsSectionAndTopLevelKeysSurvive)
{
    std::string p = dir.file("s.ini");
    write_file(p, "[a]\nk=v\n");
    {
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        EXPECT_EQ(ini_conf_set(ini.h, "new", "x", "1"), 0);
        // The key is set after sections exist, yet it has to be written above the first one. Below
        // [a] or [new] it would load as a key of that section.
        EXPECT_EQ(ini_conf_set(ini.h, "", "top", "t"), 0);
        EXPECT_EQ(ini_conf_set(ini.h, "a", "k", "v2"), 0);
        ASSERT_EQ(ini_conf_save(ini.h), 0);
    }
    EXPECT_EQ(read_file(p), kBom + "top=t\n\n[a]\nk=v2\n\n[new]\nx=1\n\n");
    Ini ini(ini_conf_open(p.c_str(), 0));
    EXPECT_EQ(ini.get("", "top"), "t");
    // The empty name that holds top-level keys is not listed as a section.
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"a", "new"}));
}

TEST_F(IniConfFile, FailedSaveWithDirectoryGoneLeavesOldFile)
{
    const std::string old = "[a]\nk=old\n";
    std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string p = sub + "/c.ini";
    write_file(p, old);

    // The directory went away under the open configuration.
    {
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        ASSERT_EQ(ini_conf_set(ini.h, "a", "k", "new"), 0);
        std::string moved = dir.file("d2");
        // The handle keeps the old path, which no longer leads anywhere, so the save has no
        // directory to write into.
        ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
        EXPECT_NE(ini_conf_save(ini.h), 0);
        EXPECT_EQ(read_file(moved + "/c.ini"), old);
        ASSERT_EQ(rename(moved.c_str(), sub.c_str()), 0);
    }

}

// Runs fn in a child process as an unprivileged user (root ignores the
// permissions these tests are about); fn's result is the child's status.
int as_nobody(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group is given up first, because after setuid the process would no longer be allowed
        // to change it. Status 99 tells a failed switch from the results of fn.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        // _exit skips destructors and exit handlers, so the child neither deletes the parent's
        // temporary directory nor writes out buffered output a second time.
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // 98 stands for a child that was ended by a signal. The status holds eight bits, so fn should
    // return small numbers other than 98 and 99.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

// A writable file in a directory that is not: the file is rewritten in
// place. A file that is not writable either still fails and stays.
TEST_F(IniConfFile, SaveInReadOnlyDirRewritesInPlace)
{
    const std::string old = "[a]\nk=old\n";
    std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string p = sub + "/c.ini", ro = sub + "/ro.ini";
    write_file(p, old);
    write_file(ro, old);
    // mkdtemp creates the directory with mode 0700, which would keep the child's user from
    // reaching anything below it.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // When the tests run as root the child is another user, so it is made the owner. It can then
    // write c.ini, while ro.ini stays closed to it through its mode.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(ro.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(ro.c_str(), 0444), 0);
    // The directory is closed last, since both files had to be created in it first.
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    struct stat before;
    ASSERT_EQ(stat(p.c_str(), &before), 0);
    // A failed expectation in the child would not reach the parent's test result, so every step
    // that can fail has its own return code.
    int rc = as_nobody([&] {
        uintptr_t h = ini_conf_open(p.c_str(), 0);
        if (!h || ini_conf_set(h, "a", "k", "new") != 0 || ini_conf_save(h) != 0) return 1;
        ini_conf_close(h);
        h = ini_conf_open(ro.c_str(), 0);
        if (!h || ini_conf_set(h, "a", "k", "new") != 0) return 2;
        if (ini_conf_save(h) == 0) return 3;
        ini_conf_close(h);
        return 0;
    });
    // Opened again before the checks, so a failing one does not leave the directory locked.
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(p), kBom + "[a]\nk=new\n\n");
    EXPECT_EQ(read_file(ro), old);
    struct stat after;
    ASSERT_EQ(stat(p.c_str(), &after), 0);
    // The same inode number shows that the file was written in place and not replaced by a renamed
    // new one.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // c.ini and ro.ini should be the two entries left; -A also counts names that begin with a dot.
    EXPECT_EQ(std::system(("test $(ls -A " + sub + " | wc -l) -eq 2").c_str()), 0) << "temporary file left";
}

// A hard-linked file is rewritten, not replaced: every name sees the save.
TEST_F(IniConfFile, SaveOfHardLinkedFileReachesEveryLink)
{
    std::string p = dir.file("h.ini"), other = dir.file("other.ini");
    // The old text is longer than the new one on purpose. If the rewrite did not cut the file, the
    // rest of the old comment would show behind the new text.
    write_file(p, "[a]\nk=old\n; a longer tail that the new text will not cover\n");
    ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
    Ini ini(ini_conf_open(p.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k"), 0);
    // The closing comment would otherwise be saved as well and make the new text long again.
    d_clear_tail(ini.h);
    ASSERT_EQ(ini_conf_save(ini.h), 0);
    EXPECT_EQ(read_file(other), kBom + "[a]\n\n");
    struct stat a, b;
    ASSERT_EQ(stat(p.c_str(), &a), 0);
    ASSERT_EQ(stat(other.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// An in-place save that cannot be completed is reported and leaves the
// old text.
TEST_F(IniConfFile, FailedInPlaceSaveIsReportedAndRestored)
{
    const std::string old = "[a]\nk=old\n";
    std::string p = dir.file("f.ini"), other = dir.file("f2.ini");
    write_file(p, old);
    // The second name makes the save write in place, as a replacement would split the two links.
    ASSERT_EQ(link(p.c_str(), other.c_str()), 0);
    Ini ini(ini_conf_open(p.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    // The old file has 10 bytes, and this value alone takes the new text past the 512 allowed
    // below.
    ASSERT_EQ(ini_conf_set(ini.h, "a", "big", std::string(1000, 'b').c_str()), 0);
    // the file may not grow past 512 bytes: the write fails part way
    struct rlimit lim, small = {512, 512};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &lim), 0);
    // The hard limit stays as it was. An unprivileged process that lowered it could not raise it
    // again, and the whole test program would keep the small limit.
    small.rlim_max = lim.rlim_max;
    // By default this signal ends the process. When it is ignored, the write fails with an error
    // that the save can handle.
    auto old_sig = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = ini_conf_save(ini.h);
    // Limit and signal are put back before the checks, because the limit would also apply to the
    // test program's own output if that goes to a file.
    setrlimit(RLIMIT_FSIZE, &lim);
    signal(SIGXFSZ, old_sig);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(read_file(p), old);
}

// A value the file form cannot carry (a carriage return loads from inside
// quotes) refuses the save instead of writing it as empty.
TEST_F(IniConfFile, SaveOfValueThatCannotBeWrittenIsRefused)
{
    const std::string old = "[a]\nk=\"x\ry\"\nj=1\n";
    std::string p = dir.file("cr.ini");
    write_file(p, old);
    Ini ini(ini_conf_open(p.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini.get("a", "k"), "x\ry");
    // Started after the open, so g_log holds nothing but the messages of the save and the dump.
    LogCapture cap;
    EXPECT_EQ(ini_conf_save(ini.h), -1);
    EXPECT_NE(g_log.find("key [a\tk] cannot be written back"), std::string::npos) << g_log;
    EXPECT_EQ(read_file(p), old);
    EXPECT_EQ(ini_conf_dump(ini.h), -1);
}

TEST_F(IniConfFile, SaveKeepsModeAndLinks)
{
    std::string p = dir.file("m.ini");
    write_file(p, "[a]\nk=v\n");
    ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    std::string link = dir.file("l.ini");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    // Opened through the symbolic link. The save has to reach the target without putting a plain
    // file in the link's place, and the target must keep its mode of 0600.
    Ini ini(ini_conf_open(link.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "k", "w"), 0);
    ASSERT_EQ(ini_conf_save(ini.h), 0);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report on the target.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(p), kBom + "[a]\nk=w\n\n");
}

TEST_F(IniConfFile, OpenAndCreate)
{
    std::string p = dir.file("n.ini");
    // With 0 as the second argument a missing file is an error, and with 1 it is created empty.
    EXPECT_EQ(ini_conf_open(p.c_str(), 0), 0u);
    Ini ini(ini_conf_open(p.c_str(), 1));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(read_file(p), "");
    // Text-made configurations have no file to save to.
    Ini t(ini_conf_open_str("[a]\n"));
    EXPECT_EQ(ini_conf_save(t.h), -1);
    // Without a decoding hook ".dat" files do not open.
    std::string dat = dir.file("x.dat");
    write_file(dat, "[a]\nk=v\n");
    EXPECT_EQ(ini_conf_open(dat.c_str(), 0), 0u);
    // With one, the decoded bytes are parsed as text (the last byte is cut).
    iniparser_set_dat_hook([](char *bytes, size_t len) {
        for (size_t i = 0; i < len; i++) bytes[i] = static_cast<char>(bytes[i] ^ 0x20);
        return 0;
    });
    std::string plain = "[a]\nk=v\n";
    // XOR with the same byte undoes itself, so this loop encodes what the hook decodes. The byte
    // cut at the end is the last line feed, which "k=v" can do without.
    for (char &ch : plain) ch = static_cast<char>(ch ^ 0x20);
    write_file(dat, plain);
    uintptr_t h = ini_conf_open(dat.c_str(), 0);
    // The hook belongs to no handle, so it is removed before the ASSERT; a failure here would
    // otherwise leave it set for later tests.
    iniparser_set_dat_hook(nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_STREQ(ini_conf_get(h, "a", "k", ""), "v");
    ini_conf_close(h);
}

TEST(IniConf, LineBreaksCannotInjectKeys)
{
    Ini ini(ini_conf_open_str("[a]\nk=v\n"));
    ASSERT_NE(ini.h, 0u);
    // Each entry would read back as something else if written as it stands: the first value would
    // add a section [admin] with its own key, "k=j" would load as key k, and "#k" as a comment.
    // The last value needs quotes for its outer blanks but contains both kinds.
    struct Case {
        const char *sec, *key, *val;
    } cases[] = {
        {"a", "k", "x\n[admin]\npass=1"},
        {"a", "k", "x\rpass=1"},
        {"a", "k\nevil", "1"},
        {"a\n[b", "k", "1"},
        {"a", "k=j", "1"},
        {"a", "#k", "1"},
        {"a]", "k", "1"},
        {"a", "k", " '\"both\"' "},  // no quoting carries it
    };
    for (const auto &c : cases) EXPECT_EQ(ini_conf_set(ini.h, c.sec, c.key, c.val), -1) << c.val;
    EXPECT_EQ(ini.get("a", "k"), "v");
    char *text = ini_conf_format(reinterpret_cast<ini_conf_handle *>(ini.h)->dict);
    ASSERT_NE(text, nullptr);
    // All the refused calls worked on this one handle, so the unchanged text shows that none of
    // them left a partial entry or a new section.
    EXPECT_STREQ(text, "[a]\nk=v\n\n");
    os_free(text);
}

TEST_F(IniConfFile, AwkwardValuesReadBackUnchanged)
{
    // These values need care in the file: outer blanks, comment signs, quotes that belong to the
    // value, and a backslash at the end. Written bare, "C:\dir\" would pull the line of the next
    // key into itself.
    const char *vals[] = {"  lead and trail  ", "a;b", "x#y", "C:\\dir\\", "\"\"", "''",
                          "a\"b", "'quoted'", "\"dq\"", "", "="};
    std::string p = dir.file("v.ini");
    // The file has to exist, since it is opened below without the flag that creates it.
    write_file(p, "");
    {
        Ini ini(ini_conf_open(p.c_str(), 0));
        ASSERT_NE(ini.h, 0u);
        for (size_t i = 0; i < std::size(vals); i++)
            ASSERT_EQ(ini_conf_set(ini.h, "s", ("k" + std::to_string(i)).c_str(), vals[i]), 0) << vals[i];
        ASSERT_EQ(ini_conf_set(ini.h, "s", "after", "tail"), 0);
        ASSERT_EQ(ini_conf_save(ini.h), 0);
    }
    Ini ini(ini_conf_open(p.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    for (size_t i = 0; i < std::size(vals); i++)
        EXPECT_EQ(ini.get("s", ("k" + std::to_string(i)).c_str()), vals[i]) << read_file(p);
    // This key was set last, so it also shows that no value before it swallowed the lines that
    // follow.
    EXPECT_EQ(ini.get("s", "after"), "tail");
}

TEST(IniConf, RenameKey)
{
    Ini ini(ini_conf_open_str("[a]\n# about k\nk=v\nj=w\n[b]\nk=other\n"));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "j"), -1);  // taken
    // -2 means that the key to rename does not exist, while -1 means that the new name is taken or
    // cannot be written.
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "nope", "z"), -2);
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "bad\nkey"), -1);
    EXPECT_EQ(ini.get("a", "k"), "v");
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "renamed"), 0);
    EXPECT_EQ(ini.get("a", "k"), "<none>");
    EXPECT_EQ(ini.get("a", "renamed"), "v");
    EXPECT_EQ(ini.get("b", "k"), "other");
    char *text = ini_conf_format(reinterpret_cast<ini_conf_handle *>(ini.h)->dict);
    // The renamed key keeps its place ahead of j and the comment above it.
    EXPECT_STREQ(text, "[a]\n# about k\nrenamed=v\nj=w\n\n[b]\nk=other\n\n");
    os_free(text);
}

TEST(IniConf, SectionRenameAndDelete)
{
    Ini ini(ini_conf_open_str("[a]\nk=1\n[b]\nk=2\n[ab]\nk=3\n"));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(ini_conf_rename_section(ini.h, "a", "b"), -1);
    EXPECT_EQ(ini_conf_rename_section(ini.h, "zz", "c"), -2);
    EXPECT_EQ(ini_conf_rename_section(ini.h, "a", "c"), 0);
    EXPECT_EQ(ini.get("c", "k"), "1");
    EXPECT_EQ(ini.get("ab", "k"), "3");  // a prefix is not the section
    // A renamed section stays where it was, so c comes first as a did.
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"c", "b", "ab"}));
    EXPECT_EQ(ini_conf_del_key(ini.h, "b", "k"), 0);
    // A missing key gives -1 here, unlike a missing section, which gives -2 below.
    EXPECT_EQ(ini_conf_del_key(ini.h, "b", "k"), -1);
    EXPECT_EQ(ini_conf_del_section(ini.h, "c"), 0);
    EXPECT_EQ(ini_conf_del_section(ini.h, "c"), -2);
    EXPECT_EQ(ini.get("ab", "k"), "3");
    // b is still listed although its one key was deleted; a section goes away by being deleted
    // itself.
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"b", "ab"}));
}

TEST(IniConf, NewKeysGoBehindExistingOnes)
{
    Ini ini(ini_conf_open_str("[a]\nk1=1\nk2=2\nk3=3\n"));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k1"), 0);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k2"), 0);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "k4", "4"), 0);
    // The slots of k1 and k2 lie ahead of k3. Had k4 been put into one of them, it would be listed
    // first.
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "a")), (std::vector<std::string>{"k3", "k4"}));
    // Also once the last slot is taken.
    dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    // Adds keys until the last slot of the table is in use. The size is read anew on each pass, so
    // the condition follows the table if it grows.
    for (size_t i = 0; d->key[d->size - 1] == nullptr; i++)
        ASSERT_EQ(ini_conf_set(ini.h, "a", ("f" + std::to_string(i)).c_str(), "x"), 0);
    // This frees a slot near the front while the end is full, so the next set has to make room
    // without placing the new key ahead of the others.
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k3"), 0);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "last", "y"), 0);
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "a")).back(), "last");
    // With a slot free, closing the gap is enough and the table must not grow.
    EXPECT_EQ(d->size, 128u);
}

TEST(IniConf, Probe)
{
    struct Case {
        const char *name;
        bool taken;
    } cases[] = {{"a.ini", true}, {"/x/A.INI", true}, {"p.vzi", true}, {"d.inf", true},
                 {"c.Cfg", true}, {"e.dat", true}, {"a.txt", false}, {"ini", false}};
    // A result of 0 means that the name is taken. The ending is compared without regard to case,
    // and the bare name "ini" shows that a dot is needed.
    for (const auto &c : cases) EXPECT_EQ(ini_conf_probe(c.name) == 0, c.taken) << c.name;
}

TEST(IniConf, Readers)
{
    // The readers take the dictionary and the joined key, so the lookups below use "s\th" and not
    // a separate section and name.
    Ini ini(ini_conf_open_str("[s]\nh=0x10\no=010\nd=2.5\ny=Yes\nn=off\nf=False\n"));
    const dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    // The prefix selects the base: 0x10 is read as hexadecimal 16, and 010 in the next line as
    // octal 8.
    EXPECT_EQ(ini_get_int(d, "s\th", 0), 16);
    EXPECT_EQ(ini_get_int(d, "s\to", 0), 8);
    EXPECT_EQ(ini_get_int(d, "s\tmissing", 7), 7);
    EXPECT_DOUBLE_EQ(ini_get_double(d, "s\td", 0), 2.5);
    EXPECT_EQ(ini_get_bool(d, "s\ty", -1), 1);
    EXPECT_EQ(ini_get_bool(d, "s\tf", -1), 0);
    // "off" is not a word the reader knows, so the default comes back just as for a missing key.
    // The default of -1 keeps that apart from a real 0 or 1.
    EXPECT_EQ(ini_get_bool(d, "s\tn", -1), -1);
    EXPECT_EQ(ini_get_bool(d, "s\tmissing", -1), -1);
}

}  // namespace
