// The overlay's two names (the "wcache" option and ".vzi" project files),
// its probe, default cache names, the project file it writes (exact text,
// mode 0600, no secret), the source's identity, and which options act on
// the overlay device rather than on its source.
#include <sys/stat.h>

#include <fstream>

#include "../libblock/bd_test_env.h"
#include "liblog/log2.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/url_parser.h"
#include "libvzi/fcache.h"
#include "libvzi/libvzi.h"

namespace {

constexpr uint32_t MiB = 1u << 20;

std::string slurp(const std::string &path)
{
    auto v = bdt_read_file(path);
    return std::string(v.begin(), v.end());
}

bool log_has(const char *text) { return strstr(log2_get_recent(NULL), text) != NULL; }

std::string crc_name(const std::string &text)
{
    char b[32];
    snprintf(b, sizeof b, "%x", hash_crc32(text.data(), text.size(), 0));
    return b;
}

class Vzi : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        log2_set_level_str(NULL, "dbg");
        char tmpl[] = "/tmp/vz_vzi_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        mkdir(p("cache").c_str(), 0700);
        setenv("VZ_CACHE", p("cache").c_str(), 1);
        bdt_write_pattern(p("src.img"), 2 * MiB);
    }
    void TearDown() override
    {
        unsetenv("VZ_CACHE");
        (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string p(const std::string &n) const { return dir + "/" + n; }
    bd_dev *open(const std::string &url, uint32_t flags = OS_O_RDWR, errp_rec *err = nullptr)
    {
        errp_rec e = {};
        bd_dev *d = bd_open2s(url.c_str(), flags | BD_O_PROBE, NULL, err ? err : &e);
        if (err == nullptr) {
            EXPECT_NE(d, nullptr) << url << ": " << errp_msg(&e);
        }
        return d;
    }
    void write_at(bd_dev *d, int64_t off, uint8_t v, uint32_t len = 512)
    {
        std::vector<uint8_t> b(len, v);
        EXPECT_EQ(bd_pwrite(d, b.data(), len, off), (int)len) << bd_last_error(d);
    }
    uint8_t byte_at(bd_dev *d, int64_t off)
    {
        std::vector<uint8_t> b(512);
        EXPECT_EQ(bd_pread(d, b.data(), 512, off), 512) << bd_last_error(d);
        return b[0];
    }
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(Vzi, Probe)
{
    struct {
        const char *url;
        int want;
    } cases[] = {
        {"/x/disk.img?wcache", 0},      {"/x/disk.img?wcache=", 0},    {"/x/disk.img?wcache=memory", 0},
        {"dev://umem_disk?size=1&wcache=a", 0}, {"dev://umem_disk?size=1", -1}, {"/x/p.vzi", 0},
        {"/x/P.VZI", 0},                {"/x/p.vzi?vol_idx=1", 0},     {"/x/disk.img", -1},
        {"/x/vzi", -1},                 {"http://h/p.vzi", -1},
    };
    for (auto &k : cases)
        EXPECT_EQ(bdrv_vzi_probe(k.url, 1, NULL), k.want) << k.url;
}

TEST_F(Vzi, DefaultCacheNameAndTheProjectBesideIt)
{
    char name[64];
    ASSERT_EQ(vzi_cache_name("abc", name, sizeof name), 0);
    EXPECT_STREQ(name, "352441c2.cache");

    std::string caller = p("src.img") + "?wcache=&flags=rw&vol_idx=0";
    bd_dev *d = open(caller);
    ASSERT_NE(d, nullptr);
    write_at(d, 4096, 0xAA);
    bd_close(d);
    std::string base = p("cache/") + crc_name(caller);
    EXPECT_TRUE(bdt_exists(base + ".cache"));
    ASSERT_TRUE(bdt_exists(base + ".vzi"));
    EXPECT_EQ(mode_of(base + ".vzi"), 0600u);
    EXPECT_EQ(mode_of(base + ".cache"), 0600u);
    struct stat st;
    ASSERT_EQ(stat(p("src.img").c_str(), &st), 0);
    EXPECT_EQ(slurp(base + ".vzi"), "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=" + p("src.img") +
                                        "?vol_idx=0\ncache_file=" + crc_name(caller) + ".cache\nraw_id=" + p("src.img") +
                                        "\nraw_size=2097152\nraw_dev=" + std::to_string(st.st_dev) +
                                        "\nraw_ino=" + std::to_string(st.st_ino) + "\n");
    // The project opens the same overlay.
    d = open(base + ".vzi");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 4096), 0xAA);
    EXPECT_EQ(byte_at(d, 8192), bdt_byte(8192));
    bd_close(d);
    EXPECT_EQ(bdt_read_file(p("src.img"))[4096], bdt_byte(4096));
}

