#include "libconf/ini/ini_conf.h"

#include <gtest/gtest.h>
#include "libpal/env/os_malloc.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kBom = "\xEF\xBB\xBF";

struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/ini_conf_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir() { std::system(("chmod -R u+w " + path + " 2>/dev/null; rm -rf " + path).c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
    Ini ini(ini_conf_open_str("\xEF\xBB\xBF[z]\r\nb=1\r\na=2\r\n[y]\r\n[x]\nq=3\n"));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"z", "y", "x"}));
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "z")), (std::vector<std::string>{"b", "a"}));
    EXPECT_TRUE(vec(ini_conf_get_keys(ini.h, "missing")).empty());
}

TEST(IniConfParse, TooLongLineFailsLoad)
{
    std::string text = "[s]\nk=" + std::string(1100, 'x') + "\nj=1\n";
    EXPECT_EQ(ini_conf_open_str(text.c_str()), 0u);
    // 1022 characters before the LF still fit.
    std::string ok = "[s]\nk=" + std::string(1020, 'x') + "\n";
    Ini ini(ini_conf_open_str(ok.c_str()));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(ini.get("s", "k").size(), 1020u);
}

TEST(IniConfDict, HashAndGrowth)
{
    // The one-at-a-time hash's known vectors.
    EXPECT_EQ(dictionary_hash("a"), 0xca2e9442u);
    EXPECT_EQ(dictionary_hash(""), 0u);
    dictionary *d = dictionary_new(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, 128u);
    for (int i = 0; i < 300; i++) {
        std::string k = "s\tk" + std::to_string(i);
        ASSERT_EQ(dictionary_put(d, k.c_str(), std::to_string(i).c_str(), nullptr), 0);
    }
    EXPECT_EQ(d->size, 512u);
    EXPECT_STREQ(dictionary_get(d, "s\tk299", nullptr), "299");
    EXPECT_STREQ(dictionary_get(d, "s\tk0", nullptr), "0");
    EXPECT_EQ(dictionary_del(d, "s\tk0"), 0);
    EXPECT_EQ(dictionary_del(d, "s\tk0"), -1);
    EXPECT_EQ(d->n, 299u);
    dictionary_free(d);
}

class IniConfFile : public ::testing::Test {
protected:
    TmpDir dir;
};

TEST_F(IniConfFile, RoundTripKeepsCommentsBlanksOrderAndTopKeys)
{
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
        EXPECT_EQ(ini_conf_set(ini.h, "", "top", "t"), 0);
        EXPECT_EQ(ini_conf_set(ini.h, "a", "k", "v2"), 0);
        ASSERT_EQ(ini_conf_save(ini.h), 0);
    }
    EXPECT_EQ(read_file(p), kBom + "top=t\n\n[a]\nk=v2\n\n[new]\nx=1\n\n");
    Ini ini(ini_conf_open(p.c_str(), 0));
    EXPECT_EQ(ini.get("", "top"), "t");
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
        ASSERT_EQ(rename(sub.c_str(), moved.c_str()), 0);
        EXPECT_NE(ini_conf_save(ini.h), 0);
        EXPECT_EQ(read_file(moved + "/c.ini"), old);
        ASSERT_EQ(rename(moved.c_str(), sub.c_str()), 0);
    }

}

TEST_F(IniConfFile, FailedSaveInReadOnlyDirLeavesOldFile)
{
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    const std::string old = "[a]\nk=old\n";
    std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string p = sub + "/c.ini";
    write_file(p, old);
    Ini ini(ini_conf_open(p.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "k", "new"), 0);
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
    EXPECT_NE(ini_conf_save(ini.h), 0);
    chmod(sub.c_str(), 0755);
    EXPECT_EQ(read_file(p), old);
    EXPECT_EQ(std::system(("test $(ls -A " + sub + " | wc -l) -eq 1").c_str()), 0) << "temporary file left";
}

TEST_F(IniConfFile, SaveKeepsModeAndLinks)
{
    std::string p = dir.file("m.ini");
    write_file(p, "[a]\nk=v\n");
    ASSERT_EQ(chmod(p.c_str(), 0600), 0);
    std::string link = dir.file("l.ini");
    ASSERT_EQ(symlink(p.c_str(), link.c_str()), 0);
    Ini ini(ini_conf_open(link.c_str(), 0));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "k", "w"), 0);
    ASSERT_EQ(ini_conf_save(ini.h), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(p), kBom + "[a]\nk=w\n\n");
}

TEST_F(IniConfFile, OpenAndCreate)
{
    std::string p = dir.file("n.ini");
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
    for (char &ch : plain) ch = static_cast<char>(ch ^ 0x20);
    write_file(dat, plain);
    uintptr_t h = ini_conf_open(dat.c_str(), 0);
    iniparser_set_dat_hook(nullptr);
    ASSERT_NE(h, 0u);
    EXPECT_STREQ(ini_conf_get(h, "a", "k", ""), "v");
    ini_conf_close(h);
}

