// The plug-in frame: an in-program record as a block driver (size clamps,
// size kinds, sync, driver information), and disk plug-ins loaded from the
// test shared objects (entry points, error codes, where they may load from).
#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "bd_test_env.h"
#include "libblock/bdrv_plugin.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"

namespace {

// The directory with the test shared objects comes from the build as a macro.
const std::string kPlugDir = VZ_TEST_PLUG_DIR;

// Searches the whole recent log, so text logged by an earlier step matches too. Tests that need to
// tell steps apart look for text with a path or an offset in it.
bool log_has(const char *text) { return strstr(log2_get_recent(NULL), text) != NULL; }

// ---- an in-program record over a memory buffer ----

struct mem_plug {
    // The device's whole content; its length is also the size the record reports.
    std::vector<uint8_t> data;
    int kind;
    // Counts calls of mp_sync, so a test can see that a sync got through to the record.
    int syncs = 0;
};


// Words in the URL choose the behaviour: "fail" refuses the open with a reason, "grow" makes a
// growable device, and anything else a fixed one. Each disk starts as 1000 bytes of 0xAB.
void *mp_open(const char *url, uint32_t, struct net_abort *, errp_rec *errp, const char *)
{
    if (strstr(url, "fail")) {
        ERRP_SET(errp, VERR_FILE_NOT_FOUND, "no such test disk");
        return NULL;
    }
    // The pointer returned is the handle passed to all the other functions, and mp_close deletes
    // it.
    auto *m = new mem_plug;
    m->data.assign(1000, 0xAB);
    m->kind = strstr(url, "grow") ? BD_PLUG_SIZE_GROWABLE : BD_PLUG_SIZE_FIXED;
    return m;
}
int mp_close(void *h)
{
    delete static_cast<mem_plug *>(h);
    return 0;
}
int64_t mp_fsize(void *h) { return (int64_t) static_cast<mem_plug *>(h)->data.size(); }
int mp_ss(void *) { return 512; }
int mp_kind(void *h) { return static_cast<mem_plug *>(h)->kind; }
// Stops at the current end of the data: 200 bytes asked at offset 900 of 1000 give 100.
int mp_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *m = static_cast<mem_plug *>(h);
    uint64_t n = off >= (int64_t)m->data.size() ? 0 : std::min<uint64_t>(len, m->data.size() - off);
    memcpy(buf, m->data.data() + off, n);
    return (int)n;
}
// Extends the buffer whenever a write passes the end, even for a fixed-size disk. A short write
// seen in the tests is therefore the work of the frame, not of this record.
int mp_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *m = static_cast<mem_plug *>(h);
    if ((uint64_t)off + len > m->data.size())
        m->data.resize(off + len);
    memcpy(m->data.data() + off, buf, len);
    return (int)len;
}
int mp_sync(void *h)
{
    static_cast<mem_plug *>(h)->syncs++;
    return 0;
}

// The two prefixes differ at the sixth character, so a tplugns URL is not taken by this probe and
// each record gets only its own URLs.
int mp_probe(const char *url, uint32_t, void *) { return strncmp(url, "tplug://", 8) == 0 ? 0 : -1; }
int mp_probe_nosync(const char *url, uint32_t, void *) { return strncmp(url, "tplugns://", 10) == 0 ? 0 : -1; }

// Builds the record in a local and returns it by value. drv.opaque is left unset, because it has
// to point at the record in its final place; SetUpTestSuite fills it in.
bd_plug_ops make_ops(const char *name, int (*probe)(const char *, uint32_t, void *), bool with_sync)
{
    bd_plug_ops o = {};
    o.kind = BD_PLUG_KIND_OPS;
    o.open = mp_open;
    o.close = mp_close;
    o.fsize = mp_fsize;
    o.sector_size = mp_ss;
    o.size_kind = mp_kind;
    o.pread = mp_pread;
    o.pwrite = mp_pwrite;
    // A null entry stands for an operation the record does not offer.
    o.sync = with_sync ? mp_sync : NULL;
    o.drv.type = BD_DRV_PLUGIN;
    o.drv.name = name;
    o.drv.probe = probe;
    // Called after the type, name and probe are set, on the driver part embedded in the record.
    comm_plugin_fill_drv(&o.drv);
    return o;
}

