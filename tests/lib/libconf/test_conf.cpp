/*
 * Exercises the configuration library through its public calls: opening from a file or from text,
 * typed reads and writes, section:key paths, numbered arrays, merging, dumping and the check of
 * file permissions. Most tests load a small INI text, change it through the handle and read it
 * back, and those about saving reload the file from disk. Lists and maps the library returns
 * belong to the caller, so helpers here copy and free them. The last part covers the logger, which
 * reads its level through this library, and the refusal of anything that is not a regular file.
 */
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/vfile/vfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TmpDir {
    std::string path;
    TmpDir()
    {
        char t[] = "/tmp/conf_XXXXXX";
        path = mkdtemp(t);
    }
    ~TmpDir() { std::system(("rm -rf " + path).c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

void write_file(const std::string &p, const std::string &text)
{
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // when the function returns.
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes ownership of v: copies the strings, then frees the list. Null also becomes an empty
// vector, so a check for empty does not tell a null result from a list without items.
std::vector<std::string> vec(str_vector *v)
{
    std::vector<std::string> r;
    if (!v) return r;
    for (int i = 0; i < v->count; i++) r.push_back(v->items[i]);
    str_vector_free(v);
    return r;
}

// Closes the handle at scope end, also when it is null after a failed load. Declared after a
// TmpDir, it is destroyed first, so the handle is closed before the folder goes.
struct Conf {
    conf_handle *c;
    explicit Conf(conf_handle *x) : c(x) {}
    ~Conf() { conf_close(c); }
};

using V = std::vector<std::string>;

TEST(ConfOpen, ChoosesBackEndByName)
{
    TmpDir dir;
    // Both files have the same content, so only the name decides: .INI is accepted in upper case,
    // .txt is refused.
    for (const char *name : {"a.txt", "b.INI"}) write_file(dir.file(name), "[s]\nk=v\n");
    EXPECT_EQ(conf_load(dir.file("a.txt").c_str()), nullptr);
    Conf up(conf_load(dir.file("b.INI").c_str()));
    ASSERT_NE(up.c, nullptr);
    EXPECT_STREQ(conf_get_str(up.c, "s", "k", "d"), "v");

    EXPECT_EQ(conf_load(dir.file("missing.ini").c_str()), nullptr);
    // Unlike conf_load, this creates a missing file, and it exists on disk before any save.
    Conf created(conf_create_load(dir.file("missing.ini").c_str()));
    ASSERT_NE(created.c, nullptr);
    EXPECT_EQ(access(dir.file("missing.ini").c_str(), F_OK), 0);
    EXPECT_EQ(conf_load(nullptr), nullptr);
}

TEST(ConfOpen, LoadStr)
{
    Conf c(conf_load_str("[log]\nlevel=info\n", CONF_TYPE_INI));
    ASSERT_NE(c.c, nullptr);
    EXPECT_STREQ(conf_get_str(c.c, "log", "level", ""), "info");
    EXPECT_EQ(conf_set_str(c.c, "log", "level", "dbg"), 0);
    EXPECT_STREQ(conf_get_str(c.c, "log", "level", ""), "dbg");
    EXPECT_NE(conf_save(c.c), 0);  // no file behind it
    EXPECT_EQ(conf_load_str("[a]\n", 1), nullptr);
}

// Loads one shared text for the tests below. The section named a, tab, b and the key b:d in
// section a are there so that one path can be split in two ways; the sections x, y and p/a serve
// the pattern search.
class ConfText : public ::testing::Test {
protected:
    void SetUp() override
    {
        c = conf_load_str(
            "[log]\nlevel=6\nempty=\nsize=4k\nword=abc\n"
            "[a\tb]\n"
            "[a]\nb:d=tab wins\n"
            "[x]\n[y]\n[p/a]\n",
            CONF_TYPE_INI);
        ASSERT_NE(c, nullptr);
    }
    void TearDown() override { conf_close(c); }
    conf_handle *c = nullptr;
};

TEST_F(ConfText, TypedGettersAndMissingDefault)
{
    EXPECT_EQ(conf_get_int(c, "log", "level", -1), 6);
    EXPECT_EQ(conf_get_int(c, "log", "empty", -1), 0);  // exists, so converted
    EXPECT_EQ(conf_get_int(c, "log", "missing", -1), -1);
    EXPECT_EQ(conf_get_int(c, "nosec", "level", 77), 77);
    // The suffix k counts as 1024, so 4k is 4096. The default is used only when the key is
    // missing.
    EXPECT_EQ(conf_get_size(c, "log", "size", 1), 4096u);
    EXPECT_EQ(conf_get_size(c, "log", "missing", 123), 123u);
    // The sentinel is only a default: a value equal to it is not missing
    // for the plain getter.
    EXPECT_STREQ(conf_get_str(c, "log", "missing", CONF_NOT_EXIST_VAL), CONF_NOT_EXIST_VAL);
    // Numbers are stored as text, so the string getter sees the same value.
    EXPECT_EQ(conf_set_int(c, "log", "n", -42), 0);
    EXPECT_STREQ(conf_get_str(c, "log", "n", ""), "-42");
}

TEST_F(ConfText, Paths)
{
    struct Case {
        const char *path, *want;
    } cases[] = {
        {"log:level", "6"},
        {"log\tlevel", "6"},
        {"a\tb:d", "tab wins"},
        {"nosep", "def"},
        {"log:missing", "def"},
    };
    for (const auto &k : cases) EXPECT_STREQ(conf_get_path_str(c, k.path, "def"), k.want) << k.path;
    EXPECT_EQ(conf_get_path_int(c, "log:level", -1), 6);
    EXPECT_EQ(conf_get_path_int(c, "nosep", -1), -1);
    EXPECT_EQ(conf_get_path_size(c, "log:size", 0), 4096u);
    // A path without a separator names no key: the getters above answer with the default, but a
    // write has to fail. A write to a section that does not exist yet creates it.
    EXPECT_EQ(conf_set_path_str(c, "nosep", "v"), -1);
    EXPECT_EQ(conf_set_path_int(c, "new:n", 5), 0);
    EXPECT_EQ(conf_get_int(c, "new", "n", 0), 5);
}

TEST_F(ConfText, SectionsMatchAndExistence)
{
    EXPECT_EQ(vec(conf_get_sections_match(c, "p/*")), V{"p/a"});
    // A star matches any rest and a bar separates alternatives. The parentheses around a vector
    // with several items keep its commas from splitting the macro's arguments.
    EXPECT_EQ(vec(conf_get_sections_match(c, "x|y")), (V{"x", "y"}));
    EXPECT_TRUE(vec(conf_get_sections_match(c, "none*")).empty());
    EXPECT_EQ(conf_section_exists(c, "log"), 1);
    // Section names are case-sensitive.
    EXPECT_EQ(conf_section_exists(c, "Log"), 0);
    // A key with an empty value exists; only the typed getters turn that value into 0.
    EXPECT_EQ(conf_key_exists(c, "log", "empty"), 1);
    EXPECT_EQ(conf_key_exists(c, "log", "nope"), 0);
}

TEST_F(ConfText, SectionMap)
{
    str_map *m = conf_get_section_map(c, "log");
    ASSERT_NE(m, nullptr);
    // The four keys are level, empty, size and word. The map belongs to the caller and has to be
    // freed.
    EXPECT_EQ(m->count, 4u);
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "word")), "abc");
    EXPECT_STREQ(static_cast<const char *>(str_map_get(m, "empty")), "");
    str_map_free(m);
}

// An array is a section whose keys are numbers. Other keys, such as name, are not part of it and
// survive deleting and clearing.
TEST(ConfArray, AddDelClear)
{
    Conf c(conf_load_str("[arr]\nname=keep\n0=a\n1=b\n2=a\n3=c\n", CONF_TYPE_INI));
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"a", "b", "a", "c"}));
    // Adding a value that is already there succeeds and changes nothing, although duplicates
    // loaded from text are kept.
    EXPECT_EQ(conf_array_add(c.c, "arr", "b"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"a", "b", "a", "c"}));

    // Both copies go, and no old number keeps a removed value.
    EXPECT_EQ(conf_array_del(c.c, "arr", "a"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"b", "c"}));
    // After both a values are gone, b and c move down from 1 and 3 to 0 and 1, and keys 2 and 3
    // disappear.
    EXPECT_EQ(vec(conf_get_keys(c.c, "arr")), (V{"name", "0", "1"}));
    // Deleting a value that is not there counts as success and leaves the array as it was.
    EXPECT_EQ(conf_array_del(c.c, "arr", "zz"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"b", "c"}));

    EXPECT_EQ(conf_array_add(c.c, "arr", "d"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"b", "c", "d"}));
    EXPECT_EQ(conf_array_clear(c.c, "arr"), 0);
    EXPECT_TRUE(vec(conf_get_array(c.c, "arr")).empty());
    EXPECT_STREQ(conf_get_str(c.c, "arr", "name", ""), "keep");

    // Adding to a section that does not exist creates it.
    EXPECT_EQ(conf_array_add(c.c, "fresh", "x"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "fresh")), V{"x"});
}

