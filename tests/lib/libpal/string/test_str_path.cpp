/*
 * Checks the libpal path functions on plain strings: cleaning up separators, classifying and
 * comparing paths, editing in place, joining, and resolving dots against a base or the current
 * directory. Slash and backslash both count as separators in most of these calls. Many cases probe
 * the smallest buffer that works, since a result that does not fit is reported by null, by an
 * empty string or by stopping the process, depending on the function. A few tests also depend on
 * the process environment and the file system.
 */
#include "libpal/string/str_path.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "liblog/log2.h"

namespace {

// Collects log text for the one test that looks at it; that test empties it before installing the
// hook.
std::string g_log;

int capture(int, const char *, const char *line, int len)
{
    g_log.append(line, (size_t)len);
    return 0;
}

std::string norm(const char *in)
{
    char buf[PATH_BUF_SIZE];
    // A null result becomes a visible word, because building a std::string from a null pointer is
    // undefined. The string is made before buf goes out of scope.
    return path_normalize_buf(in, buf, sizeof(buf)) ? buf : "<null>";
}

TEST(StrPath, Normalize)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"  file:///a//b  ", "/a/b"},
        {"///", "/"},
        {"\\\\", "/"},
        {"C:\\x\\\\y", "C:/x/y"},
        {"a//b/", "a/b/"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(norm(c.in), c.want) << c.in;
    // The result needs eight bytes with its terminator, so four must give null and not a shortened
    // path.
    char small[4];
    EXPECT_EQ(path_normalize_buf("/abcdef", small, sizeof(small)), nullptr);
}

TEST(StrPath, Tests)
{
    EXPECT_EQ(path_is_absolute("/x"), 1);
    EXPECT_EQ(path_is_absolute("\\x"), 1);
    EXPECT_EQ(path_is_absolute("c:x"), 1);
    EXPECT_EQ(path_is_absolute("vzp://h/x"), 1);
    EXPECT_EQ(path_is_absolute("rel/x"), 0);
    // A colon in second place makes a path absolute only after a letter.
    EXPECT_EQ(path_is_absolute("1:x"), 0);
    EXPECT_EQ(path_is_win_abs("C:\\data"), 1);
    EXPECT_EQ(path_is_win_abs("\\share"), 1);
    // The Windows test accepts a drive or a leading backslash, so "/x" fails here although
    // path_is_absolute takes it.
    EXPECT_EQ(path_is_win_abs("/x"), 0);
    for (const char *r : {"\\\\.\\", "//?/", "\\\\\\", "\\\\", "/"})
        EXPECT_EQ(path_is_root_only(r), 1) << r;
    EXPECT_EQ(path_is_root_only("/a"), 0);
    EXPECT_EQ(path_is_bare_name("x.img"), 1);
    EXPECT_EQ(path_is_bare_name("d\\x.img"), 0);
    EXPECT_EQ(path_has_tail_sep("a\\"), 1);
    EXPECT_EQ(path_has_tail_sep(""), 0);
    EXPECT_EQ(path_has_head_sep("\\a"), 1);
    EXPECT_EQ(path_same_dir("/a/b/x", "\\a\\b\\y"), 1);
    EXPECT_EQ(path_same_dir("/a/b/x", "/a/c/x"), 0);
    EXPECT_EQ(path_cmp("/a//b", "\\a\\b"), 0);
    EXPECT_LT(path_cmp("/a/b", "/a/c"), 0);
    EXPECT_EQ(path_icmp("/A/B", "/a/b"), 0);
    // long paths are compared whole, not as two emptied copies
    std::string l1 = "/" + std::string(5000, 'a') + "1", l2 = "/" + std::string(5000, 'a') + "2";
    EXPECT_NE(path_cmp(l1.c_str(), l2.c_str()), 0);
    EXPECT_EQ(path_count_seps("/a\\b/c"), 3);
}

