/*
 * Checks directory listing, creation, removal and pruning against real files. Every test gets a
 * fresh directory under /tmp from the fixture, which deletes it afterwards. Most listing tests go
 * through read_all, which opens a directory, copies each entry into a map and checks that the
 * reading ended without an error; the tests then look entries up by name. Tests that change the
 * umask or the working directory put them back, since both belong to the whole process.
 */
#include "libpal/os/os_dir.h"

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
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class Dir : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override {
        char t[] = "/tmp/fsops_di_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        // Links in the path are resolved here because the tests compare it with absolute link
        // targets and opened paths that come back resolved.
        root = fs::canonical(t).string();
    }
    void TearDown() override { fs::remove_all(root); }
    std::string p(const std::string &rel) const { return root + "/" + rel; }
    // Makes missing parent directories first, so a test can name a nested file directly. An
    // existing file is overwritten.
    void put(const std::string &rel, const std::string &data = "x") const {
        fs::create_directories(fs::path(p(rel)).parent_path());
        std::ofstream(p(rel), std::ios::binary) << data;
    }
};

// Copies of an entry's fields, so that results can be used after the directory is closed. An entry
// that is no link has an empty link text, not a null one.
struct Seen {
    uint32_t type;
    std::string link;
    uint64_t size;
};

std::map<std::string, Seen> read_all(const std::string &path, uint32_t flags, const char *filter = nullptr) {
    std::map<std::string, Seen> m;
    os_dir *d = os_opendir_ex(path.c_str(), filter, flags);
    // ASSERT macros return without a value and cannot be used in a function that returns a map,
    // hence EXPECT and an explicit return.
    EXPECT_NE(d, nullptr);
    if (!d)
        return m;
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;)
        m[e->name] = {e->type, e->link, e->size};
    EXPECT_EQ(errno, 0);  // the end, not a failure
    os_closedir(d);
    return m;
}

