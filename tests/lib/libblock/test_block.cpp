#include "libblock/block.h"

#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "bd_test_env.h"
#include "libblock/bd_aff4.h"
#include "libblock/bd_qcow.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_vdi.h"
#include "libblock/bd_vhd.h"
#include "libblock/bd_vzsd.h"
#include "libblock/bd_vzz.h"
#include "libblock/bdrv_file.h"
#include "libblock/bdrv_mem.h"
#include "liblog/log2.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/url_parser.h"

namespace {

// ---- fake drivers: they record what the layer hands them ----

struct fake_state {
    std::vector<uint8_t> data;
    uint32_t max_read;  // 0: no limit
    uint32_t codec;
    bd_pack_info pi;
};

std::vector<std::string> g_probes;
std::string g_url;
uint32_t g_flags;
int64_t g_last_off;
int32_t g_last_word;

int fake_probe(const char *url, uint32_t, void *opaque)
{
    auto *scheme = static_cast<const char *>(opaque);
    g_probes.push_back(scheme);
    std::string want = std::string(scheme) + "://";
    if (strncmp(url, want.c_str(), want.size()) == 0)
        return 0;
    // "fakea" also claims memory disks marked for it, to show it is asked first.
    return strcmp(scheme, "fakea") == 0 && strstr(url, "grab=fakea") ? 0 : -1;
}

void *fake_open(const char *url, bd_open_args *args)
{
    g_url = url;
    g_flags = args->flags;
    if (url_get_query_int(url, "fail", 0)) {
        ERRP_SET(&args->dev->last_err, VERR_DEV_IO_ERROR, "fake open failed");
        return nullptr;
    }
    auto *st = new fake_state();
    st->data.resize((size_t)url_get_query_size(url, "size", 2 << 20));
    st->max_read = (uint32_t)url_get_query_int(url, "maxrd", 0);
    if (url_get_query_int(url, "pat", 0))
        for (size_t i = 0; i < st->data.size(); i++)
            st->data[i] = bdt_byte(i);
    st->codec = (uint32_t)url_get_query_int(url, "codec", 0);
    st->pi.new_image = (uint32_t)url_get_query_int(url, "new", 0);
    st->pi.codec = st->codec;
    st->pi.block_len = (uint32_t)url_get_query_int(url, "bl", 0);
    args->dev->size = (int64_t)st->data.size();
    return st;
}

int fake_close(void *s)
{
    delete static_cast<fake_state *>(s);
    return 0;
}

int fake_pread(bd_dev *, void *s, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<fake_state *>(s);
    g_last_off = off;
    if (off < 0 || (uint64_t)off >= st->data.size())
        return 0;
    size_t n = std::min<size_t>(len, st->data.size() - (size_t)off);
    if (st->max_read)
        n = std::min<size_t>(n, st->max_read);
    memcpy(buf, st->data.data() + off, n);
    return (int)n;
}

int fake_pwrite(bd_dev *, void *s, int64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<fake_state *>(s);
    g_last_off = off;
    if (off < 0 || (uint64_t)off >= st->data.size())
        return 0;
    size_t n = std::min<size_t>(len, st->data.size() - (size_t)off);
    memcpy(st->data.data() + off, buf, n);
    return (int)n;
}

int fake_readz(bd_dev *, void *, int64_t off, void *, uint32_t len, int32_t *word)
{
    g_last_off = off;
    *word = 77;
    return (int)len;
}

int fake_writez(bd_dev *, void *, int64_t off, const void *, uint32_t len, int32_t word)
{
    g_last_off = off;
    g_last_word = word;
    return (int)len;
}

int64_t fake_size(bd_dev *, void *s) { return (int64_t) static_cast<fake_state *>(s)->data.size(); }

int fake_ioctl(bd_dev *dev, void *s, int cmd, void *buf, uint32_t)
{
    auto *st = static_cast<fake_state *>(s);
    switch (cmd) {
    case BLOCK_GET_PACK_TYPE:
        *static_cast<uint32_t *>(buf) = st->codec;
        return 0;
    case BLOCK_GET_PACK_INFO:
        *static_cast<bd_pack_info *>(buf) = st->pi;
        return 0;
    case BLOCK_SET_PACK_INFO:
        st->pi = *static_cast<bd_pack_info *>(buf);
        return 0;
    case BLOCK_GET_DRV_INFO: {
        auto *di = static_cast<struct bd_drv_info *>(buf);
        di->kind = BD_KIND_FIXED;
        snprintf(di->text, sizeof di->text, "bd_type=fake");
        return 0;
    }
    default:
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}

bd_drv make_fake(int type, const char *scheme, bool packed)
{
    return bd_drv{type,        (void *)scheme, scheme,     nullptr,   0,
                  fake_probe,  fake_open,      fake_close, fake_pread, packed ? fake_readz : nullptr,
                  fake_pwrite, packed ? fake_writez : nullptr, fake_size, fake_ioctl};
}

bd_drv g_fakea = make_fake(90, "fakea", false);
bd_drv g_fakeb = make_fake(91, "fakeb", false);
bd_drv g_fakez = make_fake(BD_DRV_VZZ, "fakez", true);
// A non-image driver with packed slots, as the remote driver has.
bd_drv g_fakep = make_fake(93, "fakep", true);

void register_fakes()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    bd_drv_register(&g_fakea);
    bd_drv_register(&g_fakeb);
    bd_drv_register(&g_fakez);
    bd_drv_register(&g_fakep);
}

class Block : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_fakes();
        g_probes.clear();
    }
};

