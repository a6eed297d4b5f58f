/*
 * Exercises the path wrappers on a real file system: rename, links, stat records, modes and times,
 * path resolution, a directory change kept in a caller's buffer, and creation or removal from
 * attribute records and word lists. Fixture tests work below a fresh temporary directory, reached
 * through small helpers that build absolute names and write or read files. Steps inside a test
 * share those files, so their order matters: a rename or a link made early is the input of later
 * checks. The last test swaps in a log callback and compares the lines it gathered in a global
 * list.
 */
#include "libpal/os/os_path.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libpal/comm/verr.h"
#include "libpal/string/str_path.h"
#include "liblog/log2.h"

namespace fs = std::filesystem;

namespace {

class PathOps : public ::testing::Test {
protected:
    // Absolute and without a trailing slash, so p() can join with one "/"; tests that need a
    // directory written with a final slash add it themselves.
    std::string root;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/fsops_pa_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        // The real path: /tmp may itself be a link.
        root = fs::canonical(t).string();
    }
    // remove_all deletes symbolic links themselves without following them, so links that point
    // outside root do no harm here.
    void TearDown() override { fs::remove_all(root); }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
    // Makes missing parent directories first, so put("d/f") also creates d. An existing file is
    // overwritten, and the default content is the single byte "x".
    void put(const std::string &rel, const std::string &data = "x") const {
        fs::create_directories(fs::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << data;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file, so
    // existence has to be checked separately.
    std::string get(const std::string &rel) const {
        std::ifstream in(p(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(PathOps, RenameEx) {
    put("a", "A");
    put("b", "B");
    fs::create_directory(p("d"));
    // With a last argument of 0 an existing destination, be it a file or a directory, must give
    // EEXIST and leave the source in place.
    struct {
        const char *to;
    } taken[] = {{"b"}, {"d"}};
    for (auto &c : taken) {
        // Cleared for every row, so an EEXIST left by the row before cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(os_rename_ex(p("a").c_str(), p(c.to).c_str(), 0), -1) << c.to;
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(get("a"), "A");
    }
    EXPECT_EQ(os_rename_ex(p("a").c_str(), p("c").c_str(), 0), 0);
    // A last argument of 1 allows replacement: b held "B", now holds "A", and the name c is gone.
    EXPECT_EQ(os_rename_ex(p("c").c_str(), p("b").c_str(), 1), 0);
    EXPECT_EQ(get("b"), "A");
    EXPECT_FALSE(fs::exists(p("c")));
    EXPECT_EQ(os_rename(p("none").c_str(), p("x").c_str()), -1);
}

TEST_F(PathOps, LinksAndSameFile) {
    put("f", "data");
    ASSERT_EQ(os_link(p("f").c_str(), p("hard").c_str()), 0);
    // The link text "f" is resolved from the directory of the link, not from the directory of the
    // process, so it reaches root/f wherever the test is started.
    ASSERT_EQ(os_symlink("f", p("soft").c_str()), 0);
    // Same bytes as f but a different inode: the 0 expected for f and g shows that identity is
    // compared, not content.
    put("g", "data");
    EXPECT_EQ(os_is_same_file(p("f").c_str(), p("hard").c_str()), 1);
    EXPECT_EQ(os_is_same_file(p("f").c_str(), p("soft").c_str()), 1);
    EXPECT_EQ(os_is_same_file(p("f").c_str(), p("g").c_str()), 0);
    // A missing file counts as "not the same" and gives 0, not an error value.
    EXPECT_EQ(os_is_same_file(p("f").c_str(), p("none").c_str()), 0);

    char out[PATH_BUF_SIZE];
    EXPECT_EQ(std::string(os_realpath_buf(p("soft").c_str(), out)), p("f"));
    // Failure is reported as an empty string and not as a null pointer, so callers have to test
    // the first character.
    EXPECT_STREQ(os_realpath_buf(p("none/x").c_str(), out), "");
    char tiny[8];
    EXPECT_STREQ(os_realpath(p("f").c_str(), tiny, sizeof(tiny)), "");  // never a cut path

    ASSERT_EQ(os_symlink("/abs/target", p("abs").c_str()), 0);
    fs::create_directory(p("sub"));
    ASSERT_EQ(os_symlink("../up", p("sub/rel").c_str()), 0);
    // A relative target is joined to the directory of its link without being tidied, so "../up"
    // read in sub gives sub/../up. An absolute target comes back as it is. A path that is no link,
    // or does not exist, is copied unchanged, and the result is still 0.
    struct {
        std::string path, want;
    } cases[] = {
        {p("soft"), p("f")},
        {p("abs"), "/abs/target"},
        {p("sub/rel"), p("sub/../up")},
        {p("f"), p("f")},
        {"plain/missing", "plain/missing"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(os_readlink_or_copy(c.path.c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), c.want) << c.path;
    }
    EXPECT_EQ(os_unlink(p("hard").c_str()), 0);
    EXPECT_EQ(os_unlink(p("hard").c_str()), -1);
}

TEST_F(PathOps, StatAndLstat) {
    put("f", "12345");
    ASSERT_EQ(os_symlink("f", p("l").c_str()), 0);
    os_file_stat st;
    ASSERT_EQ(os_stat(p("l").c_str(), &st), 0);
    // os_stat follows l to f, hence the plain file type and the size of "12345". os_lstat
    // describes the link itself, as the file type with a link flag added, so comparing the type
    // with OS_STAT_FILE alone misses links.
    EXPECT_EQ(st.type, uint32_t(OS_STAT_FILE));
    EXPECT_EQ(st.size, 5u);
    ASSERT_EQ(os_lstat(p("l").c_str(), &st), 0);
    EXPECT_EQ(st.type, uint32_t(OS_STAT_FILE | OS_STAT_F_LINK));
    ASSERT_EQ(os_stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.type, uint32_t(OS_STAT_DIR));
    EXPECT_EQ(os_stat(p("none").c_str(), &st), -1);

    // Back to the system record: the same fields.
    struct stat sys, back;
    ASSERT_EQ(stat(p("f").c_str(), &sys), 0);
    os_stat_2_file_stat(&sys, &st);
    os_file_stat_2_stat(&st, &back);
    EXPECT_EQ(back.st_mode, sys.st_mode);
    EXPECT_EQ(back.st_ino, sys.st_ino);
    EXPECT_EQ(back.st_size, sys.st_size);
    EXPECT_EQ(back.st_mtim.tv_sec, sys.st_mtim.tv_sec);
    EXPECT_EQ(back.st_mtim.tv_nsec, sys.st_mtim.tv_nsec);
    // Without a recorded mode the conversion fills in 0775 and adds the type bits: 0100000 for a
    // file gives 0100775, and 040000 for a directory gives 040775. The mode still stored in st
    // from f is not used.
    st.type = OS_STAT_FILE | OS_STAT_F_NOMODE;
    os_file_stat_2_stat(&st, &back);
    EXPECT_EQ(back.st_mode, 0100775u);
    st.type = OS_STAT_DIR | OS_STAT_F_NOMODE;
    os_file_stat_2_stat(&st, &back);
    EXPECT_EQ(back.st_mode, 040775u);
}

TEST_F(PathOps, ModeOwnerTimes) {
    put("f");
    ASSERT_EQ(os_symlink("f", p("l").c_str()), 0);
    EXPECT_EQ(os_chmod(p("f").c_str(), 0604), 0);
    EXPECT_EQ(fs::status(p("f")).permissions(), fs::perms(0604));
    // A link has no mode: the target stays as it is.
    EXPECT_EQ(os_lchmod(p("l").c_str(), 0777), 0);
    EXPECT_EQ(fs::status(p("f")).permissions(), fs::perms(0604));
    // On something that is not a link, os_lchmod does change the mode.
    EXPECT_EQ(os_lchmod(p("f").c_str(), 0600), 0);
    EXPECT_EQ(fs::status(p("f")).permissions(), fs::perms(0600));
    // Passing the caller's own ids lets both ownership calls succeed without root.
    EXPECT_EQ(os_chown(p("f").c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(os_lchown(p("l").c_str(), getuid(), getgid()), 0);

    os_file_times t = {};
    // Index 0 is the access time and index 1 the modification time. The values differ in seconds
    // and nanoseconds, so a swap or a lost fraction would show.
    t.t[0] = {1111111111, 123456789};
    t.t[1] = {1222222222, 987654321};
    ASSERT_EQ(os_utimes(p("l").c_str(), &t), 0);  // follows the link
    os_file_stat st;
    ASSERT_EQ(os_stat(p("f").c_str(), &st), 0);
    EXPECT_EQ(st.atime.tv_sec, 1111111111);
    EXPECT_EQ(st.atime.tv_nsec, 123456789u);
    EXPECT_EQ(st.mtime.tv_sec, 1222222222);
    EXPECT_EQ(st.mtime.tv_nsec, 987654321u);

    os_file_times lt = {};
    lt.t[1] = {4102444800LL, 0};  // access left as it is; 2100, past a 32-bit time_t
    // Acts on the link itself. 4102444800 is above 2147483647, the largest signed 32-bit value, so
    // a narrowed time would not read back the same.
    ASSERT_EQ(os_lutimes(p("l").c_str(), &lt), 0);
    ASSERT_EQ(os_stat(p("f").c_str(), &st), 0);
    EXPECT_EQ(st.mtime.tv_sec, 1222222222);  // the target untouched
    ASSERT_EQ(os_lstat(p("l").c_str(), &st), 0);
    EXPECT_EQ(st.mtime.tv_sec, 4102444800LL);

    // Growing a file this way leaves a hole, so little disk space is needed. A size cut to 32 bits
    // would come back as 5000000000 - 4294967296 = 705032704.
    EXPECT_EQ(os_truncate(p("f").c_str(), 5000000000LL), 0);  // above 4 GiB
    EXPECT_EQ(fs::file_size(p("f")), 5000000000u);
    uint32_t old = os_umask(077);
    // os_umask returns the mask it replaces, so this one call restores the old mask and proves
    // that 077 was in force.
    EXPECT_EQ(os_umask(old), 077u);
}

TEST_F(PathOps, NearestExisting) {
    fs::create_directories(p("e/x"));
    char out[PATH_BUF_SIZE];
    char cwd[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The answer is the deepest ancestor that exists: e/missing/deeper climbs two levels to e. A
    // trailing slash is dropped, an absolute path with nothing present ends at "/", and a relative
    // one ends at the working directory in absolute form.
    struct {
        std::string in, want;
    } cases[] = {
        {p("e/missing/deeper"), p("e")},
        {p("e/x/"), p("e/x")},
        {p("e"), p("e")},
        {"/fsops_missing_top/a", "/"},
        {"fsops_missing_rel/a/b", cwd},
    };
    for (auto &c : cases) {
        EXPECT_EQ(os_path_nearest_existing(c.in.c_str(), out, sizeof(out)), 0);
        EXPECT_EQ(std::string(out), c.want) << c.in;
    }
}

TEST(RealpathMt, Table) {
    // The test creates none of these directories, so the results come from the text alone. The
    // base counts as a directory with or without its final slash, a result that ends in "." or
    // ".." keeps a trailing slash, ".." at the root stays there, and an absolute second path
    // replaces the base.
    struct {
        const char *base, *rel, *want;
    } cases[] = {
        {"/a/b/", "..", "/a/"},
        {"/a/b", "..", "/a/"},
        {"/a/", "..", "/"},
        {"/", "..", "/"},
        {"/a/", ".", "/a/"},
        {"/a/", "b/../c", "/a/c"},
        {"/a/", "/x/./y", "/x/y"},
        {"/a/b/", "../../..", "/"},
    };
    char out[PATH_BUF_SIZE];
    for (auto &c : cases) {
        ASSERT_NE(realpath_mt(c.base, c.rel, out, sizeof(out)), nullptr) << c.base << " " << c.rel;
        EXPECT_STREQ(out, c.want) << c.base << " " << c.rel;
    }
}

TEST_F(PathOps, ChdirMt) {
    fs::create_directories(p("a/b"));
    put("a/file");
    char here[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    // The current directory is kept with a trailing slash, and successful changes must hand it
    // back in that form.
    std::string a = p("a") + "/";
    // Two rows leave the buffer as it was: naming a file returns 0 without moving, and naming a
    // missing entry returns -1. A return of 0 therefore does not prove that the directory changed.
    struct {
        std::string start, rel;
        int ret;
        std::string want;
    } cases[] = {
        {a, "b", 0, p("a/b/")},
        {p("a/b/"), "..", 0, a},
        {a, "file", 0, a},
        {"/", "..", 0, "/"},
        {a, "..", 0, root + "/"},
        {a, p("a/b"), 0, p("a/b/")},
        {a, "missing", -1, a},
    };
    for (auto &c : cases) {
        char cur[PATH_BUF_SIZE];
        // The buffer is both input and output, so every row starts from its own fresh copy.
        snprintf(cur, sizeof(cur), "%s", c.start.c_str());
        errno = 0;
        EXPECT_EQ(os_chdir_mt(cur, sizeof(cur), c.rel.c_str()), c.ret) << c.start << " " << c.rel;
        EXPECT_EQ(std::string(cur), c.want) << c.start << " " << c.rel;
        if (c.ret != 0) {
            EXPECT_EQ(os_verr_get(errno), VERR_PATH_NOT_FOUND);
        }
    }
    char now[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_STREQ(now, here);  // the process directory never moved
}

TEST_F(PathOps, RealpathIn) {
    put("d/f");
    // Called before os_realpath_in is used and paired with os_chdir_exit at the end; keep the
    // lookups between the two.
    ASSERT_EQ(os_chdir_init(), 0);
    char here[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    char out[PATH_BUF_SIZE] = "keep";
    EXPECT_EQ(std::string(os_realpath_in("f", p("d").c_str(), out, sizeof(out))), p("d/f"));
    // The successful call overwrote the buffer, so the marker is written again. When the base
    // directory is missing the old text must survive, unlike os_realpath_buf, which gives an empty
    // string on failure.
    snprintf(out, sizeof(out), "keep");
    EXPECT_STREQ(os_realpath_in("f", p("none").c_str(), out, sizeof(out)), "keep");
    char now[PATH_BUF_SIZE];
    ASSERT_NE(getcwd(now, sizeof(now)), nullptr);
    EXPECT_STREQ(now, here);
    os_chdir_exit();
}

TEST_F(PathOps, CreateFromAttributes) {
    // Fields in order: link text, type, mode, second mode, owner, group, access time, modification
    // time, and a last one left 0 here.
    os_file_attr dir = {nullptr, OS_FATTR_DIR, 0711, 0, getuid(), getgid(), 1000000000, 1100000000, 0};
    // Neither x nor x/y exists yet, so the call also has to make the missing parent.
    ASSERT_EQ(os_create_file_or_dir(p("x/y").c_str(), &dir), 0);
    struct stat st;
    ASSERT_EQ(stat(p("x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);

    // The file starts with 12 bytes, so the size of 0 checked below shows that existing content is
    // dropped.
    put("file", "old contents");
    os_file_attr file = {nullptr, OS_FATTR_FILE | OS_FATTR_F_MODE2, 0600, 0640, getuid(), getgid(),
                         1000000000, 1200000000, 0};
    ASSERT_EQ(os_create_file_or_dir(p("file").c_str(), &file), 0);
    ASSERT_EQ(stat(p("file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // left empty for the caller
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the second mode was chosen
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);

    // A link record replaces an empty directory by the link.
    fs::create_directory(p("ln"));
    // A link is the file type plus a flag, with its text in the first field. Nothing named "t"
    // exists, so the checks below must look at the link itself; stat would fail on it.
    os_file_attr ln = {"t", OS_FATTR_FILE | OS_FATTR_F_LINK, 0777, 0, getuid(), getgid(), 1000000000,
                       1300000000, 0};
    ASSERT_EQ(os_create_file_or_dir(p("ln").c_str(), &ln), 0);
    EXPECT_TRUE(fs::is_symlink(p("ln")));
    EXPECT_EQ(fs::read_symlink(p("ln")).string(), "t");
    ASSERT_EQ(lstat(p("ln").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);

    // The same record with the junction flag added must be refused, so the flag outweighs the
    // valid link data beside it.
    os_file_attr junc = ln;
    junc.type |= OS_FATTR_F_JUNCTION;
    errno = 0;
    EXPECT_EQ(os_create_file_or_dir(p("j").c_str(), &junc), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);
    EXPECT_EQ(os_create_junction("t", p("j2").c_str()), -1);

    // Attributes of a link never reach its target.
    put("target");
    // The target gets 1400000000 while ln carries 1300000000. Had the call followed l2, the
    // target's time would have changed to the latter.
    struct timespec keep[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p("target").c_str(), keep, 0), 0);
    ASSERT_EQ(symlink("target", p("l2").c_str()), 0);
    EXPECT_EQ(os_set_file_lstat(p("l2").c_str(), &ln), 0);
    ASSERT_EQ(stat(p("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
    EXPECT_EQ(os_set_file_lstat(p("none").c_str(), &ln), -1);
}

// Zero-separated word list from words, ended by an empty word.
std::string zz(std::initializer_list<std::string> words) {
    std::string s;
    for (auto &w : words) {
        s += w;
        // Added as a character, because appending the literal "\0" as a C string would add
        // nothing.
        s.push_back('\0');
    }
    // This extra zero is the closing empty word: {"a", "b"} becomes a, 0, b, 0, 0. An empty list
    // is a lone zero, which reads as an empty first word.
    s.push_back('\0');
    return s;
}

TEST_F(PathOps, SubStreamPaths) {
    put("f");
    os_file_attr a = {nullptr, OS_FATTR_FILE, 0644, 0, getuid(), getgid(), 0, 0, 0};
    // The list holds a file, the kind "X" for an extended attribute, and the attribute's name.
    std::string xa = zz({p("f"), "X", "user.a"});
    int r = os_create_path(xa.c_str(), &a);
    // Some file systems refuse user attributes. The skip leaves the whole test, so the plain path
    // checks further down do not run there either.
    if (r != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP))
        GTEST_SKIP() << "no user attributes here";
    ASSERT_EQ(r, 0);
    // With a size of 0 lgetxattr only reports the length: 0 means present but empty, while -1
    // after the removal means it is gone.
    EXPECT_EQ(lgetxattr(p("f").c_str(), "user.a", nullptr, 0), 0);  // empty value
    EXPECT_EQ(os_remove_path(xa.c_str(), 0), 0);
    EXPECT_EQ(lgetxattr(p("f").c_str(), "user.a", nullptr, 0), -1);

    struct {
        std::string list;
        int verr;
    } bad[] = {
        {zz({p("f"), "S", "s"}), VERR_NOT_SUPPORTED},
        {zz({p("f"), "X"}), VERR_INVALID_PARAMETER},
        {zz({}), VERR_INVALID_PARAMETER},
    };
    for (auto &c : bad) {
        errno = 0;
        EXPECT_EQ(os_create_path(c.list.c_str(), &a), -1);
        EXPECT_EQ(os_verr_get(errno), c.verr);
    }
    errno = 0;
    EXPECT_EQ(os_remove_path(zz({p("f"), "A", "s"}).c_str(), 0), -1);
    EXPECT_EQ(os_verr_get(errno), VERR_NOT_SUPPORTED);

    // A list of one word is an ordinary path, so the same two calls create and remove a plain
    // file.
    std::string one = zz({p("new")});
    EXPECT_EQ(os_create_path(one.c_str(), &a), 0);
    EXPECT_TRUE(fs::is_regular_file(p("new")));
    EXPECT_EQ(os_remove_path(one.c_str(), 1), 0);
    EXPECT_FALSE(fs::exists(p("new")));
    EXPECT_EQ(os_remove_path(zz({p("f")}).c_str(), 0), 0);
    EXPECT_FALSE(fs::exists(p("f")));
}

TEST_F(PathOps, SmallWrappers) {
    put("f");
    EXPECT_EQ(os_access(p("f").c_str(), F_OK), 0);
    EXPECT_EQ(os_access(p("none").c_str(), F_OK), -1);
    FILE *fp = os_fopen3(p("f").c_str(), "rb", 0);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(os_fopen(p("none").c_str(), "rb"), nullptr);
    // Creating a FIFO needs no privilege, unlike a device node, so this works for an ordinary
    // user.
    EXPECT_EQ(os_mknod(p("fifo").c_str(), S_IFIFO | 0600, 0), 0);
    EXPECT_TRUE(fs::is_fifo(p("fifo")));
    // Exactly the three letters and the terminating zero: the smallest buffer that fits.
    char out[4];
    EXPECT_STREQ(os_path_copy("abc", out, sizeof(out)), "abc");
    EXPECT_EQ(os_remove(p("fifo").c_str()), 0);
    fs::create_directory(p("d"));
    // os_remove takes an empty directory as well as the FIFO above.
    EXPECT_EQ(os_remove(p("d").c_str()), 0);
}

}  // namespace

namespace {
// Filled by log_spy and never emptied by it, so a test must clear it before it installs the
// callback.
std::vector<std::string> g_log_lines;
int log_spy(int, const char *, const char *file, int, const char *, int, const char *fmt, va_list ap) {
    // Longer messages are cut to 511 characters, which would make a comparison fail if the
    // temporary path were very long.
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    g_log_lines.push_back(std::string(file ? file : "") + "|" + buf);
    return 0;
}
}  // namespace

// Every step fails on a missing path, so each line shows up whoever runs it.
TEST_F(PathOps, SetFileLstatLogsItsSteps) {
    std::string miss = p("none");
    os_file_attr a = {};
    a.type = OS_FATTR_FILE;
    a.mode = 0644;
    // The ids only need to show up in the log text. The path does not exist, so no ownership is
    // changed.
    a.uid = 1;
    a.gid = 2;
    a.atime = 1000;
    a.mtime = 2000;
    g_log_lines.clear();
    log2_set_plugin_callback(nullptr, log_spy);
    int r = os_set_file_lstat(miss.c_str(), &a);
    // Taken out before the checks, so that later log output does not reach log_spy.
    log2_set_plugin_callback(nullptr, nullptr);
    EXPECT_EQ(r, -1);
    // Three lines for one call show that a failed step does not stop the next. Their order is part
    // of the check: on Linux a change of owner can clear set-id bits, so the mode has to be set
    // after it.
    std::vector<std::string> want = {
        "src/lib/libpal/os/os_file|lchown [" + miss + "] uid=1 gid=2 err: ",
        "src/lib/libpal/os/os_file|lchmod [" + miss + "] mode=0644 err: ",
        "src/lib/libpal/os/os_file|lutime [" + miss + "] err: ",
    };
    EXPECT_EQ(g_log_lines, want);
}