// "cache.vzi" as the cache's own name: the project beside it must not be
// written over the cache.
TEST_F(Vzi, CacheNamedLikeAProject)
{
    bd_dev *d = open(p("src.img") + "?wcache=" + p("c.vzi"));
    ASSERT_NE(d, nullptr);
    write_at(d, 0, 0x61);
    bd_close(d);
    EXPECT_EQ(slurp(p("c.vzi")).substr(0, 4), "VZI1");
    EXPECT_TRUE(bdt_exists(p("c.vzi.vzi")));
    d = open(p("src.img") + "?wcache=" + p("c.vzi"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 0), 0x61);
    bd_close(d);
}

TEST_F(Vzi, ProjectForm)
{
    // Relative source and cache, next to the project; the project URL's
    // options reach the source.
    mkdir(p("proj").c_str(), 0700);
    ASSERT_EQ(system(("cp '" + p("src.img") + "' '" + p("proj/disk.img") + "'").c_str()), 0);
    std::ofstream(p("proj/a.vzi")) << "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=disk.img\ncache_file=a.cache\n";
    bd_dev *d = open(p("proj/a.vzi") + "?sector_size=1024");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size, 1024);  // the source's, from the option
    write_at(d, 1024, 0x10, 1024);
    bd_close(d);
    EXPECT_TRUE(bdt_exists(p("proj/a.cache")));
    // A new cache records its source in the project.
    std::string proj = slurp(p("proj/a.vzi"));
    EXPECT_NE(proj.find("raw_id=" + p("proj/disk.img")), std::string::npos) << proj;
    d = open(p("proj/a.vzi"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sector_size, 1024);  // now the cache's
    std::vector<uint8_t> b(1024);
    EXPECT_EQ(bd_pread(d, b.data(), 1024, 1024), 1024);
    EXPECT_EQ(b[0], 0x10);
    bd_close(d);

    struct {
        const char *text;
        int code;
        const char *msg;
    } bad[] = {
        {"[base]\ntype=cache_rfile\n", VERR_INVALID_PARAMETER, "Unsupported type=[cache_rfile]"},
        {"[base]\n", VERR_INVALID_PARAMETER, "Unsupported type=[]"},
        {"[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=none.img\n", VERR_FILE_NOT_FOUND, "No such file"},
    };
    for (auto &k : bad) {
        std::ofstream(p("proj/b.vzi"), std::ios::trunc) << k.text;
        errp_rec e = {};
        EXPECT_EQ(open(p("proj/b.vzi"), OS_O_RDWR, &e), nullptr) << k.text;
        EXPECT_NE(strstr(errp_msg(&e), k.msg), nullptr) << errp_msg(&e);
    }
    errp_rec e = {};
    EXPECT_EQ(open(p("proj/none.vzi"), OS_O_RDWR, &e), nullptr);
    EXPECT_TRUE(log_has("conf_load ["));
}