TEST(ConfArray, GapsAndOddNumbersAreRenumbered)
{
    // Numbers may have gaps or leading zeros. Deleting a renumbers the rest, so 5 becomes 0 and 07
    // becomes 1, and the value added next gets 2.
    Conf c(conf_load_str("[arr]\n0=a\n5=b\n07=c\n", CONF_TYPE_INI));
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(conf_array_del(c.c, "arr", "a"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"b", "c"}));
    EXPECT_EQ(conf_array_add(c.c, "arr", "d"), 0);
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), (V{"b", "c", "d"}));
    EXPECT_EQ(vec(conf_get_keys(c.c, "arr")), (V{"0", "1", "2"}));
}

TEST(ConfArray, RemovedValuesStayRemovedAfterSave)
{
    TmpDir dir;
    std::string p = dir.file("a.ini");
    write_file(p, "[arr]\n0=x\n1=x\n2=y\n");
    {
        Conf c(conf_load(p.c_str()));
        ASSERT_NE(c.c, nullptr);
        ASSERT_EQ(conf_array_del(c.c, "arr", "x"), 0);
        ASSERT_EQ(conf_save(c.c), 0);
    }
    Conf c(conf_load(p.c_str()));
    EXPECT_EQ(vec(conf_get_array(c.c, "arr")), V{"y"});
}