bd_dev *open_ok(const std::string &path, uint32_t flags = OS_O_RDWR)
{
    errp_rec e = {};
    bd_dev *d = bd_opens(path.c_str(), flags, &e);
    EXPECT_NE(d, nullptr) << path << ": " << errp_msg(&e);
    return d;
}

std::mutex g_log_mu;
std::string g_log;
int log_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> l(g_log_mu);
    g_log.append(line, (size_t)len);
    return 0;
}

}  // namespace

// ---- registry ----

TEST_F(Block, RegistryKeepsFixedOrderAndInitIsOnce)
{
    pl_vector *l = bd_drv_list();
    ASSERT_GE(l->count, 3u);
    const int want[] = {BD_DRV_FILE, BD_DRV_MEM, BD_DRV_KMEM};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(static_cast<bd_drv *>(pl_vector_get(l, i))->type, want[i]);
    uint32_t before = l->count;
    EXPECT_EQ(bd_init(), 0);
    EXPECT_EQ(l->count, before);
}

TEST_F(Block, ProbeAsksLastRegisteredFirst)
{
    EXPECT_EQ(bd_drv_probe("fakea://x", 1), &g_fakea);
    g_probes.clear();
    // fakez and fakeb decline before fakea takes it: reverse registration order.
    EXPECT_EQ(bd_drv_probe("dev://umem_disk?size=1M&grab=fakea", 1), &g_fakea);
    EXPECT_EQ(g_probes, (std::vector<std::string>{"fakep", "fakez", "fakeb", "fakea"}));
    // Without the mark the memory disk driver, registered earlier, takes it.
    EXPECT_EQ(bd_drv_probe("dev://umem_disk?size=1M", 1)->type, BD_DRV_MEM);
}