TEST(StrPath, Editing)
{
    struct {
        char *(*fn)(char *);
        // The functions work in place and return the text to compare. A dot counts as an extension
        // only in the last component: "/a.b/c" stays whole, while "/a/.rc" loses its entire name.
        // The root slash is kept when a tail separator is removed.
        const char *in, *want;
    } cases[] = {
        {path_cut_name, "/a/b/c.img", "/a/b/"},
        {path_cut_name, "c.img", ""},
        {path_cut_at_last_sep, "/a/b\\c", "/a/b"},
        {path_cut_at_last_sep, "c", "c"},
        {path_cut_ext, "/a.b/c", "/a.b/c"},
        {path_cut_ext, "/a/c.tar.gz", "/a/c.tar"},
        {path_cut_ext, "/a/.rc", "/a/"},
        {path_del_tail_sep, "/a/", "/a"},
        {path_del_tail_sep, "/", "/"},
        {path_del_tail_sep, "", ""},
        {path_to_slash, "a\\\\b//c", "a/b/c"},
    };
    for (const auto &c : cases) {
        char buf[64];
        // String literals must not be written to, so each case is edited in a copy.
        strcpy(buf, c.in);
        EXPECT_STREQ(c.fn(buf), c.want) << c.in;
    }
    char b[16] = "a//b\\c";
    EXPECT_STREQ(path_set_sep(b, '\\'), "a\\b\\c");

    uint32_t w[] = {'a', '/', '/', 'b', '\\', 'c', 0};
    wpath_to_backslash(w);
    const uint32_t want[] = {'a', '\\', 'b', '\\', 'c', 0};
    // Six units cover the shortened text and its terminator. The double slash counted as one, so
    // everything behind it moved up by a place.
    for (size_t i = 0; i < 6; i++)
        EXPECT_EQ(w[i], want[i]);

    char s1[8] = "/";
    EXPECT_STREQ(path_add_sep_not_exist_tail(s1, sizeof(s1)), "/");
    char s2[8] = "";
    EXPECT_STREQ(path_add_sep_not_exist_tail(s2, sizeof(s2)), "/");
    // One byte holds just the terminator, and the empty text is returned unchanged instead of
    // stopping the process.
    char s3[1] = "";
    EXPECT_STREQ(path_add_sep_not_exist_tail2(s3, sizeof(s3), '/'), "");
    char s4[8] = "abc";
    EXPECT_STREQ(path_add_sep_not_exist_tail2(s4, sizeof(s4), '\\'), "abc\\");
    // A separator and a terminator are needed on top of the text: 3 + 2 is more than 4, so the
    // process stops here, where path_join would return null.
    char s5[4] = "abc";
    EXPECT_DEATH(path_add_sep_not_exist_tail(s5, sizeof(s5)), "len\\+2<=olen");
}