TEST(ConfFile, GetStrIntAndMerge)
{
    TmpDir dir;
    std::string a = dir.file("a.ini"), b = dir.file("b.ini"), n = dir.file("n.ini");
    write_file(a, "[s]\nk=1\nonly_a=2\n[t]\nx=y\n");
    write_file(b, "[s]\nk=10\nonly_b=3\n");
    write_file(n, "[other]\nq=1\n");
    char out[16];
    // The caller supplies the buffer for the result. A missing key and a missing file both give
    // the default, so the two cannot be told apart here.
    EXPECT_STREQ(conf_file_get_str(a.c_str(), "t:x", "d", out, sizeof(out)), "y");
    EXPECT_STREQ(conf_file_get_str(a.c_str(), "t:none", "d", out, sizeof(out)), "d");
    EXPECT_STREQ(conf_file_get_str(dir.file("none.ini").c_str(), "t:x", "d", out, sizeof(out)), "d");
    EXPECT_EQ(conf_file_get_int(a.c_str(), "s:k", -1), 1);
    EXPECT_EQ(conf_file_get_int(dir.file("none.ini").c_str(), "s:k", -1), -1);

    // Nothing in common: A is not rewritten.
    const std::string before = read_file(a);
    EXPECT_EQ(conf_file_merge(a.c_str(), n.c_str()), 0);
    EXPECT_EQ(read_file(a), before);

    // Merging takes over values only for keys that A already has: k changes from 1 to 10, only_a
    // stays, and only_b is not added.
    EXPECT_EQ(conf_file_merge(a.c_str(), b.c_str()), 0);
    Conf c(conf_load(a.c_str()));
    ASSERT_NE(c.c, nullptr);
    EXPECT_STREQ(conf_get_str(c.c, "s", "k", ""), "10");
    EXPECT_STREQ(conf_get_str(c.c, "s", "only_a", ""), "2");
    EXPECT_EQ(conf_key_exists(c.c, "s", "only_b"), 0);
    EXPECT_EQ(conf_file_merge(a.c_str(), dir.file("none.ini").c_str()), -1);
}