TEST_F(Dir, EntryTypes) {
    fs::create_directories(p("a/inner"));
    fs::create_directory(p("c"));
    put("b", "12345");
    ASSERT_EQ(symlink("c", p("l").c_str()), 0);
    ASSERT_EQ(symlink("b", p("lf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", p("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(p("fifo").c_str(), 0600), 0);

    auto m = read_all(root, OS_DIR_F_SUBDIR | OS_DIR_F_LINK_ABS);
    // The low digits give the kind: 1 directory, 2 file, 3 for the fifo. 0x100 marks a link and
    // 0x1000 a directory that holds another one. So "a", with "inner" in it, is 0x1001, the empty
    // "c" is 1, and "l", a link to a directory, is 0x101. A dangling link counts as a link to a
    // file and still gets an absolute target.
    struct {
        const char *name;
        uint32_t type;
        std::string link;
    } want[] = {
        {".", 0x1001, ""},
        {"a", 0x1001, ""},
        {"b", 2, ""},
        {"c", 1, ""},
        {"l", 0x101, p("c")},
        {"lf", 0x102, p("b")},
        {"dangling", 0x102, p("nowhere")},
        {"fifo", 3, ""},
    };
    for (auto &w : want) {
        ASSERT_TRUE(m.count(w.name)) << w.name;
        EXPECT_EQ(m[w.name].type, w.type) << w.name;
        EXPECT_EQ(m[w.name].link, w.link) << w.name;
    }
    EXPECT_EQ(m["b"].size, 5u);
    EXPECT_TRUE(m.count(".."));
    // Without the absolute flag the target is as stored; no subdir marks.
    auto r = read_all(root, 0);
    EXPECT_EQ(r["l"].link, "c");
    EXPECT_EQ(r["a"].type, 1u);
}

TEST_F(Dir, SubdirTestIgnoresLinks) {
    fs::create_directory(p("only_link"));
    fs::create_directory(p("target"));
    ASSERT_EQ(symlink(p("target").c_str(), p("only_link/l").c_str()), 0);
    put("only_link/f");
    // Neither a file nor a link to a directory counts as a subdirectory. The answer is 0 for none,
    // 1 for at least one, and -1 if the path is missing or is a file.
    EXPECT_EQ(os_dir_is_has_subdir(p("only_link").c_str()), 0);
    fs::create_directory(p("only_link/real"));
    EXPECT_EQ(os_dir_is_has_subdir(p("only_link").c_str()), 1);
    EXPECT_EQ(os_dir_is_has_subdir(p("none").c_str()), -1);
    EXPECT_EQ(os_dir_is_has_subdir(p("only_link/f").c_str()), -1);
}

TEST_F(Dir, SparseMark) {
    int fd = open(p("holey").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way sets its size to 1 MiB without writing data, which leaves one
    // large hole.
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    put("dense", std::string(8192, 'd'));
    int dfd = open(p("dense").c_str(), O_RDONLY);
    fsync(dfd);  // allocation visible in st_blocks
    close(dfd);
    auto m = read_all(root, 0);
    EXPECT_EQ(m["holey"].type, uint32_t(OS_STAT_FILE | OS_STAT_F_SPARSE));
    EXPECT_EQ(m["dense"].type, uint32_t(OS_STAT_FILE));
}

TEST_F(Dir, FilterAndXattr) {
    put("a.log");
    put("b.log");
    put("c.txt");
    auto m = read_all(root, 0, "*.log");
    // The filter applies to "." and ".." as well, so just the two logs are left.
    EXPECT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.count("a.log") && m.count("b.log"));
    // A bar separates alternative patterns: "*.txt" brings c.txt and "a.*" brings a.log.
    auto both = read_all(root, 0, "*.txt|a.*");
    EXPECT_EQ(both.size(), 2u);

    if (setxattr(p("c.txt").c_str(), "user.k", "abc", 3, 0) != 0)
        GTEST_SKIP() << "no user attributes here";
    os_dir *d = os_opendir_ex(root.c_str(), "c.txt", OS_DIR_F_XATTR);
    ASSERT_NE(d, nullptr);
    os_dirent *e = os_readdir(d);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->xattr, nullptr);
    // The line holds the attribute's name, a mark and the length of its value, 3 for "abc"; the
    // value itself is not included.
    EXPECT_STREQ(e->xattr, "user.k\tX\t3\n");
    EXPECT_EQ(os_readdir(d), nullptr);
    os_closedir(d);
}

TEST_F(Dir, TellAndSeek) {
    for (int i = 0; i < 5; i++)
        put("f" + std::to_string(i));
    os_dir *d = os_opendir(root.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> order;
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;)
        order.push_back(e->name);
    // Five files plus "." and "..".
    ASSERT_EQ(order.size(), 7u);
    EXPECT_EQ(os_dir_tell(d), 7u);

    // Positions count entries from 0, and the order recorded above holds for the reopened stream
    // as long as nothing changes in the directory. After the seek to 0 and three reads the
    // position is 3; the seek to 5 then makes order[5] the next entry.
    EXPECT_EQ(os_dir_seek(d, 0), 0);  // behind: the stream reopens
    EXPECT_EQ(std::string(os_readdir(d)->name), order[0]);
    os_readdir(d);
    os_readdir(d);
    EXPECT_EQ(os_dir_tell(d), 3u);
    EXPECT_EQ(os_dir_seek(d, 5), 0);  // ahead
    EXPECT_EQ(std::string(os_readdir(d)->name), order[5]);
    // Seeking beyond the 7 entries succeeds and the position reads back as 100; only the next read
    // shows the end. A seek back still works from there.
    EXPECT_EQ(os_dir_seek(d, 100), 0);  // past the end
    EXPECT_EQ(os_dir_tell(d), 100u);
    EXPECT_EQ(os_readdir(d), nullptr);
    EXPECT_EQ(os_dir_seek(d, 1), 0);
    EXPECT_EQ(std::string(os_readdir(d)->name), order[1]);
    os_closedir(d);
}

TEST_F(Dir, OpenThroughLinkAndFailures) {
    fs::create_directory(p("real"));
    put("real/x");
    ASSERT_EQ(symlink("real", p("ln").c_str()), 0);
    os_dir *d = os_opendir(p("ln").c_str());
    ASSERT_NE(d, nullptr);
    // The path kept is that of the directory the link leads to, not the one passed in.
    EXPECT_EQ(std::string(os_dir_get_path(d)), p("real"));
    os_closedir(d);
    put("file");
    errno = 0;
    EXPECT_EQ(os_opendir(p("file").c_str()), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(os_opendir(p("none").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Dir, MountPointMark) {
    struct stat r, proc;
    // Equal device numbers mean that /proc lies on the root file system and has no mount to
    // detect.
    if (stat("/", &r) != 0 || stat("/proc", &proc) != 0 || r.st_dev == proc.st_dev)
        GTEST_SKIP() << "/proc is no mount point here";
    auto m = read_all("/", OS_DIR_F_MOUNT);
    // A mount point carries the link flag although it is a directory, and "." as its link text, so
    // callers must not take the flag alone for a symbolic link.
    EXPECT_EQ(m["proc"].type, uint32_t(OS_STAT_DIR | OS_STAT_F_LINK));
    EXPECT_EQ(m["proc"].link, ".");
}

TEST_F(Dir, SingleEntry) {
    fs::create_directories(p("d/sub"));
    put("f", "abc");
    ASSERT_EQ(symlink("f", p("l").c_str()), 0);
    os_dirent e;
    // The trailing slash must not lead to an empty name.
    ASSERT_EQ(os_ldirent((p("d") + "/").c_str(), OS_DIR_F_SUBDIR, &e), 0);
    EXPECT_STREQ(e.name, "d");
    EXPECT_EQ(e.type, uint32_t(OS_STAT_DIR | OS_STAT_F_SUBDIR));
    ASSERT_EQ(os_ldirent(p("f").c_str(), 0, &e), 0);
    EXPECT_EQ(e.type, uint32_t(OS_STAT_FILE));
    EXPECT_EQ(e.size, 3u);
    ASSERT_EQ(os_ldirent(p("l").c_str(), OS_DIR_F_LINK_ABS, &e), 0);
    EXPECT_EQ(e.type, uint32_t(OS_STAT_FILE | OS_STAT_F_LINK));
    EXPECT_EQ(std::string(e.link), p("f"));
    EXPECT_EQ(os_ldirent(p("none").c_str(), 0, &e), -1);
}

TEST_F(Dir, ExistAndMkdir) {
    put("file");
    // 1 is a directory, 0 something else that exists, -1 nothing there. The code must therefore be
    // compared with 1, not used as a truth value.
    struct {
        const char *rel;
        int want;
    } cases[] = {{"", 1}, {"file", 0}, {"none", -1}};
    for (auto &c : cases)
        EXPECT_EQ(os_dir_exist(p(c.rel).c_str()), c.want) << c.rel;

    // A fixed umask makes the expected permissions independent of the environment the tests run
    // in.
    mode_t old = umask(022);
    EXPECT_EQ(os_mkdir(p("m").c_str(), 0700), 0);
    EXPECT_EQ(fs::status(p("m")).permissions(), fs::perms(0700));
    EXPECT_EQ(os_mkdir_default(p("m").c_str()), 0);  // already there
    errno = 0;
    // An existing directory is a success, but a file in its place is an error, reported as EACCES
    // and not EEXIST.
    EXPECT_EQ(os_mkdir_default(p("file").c_str()), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(os_mkdir_owner(p("o").c_str(), 0750, getuid(), getgid()), 0);
    EXPECT_EQ(os_mkdir(p("no/parent").c_str(), 0755), -1);
    EXPECT_EQ(os_rmdir(p("m").c_str()), 0);
    EXPECT_EQ(os_rmdir(p("m").c_str()), -1);
    umask(old);
}

TEST_F(Dir, Mkdirs) {
    mode_t old = umask(022);
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof(here)), nullptr);
    // The relative paths below are resolved against the working directory, so it moves into the
    // test's own directory and back before that is deleted.
    ASSERT_EQ(chdir(root.c_str()), 0);
    EXPECT_EQ(os_mkdirs("a/b/c"), 0);
    EXPECT_EQ(os_mkdirs("a/b/c"), 0);
    for (const char *d : {"a", "a/b", "a/b/c"})
        EXPECT_EQ(fs::status(p(d)).permissions(), fs::perms(0755)) << d;
    EXPECT_EQ(os_mkdirs("a/b/c/"), 0);
    ASSERT_EQ(chdir(here), 0);

    EXPECT_EQ(os_mkdirs(p("x\\y").c_str()), 0);  // either separator
    EXPECT_TRUE(fs::is_directory(p("x/y")));
    put("file");
    EXPECT_EQ(os_mkdirs(p("file/sub").c_str()), -1);
    // A file as the last component fails just as one in the middle does.
    EXPECT_EQ(os_mkdirs(p("file").c_str()), -1);

    EXPECT_EQ(os_mkdirs_parent(p("q/r/leaf").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(p("q/r")));
    EXPECT_FALSE(fs::exists(p("q/r/leaf")));
    // A bare name has no parent part, which is an error, and nothing is created. The parent of
    // "/at_root" is the root, which exists, so that call succeeds.
    EXPECT_EQ(os_mkdirs_parent("bare_name_only"), -1);
    EXPECT_FALSE(fs::exists("bare_name_only"));
    EXPECT_EQ(os_mkdirs_parent("/at_root"), 0);
    umask(old);
}

TEST_F(Dir, KeepNewest) {
    fs::create_directory(p("dumps"));
    for (int i = 10; i < 22; i++)
        put("dumps/core_" + std::to_string(i));
    put("dumps/other.txt");
    fs::create_directory(p("dumps/core_00_dir"));
    // A link that sorts first: the link goes, never the file it names.
    put("outside/precious", "keep me");
    ASSERT_EQ(symlink(p("outside/precious").c_str(), p("dumps/core_01").c_str()), 0);

    // Age is judged by name: the link core_01 was made last but still goes first. Of the 13
    // matching files and links the ten highest names, core_12 to core_21, stay, and core_01,
    // core_10 and core_11 go. The directory matches the pattern too but is not removed.
    EXPECT_EQ(os_dir_keep_newest(p("dumps").c_str(), "core_*", 10), 0);
    std::set<std::string> left;
    for (auto &e : fs::directory_iterator(p("dumps")))
        left.insert(e.path().filename().string());
    std::set<std::string> want = {"other.txt", "core_00_dir"};
    for (int i = 12; i < 22; i++)
        want.insert("core_" + std::to_string(i));
    EXPECT_EQ(left, want);
    EXPECT_TRUE(fs::is_regular_file(p("outside/precious")));

    // Fewer than 20 matches are left, so nothing goes; core_12 would be the first to disappear.
    EXPECT_EQ(os_dir_keep_newest(p("dumps").c_str(), "core_*", 20), 0);
    EXPECT_EQ(fs::is_regular_file(p("dumps/core_12")), true);
    EXPECT_EQ(os_dir_keep_newest(p("none").c_str(), "*", 1), -1);
}

}  // namespace
