// The remote block driver over the stand-in disk server: what an open asks
// of the server, and the control codes it sends on or answers itself.
#include "bd_test_env.h"

#include "../libvzsd/vzsd_test_env.h"
#include "libblock/bd_vzsd.h"
#include "libpal/os/os_file.h"

namespace {

struct dev_close {
    void operator()(bd_dev *d) const { bd_close(d); }
};
using dev_ptr = std::unique_ptr<bd_dev, dev_close>;

dev_ptr open_dev(const std::string &url, uint32_t flags, errp_rec *e)
{
    return dev_ptr(bd_opens(url.c_str(), flags, e));
}

TEST(BdVzsd, ProbeComparesTheSchemeByteByByte)
{
    const struct {
        const char *url;
        bool taken;
    } cases[] = {
        {"vzp://h/x", true}, {"vzps://h/x", true}, {"VZP://h/x", false}, {"Vzps://h/x", false},
        {"vzp:/h/x", false}, {"vzpx://h/x", false}, {"file:///x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bdrv_vzsd_probe(c.url, 0, nullptr) == 0, c.taken) << c.url;
}

// A remote file is opened sparse whatever the caller asked, and keeps a
// sector size the location names over the server's.
TEST(BdVzsd, OpenAsksForASparseFileAndKeepsTheSectorSizeOption)
{
    auto srv = vt::start_stub();
    std::string f = nt::path("bd.img");
    nt::write_file(f, std::string(1 << 20, 'd'));
    for (const char *q : {"", "sector_size=4096"}) {
        SCOPED_TRACE(q);
        errp_rec e = {};
        dev_ptr d = open_dev(srv->url(vt::k_user, vt::k_pwd, f, q), OS_O_RDONLY, &e);
        ASSERT_TRUE(d) << errp_msg(&e);
        EXPECT_EQ(d->sector_size, q[0] ? 4096 : 512);
        EXPECT_EQ(bd_size(d.get()), 1 << 20);
        const vt::bytes req = srv->requests().last[VZSD_CMD_OPEN];
        const bmsg_attr *mode = vt::field(req, "mode", BMSG_TYPE_INT64);
        ASSERT_NE(mode, nullptr);
        EXPECT_TRUE(bmsg_get_i64(mode) & OS_O_SPARSE);
        EXPECT_EQ(bmsg_get_i64(mode) & (OS_O_RDONLY | OS_O_WRONLY | OS_O_RDWR), OS_O_RDONLY);
    }
    // A file the server cannot open leaves the server's reason.
    errp_rec e = {};
    EXPECT_FALSE(open_dev(srv->url(vt::k_user, vt::k_pwd, nt::path("none/x")), OS_O_RDONLY, &e));
    EXPECT_NE(e.code, 0);
}

TEST(BdVzsd, ControlCodes)
{
    for (const char *ver : {"1.8.1", "1.8.5"}) {
        SCOPED_TRACE(ver);
        vzsd_stub::conf conf;
        conf.version = ver;
        auto srv = vt::start_stub(conf);
        std::string f = nt::path("ctl.img");
        nt::write_file(f, std::string(300000, 'c'));
        errp_rec e = {};
        dev_ptr d = open_dev(srv->url(vt::k_user, vt::k_pwd, f), OS_O_RDWR, &e);
        ASSERT_TRUE(d) << errp_msg(&e);
        srv->clear_requests();
        // The end of a copy needs nothing of the server.
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_SET_END, nullptr, 0), 0);
        EXPECT_TRUE(srv->requests().cmds.empty());
        uint32_t chain = 7;
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_IS_FILE, &chain, sizeof chain), 0);
        EXPECT_EQ(chain, strcmp(ver, "1.8.2") >= 0 ? 1u : 0u);
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_SYNC, nullptr, 0), 0);
        struct bd_drv_info di = {};
        ASSERT_EQ(bd_ioctl(d.get(), BLOCK_GET_DRV_INFO, &di, sizeof di), 0) << bd_last_error(d.get());
        EXPECT_EQ(di.size, 300000u);
        EXPECT_EQ(di.sector_size, 512u);
        EXPECT_NE(std::string(di.text).find("ctl.img"), std::string::npos) << di.text;
        // Pack information is the compressed image's, not a remote disk's.
        bd_pack_info pi = {};
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_INFO, &pi, sizeof pi), -1);
        EXPECT_EQ(d->last_err.code, VERR_NOT_SUPPORTED);
        // A record shorter than the code reads is refused, not read past.
        uint8_t small[4] = {};
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_SET_SIZE, small, sizeof small), -1);
        int64_t size = 123456;
        ASSERT_EQ(bd_ioctl(d.get(), BLOCK_SET_SIZE, &size, sizeof size), 0) << bd_last_error(d.get());
        d.reset();
        EXPECT_EQ(nt::read_file(f).size(), 123456u);
    }
}

}  // namespace