// "flags", "sector_off" and "vol_idx" shape the overlay device: the
// source is opened whole, or the window would apply twice.
TEST_F(Vzi, WindowOptionsActOnTheOverlay)
{
    bd_dev *d = open(p("src.img") + "?wcache=memory&sector_off=2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), 2 * (int64_t)MiB - 1024);
    EXPECT_EQ(byte_at(d, 0), bdt_byte(1024));
    bd_close(d);
    struct {
        const char *raw;
        const char *want;
    } cases[] = {
        {"/d/x.img?wcache=c&flags=rw&sector_off=2&vol_idx=1&sector_size=4096",
         "/d/x.img?sector_size=4096"},
        {"/d/x.img?alg=aes&key=00112233&wcache=memory&wcache_read=1&wcache_max_size=1M", "/d/x.img"},
        {"vzp://u:pw@h/d?wcache=&read_timeout=3", "vzp://u:pw@h/d?read_timeout=3"},
    };
    for (auto &k : cases) {
        libfcache_param prm = {};
        prm.raw_file = k.raw;
        char out[URL_BUF_SIZE];
        ASSERT_EQ(libfcache_source_url(&prm, out, sizeof out), 0);
        EXPECT_STREQ(out, k.want);
    }
    // Project form: the extra options, less the overlay's.
    libfcache_param prm = {};
    prm.raw_file = "disk.img";
    prm.project = "/p/q.vzi?vol_idx=2&alg=aes&key=01&x=1";
    prm.extra_opts = "vol_idx=2&alg=aes&key=01&x=1";
    char out[URL_BUF_SIZE];
    ASSERT_EQ(libfcache_source_url(&prm, out, sizeof out), 0);
    EXPECT_STREQ(out, "/p/disk.img?x=1");
}

TEST_F(Vzi, PartitionOfAnOverlay)
{
    if (system("command -v sgdisk >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no sgdisk";
    bdt_write_pattern(p("disk.img"), 4 * MiB);
    ASSERT_EQ(system(("sgdisk -n 1:2048:4095 -n 2:4096:6143 '" + p("disk.img") + "' >/dev/null").c_str()), 0);
    auto before = bdt_read_file(p("disk.img"));
    bd_dev *d = open(p("disk.img") + "?wcache=part.cache&vol_idx=2");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bd_size(d), (int64_t)MiB);
    EXPECT_EQ(byte_at(d, 0), before[2 * MiB]);
    write_at(d, 0, 0x99);
    bd_close(d);
    EXPECT_TRUE(bdt_read_file(p("disk.img")) == before);
    d = open(p("disk.img") + "?wcache=part.cache");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 2 * MiB), 0x99);
    bd_close(d);
}

// A plain path with a write cache goes to the overlay even when the open
// does not look inside images: the file itself must stay as it is.
TEST_F(Vzi, PlainOpenWithCacheNeverTouchesTheFile)
{
    auto before = bdt_read_file(p("src.img"));
    errp_rec e = {};
    bd_dev *d = bd_open2s((p("src.img") + "?wcache=plain.cache").c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC, NULL, &e);
    ASSERT_NE(d, nullptr) << errp_msg(&e);
    EXPECT_STREQ(bd_dev_drv_name(d), "vzi");
    write_at(d, 0, 0x01);
    bd_close(d);
    EXPECT_TRUE(bdt_read_file(p("src.img")) == before);
}

TEST_F(Vzi, ProjectSourcesHoldNoSecret)
{
    struct {
        const char *src;
        const char *want;
        int dropped;
    } cases[] = {
        {"/d/x.img?wcache=c&flags=rw&vol_idx=1", "/d/x.img?vol_idx=1", 0},
        {"/d/x.img?alg=aes&key=00112233&wcache=", "/d/x.img", 1},
        {"/d/x.img?passwd=s3&token=t&wcache=", "/d/x.img", 1},
        {"vzp://alice:s3cret@host:9000/dev/sda?wcache=&pack=1", "vzp://alice@host:9000/dev/sda?pack=1", 1},
        {"vzp://alice@host/dev/sda?wcache=", "vzp://alice@host/dev/sda", 0},
        {"///office/dev/sda?wcache=", "///office/dev/sda", 0},
    };
    for (auto &k : cases) {
        char out[URL_BUF_SIZE];
        int dropped = -1;
        ASSERT_EQ(vzi_proj_source(k.src, out, sizeof out, &dropped), 0) << k.src;
        EXPECT_STREQ(out, k.want);
        EXPECT_EQ(dropped, k.dropped) << k.src;
    }
    // Through an open: the project written beside the cache keeps none.
    bd_dev *d = open(p("src.img") + "?wcache=s.cache&passwd=hunter2&auth_token=abc");
    ASSERT_NE(d, nullptr);
    bd_close(d);
    std::string proj = slurp(p("cache/s.vzi"));
    EXPECT_EQ(proj.find("hunter2"), std::string::npos) << proj;
    EXPECT_EQ(proj.find("abc"), std::string::npos) << proj;
    EXPECT_NE(proj.find("raw_file=" + p("src.img") + "\n"), std::string::npos) << proj;
    EXPECT_TRUE(log_has("holds no password or key"));
    // Line breaks would start lines of their own.
    EXPECT_EQ(vzi_create_wcache_proj(p("x.vzi").c_str(), "/a\n[base]", p("x.cache").c_str(), NULL), -1);
    EXPECT_FALSE(bdt_exists(p("x.vzi")));
}