// Registration hands over the address of the driver inside each record, so the records are globals
// and outlive every test.
bd_plug_ops g_ops = make_ops("tplug", mp_probe, true);
bd_plug_ops g_ops_nosync = make_ops("tplugns", mp_probe_nosync, false);

class PlugFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Some tests look for log lines, so the level is lowered to let the detailed ones through.
        log2_set_level_str(NULL, "verb");
        // The driver part has to lead back to the full record, and only now is the record's
        // address final.
        g_ops.drv.opaque = &g_ops;
        g_ops_nosync.drv.opaque = &g_ops_nosync;
        // This set-up can run more than once in a process, for example when the tests are
        // repeated; the guard keeps the same records from being registered twice.
        static bool once = false;
        if (!once) {
            bd_plugin_register(&g_ops.drv);
            bd_plugin_register(&g_ops_nosync.drv);
            once = true;
        }
    }
    // The caller owns the device and must check for null, since the failure reported here does not
    // stop the test.
    bd_dev *open(const char *url, uint32_t flags = OS_O_RDWR)
    {
        errp_rec err = {};
        bd_dev *d = bd_open2s(url, flags, NULL, &err);
        EXPECT_NE(d, nullptr) << errp_msg(&err);
        return d;
    }
};

// A write to a fixed-size device is cut at its end. At 950 there is room for 50 of the 100 bytes;
// at 1000 nothing is written and nothing logged; at 1001 the offset is past the size, which also
// gives 0 but leaves a log line.
TEST_F(PlugFrame, FixedSizeWritesAreClampedToTheSize)
{
    bd_dev *d = open("tplug://disk");
    ASSERT_NE(d, nullptr);
    bdt_dev_closer c{d};
    EXPECT_EQ(bd_size(d), 1000);
    EXPECT_EQ(d->sector_size, 512);
    std::vector<uint8_t> buf(100, 0x11);
    struct {
        int64_t off;
        int want;
        bool logged;
    } cases[] = {{950, 50, false}, {1000, 0, false}, {1001, 0, true}, {0, 100, false}};
    for (auto &k : cases) {
        char line[64];
        // The offset is part of the text, so the line of one case cannot be taken for that of
        // another.
        snprintf(line, sizeof line, "roffset=%lld > fsize=1000", (long long)k.off);
        // Calls the driver's own function, not bd_pwrite, so that the cut is known to come from
        // the frame and not from the layer above.
        EXPECT_EQ(d->drv.pwrite(d, d->state, k.off, buf.data(), 100), k.want) << k.off;
        EXPECT_EQ(log_has(line), k.logged) << k.off;
    }
    // Reads stop at the size.
    std::vector<uint8_t> r(200);
    EXPECT_EQ(bd_pread(d, r.data(), 200, 900), 100);
    // The read began at 900, so r[49] is byte 949, still as it was, and r[50] is byte 950, the
    // first one written by the first case.
    EXPECT_EQ(r[49], 0xAB);
    EXPECT_EQ(r[50], 0x11);
    EXPECT_EQ(bd_pread(d, r.data(), 200, 1000), 0);
}

TEST_F(PlugFrame, GrowableDeviceWritesPastItsSizeButReadsStopThere)
{
    bd_dev *d = open("tplug://grow");
    ASSERT_NE(d, nullptr);
    bdt_dev_closer c{d};
    std::vector<uint8_t> buf(100, 0x22);
    EXPECT_EQ(d->drv.pwrite(d, d->state, 1500, buf.data(), 100), 100);
    std::vector<uint8_t> r(100);
    // The record now holds 1600 bytes and would return 100 here. The result of 0 shows that the
    // frame stops reads at the 1000 bytes it had before the write.
    EXPECT_EQ(d->drv.pread(d, d->state, 1500, r.data(), 100), 0);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_EXTENSIBLE);
    EXPECT_STREQ(info.drv_type, "tplug");
}