TEST_F(Block, DriverByPath)
{
    struct {
        std::string path;
        int type;
        const char *name;
    } cases[] = {
        {"/tmp/some.vzz", BD_DRV_VZZ, "vzz"},
        {"file:///tmp/SOME.VZZ", BD_DRV_VZZ, "vzz"},
        {"/tmp/some.vzz.bak", BD_DRV_FILE, "file"},
        {"file:///tmp/x", BD_DRV_FILE, "file"},
        {"dev://umem_disk?size=1M", BD_DRV_MEM, "mem"},
        {"DEV://UMEM_DISK?size=1M", BD_DRV_MEM, "mem"},
        {"dev://kmem_disk?size=1M", BD_DRV_KMEM, "kmem"},
        {"dev://other/tmp/x", 0, "unkown"},
        {"fiel:///tmp/x", 0, "unkown"},
        {"vzp://host/dev/sda", BD_DRV_VZSD, "vzsd"},
        {"vzps://host:7000/img", BD_DRV_VZSD, "vzsd"},
        {"VZP://host/dev/sda", 0, "unkown"},  // the scheme is compared byte by byte
        {"///far/dev/sda", BD_DRV_VZSD, "vzsd"},
        {"///nosuch/tmp/x", 0, "unkown"},
        {"///lan/x", 0, "unkown"},
        {"///here/tmp/x", BD_DRV_FILE, "file"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(bd_drv_type(c.path.c_str()), c.type) << c.path;
        EXPECT_STREQ(bd_drv_name(c.path.c_str()), c.name) << c.path;
    }
}

// ---- opening ----

TEST_F(Block, UnknownSchemesAreRefusedNotOpenedAsLocalPaths)
{
    // Each scheme names an existing local path; none may be opened or created.
    std::string victim = bdt_path("victim");
    bdt_write_pattern(victim, 4096);
    const std::string urls[] = {
        "dev://other" + victim, "fiel://" + victim, "VZP://host" + victim, "net://lan" + victim, "///lan" + victim,
    };
    for (auto &u : urls) {
        errp_rec e = {};
        bd_dev *d = bd_opens(u.c_str(), OS_O_RDWR | OS_O_TRUNC, &e);
        EXPECT_EQ(d, nullptr) << u;
        if (d)
            bd_close(d);
        EXPECT_EQ(e.code, VERR_NOT_SUPPORTED) << u << ": " << errp_msg(&e);
    }
    EXPECT_EQ(bdt_read_file(victim).size(), 4096u);
    std::string fresh = bdt_path("never_made");
    errp_rec e = {};
    EXPECT_EQ(bd_opens(("fiel://" + fresh).c_str(), OS_O_RDWR | OS_O_CREAT, &e), nullptr);
    EXPECT_FALSE(bdt_exists(fresh));
}

TEST_F(Block, SessionPathsExpand)
{
    std::string f = bdt_path("sess");
    bdt_write_pattern(f, 1024);
    bdt_dev_closer d{open_ok("///here" + f, OS_O_RDONLY)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(bd_dev_drv_type(d.d), BD_DRV_FILE);
    EXPECT_EQ(bd_size(d.d), 1024);
    const char *p = nullptr;
    ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_PATH, &p, sizeof p), 0);
    EXPECT_EQ(std::string(p), "///here" + f);  // the caller's text, not the expansion

    errp_rec e = {};
    EXPECT_EQ(bd_opens("///nosuch/tmp/x", OS_O_RDONLY, &e), nullptr);
    EXPECT_NE(e.code, 0);
}

TEST_F(Block, DriverSeesTimeoutsAndFlags)
{
    struct {
        const char *url;
        uint32_t flags;
        const char *ct, *rt, *wt;
        uint32_t want_flags;
    } cases[] = {
        // read_timeout 20 comes from the client configuration.
        {"fakeb://h/p", OS_O_RDONLY, "6", "20", "8", OS_O_RDONLY},
        {"fakeb://h/p?connect_timeout=1&write_timeout=2", OS_O_RDONLY, "1", "20", "2", OS_O_RDONLY},
        {"fakeb://h/p?flags=direct,sync", OS_O_RDONLY, "6", "20", "8",
         OS_O_RDONLY | OS_O_DIRECT | OS_O_SYNC},
        {"fakeb://h/p?flags=rw", BD_O_PROBE, "6", "20", "8", BD_O_PROBE | os_sflag2pf((char *)"rw")},
    };
    for (auto &c : cases) {
        bdt_dev_closer d{open_ok(c.url, c.flags)};
        ASSERT_NE(d.d, nullptr);
        char v[64];
        EXPECT_STREQ(url_get_query(g_url.c_str(), "connect_timeout", "", v, sizeof v), c.ct) << c.url;
        EXPECT_STREQ(url_get_query(g_url.c_str(), "read_timeout", "", v, sizeof v), c.rt) << c.url;
        EXPECT_STREQ(url_get_query(g_url.c_str(), "write_timeout", "", v, sizeof v), c.wt) << c.url;
        EXPECT_EQ(g_flags, c.want_flags) << c.url;
    }
}

TEST_F(Block, DriverOpenFailureReachesCaller)
{
    errp_rec e = {};
    EXPECT_EQ(bd_opens("fakeb://h/p?fail=1", OS_O_RDONLY, &e), nullptr);
    EXPECT_EQ(e.code, VERR_DEV_IO_ERROR);
    EXPECT_STREQ(errp_msg(&e), "fake open failed");
    char text[ERRP_MSG_SIZE];
    EXPECT_EQ(bd_open("fakeb://h/p?fail=1", OS_O_RDONLY, text), nullptr);
    EXPECT_STREQ(text, "fake open failed");
}