// One cache, one source: a cache made over one source is refused over any
// other, whatever the names.
TEST_F(Vzi, CacheBelongsToItsSource)
{
    bdt_write_pattern(p("other.img"), 2 * MiB);
    std::string cache = p("shared.cache");
    bd_dev *d = open(p("src.img") + "?wcache=" + cache);
    ASSERT_NE(d, nullptr);
    write_at(d, 0, 0x77);
    bd_close(d);
    errp_rec e = {};
    EXPECT_EQ(open(p("other.img") + "?wcache=" + cache, OS_O_RDWR, &e), nullptr);
    EXPECT_EQ(e.code, VERR_VERSION_MISMATCH);
    EXPECT_NE(strstr(errp_msg(&e), "belongs to another source"), nullptr) << errp_msg(&e);
    EXPECT_EQ(open(p("other.img") + "?wcache=" + cache, OS_O_RDONLY, &e), nullptr);
    // A project edited to name another source is refused the same way.
    std::string was = slurp(p("shared.vzi"));
    ASSERT_NE(was.find("raw_id"), std::string::npos);
    std::ofstream(p("shared.vzi"), std::ios::trunc)
        << "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=other.img\ncache_file=shared.cache\n"
        << was.substr(was.find("raw_id"));
    EXPECT_EQ(open(p("shared.vzi"), OS_O_RDWR, &e), nullptr);
    EXPECT_NE(strstr(errp_msg(&e), "belongs to another source"), nullptr) << errp_msg(&e);
    // The same source by another spelling is the same source.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    d = open("./src.img?wcache=" + cache);
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 0), 0x77);
    bd_close(d);
}

}  // namespace

namespace {

// The cipher acts once, on the overlay device: what the overlay gives for
// an uncached block equals the source deciphered on its own, and a block
// written through it is kept enciphered and read back clear.
TEST_F(Vzi, EncipheredOverlayRoundTrip)
{
    const std::string key = "?alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    errp_rec e = {};
    bd_dev *plain = bd_open2s((p("src.img") + key).c_str(), OS_O_RDONLY, NULL, &e);
    if (plain == NULL && strstr(errp_msg(&e), "no sector cipher in this build"))
        GTEST_SKIP() << "the block layer has no sector cipher yet";
    ASSERT_NE(plain, nullptr) << errp_msg(&e);
    std::vector<uint8_t> direct(4096), over(4096);
    ASSERT_EQ(bd_pread(plain, direct.data(), 4096, MiB), 4096);
    bd_close(plain);
    bd_dev *d = open(p("src.img") + key + "&wcache=" + p("enc.cache"));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(bd_pread(d, over.data(), 4096, MiB), 4096);
    EXPECT_TRUE(over == direct);
    std::vector<uint8_t> w(512, 0x3C), back(512);
    ASSERT_EQ(bd_pwrite(d, w.data(), 512, 0), 512);
    bd_close(d);
    d = open(p("src.img") + key + "&wcache=" + p("enc.cache"));
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(bd_pread(d, back.data(), 512, 0), 512);
    EXPECT_EQ(back, std::vector<uint8_t>(512, 0x3C));
    bd_close(d);
    std::string c = slurp(p("enc.cache"));
    EXPECT_EQ(c.find(std::string(512, '\x3C')), std::string::npos);  // never clear in the cache
    EXPECT_EQ(slurp(p("enc.vzi")).find("0001020304"), std::string::npos);
}

}  // namespace