TEST(IniConf, LineBreaksCannotInjectKeys)
{
    Ini ini(ini_conf_open_str("[a]\nk=v\n"));
    ASSERT_NE(ini.h, 0u);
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
    EXPECT_STREQ(text, "[a]\nk=v\n\n");
    os_free(text);
}

TEST_F(IniConfFile, AwkwardValuesReadBackUnchanged)
{
    const char *vals[] = {"  lead and trail  ", "a;b", "x#y", "C:\\dir\\", "\"\"", "''",
                          "a\"b", "'quoted'", "\"dq\"", "", "="};
    std::string p = dir.file("v.ini");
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
    EXPECT_EQ(ini.get("s", "after"), "tail");
}

TEST(IniConf, RenameKey)
{
    Ini ini(ini_conf_open_str("[a]\n# about k\nk=v\nj=w\n[b]\nk=other\n"));
    ASSERT_NE(ini.h, 0u);
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "j"), -1);  // taken
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "nope", "z"), -2);
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "bad\nkey"), -1);
    EXPECT_EQ(ini.get("a", "k"), "v");
    EXPECT_EQ(ini_conf_rename_key(ini.h, "a", "k", "renamed"), 0);
    EXPECT_EQ(ini.get("a", "k"), "<none>");
    EXPECT_EQ(ini.get("a", "renamed"), "v");
    EXPECT_EQ(ini.get("b", "k"), "other");
    char *text = ini_conf_format(reinterpret_cast<ini_conf_handle *>(ini.h)->dict);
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
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"c", "b", "ab"}));
    EXPECT_EQ(ini_conf_del_key(ini.h, "b", "k"), 0);
    EXPECT_EQ(ini_conf_del_key(ini.h, "b", "k"), -1);
    EXPECT_EQ(ini_conf_del_section(ini.h, "c"), 0);
    EXPECT_EQ(ini_conf_del_section(ini.h, "c"), -2);
    EXPECT_EQ(ini.get("ab", "k"), "3");
    EXPECT_EQ(vec(ini_conf_get_sections(ini.h)), (std::vector<std::string>{"b", "ab"}));
}

TEST(IniConf, NewKeysGoBehindExistingOnes)
{
    Ini ini(ini_conf_open_str("[a]\nk1=1\nk2=2\nk3=3\n"));
    ASSERT_NE(ini.h, 0u);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k1"), 0);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k2"), 0);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "k4", "4"), 0);
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "a")), (std::vector<std::string>{"k3", "k4"}));
    // Also once the last slot is taken.
    dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    for (size_t i = 0; d->key[d->size - 1] == nullptr; i++)
        ASSERT_EQ(ini_conf_set(ini.h, "a", ("f" + std::to_string(i)).c_str(), "x"), 0);
    ASSERT_EQ(ini_conf_del_key(ini.h, "a", "k3"), 0);
    ASSERT_EQ(ini_conf_set(ini.h, "a", "last", "y"), 0);
    EXPECT_EQ(vec(ini_conf_get_keys(ini.h, "a")).back(), "last");
    EXPECT_EQ(d->size, 128u);
}

TEST(IniConf, Probe)
{
    struct Case {
        const char *name;
        bool taken;
    } cases[] = {{"a.ini", true}, {"/x/A.INI", true}, {"p.vzi", true}, {"d.inf", true},
                 {"c.Cfg", true}, {"e.dat", true}, {"a.txt", false}, {"ini", false}};
    for (const auto &c : cases) EXPECT_EQ(ini_conf_probe(c.name) == 0, c.taken) << c.name;
}

TEST(IniConf, Readers)
{
    Ini ini(ini_conf_open_str("[s]\nh=0x10\no=010\nd=2.5\ny=Yes\nn=off\nf=False\n"));
    const dictionary *d = reinterpret_cast<ini_conf_handle *>(ini.h)->dict;
    EXPECT_EQ(ini_get_int(d, "s\th", 0), 16);
    EXPECT_EQ(ini_get_int(d, "s\to", 0), 8);
    EXPECT_EQ(ini_get_int(d, "s\tmissing", 7), 7);
    EXPECT_DOUBLE_EQ(ini_get_double(d, "s\td", 0), 2.5);
    EXPECT_EQ(ini_get_bool(d, "s\ty", -1), 1);
    EXPECT_EQ(ini_get_bool(d, "s\tf", -1), 0);
    EXPECT_EQ(ini_get_bool(d, "s\tn", -1), -1);
    EXPECT_EQ(ini_get_bool(d, "s\tmissing", -1), -1);
}

}  // namespace