// The two devices differ only in whether their record has a sync function. With one, bd_sync
// reaches it exactly once; without one, it fails as not supported and does not pretend to succeed.
TEST_F(PlugFrame, ControlCodes)
{
    bd_dev *d = open("tplug://disk");
    bd_dev *n = open("tplugns://disk");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(n, nullptr);
    bdt_dev_closer c1{d}, c2{n};
    EXPECT_EQ(bd_sync(d), 0);
    // The device's state is the frame's handle, and its h is the pointer that mp_open returned.
    EXPECT_EQ(static_cast<mem_plug *>(static_cast<comm_plugin_handle *>(d->state)->h)->syncs, 1);
    EXPECT_EQ(bd_sync(n), -1);
    EXPECT_EQ(bd_last_errno(n), VERR_NOT_SUPPORTED);
    int64_t sz = 10;
    EXPECT_EQ(bd_ioctl(d, BLOCK_SET_SIZE, &sz, sizeof sz), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_SUPPORTED);
    EXPECT_EQ(bd_get_pack_type(d), 0);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_EQ(info.size_type, (uint32_t)BLOCK_SIZE_FIXED);
    EXPECT_EQ(info.kind, 6u);
    EXPECT_STREQ(info.drv_type, "tplug");
    EXPECT_EQ(info.size, 1000u);
}