TEST(ConfDispatch, RenameDeleteThroughFrontEnd)
{
    Conf c(conf_load_str("[a]\nk=v\n[b]\n", CONF_TYPE_INI));
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(conf_rename_key(c.c, "a", "k", "k2"), 0);
    EXPECT_STREQ(conf_get_str(c.c, "a", "k2", ""), "v");
    // Section b exists, so renaming a to b is refused; the free name c works.
    EXPECT_EQ(conf_rename_section(c.c, "a", "b"), -1);
    EXPECT_EQ(conf_rename_section(c.c, "a", "c"), 0);
    EXPECT_EQ(conf_del_key(c.c, "c", "k2"), 0);
    EXPECT_EQ(conf_del_section(c.c, "c"), 0);
    EXPECT_EQ(vec(conf_get_sections(c.c)), V{"b"});
    // Saved as INI text, the line break would turn y=1 into a key of its own, so the value is
    // refused and no key is created.
    EXPECT_EQ(conf_set_str(c.c, "b", "k", "x\ny=1"), -1);
    EXPECT_EQ(conf_key_exists(c.c, "b", "k"), 0);
}

TEST(ConfDispatch, Dump)
{
    Conf c(conf_load_str("; c\n[a]\nk=v\n", CONF_TYPE_INI));
    ASSERT_NE(c.c, nullptr);
    EXPECT_EQ(conf_dump(c.c), 0);
}

// The dump is the saved file without its byte-order mark, nothing added.
TEST(ConfDispatch, DumpPrintsTheSavedForm)
{
    TmpDir d;
    const std::string ini = d.file("d.ini"), out = d.file("out.txt");
    write_file(ini, "; c\n[a]\nk=v\n\n[b]\nx = 1\n");
    Conf c(conf_load(ini.c_str()));
    ASSERT_NE(c.c, nullptr);
    // Saving first puts the file into the library's own form, which the dump is then compared
    // with.
    ASSERT_EQ(conf_save(c.c), 0);
    os_file *of = os_file_open(out.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    ASSERT_NE(of, nullptr);
    ASSERT_NE(vz_stdout, nullptr);
    // Sends the library's standard output into the file. Between here and the reset no fatal check
    // may return early, so the result of the dump is kept in r and tested only after stdout is
    // restored and the file closed.
    ASSERT_EQ(vzfile_set_std(1, of), 0);
    int r = conf_dump(c.c);
    vzfile_set_std(1, os_std_file_get(1));
    os_file_close(of);
    EXPECT_EQ(r, 0);
    std::string saved = read_file(ini);
    // The saved file starts with the three bytes of the UTF-8 mark, which the dump leaves out;
    // hence the comparison from offset 3.
    ASSERT_EQ(saved.compare(0, 3, "\xEF\xBB\xBF"), 0);
    EXPECT_EQ(read_file(out), saved.substr(3));
    // Saving drops the spaces around the equals sign and ends each section with a blank line; the
    // comment stays.
    EXPECT_EQ(read_file(out), "; c\n[a]\nk=v\n\n[b]\nx=1\n\n");
}

}  // namespace