TEST(StrPath, Posix)
{
    struct {
        const char *in, *want;
    } cases[] = {
        {"C:\\data", "/C_/data"},
        {"/c:/x", "/c_/x"},
        {" a\\\\b ", "a/b"},
        {"/usr/bin", "/usr/bin"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_STREQ(path_to_posix_buf(c.in, buf, sizeof(buf)), c.want) << c.in;
    }
    // the drive form is one longer: it must fit the buffer, never overrun it
    char tight[8] = "C:\\abcd";
    EXPECT_EQ(path_to_posix(tight, sizeof(tight)), nullptr);
    // "/C_/abcd" has eight characters, so nine bytes are just enough where eight were refused.
    char ok[9] = "C:\\abcd";
    EXPECT_STREQ(path_to_posix(ok, sizeof(ok)), "/C_/abcd");
}

TEST(StrPath, JoinAndNames)
{
    char out[64];
    EXPECT_STREQ(path_join(out, sizeof(out), "", "n"), "/n");
    EXPECT_STREQ(path_join(out, sizeof(out), "d/", "/n"), "d/n");
    EXPECT_STREQ(path_join(out, sizeof(out), "d", "n"), "d/n");
    char small[4];
    EXPECT_EQ(path_join(small, sizeof(small), "abc", "n"), nullptr);
    // The array was never initialised, so this shows that a failed join leaves an empty string
    // behind.
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(path_get_name("/a/b\\c.img"), "c.img");
    EXPECT_STREQ(path_get_name("c.img"), "c.img");
    EXPECT_STREQ(path_dir_static("/a/b/c"), "/a/b/");
    EXPECT_STREQ(path_quote("a b", out, sizeof(out)), "\"a b\"");
    // The call takes no size, so the array itself must have room for the two added quotes.
    char q[PATH_BUF_SIZE] = "/x y";
    EXPECT_STREQ(path_quote_inplace(q), "\"/x y\"");
}

TEST(StrPath, ResolveAndFull)
{
    // Relative paths are put behind the base before dots are resolved: "a" and "../../d" leave one
    // ".." over, which a relative result keeps. At the root a surplus ".." is dropped instead.
    struct {
        int posix;
        const char *path, *base, *want;
    } cases[] = {
        {0, "a/./b/../c", "/x", "/x/a/c"},
        {0, "../../d", "a", "../d"},
        {0, "X:\\a\\..\\b", NULL, "X:/b"},
        {1, "C:\\data", NULL, "/C_/data"},
        {0, "/a/b/../../..", NULL, "/"},
        {0, "/a//./b/", NULL, "/a/b/"},
        {0, ".", "", "/"},
    };
    for (const auto &c : cases) {
        char out[PATH_BUF_SIZE];
        EXPECT_STREQ(path_get_full(c.posix, c.path, c.base, out, sizeof(out)), c.want) << c.path;
    }
    char out[PATH_BUF_SIZE], cwd[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // With no base, a relative path is completed with the current directory.
    EXPECT_STREQ(path_get_full_native("x", NULL, out, sizeof(out)), (std::string(cwd) + "/x").c_str());
    EXPECT_STREQ(path_resolve_dots(out, sizeof(out), "a/.."), "./");
    EXPECT_STREQ(path_resolve_dots(out, sizeof(out), "../x"), "../x");
    // too many components for the size
    char tiny[4];
    EXPECT_EQ(path_resolve_dots(tiny, sizeof(tiny), "a/b/c/d"), nullptr);
    // A single component this time, so the length is what does not fit: nine characters against
    // eight bytes.
    char eight[8];
    EXPECT_EQ(path_resolve_dots(eight, sizeof(eight), "/abcdefgh"), nullptr);

    // Must be set before the two calls below, which replace ~ with its value.
    setenv("HOME", "/home/tester", 1);
    EXPECT_STREQ(path_expand_home("~/img", out, sizeof(out)), "/home/tester/img");
    EXPECT_STREQ(path_get_full_posix("~/a/../b", NULL, out, sizeof(out)), "/home/tester/b");
}

TEST(StrPath, UnescapeName)
{
    char out[PATH_BUF_SIZE];
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", "a\\tb"), "/d/a\tb");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d/", "/n"), "/d/n");
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), "/d", ""), "/d");
    g_log.clear();
    log2_ioctl(NULL, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture), 0);
    log2_ioctl(NULL, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture), 0);
    // With the slash between them this makes 4201 characters, and the test relies on PATH_BUF_SIZE
    // being smaller. The overflow gives an empty string and a log line, not null.
    std::string dir(4000, 'd'), name(200, 'n');
    EXPECT_STREQ(path_build_unescape_name(out, sizeof(out), dir.c_str(), name.c_str()), "");
    EXPECT_NE(g_log.find("error: too long!!"), std::string::npos);
    // The hooks are removed by hand. The checks above do not leave the function on failure, so
    // these lines are still reached.
    log2_ioctl(NULL, LOG2_IOC_HOOK_HI, 0, 0);
    log2_ioctl(NULL, LOG2_IOC_HOOK_LO, 0, 0);
}

TEST(StrPath, RealAndTemp)
{
    char out[PATH_BUF_SIZE];
    EXPECT_STREQ(path_realpath("/tmp/../tmp/.", out, sizeof(out)), "/tmp");
    // A missing path gives null, so the file system is consulted and not just the text. The line
    // above likewise needs /tmp to exist.
    EXPECT_EQ(path_realpath("/no/such/path/anywhere", out, sizeof(out)), nullptr);
    char a[PATH_BUF_SIZE], b[PATH_BUF_SIZE];
    ASSERT_NE(path_tmp_name("/data/img.vzz", a, sizeof(a)), nullptr);
    ASSERT_NE(path_tmp_name("/data/img.vzz", b, sizeof(b)), nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The directory and the stem stay, and the extension no longer follows the stem directly.
    EXPECT_EQ(std::string(a).rfind("/data/img{", 0), 0u) << a;
    EXPECT_STRNE(a, b);  // two names made at once still differ
}

}  // namespace