// A device the user asked to encipher opens with its cipher or not at all:
// nothing it writes may be in the clear.
TEST_F(Block, CipherOptionsOpenOrRefuse)
{
    std::string f = bdt_path("crypt_target");
    const std::string key64(64, 'a');
    struct {
        std::string q;
        int code;
        const char *msg;
    } cases[] = {
        {"alg=aes", VERR_INVALID_PARAMETER, "invalid encryption key"},
        {"alg=aes&key=" + std::string(64, '0'), VERR_INVALID_PARAMETER, "invalid encryption key"},
        {"alg=aes&key=zz5ecre7", VERR_INVALID_PARAMETER, "invalid encryption key"},
        {"alg=aes&key=abc", VERR_INVALID_PARAMETER, "invalid encryption key"},
        {"alg=aes&key=" + std::string(130, 'b'), VERR_INVALID_PARAMETER, "invalid encryption key"},
        {"alg=des&key=" + key64, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: des"},
        {"alg=AES&key=" + key64, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: AES"},
    };
    for (auto &c : cases) {
        errp_rec e = {};
        std::string url = f + "?" + c.q;
        EXPECT_EQ(bd_opens(url.c_str(), OS_O_RDWR | OS_O_CREAT, &e), nullptr) << c.q;
        EXPECT_EQ(e.code, c.code) << c.q;
        EXPECT_NE(strstr(errp_msg(&e), c.msg), nullptr) << c.q << ": " << errp_msg(&e);
        EXPECT_EQ(strstr(errp_msg(&e), "zz5ecre7"), nullptr);
        EXPECT_FALSE(bdt_exists(f)) << "nothing may be written in the clear: " << c.q;
    }
    errp_rec e = {};
    EXPECT_EQ(bd_opens("dev://kmem_disk?size=1M&alg=aes&key=11", OS_O_RDONLY, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "KMEM_DISK Unsupported encryption");
    {
        bdt_dev_closer d{open_ok(f + "?alg=aes&key=" + key64, OS_O_RDWR | OS_O_CREAT)};
        ASSERT_NE(d.d, nullptr);
        EXPECT_NE(d.d->cipher, nullptr);
    }
    // A key without a cipher name is ignored.
    bdt_dev_closer d{open_ok(f + "?key=" + key64, OS_O_RDWR | OS_O_CREAT)};
    ASSERT_NE(d.d, nullptr);
    EXPECT_EQ(d.d->cipher, nullptr);
}

// The cipher takes one 256-bit key for both XTS halves: a longer key, a
// 512-bit XTS key above all, is refused with a line that says so instead of
// being cut to its first half; a shorter one opens, marked for a warning.
TEST_F(Block, CipherKeyLengthRefusedOrMarked)
{
    std::string f = bdt_path("crypt_len");
    for (size_t digits : {66, 128, 300}) {
        errp_rec e = {};
        std::string url = f + "?alg=aes&key=" + std::string(digits, 'c');
        EXPECT_EQ(bd_opens(url.c_str(), OS_O_RDWR | OS_O_CREAT, &e), nullptr) << digits;
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER) << digits;
        EXPECT_NE(strstr(errp_msg(&e), "one 256-bit key (64 hex digits) for both XTS halves"), nullptr)
            << digits << ": " << errp_msg(&e);
        EXPECT_EQ(strstr(errp_msg(&e), "cccccccc"), nullptr);
        EXPECT_FALSE(bdt_exists(f)) << digits;
    }
    struct {
        size_t digits;
        uint8_t short_key;
    } ok[] = {{64, 0}, {62, 1}, {2, 1}};
    for (auto &c : ok) {
        bdt_dev_closer d{open_ok(f + "?alg=aes&key=" + std::string(c.digits, 'd'), OS_O_RDWR | OS_O_CREAT)};
        ASSERT_NE(d.d, nullptr) << c.digits;
        EXPECT_NE(d.d->cipher, nullptr);
        EXPECT_EQ(d.d->cipher_key_short, c.short_key) << c.digits;
    }
}

// The image drivers over a library or a reader of our own let a copy read
// ahead on a thread of its own; no other driver claims it (the file and
// remote drivers are read ahead by their type, memory disks are not worth it).
TEST(BlockDrivers, ImageDriversReadAhead)
{
    struct {
        bd_drv *drv;
        uint32_t caps;
    } cases[] = {
        {bdrv_smif_get(), BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_vdi_get(), BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_qcow_get(), BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_vhd_get(), BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_vzz_get(), BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_aff4_get(), BD_DRV_CAP_LOCAL_IMAGE},
        {bdrv_file_get(), 0},
        {bdrv_vzsd_get(), 0},
        {bdrv_mem_get(), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.drv->caps, c.caps) << c.drv->name;
}

TEST_F(Block, OpenLogHidesCredentialsAndKey)
{
    log2_set_level_str(nullptr, "verb");
    g_log.clear();
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(log_hook), 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(log_hook), 0);
    {
        bdt_dev_closer d{open_ok("fakeb://alice:pw5ecret@example.org:7000/p?key=c0ffee11c0ffee11")};
        errp_rec e = {};
        bd_opens("zzz://alice:pw5ecret@example.org/p?key=c0ffee11c0ffee11", OS_O_RDONLY, &e);
        EXPECT_EQ(strstr(errp_msg(&e), "pw5ecret"), nullptr);
        EXPECT_EQ(strstr(errp_msg(&e), "c0ffee11"), nullptr);
    }
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    log2_set_level_str(nullptr, "info");
    std::lock_guard<std::mutex> l(g_log_mu);
    EXPECT_NE(g_log.find("open ["), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("pw5ecret"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("c0ffee11"), std::string::npos) << g_log;
    EXPECT_EQ(g_log.find("alice"), std::string::npos) << g_log;
}

TEST_F(Block, SectorSizeAndSectorOffset)
{
    std::string f = bdt_path("win");
    bdt_write_pattern(f, 8192);
    struct {
        std::string q;
        int ss;
        int64_t start, size;
    } ok[] = {
        {"", 512, 0, 8192},
        {"sector_size=4096", 4096, 0, 8192},
        {"sector_size=3000", 512, 0, 8192},
        {"sector_off=2", 512, 1024, 7168},
        {"sector_off=15", 512, 7680, 512},
        {"sector_size=1024&sector_off=7", 1024, 7168, 1024},
        {"vol_idx=0", 512, 0, 8192},
    };
    for (auto &c : ok) {
        bdt_dev_closer d{open_ok(f + "?" + c.q, OS_O_RDONLY)};
        ASSERT_NE(d.d, nullptr) << c.q;
        uint32_t ss = 0;
        ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss), 0);
        EXPECT_EQ((int)ss, c.ss) << c.q;
        bd_volume v = {};
        ASSERT_EQ(bd_ioctl(d.d, BLOCK_GET_VOLUME, &v, sizeof v), 0);
        EXPECT_EQ((int64_t)v.vol_start, c.start) << c.q;
        EXPECT_EQ(bd_size(d.d), c.size) << c.q;
        uint8_t b = 0;
        ASSERT_EQ(bd_pread(d.d, &b, 1, 0), 1);
        EXPECT_EQ(b, bdt_byte((uint64_t)c.start)) << c.q;
        EXPECT_EQ(bd_tell(d.d), 0) << c.q;
    }
    struct {
        std::string q;
        int code;
        const char *msg;
    } bad[] = {
        {"sector_off=16", VERR_INVALID_PARAMETER, "dev_offset=8192 >= 8192"},
        {"sector_off=-1", VERR_INVALID_PARAMETER, "sector_off"},
        {"sector_off=9223372036854775807", VERR_INVALID_PARAMETER, "sector_off"},
        {"vol_idx=2", VERR_INVALID_PARAMETER, "vol_idx=2 valid values: 1-1"},
    };
    for (auto &c : bad) {
        errp_rec e = {};
        EXPECT_EQ(bd_opens((f + "?" + c.q).c_str(), OS_O_RDONLY, &e), nullptr) << c.q;
        EXPECT_EQ(e.code, c.code) << c.q;
        EXPECT_NE(strstr(errp_msg(&e), c.msg), nullptr) << c.q << ": " << errp_msg(&e);
    }
}

// ---- I/O relative to the window ----

TEST_F(Block, EveryOffsetIsRelativeToTheWindowOnce)
{
    // 2048 sectors: the window starts at byte 1048576 of the fake device.
    bdt_dev_closer d{open_ok("fakez://h/p?sector_off=2048")};
    ASSERT_NE(d.d, nullptr);
    uint8_t buf[512] = {};
    int32_t word = 0;
    const int64_t base = 1048576;
    struct {
        const char *what;
        int (*op)(bd_dev *, uint8_t *, int32_t *);
    } ops[] = {
        {"bd_pread", [](bd_dev *d, uint8_t *b, int32_t *) { return bd_pread(d, b, 512, 0); }},
        {"bd_pwrite", [](bd_dev *d, uint8_t *b, int32_t *) { return bd_pwrite(d, b, 512, 0); }},
        {"bd_preadz", [](bd_dev *d, uint8_t *b, int32_t *w) { return bd_preadz(d, b, 512, w, 0); }},
        {"bd_pwritez", [](bd_dev *d, uint8_t *b, int32_t *) { return bd_pwritez(d, b, 512, 5, 0); }},
        {"bd_read", [](bd_dev *d, uint8_t *b, int32_t *) { return bd_read(d, b, 512); }},
    };
    for (auto &o : ops) {
        g_last_off = -9;
        EXPECT_EQ(o.op(d.d, buf, &word), 512) << o.what;
        EXPECT_EQ(g_last_off, base) << o.what;
    }
    // bd_read moved the layer's position by 512.
    g_last_off = -9;
    EXPECT_EQ(bd_write(d.d, buf, 512), 512);
    EXPECT_EQ(g_last_off, base + 512);
    EXPECT_EQ(bd_tell(d.d), 1024);
    ASSERT_EQ(bd_set_offset(d.d, 4096), 0);
    EXPECT_EQ(bd_read(d.d, buf, 512), 512);
    EXPECT_EQ(g_last_off, base + 4096);

    // With packed transfer on, the packed slots get the same absolute offset.
    d.d->packed_read = d.d->packed_write = 1;
    g_last_off = -9;
    EXPECT_EQ(bd_preadz(d.d, buf, 512, &word, 0), 512);
    EXPECT_EQ(g_last_off, base);
    EXPECT_EQ(word, 77);
    EXPECT_EQ(bd_pwritez(d.d, buf, 512, 33, 0), 512);
    EXPECT_EQ(g_last_off, base);
    EXPECT_EQ(g_last_word, 33);
}

TEST_F(Block, SectorBufferedReadsNeverLeaveGaps)
{
    struct {
        const char *url;
        uint32_t len;
        int64_t off;
        int want;
    } cases[] = {
        {"fakeb://h/p?pat=1", 600, 100, 600},
        {"fakeb://h/p?pat=1&sector_size=4096", 5000, 3000, 5000},
        {"fakeb://h/p?pat=1&maxrd=300", 100, 50, 100},
        // A sector that comes back short must not be followed by the next
        // whole sector: the bytes between would be missing from the copy.
        {"fakeb://h/p?pat=1&maxrd=300", 600, 100, -1},
        {"fakeb://h/p?pat=1&size=1000", 600, 100, 600},
        {"fakeb://h/p?pat=1&size=1000", 600, 500, -1},
    };
    for (auto &c : cases) {
        bdt_dev_closer d{open_ok(c.url)};
        ASSERT_NE(d.d, nullptr) << c.url;
        std::vector<uint8_t> buf(c.len, 0xEE);
        int n = bd_pread_buf(d.d, buf.data(), c.len, c.off);
        EXPECT_EQ(n, c.want) << c.url << " off=" << c.off;
        for (int i = 0; i < n; i++)
            ASSERT_EQ(buf[(size_t)i], bdt_byte((uint64_t)(c.off + i))) << c.url << " byte " << i;
    }
}

TEST_F(Block, BadOffsetsAndLengthsAreRefused)
{
    bdt_dev_closer d{open_ok("fakeb://h/p")};
    ASSERT_NE(d.d, nullptr);
    uint8_t b[16];
    EXPECT_EQ(bd_pread(d.d, b, 16, -2), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_pwrite(d.d, b, 16, -5), -1);
    EXPECT_EQ(bd_pread(d.d, b, 0x80000000u, 0), -1);
    EXPECT_EQ(bd_set_offset(d.d, -1), -1);
    EXPECT_EQ(bd_pread_buf(d.d, b, 16, -1), -1);
    EXPECT_EQ(bd_pwritex(d.d, 0, 16, -1), -1);
    EXPECT_EQ(bd_hash_cal(d.d, -1, 16, nullptr, 0), -1);
    EXPECT_EQ(bd_count_cal(d.d, -1, 16, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_INVALID_PARAMETER);
}

TEST_F(Block, ReadOnlyDriverCannotWrite)
{
    static bd_drv ro = make_fake(92, "fakero", false);
    ro.pwrite = nullptr;
    bd_dev *d = nullptr;
    {
        static bool reg = false;
        if (!reg)
            bd_drv_register(&ro), reg = true;
    }
    d = open_ok("fakero://h/p");
    ASSERT_NE(d, nullptr);
    uint8_t b[512] = {};
    EXPECT_EQ(bd_pwrite(d, b, 512, 0), -1);
    EXPECT_EQ(bd_last_errno(d), VERR_NOT_IMPLEMENTED);
    EXPECT_EQ(bd_pwritez(d, b, 512, 0, 0), -1);
    EXPECT_STREQ(bd_last_error(d), "The request function is not implemented.");
    bd_close(d);
}

TEST_F(Block, ControlCodesOfTheLayer)
{
    bdt_dev_closer d{open_ok("fakeb://h/p?size=64k")};
    ASSERT_NE(d.d, nullptr);
    uint64_t mask = 0;
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_HASH_ALGO, &mask, sizeof mask), 0);
    EXPECT_EQ(mask, 4095u);
    EXPECT_EQ(bd_is_file(d.d), 0);
    uint32_t st = 0;
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_SIZE_TYPE, &st, sizeof st), 0);
    EXPECT_EQ(st, (uint32_t)BLOCK_SIZE_FIXED);
    bd_dev_info info;
    ASSERT_EQ(bd_info(d.d, &info), 0);
    EXPECT_STREQ(info.drv_type, "fake");
    EXPECT_STREQ(info.dev_text, "");
    EXPECT_EQ(info.size, 65536u);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    // Unknown codes reach the driver, which answers "Not supported.".
    EXPECT_EQ(bd_ioctl(d.d, 99, nullptr, 0), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_NOT_SUPPORTED);
    errp_rec e = {};
    EXPECT_EQ(bd_last_vperror(d.d, &e), 0);
    EXPECT_EQ(e.code, VERR_NOT_SUPPORTED);
    // Codes the layer answers check the caller's buffer.
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_HASH_ALGO, &st, sizeof st), -1);
    EXPECT_EQ(bd_last_errno(d.d), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_DEV_INFO, nullptr, 0), -1);
    // The overlay's default cache name, with or without a device.
    EXPECT_EQ(bd_ioctl(d.d, BLOCK_GET_CACHE_NAME, nullptr, 0), -1);
    char name[64];
    bd_cache_name_arg cn = {"abc", name, sizeof name};
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &cn, sizeof cn), 0);
    EXPECT_STREQ(name, "352441c2.cache");
    // Hashing and the pattern writer check their set-up.
    bd_hash_req hr = {};
    EXPECT_EQ(bd_hash_init(d.d, &hr), -1); // no algorithm
    EXPECT_EQ(bd_last_errno(d.d), VERR_INVALID_PARAMETER);
    EXPECT_EQ(bd_hash_cal(d.d, 0, 512, nullptr, 0), -1);
    EXPECT_EQ(bd_hash_bs_get(d.d, nullptr, 0), 0);
    EXPECT_EQ(bd_pwritex(d.d, 0, 512, 0), -1); // not set up
    EXPECT_EQ(bd_pwritex_init(d.d, 257, 4096), -1);
    EXPECT_EQ(bd_pwritex_init(d.d, 0, 4096), 0);
    EXPECT_EQ(bd_pwritex(d.d, 7, 512, 0), -1); // not the pattern set up
    EXPECT_EQ(bd_last_errno(d.d), VERR_INVALID_PARAMETER);
}