namespace {

// The logger reads its section through this library.
TEST(ConfLogSetup, LoggerReadsItsSection)
{
    // The init calls may hand back the default context, which must not be released here; only a
    // context of its own is passed to log2_exit.
    log2_ctx *def = log2_get_ctx(nullptr);
    struct Case {
        const char *text, *suffix;
        int level;
    } cases[] = {
        {"[log]\n; about\nlevel = \"warn\" ; note\n", nullptr, LOG_L_WARN},
        {"[log]\nlevel=dbg\n[log_x]\nlevel=err\n", "x", LOG_L_ERR},
    };
    for (const auto &k : cases) {
        // The first text shows that quotes and a trailing comment are not part of the value. In
        // the second, the suffix x selects log_x, so err wins over the dbg in log.
        log2_ctx *c = log2_init_ini_str(k.text, k.suffix);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(log2_get_level(c), k.level) << k.text;
        if (c != def) log2_exit(c);
    }
    TmpDir dir;
    std::string p = dir.file("vzdd.ini");
    // A byte-order mark before the first section and CR LF line ends must not hide the section or
    // become part of the value.
    write_file(p, "\xEF\xBB\xBF[log]\r\nlevel=err\r\n");
    log2_ctx *c = log2_init_ini_file(p.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(log2_get_level(c), LOG_L_ERR);
    if (c != def) log2_exit(c);
}

// What others could change, or read when it holds passwords, is refused
// with its mode; only a regular file is read at all.
TEST(ConfFileCheck, RefusesWhatOthersCanChangeOrRead)
{
    TmpDir dir;
    std::string f = dir.file("a.ini");
    write_file(f, "[conf]\nk=v\n");
    // With no flags only write access to the file by others counts. CONF_CHECK_SECRET adds read
    // access, and CONF_CHECK_FOLDERS adds the folders: 0644 passes by itself but fails with the
    // first flag.
    struct Case {
        mode_t file_mode, dir_mode;
        uint32_t flags;
        int want;
        const char *why;
    } cases[] = {
        {0600, 0700, CONF_CHECK_SECRET | CONF_CHECK_FOLDERS, 0, ""},
        {0644, 0755, CONF_CHECK_FOLDERS, 0, ""},
        {0644, 0700, CONF_CHECK_SECRET, -1, "can be read by other users (mode 644)"},
        {0640, 0700, CONF_CHECK_SECRET, -1, "(mode 640)"},
        {0666, 0700, 0, -1, "can be written by other users (mode 666)"},
        {0620, 0700, 0, -1, "(mode 620)"},
        {0644, 0777, 0, 0, ""},  // folders only when asked
        {0644, 0777, CONF_CHECK_FOLDERS, -1, "] can be written by other users (mode 777)"},
        {0644, 01777, CONF_CHECK_FOLDERS, -1, "(mode 777)"},  // sticky helps only further up
    };
    for (const auto &c : cases) {
        // The trace prints the modes in decimal, so 0644 appears as 420.
        SCOPED_TRACE(std::to_string(c.file_mode) + " " + std::to_string(c.dir_mode));
        ASSERT_EQ(chmod(f.c_str(), c.file_mode), 0);
        ASSERT_EQ(chmod(dir.path.c_str(), c.dir_mode), 0);
        char why[512] = "";
        EXPECT_EQ(conf_file_check(f.c_str(), c.flags, why, sizeof why), c.want);
        EXPECT_NE(std::string(why).find(c.why), std::string::npos) << why;
    }
    // The last case left the folder writable for others; tight modes are restored so that the
    // checks below fail only for the reason they test.
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    char why[512] = "";
    // A missing file gives 1, distinct from the -1 of a refused one.
    EXPECT_EQ(conf_file_check(dir.file("none.ini").c_str(), 0, why, sizeof why), 1);
    // Only root may give files away, so the owner checks are skipped for other users. The file
    // goes back to uid 0 before the folder changes owner, so the second refusal can come only from
    // the folder.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
        EXPECT_EQ(conf_file_check(f.c_str(), 0, why, sizeof why), -1);
        EXPECT_STREQ(why, "belongs to another user (uid 65534)");
        ASSERT_EQ(chown(f.c_str(), 0, 0), 0);
        ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
        EXPECT_EQ(conf_file_check(f.c_str(), CONF_CHECK_FOLDERS, why, sizeof why), -1);
        EXPECT_NE(std::string(why).find("belongs to another user (uid 65534)"), std::string::npos) << why;
        ASSERT_EQ(chown(dir.path.c_str(), 0, 0), 0);
    }
    std::string fifo = dir.file("p.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(conf_file_check(fifo.c_str(), 0, why, sizeof why), -1);
    EXPECT_STREQ(why, "not a regular file");
}

// A named pipe in the file's place has no writer: reading it would wait
// for ever. It is refused at once, as a folder is.
TEST(ConfFileCheck, OnlyRegularFilesAreLoaded)
{
    TmpDir dir;
    std::string fifo = dir.file("p.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string sub = dir.file("d.ini");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    // conf_create_load must refuse too: the name is taken, though not by a regular file. The
    // one-call reader falls back to its default.
    for (const std::string &p : {fifo, sub}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(conf_load(p.c_str()), nullptr);
        EXPECT_EQ(conf_create_load(p.c_str()), nullptr);
        char out[64];
        EXPECT_STREQ(conf_file_get_str(p.c_str(), "log\tlevel", "none", out, sizeof out), "none");
    }
    std::string made = dir.file("new.ini");
    // In the same folder a new regular file can still be created, so the refusals above come from
    // the kind of file and not from the place.
    Conf c(conf_create_load(made.c_str()));
    EXPECT_NE(c.c, nullptr);
}

}  // namespace
