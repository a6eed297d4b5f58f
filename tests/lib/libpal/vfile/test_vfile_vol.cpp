/*
 * Checks how the stream layer routes paths to archive volumes, using a fake driver in place of a
 * real archive reader. The driver serves the text "volume|inner path" as file content, so what
 * comes back through vzopen and vzread shows which volume was reached and which path it was given.
 * Mounts and unmounts are recorded in two global vectors, which the fixture empties when it resets
 * the layer before a test. A test that needs volumes registers the driver first, then either
 * mounts them and opens "0:x", or opens "/d/a.zip/f" and lets the layer mount the archive.
 */
#include "libpal/vfile/vfile_vol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/memory/pl_vector.h"

namespace {

// A volume driver whose files say which volume and inner path opened them.
struct fake_vol {
    // The path given to mount; it becomes the left half of the served text and the entry in
    // g_unmounted.
    std::string name;
};
struct fake_file {
    std::string text;
    size_t pos = 0;
};
static std::vector<std::string> g_mounted, g_unmounted;

// A path containing "bad" fails with handle 0 and is not recorded, so g_mounted lists successful
// mounts only.
static uintptr_t fv_mount(const char *path, errp_rec *errp, void *) {
    if (strstr(path, "bad")) {
        if (errp) errp->code = VERR_NOT_SUPPORTED;
        return 0;
    }
    g_mounted.push_back(path);
    return reinterpret_cast<uintptr_t>(new fake_vol{path});
}
static void fv_umount(uintptr_t v) {
    fake_vol *fv = reinterpret_cast<fake_vol *>(v);
    // The name is copied into the record before delete frees it.
    g_unmounted.push_back(fv->name);
    delete fv;
}
static uintptr_t fv_open(uintptr_t v, const char *path, uint32_t) {
    // Handle 0 is the driver's failure value, and no file object is allocated for it.
    if (strcmp(path, "missing") == 0) return 0;
    fake_vol *fv = reinterpret_cast<fake_vol *>(v);
    return reinterpret_cast<uintptr_t>(new fake_file{fv->name + "|" + path});
}
static int fv_close(uintptr_t h) {
    delete reinterpret_cast<fake_file *>(h);
    return 0;
}
static int64_t fv_seek(uintptr_t h, int64_t off, int whence) {
    fake_file *f = reinterpret_cast<fake_file *>(h);
    if (whence == 0) f->pos = static_cast<size_t>(off);
    if (whence == 1) f->pos += static_cast<size_t>(off);
    return static_cast<int64_t>(f->pos);
}
static ssize_t fv_read(uintptr_t h, void *buf, size_t n) {
    fake_file *f = reinterpret_cast<fake_file *>(h);
    // This test must come before the subtraction below: a position past the end would make the
    // unsigned difference wrap to a huge count.
    if (f->pos >= f->text.size()) return 0;
    n = std::min(n, f->text.size() - f->pos);
    memcpy(buf, f->text.data() + f->pos, n);
    f->pos += n;
    return static_cast<ssize_t>(n);
}
static vzfile_drv g_fv = {fv_mount, fv_umount, fv_open, fv_close, nullptr,
                          fv_seek,  fv_read,   nullptr, nullptr,  0};

static std::string slurp(VFILE *f) {
    std::string s;
    char b[256];
    size_t n;
    while ((n = vzread(b, 1, sizeof(b), f)) > 0) s.append(b, n);
    return s;
}

static std::string open_read(const std::string &path) {
    VFILE *f = vzopen(path.c_str(), "rb");
    // "<fail>" cannot be confused with served text, which contains a "|", so one string comparison
    // covers both outcomes.
    if (!f) return "<fail>";
    std::string s = slurp(f);
    vzclose(f);
    return s;
}

class VfileVolTest : public ::testing::Test {
protected:
    void SetUp() override {
        vzfile_exit();  // a clean layer: no driver, no volumes, no hooks
        vzfile_init();
        g_mounted.clear();
        g_unmounted.clear();
    }
    void TearDown() override { vzfile_exit(); }
    static std::string mount(const char *path) {
        // Receives the volume number as text, such as "0" for the first mount.
        char out[4096] = "";
        if (vzfile_vfs_mount(path, out, nullptr) != 0) return "<fail>";
        return out;
    }
};

TEST_F(VfileVolTest, NoDriverOpensArchivePathsLocally) {
    char tmpl[] = "/tmp/vfile_vol_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // A real directory named like an archive: with no driver registered, the path must reach the
    // plain file inside it.
    std::string dir = std::string(tmpl) + "/a.zip";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string file = dir + "/inner.txt";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(fd, "local", 5), 5);
    close(fd);
    EXPECT_EQ(open_read(file), "local");
    EXPECT_EQ(mount("/x.zip"), "<fail>");  // nothing to mount with
    std::string cmd = std::string("rm -rf ") + tmpl;
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST_F(VfileVolTest, MountUnmountLookup) {
    vzfile_vfs_set_drv(&g_fv);
    EXPECT_EQ(mount("A"), "0");
    EXPECT_EQ(mount("B"), "1");
    EXPECT_EQ(mount("C"), "2");
    EXPECT_EQ(mount("bad"), "<fail>");
    // The driver's VERR_NOT_SUPPORTED surfaces in the log as the text "Not supported."
    EXPECT_NE(strstr(log2_get_recent(nullptr), "mount [bad] error: Not supported."), nullptr);
    EXPECT_EQ(vzfile_vfs_count(), 3);

    EXPECT_EQ(open_read("0:x"), "A|x");
    EXPECT_EQ(open_read("2:dir/y"), "C|dir/y");
    EXPECT_EQ(open_read("3:x"), "<fail>");
    EXPECT_NE(strstr(log2_get_recent(nullptr), "vol_idx=3 > max_vol_count=3"), nullptr);
    EXPECT_EQ(open_read("1:missing"), "<fail>");
    EXPECT_TRUE(g_unmounted.empty());  // closing a "d:" stream keeps the volume

    // Unmounting the middle one renumbers those behind it.
    EXPECT_EQ(vzfile_vfs_umount("1"), 0);
    EXPECT_EQ(g_unmounted, std::vector<std::string>{"B"});
    EXPECT_EQ(vzfile_vfs_count(), 2);
    EXPECT_EQ(open_read("0:x"), "A|x");
    // C moved from number 2 to 1 when B went, which is why "2:x" fails next.
    EXPECT_EQ(open_read("1:x"), "C|x");
    EXPECT_EQ(open_read("2:x"), "<fail>");
    EXPECT_EQ(vzfile_vfs_umount("2"), -1);
    EXPECT_EQ(vzfile_vfs_umount("-1"), -1);

    // After all are gone no path reaches a dropped volume, and numbers
    // start again from 0.
    EXPECT_EQ(vzfile_vfs_umount_all(), 0);
    EXPECT_EQ(vzfile_vfs_count(), 0);
    // B from the single unmount above, plus A and C from this one.
    EXPECT_EQ(g_unmounted.size(), 3u);
    EXPECT_EQ(open_read("0:x"), "<fail>");
    EXPECT_EQ(vzfile_vfs_umount("0"), -1);
    EXPECT_EQ(mount("D"), "0");
    EXPECT_EQ(open_read("0:z"), "D|z");
}

TEST_F(VfileVolTest, ArchiveRoutes) {
    vzfile_vfs_set_drv(&g_fv);
    // The path splits at the first archive extension followed by a separator: "/d/a.zip/in.zip/f"
    // mounts "/d/a.zip" and passes on "in.zip/f". Upper case and a backslash separator count too.
    struct {
        const char *path;
        const char *want;
        const char *mounted;
    } cases[] = {
        {"/d/a.zip/in/f.txt", "/d/a.zip|in/f.txt", "/d/a.zip"},
        {"/d/A.ZIP\\f", "/d/A.ZIP|f", "/d/A.ZIP"},
        {"/d/b.7z/f", "/d/b.7z|f", "/d/b.7z"},
        {"/d/a.zip/in.zip/f", "/d/a.zip|in.zip/f", "/d/a.zip"},
        {"/d/a.zip/missing", "<fail>", "/d/a.zip"},
        {"/d/bad.zip/f", "<fail>", nullptr},
    };
    for (const auto &c : cases) {
        g_mounted.clear();
        g_unmounted.clear();
        EXPECT_EQ(open_read(c.path), c.want) << c.path;
        if (c.mounted) {
            EXPECT_EQ(g_mounted, std::vector<std::string>{c.mounted}) << c.path;
            // the stream's volume goes with the stream (or with the failed open)
            EXPECT_EQ(g_unmounted, std::vector<std::string>{c.mounted}) << c.path;
        } else {
            EXPECT_TRUE(g_mounted.empty());
        }
    }
    // ".zip" without a separator behind it is no archive route.
    vzfile_drv *d = nullptr;
    uintptr_t vol = 0;
    // The all-ones value means that the path is not an archive route, unlike the driver's 0 for a
    // failed open.
    EXPECT_EQ(vzfile_vfs_open("/d/a.zipper/f", 0, &d, &vol), static_cast<uintptr_t>(-1));
    EXPECT_EQ(vzfile_vfs_open("/d/plain.txt", 0, &d, &vol), static_cast<uintptr_t>(-1));
    EXPECT_EQ(vzfile_vfs_open("/d/x.zip", 0, &d, &vol), static_cast<uintptr_t>(-1));
}

TEST_F(VfileVolTest, CryptWithoutHooks) {
    VFILE *f = vzopen_str("abc");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(vzfile_has_crypt(), 0);
    EXPECT_EQ(vzfile_crypt_open(f, "aes", "k"), -1);
    EXPECT_EQ(f->crypt, 0u);
    EXPECT_EQ(vzfile_crypt_close(f), -1);
    // The refused crypt calls must leave the stream at its start and readable.
    EXPECT_EQ(slurp(f), "abc");
    vzclose(f);
}

TEST_F(VfileVolTest, RegistrationChecks) {
    // A copy is edited, so the table shared by the other tests keeps its mount function.
    vzfile_drv no_mount = g_fv;
    no_mount.mount = nullptr;
    EXPECT_DEATH(vzfile_vfs_set_drv(&no_mount), "drv->mount != NULL");
    EXPECT_DEATH(vzfile_set_crypt_func(nullptr, nullptr, nullptr), "_o!=NULL");
}

}  // namespace