TEST(BlockInfo, SizeTypesAndNames)
{
    struct {
        uint32_t kind;
        int type;
        const char *name;
    } cases[] = {
        {5, BLOCK_SIZE_FIXED, "fixed size type"},
        {6, BLOCK_SIZE_FIXED, "fixed size type"},
        {0x106, BLOCK_SIZE_FIXED, "fixed size type"},
        {2, BLOCK_SIZE_EXTENSIBLE, "extensible size type"},
        {3, BLOCK_SIZE_UNLIMITED, "unlimited size type"},
        {1, BLOCK_SIZE_UNLIMITED, "unlimited size type"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(bd_size_type(c.kind), c.type) << c.kind;
        EXPECT_STREQ(bd_size_type_name(bd_size_type(c.kind)), c.name);
    }
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
    EXPECT_EQ(bd_vol_size_clamp(1000, 1000, 10), 0u);
    EXPECT_EQ(bd_vol_size_clamp(1000, 900, 500), 100u);
    EXPECT_EQ(bd_vol_size_clamp(1000, 100, 500), 500u);
    const int sizes[] = {512, 1024, 2048, 4096};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(bd_sector_size_by_index(i + 1), sizes[i]);
        EXPECT_TRUE(bd_sector_size_check(sizes[i]));
    }
    EXPECT_EQ(bd_sector_size_by_index(5), 0);
    EXPECT_FALSE(bd_sector_size_check(3000));
    EXPECT_STREQ(bd_sector_size_names(), "512 1024 2048 4096");
}