namespace {

// A source named relative to the working folder is written into the
// project as a full path: the project lives elsewhere (VZ_CACHE).
TEST_F(Vzi, RelativeSourceInAProjectElsewhere)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    bd_dev *d = open("src.img?wcache=rel.cache");
    EXPECT_EQ(chdir(cwd), 0);
    ASSERT_NE(d, nullptr);
    write_at(d, 0, 0x5E);
    bd_close(d);
    EXPECT_NE(slurp(p("cache/rel.vzi")).find("raw_file=" + p("src.img") + "\n"), std::string::npos)
        << slurp(p("cache/rel.vzi"));
    d = open(p("cache/rel.vzi"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 0), 0x5E);
    EXPECT_EQ(byte_at(d, 512), bdt_byte(512));
    bd_close(d);
}

// The cache and the project beside it are the overlay's own files: a link
// (dangling or not), a device or a folder at either name refuses the open
// before anything is written, and what a link names keeps its bytes and
// its mode. Regular files of ours are reused as before.
TEST_F(Vzi, SideFilesAreNeverWrittenThroughALink)
{
    const std::string victim = p("victim.txt");
    const struct {
        const char *name;  // the side file that is not ours
        const char *kind;
    } cases[] = {
        {"new.vzi", "link"}, {"new.file", "link"}, {"new.file", "dangling"}, {"new.vzi", "dangling"},
        {"new.vzi", "fifo"}, {"new.file", "fifo"}, {"new.vzi", "dir"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.kind);
        (void)!system(("rm -rf '" + p("new.vzi") + "' '" + p("new.file") + "' '" + p("nowhere") + "'").c_str());
        std::ofstream(victim, std::ios::trunc) << "victim";
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        std::string side = p(c.name);
        if (strcmp(c.kind, "link") == 0)
            ASSERT_EQ(symlink(victim.c_str(), side.c_str()), 0);
        else if (strcmp(c.kind, "dangling") == 0)
            ASSERT_EQ(symlink(p("nowhere/made").c_str(), side.c_str()), 0);
        else if (strcmp(c.kind, "fifo") == 0)
            ASSERT_EQ(mkfifo(side.c_str(), 0600), 0);
        else
            ASSERT_EQ(mkdir(side.c_str(), 0700), 0);
        errp_rec e = {};
        EXPECT_EQ(open(p("src.img") + "?wcache=" + p("new.file"), OS_O_RDWR, &e), nullptr);
        EXPECT_NE(strstr(errp_msg(&e), "is not a regular file of this user"), nullptr) << errp_msg(&e);
        EXPECT_EQ(slurp(victim), "victim");
        EXPECT_EQ(mode_of(victim), 0644u);
        EXPECT_FALSE(bdt_exists(p("nowhere")));
        // the other side file was not made either
        const char *other = strcmp(c.name, "new.vzi") == 0 ? "new.file" : "new.vzi";
        EXPECT_FALSE(bdt_exists(p(other)));
    }
    (void)!system(("rm -rf '" + p("new.vzi") + "' '" + p("new.file") + "'").c_str());
    bd_dev *d = open(p("src.img") + "?wcache=" + p("new.file"));
    ASSERT_NE(d, nullptr);
    write_at(d, 0, 0x61);
    bd_close(d);
    d = open(p("src.img") + "?wcache=" + p("new.file"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(byte_at(d, 0), 0x61);
    bd_close(d);
    EXPECT_EQ(mode_of(p("new.vzi")), 0600u);
    EXPECT_EQ(mode_of(p("new.file")), 0600u);
}

}  // namespace