// The code and text set by mp_open must reach the caller unchanged, not be replaced by a general
// open error.
TEST_F(PlugFrame, FailedOpenKeepsTheRecordsReason)
{
    errp_rec err = {};
    EXPECT_EQ(bd_open2s("tplug://fail", OS_O_RDONLY, NULL, &err), nullptr);
    EXPECT_EQ(err.code, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(errp_msg(&err), "no such test disk");
}

// ---- loaded plug-ins ----

// A private copy of a test plug-in in a directory of the given mode.
class PlugLoad : public ::testing::Test {
protected:
    // A fresh directory for each test, which holds the plug-in copies, disk images and conf files.
    std::string dir;
    void SetUp() override
    {
        log2_set_level_str(NULL, "verb");
        // mkdtemp replaces the Xs in place, so this must be a writable array and not a string
        // constant.
        char tmpl[] = "/tmp/vz_plug_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // Write permission is restored first, because files cannot be removed from a directory that a
    // test has made read-only.
    void TearDown() override { (void)!system(("chmod -R u+w '" + dir + "'; rm -rf '" + dir + "'").c_str()); }
    // Copies the named plug-in into a subdirectory and returns the full path. The modes are
    // parameters because the loader's decision depends on who else can write to the file and its
    // folders.
    std::string install(const std::string &so, const std::string &sub = "lib", mode_t dmode = 0755,
                        mode_t fmode = 0644)
    {
        std::string d = dir + "/" + sub;
        // The result is not checked, as a test may install twice into the same subdirectory. The
        // private mode is only for the copying.
        mkdir(d.c_str(), 0700);
        std::string dst = d + "/" + so + ".so";
        std::string cmd = "cp '" + kPlugDir + "/" + so + ".so' '" + dst + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        // Set explicitly after the copy, since the umask would strip the very bits some cases
        // need, such as 0664 or 0777. The directory gets its mode last, when nothing more has to
        // be written there.
        chmod(dst.c_str(), fmode);
        chmod(d.c_str(), dmode);
        return dst;
    }
    std::string disk(const std::string &name, uint64_t size)
    {
        std::string p = dir + "/" + name;
        bdt_write_pattern(p, size);
        return p;
    }
};

TEST_F(PlugLoad, EntryPointsBecomeADriver)
{
    // Loading looks up the plug-in's entry points and returns a driver record with the name and
    // extensions the plug-in gives. The tests use that record without registering it.
    bd_drv *d = libplugin_init(install("vz_test_plug").c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, BD_DRV_PLUGIN);
    EXPECT_STREQ(d->name, "vzbad");
    EXPECT_STREQ(d->exts, ".bad");
    EXPECT_EQ(d->support_open, 1);
    EXPECT_TRUE(log_has("vzbad plug-in ready"));  // logged through the host
    EXPECT_TRUE(log_has("loaded plugin ["));
    // One probe function serves all loaded plug-ins, and opaque tells it which one is being asked.
    // It takes only URLs with that plug-in's scheme.
    EXPECT_EQ(bdrv_plugin_probe("file:///x", 1, d->opaque), -1);
    EXPECT_EQ(bdrv_plugin_probe("vzbad:///x", 1, d->opaque), 0);
    EXPECT_TRUE(log_has("use plugin ["));
    libplugin_free(d);
}

// A plug-in without a sync entry point still loads and the failed lookup is only logged; one
// without pwrite is rejected altogether.
TEST_F(PlugLoad, OptionalSyncMayBeMissingButNotWrite)
{
    bd_drv *ns = libplugin_init(install("vz_test_plug_nosync").c_str());
    ASSERT_NE(ns, nullptr);
    EXPECT_TRUE(log_has("os_dlsym vz_disk_plug_sync failed"));
    libplugin_free(ns);
    EXPECT_EQ(libplugin_init(install("vz_test_plug_nopwrite").c_str()), nullptr);
    EXPECT_TRUE(log_has("os_dlsym vz_disk_plug_pwrite failed"));
}

// A plug-in runs inside the program, so it may be loaded only if no other user could replace it.
// The file, its folder and the folders above are checked.
TEST_F(PlugLoad, OnlyFromPlacesNobodyElseCanWrite)
{
    std::string good = install("vz_test_plug", "good");
    std::string open_dir = install("vz_test_plug", "open", 0777);
    std::string sticky_dir = install("vz_test_plug", "sticky", 01777);
    std::string group_file = install("vz_test_plug", "gfile", 0755, 0664);
    std::string link = dir + "/link.so";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // The inner folder and the file are not writable by others, but the folder above is 0777, so
    // someone could swap the inner folder for another one.
    std::string under_open = dir + "/open/inner";
    mkdir(under_open.c_str(), 0755);
    std::string deep = under_open + "/p.so";
    ASSERT_EQ(system(("cp '" + good + "' '" + deep + "'").c_str()), 0);
    std::string rel = "lib/vz_test_plug.so";
    struct {
        std::string path;
        bool ok;
        const char *why;
    } cases[] = {
        {good, true, ""},
        {link, true, ""},  // the link's target is what is checked and loaded
        {open_dir, false, "is writable by others"},
        {sticky_dir, false, "is writable by others"},  // sticky is not enough for its own folder
        {group_file, false, "is writable by others"},
        {deep, false, "is writable by others"},  // a folder above without the sticky bit
        {rel, false, "not an absolute path"},
        {dir + "/none.so", false, "cannot resolve"},
        {dir, false, "not a regular file"},
    };
    for (auto &k : cases) {
        char why[512] = "", real[4096] = "";
        EXPECT_EQ(libplugin_path_check(k.path.c_str(), real, sizeof real, why, sizeof why), k.ok ? 0 : -1)
            << k.path;
        EXPECT_NE(strstr(why, k.why), nullptr) << k.path << ": " << why;
        // The same paths go through the loader itself, to show that it makes this check and does
        // not leave it to its callers.
        bd_drv *d = libplugin_init(k.path.c_str());
        EXPECT_EQ(d != nullptr, k.ok) << k.path;
        if (!k.ok) {
            EXPECT_TRUE(log_has("refused")) << k.path;
        }
        // Also reached with a null pointer, for each path that was refused.
        libplugin_free(d);
    }
}

// The device over a loaded plug-in: data, media errors as the system's
// codes, fixed size, and a conf file naming what to load.
TEST_F(PlugLoad, DeviceThroughTheBlockLayer)
{
    std::string so = install("vz_test_plug");
    std::string ini = dir + "/plugins.ini";
    std::ofstream(ini) << "[bd_plugins_load]\n0 = " << so << "\n1 = relative/x.so\n";
    // One refused entry does not fail the whole load: the result is 0 although the relative path
    // is turned down. Only a conf file that cannot be read gives -1.
    ASSERT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    EXPECT_TRUE(log_has(("bd_plug_list=[" + so + "|relative/x.so]").c_str()));
    EXPECT_TRUE(log_has("plugin [relative/x.so] refused"));
    EXPECT_EQ(bd_load_conf_plugins((dir + "/none.ini").c_str()), -1);

    std::string img = disk("d.img", 64 * 512);
    // The bad option lists sectors that fail, singly or as a range: here 3, 10 and 11.
    std::string url = "vzbad://" + img + "?bad=3,10-11";
    errp_rec err = {};
    bd_dev *d = bd_open2s(url.c_str(), OS_O_RDONLY, NULL, &err);
    ASSERT_NE(d, nullptr) << errp_msg(&err);
    bdt_dev_closer c{d};
    EXPECT_EQ(bd_dev_drv_type(d), BD_DRV_PLUGIN);
    EXPECT_STREQ(bd_dev_drv_name(d), "vzbad");
    EXPECT_EQ(bd_size(d), 64 * 512);
    std::vector<uint8_t> buf(1024);
    struct {
        int64_t off;
        uint32_t len;
        int want;
    } cases[] = {{0, 1024, 1024}, {2 * 512, 1024, -1}, {4 * 512, 1024, 1024}, {11 * 512, 512, -1},
                 {12 * 512, 512, 512}, {63 * 512, 1024, 512}, {64 * 512, 512, 0}};
    // A read fails as a whole if any sector in it is bad: 1024 bytes from sector 2 also touch
    // sector 3 and give -1, while sectors 4 and 5 are fine. From sector 63 only 512 bytes remain
    // of the 64 sectors, and at sector 64 the result is 0.
    for (auto &k : cases) {
        int r = bd_pread(d, buf.data(), k.len, k.off);
        EXPECT_EQ(r, k.want) << k.off;
        if (r < 0) {
            EXPECT_EQ(bd_last_errno(d), VERR_DEV_IO_ERROR) << k.off;  // EIO as a media error
        } else if (r > 0) {
            // The first byte must be that of the image at the same offset, which shows that the
            // plug-in read from the right place.
            EXPECT_EQ(buf[0], bdt_byte(k.off));
        }
    }
    // A plug-in's other error numbers map as the system's.
    bd_dev *e = bd_open2s(("vzbad://" + img + "?bad=0&errno=13").c_str(), OS_O_RDONLY, NULL, &err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(bd_pread(e, buf.data(), 512, 0), -1);
    // 13 is the value of EACCES on Linux, so the device must report the code that the system's
    // error maps to, not the media error.
    EXPECT_EQ(bd_last_errno(e), os_verr_get(EACCES));
    // Closed by hand because this device, unlike d, has no closer.
    bd_close(e);
    // The plug-in's own reason reaches the caller when its open fails.
    EXPECT_EQ(bd_open2s(("vzbad://" + dir + "/none.img").c_str(), OS_O_RDONLY, NULL, &err), nullptr);
    // Only the start of the plug-in's message is matched, so the rest of the text is free to vary.
    EXPECT_NE(strstr(errp_msg(&err), "vzbad: cannot open"), nullptr);
}

}  // namespace