// ---- packed-transfer negotiation ----

TEST_F(Block, PackNegotiation)
{
    struct {
        const char *in, *out;
        uint32_t on, block_len, out_codec;
    } cases[] = {
        // A new image output takes the input image's codec and block length.
        {"fakez://i?codec=1&bl=65536", "fakez://o?new=1&codec=0", 1, 65536, 1},
        // An existing image takes records of its own block length only.
        {"fakez://i?codec=1&bl=65536", "fakez://o?new=0&codec=1&bl=4096", 0, 4096, 1},
        {"fakez://i?codec=1&bl=4096", "fakez://o?new=0&codec=1&bl=4096", 1, 4096, 1},
        {"fakez://i?codec=1&bl=65536", "fakez://o?new=0&codec=2&bl=4096", 0, 4096, 2},
        // A plain input into a new image: packed only when the input packs.
        {"fakeb://i", "fakez://o?new=1", 0, 1024, 0},
        {"fakep://i?codec=1", "fakez://o?new=1", 1, 1024, 1},
        {"fakez://i?codec=1&bl=8192", "fakep://o?codec=1", 1, 8192, 1},
        {"fakeb://i", "fakeb://o", 0, 1024, 0},
        {"fakep://i?codec=1", "fakep://o?codec=1", 1, 1024, 1},
        {"fakep://i?codec=1", "fakep://o?codec=2", 0, 1024, 2},
        // Never on for an end without the packed slot: a "none" image into
        // a plain file matches codec 0 = 0, and the first packed write
        // would stop the process.
        {"fakez://i?codec=0&bl=8192", "fakeb://o", 0, 8192, 0},
        {"fakez://i?codec=1&bl=8192", "fakeb://o?codec=1", 0, 8192, 1},
        {"fakeb://i?codec=1", "fakez://o?new=1", 0, 1024, 1},
    };
    for (auto &c : cases) {
        bdt_dev_closer in{open_ok(c.in)}, out{open_ok(c.out)};
        ASSERT_TRUE(in.d && out.d);
        bd_pack_mode m = {0, 512, 1024};
        ASSERT_EQ(bd_set_best_pack_mode(in.d, out.d, &m), 0) << c.in << " " << c.out;
        EXPECT_EQ(m.on, c.on) << c.in << " -> " << c.out;
        EXPECT_EQ(m.block_len, c.block_len) << c.in << " -> " << c.out;
        EXPECT_EQ(in.d->packed_read, c.on);
        EXPECT_EQ(out.d->packed_write, c.on);
        bd_pack_info pi = {};
        if (c.on) {
            uint8_t b[512] = {};
            int32_t w = 0;
            EXPECT_EQ(bd_preadz(in.d, b, 512, &w, 0), 512);
            EXPECT_EQ(bd_pwritez(out.d, b, 512, w, 0), 512);
        }
        if (bd_dev_drv_type(out.d) != BD_DRV_VZZ) {
            EXPECT_EQ((uint32_t)bd_get_pack_type(out.d), c.out_codec);
        } else {
            ASSERT_EQ(bd_get_pack_info(out.d, &pi), 0);
            EXPECT_EQ(pi.codec, c.out_codec) << c.in << " -> " << c.out;
        }
        bd_clear_pack_mode(in.d, out.d);
        EXPECT_EQ(in.d->packed_read, 0);
        EXPECT_EQ(out.d->packed_write, 0);
    }
}

TEST(BlockDeath, OffsetBelowWindowStopsTheProcess)
{
    EXPECT_EXIT((os_panic_init(), bd_offset_2_rel(4096, 100)), ::testing::ExitedWithCode(254),
                "offset>=dev->vol_start");
    EXPECT_EQ(bd_offset_2_rel(4096, -1), 0);
    EXPECT_EQ(bd_offset_2_rel(4096, 5000), 904);
}
