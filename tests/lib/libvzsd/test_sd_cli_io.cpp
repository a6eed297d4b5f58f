// Remote files and directories through the client against the stand-in:
// reads and writes in pieces of the block size, the pieces that arrived
// before a failure, offsets on servers with and without positional I/O,
// reads sent ahead (and dropped when anything else comes between),
// packed reads, pattern writes, chained I/O, per-handle time-outs of
// Windows servers, and directory listings.
#include "vzsd_test_env.h"

#include <fcntl.h>

#include "libpal/tframe/file_chain.h"
#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cli_io.h"

namespace {

using vt::bytes;

struct conn_free {
    void operator()(vzsd_cli_ctx *c) const { vzsd_cli_exit_quiet(c); }
};
using conn_ptr = std::unique_ptr<vzsd_cli_ctx, conn_free>;

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (auto &c : s) {
        seed = seed * 1664525u + 1013904223u;
        c = (char)(seed >> 24);
    }
    return s;
}

struct remote {
    std::unique_ptr<vzsd_stub::server> srv;
    conn_ptr c;
    errp_rec e = {};
    explicit remote(vzsd_stub::conf conf = {}, const std::string &query = "")
    {
        srv = vt::start_stub(conf);
        c.reset(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/", query).c_str(), &e));
        EXPECT_TRUE(c) << errp_msg(&e);
    }
    cli_file_ctx *open(const std::string &path, int32_t flags = OS_O_RDWR)
    {
        cli_file_ctx *h = vzsd_cli_open(c.get(), path.c_str(), flags);
        EXPECT_NE(h, nullptr) << errp_msg(&e);
        return h;
    }
    // Commands and, for reads, their lengths, since the last clear.
    std::vector<int> cmds() { return srv->requests().cmds; }
};

int count(const std::vector<int> &v, int cmd) { return (int)std::count(v.begin(), v.end(), cmd); }

TEST(SdCliIo, ReadsInPiecesOfTheBlockSize)
{
    remote r;
    r.c->block_size = 0x200000;
    std::string f = nt::path("pieces.bin"), data = pattern(3u << 20, 1);
    nt::write_file(f, data);
    cli_file_ctx *h = r.open(f, OS_O_RDONLY);
    // Sent one by one, the Part's way: 2 and 2 MiB, the second short.
    r.c->ra_depth = 0;
    r.srv->clear_requests();
    std::vector<uint8_t> buf(5u << 20);
    ASSERT_EQ(vzsd_cli_pread(h, buf.data(), (uint32_t)buf.size(), 0), 3 << 20);
    EXPECT_EQ(memcmp(buf.data(), data.data(), data.size()), 0);
    EXPECT_EQ(count(r.cmds(), VZSD_CMD_PREAD), 2);
    EXPECT_EQ(h->pos, 3 << 20);
    // With reads sent ahead the same bytes come back.
    r.c->ra_depth = VZSD_RA_DEPTH;
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(vzsd_cli_pread(h, buf.data(), (uint32_t)buf.size(), 0), 3 << 20);
    EXPECT_EQ(memcmp(buf.data(), data.data(), data.size()), 0);
    // A read of 0 bytes is one request.
    r.srv->clear_requests();
    EXPECT_EQ(vzsd_cli_pread(h, buf.data(), 0, 100), 0);
    EXPECT_EQ(count(r.cmds(), VZSD_CMD_PREAD), 1);
}

// The pieces before a failed one are good data: they are reported.
TEST(SdCliIo, AFailedLaterPieceReportsTheBytesRead)
{
    for (auto mode : {vzsd_stub::drop_mode::request_lost, vzsd_stub::drop_mode::reply_lost,
                      vzsd_stub::drop_mode::mid_reply}) {
        vzsd_stub::conf conf;
        conf.drop = mode;
        conf.drop_at = 11;  // connect 7, open 8, then pieces 9, 10, 11
        remote r(conf);
        r.c->block_size = 0x100000;
        r.c->ra_depth = 0;
        std::string f = nt::path("fail.bin"), data = pattern(4u << 20, 2);
        nt::write_file(f, data);
        cli_file_ctx *h = r.open(f, OS_O_RDONLY);
        std::vector<uint8_t> buf(4u << 20, 0);
        EXPECT_EQ(vzsd_cli_pread(h, buf.data(), (uint32_t)buf.size(), 0), 2 << 20) << (int)mode;
        EXPECT_EQ(memcmp(buf.data(), data.data(), 2u << 20), 0);
        EXPECT_NE(vzsd_cli_last_errno(r.c.get()), 0);
        // The stream is out of step: nothing more is read from it.
        EXPECT_EQ(vzsd_cli_pread(h, buf.data(), 100, 0), -1);
        EXPECT_EQ(vzsd_cli_last_errno(r.c.get()), VERR_TIMEOUT);
    }
}

TEST(SdCliIo, OffsetsWithAndWithoutPositionalIo)
{
    std::string f = nt::path("pos.bin"), data = pattern(100000, 3);
    nt::write_file(f, data);
    for (const char *ver : {"1.6.3", "1.6.4"}) {
        vzsd_stub::conf conf;
        conf.version = ver;
        remote r(conf);
        cli_file_ctx *h = r.open(f, OS_O_RDONLY);
        bool pos_io = strcmp(ver, "1.6.4") == 0;
        r.srv->clear_requests();
        char buf[64];
        ASSERT_EQ(vzsd_cli_pread(h, buf, 10, 0), 10);
        std::vector<int> want = pos_io ? std::vector<int>{VZSD_CMD_PREAD} : std::vector<int>{VZSD_CMD_SEEK, VZSD_CMD_READ};
        EXPECT_EQ(r.cmds(), want) << ver;
        // No offset: the server's own position, and the handle's moves on.
        r.srv->clear_requests();
        ASSERT_EQ(vzsd_cli_pread(h, buf, 20, -1), 20);
        EXPECT_EQ(memcmp(buf, data.data() + (pos_io ? 0 : 10), 20), 0) << ver;
        EXPECT_EQ(r.cmds(), std::vector<int>{VZSD_CMD_READ});
        EXPECT_EQ(h->pos, 30);
        ASSERT_EQ(vzsd_cli_pread(h, buf, 64, 5000), 64);
        EXPECT_EQ(memcmp(buf, data.data() + 5000, 64), 0);
    }
}

TEST(SdCliIo, WritesSizesAndRefusals)
{
    remote r;
    std::string f = nt::path("w.bin");
    nt::write_file(f, "");
    cli_file_ctx *h = r.open(f);
    r.c->block_size = 0x10000;
    std::string data = pattern(200000, 4);
    ASSERT_EQ(vzsd_cli_pwrite(h, data.data(), (uint32_t)data.size(), 0), (int)data.size());
    EXPECT_EQ(r.c->written, 1);
    EXPECT_EQ(nt::read_file(f), data);
    r.srv->clear_requests();
    EXPECT_EQ(vzsd_cli_pwrite(h, data.data(), 0, 7), 0);
    EXPECT_EQ(count(r.cmds(), VZSD_CMD_PWRITE), 1);
    EXPECT_EQ(vzsd_cli_get_size(h), 200000);
    EXPECT_EQ(vzsd_cli_set_size(h, 1234), 0);
    EXPECT_EQ(nt::read_file(f).size(), 1234u);
    EXPECT_EQ(vzsd_cli_flush(h), 0);
    EXPECT_EQ(vzsd_cli_seek(h, 100, 0), 100);
    EXPECT_EQ(vzsd_cli_get_offset(h), 100);
    // A read-only handle: the server refuses the size with its own errno.
    cli_file_ctx *ro = r.open(f, OS_O_RDONLY);
    EXPECT_EQ(vzsd_cli_set_size(ro, 10), -1);
    EXPECT_GT(vzsd_cli_last_errno(ro), 0);
    EXPECT_EQ(nt::read_file(f).size(), 1234u);
    EXPECT_EQ(vzsd_cli_close(ro), 0);
    // Open flags the server's version lacks open nothing.
    vzsd_stub::conf old;
    old.version = "1.6.6";
    remote o(old);
    o.srv->clear_requests();
    EXPECT_EQ(vzsd_cli_open(o.c.get(), f.c_str(), OS_O_RDONLY | OS_O_VSS), nullptr);
    EXPECT_EQ(vzsd_cli_last_errno(o.c.get()), VERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(o.cmds().empty());
}

// A read sent ahead is used only when nothing else ran on the connection
// in between: a write to the same place must be seen by the next read.
TEST(SdCliIo, ReadsSentAheadNeverHideAWrite)
{
    remote r;
    r.c->block_size = 0x10000;
    std::string f = nt::path("ra.bin"), data = pattern(1u << 20, 5);
    nt::write_file(f, data);
    cli_file_ctx *h = r.open(f);
    std::vector<uint8_t> buf(0x10000);
    ASSERT_EQ(vzsd_cli_pread(h, buf.data(), 0x10000, 0), 0x10000);
    ASSERT_EQ(vzsd_cli_pread(h, buf.data(), 0x10000, 0x10000), 0x10000);
    EXPECT_GT(r.c->ra_count, 0);  // the next blocks are on their way
    std::string fresh(0x10000, 'W');
    ASSERT_EQ(vzsd_cli_pwrite(h, fresh.data(), (uint32_t)fresh.size(), 0x20000), 0x10000);
    EXPECT_EQ(r.c->ra_count, 0);
    ASSERT_EQ(vzsd_cli_pread(h, buf.data(), 0x10000, 0x20000), 0x10000);
    EXPECT_EQ(memcmp(buf.data(), fresh.data(), fresh.size()), 0);
    // A stream read to its end in calls of one size matches the file, and
    // one read elsewhere in between only costs the early replies.
    std::vector<uint8_t> all(1u << 20);
    memcpy(&data[0x20000], fresh.data(), fresh.size());
    for (uint32_t off = 0; off < all.size(); off += 0x18000) {
        if (off == 0x60000) {
            ASSERT_EQ(vzsd_cli_pread(h, buf.data(), 100, 7), 100);
        }
        uint32_t n = std::min<uint32_t>(0x18000, (uint32_t)all.size() - off);
        ASSERT_EQ(vzsd_cli_pread(h, all.data() + off, n, off), (int)n) << off;
    }
    EXPECT_EQ(memcmp(all.data(), data.data(), all.size()), 0);
    EXPECT_EQ(vzsd_cli_close(h), 0);
    EXPECT_EQ(r.c->ra_count, 0);
}

// Packed reads in flight are packed by the server side by side, quick
// blocks of zeros among slow ones of noise: each reply still lands in its
// own place, and a connection dropped amid them gives only good bytes.
TEST(SdCliIo, PackedReadsInFlightLandInTheirPlace)
{
    std::string f = nt::path("inflight.bin"), data;
    for (uint32_t i = 0; i < 48; i++)
        data += i % 3 == 1 ? std::string(0x10000, '\0') : pattern(0x10000, 100 + i);
    nt::write_file(f, data);
    const uint32_t call = 0x30000;
    {
        remote r;
        ASSERT_STREQ(r.c->codec.name, "lz4");
        r.c->block_size = 0x10000;
        cli_file_ctx *h = r.open(f, OS_O_RDONLY);
        std::vector<uint8_t> all(data.size());
        for (uint32_t off = 0; off < all.size(); off += call)
            ASSERT_EQ(vzsd_cli_pread(h, all.data() + off, call, off), (int)call) << off;
        EXPECT_EQ(memcmp(all.data(), data.data(), all.size()), 0);
    }
    for (auto mode : {vzsd_stub::drop_mode::request_lost, vzsd_stub::drop_mode::reply_lost,
                      vzsd_stub::drop_mode::mid_reply, vzsd_stub::drop_mode::short_head}) {
        SCOPED_TRACE((int)mode);
        vzsd_stub::conf conf;
        conf.drop = mode;
        conf.drop_at = 20;  // connect 7, open 8, then amid the reads
        remote r(conf);
        r.c->block_size = 0x10000;
        cli_file_ctx *h = r.open(f, OS_O_RDONLY);
        std::vector<uint8_t> all(data.size(), 0xEE);
        uint32_t got = 0;
        for (;;) {
            int n = vzsd_cli_pread(h, all.data() + got, call, got);
            if (n > 0)
                got += (uint32_t)n;
            if (n != (int)call)
                break;
        }
        EXPECT_TRUE(r.srv->dropped());
        EXPECT_GT(got, 0u);
        EXPECT_LT(got, (uint32_t)data.size());
        EXPECT_EQ(got % 0x10000, 0u);
        EXPECT_EQ(memcmp(all.data(), data.data(), got), 0);
        EXPECT_EQ(all[got], 0xEE);  // nothing of a lost reply was placed
        EXPECT_EQ(vzsd_cli_pread(h, all.data(), 100, 0), -1);
    }
}

// Replies that could not be trusted are never taken for a later request's.
TEST(SdCliIo, ALateReplyIsNotTakenForTheNextOne)
{
    std::atomic<int> n{0};
    vt::raw_peer peer([&n](const bytes &req, int) {
        int cmd = req[3];
        if (cmd == VZSD_CMD_PREAD && n++ == 0)
            usleep(600000);  // the first read answers after the client gave up
        if (cmd == VZSD_CMD_PREAD)
            return vt::frame(1, cmd, 0, "", [&n](bmsg_buf *b) {
                std::string d(10, (char)('0' + n.load()));
                bmsg_put_i32(b, "len", 10);
                bmsg_put_i32(b, "flags", 0);
                bmsg_put(b, BMSG_TYPE_BINARY, "data", d.data(), 10);
            });
        return vt::frame(1, cmd, 0, "", [](bmsg_buf *b) { bmsg_put_i64(b, "fd", 5); });
    });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    c->block_size = 4096;
    memcpy(c->codec.name, "none", 5);
    ASSERT_EQ(zcomp_open_ex(&c->codec), 0);
    vzsd_cli_set_srv_ver(c.get(), "1.8.5");
    c->conn.read_timeout = 300;
    cli_file_ctx *h = vzsd_cli_open(c.get(), "/x", OS_O_RDONLY);
    ASSERT_NE(h, nullptr);
    char buf[10];
    EXPECT_EQ(vzsd_cli_pread(h, buf, 10, 0), -1);
    usleep(500000);  // the late reply is in the stream now
    EXPECT_EQ(vzsd_cli_pread(h, buf, 10, 10), -1);
    EXPECT_EQ(vzsd_cli_last_errno(c.get()), VERR_TIMEOUT);
    vzsd_cli_close_imp(h, nullptr, 1, 0);
}

TEST(SdCliIo, PackedReadsAndWritesMoveTheDataAsItIs)
{
    remote r;
    std::string f = nt::path("z.bin"), g = nt::path("z2.bin");
    std::string data = std::string(300000, 'a') + pattern(300000, 6);
    nt::write_file(f, data);
    nt::write_file(g, "");
    cli_file_ctx *h = r.open(f, OS_O_RDONLY), *w = r.open(g);
    std::vector<uint8_t> packed(2 * 200000), plain(200000);
    std::string back;
    for (uint32_t off = 0; off < data.size(); off += 200000) {
        int32_t plen = 0;
        int n = vzsd_cli_preadz(h, packed.data(), 200000, &plen, off);
        ASSERT_EQ(n, 200000) << off;
        ASSERT_GT(plen, 0);
        ASSERT_EQ(sdcomp_unpack(&r.c->codec, packed.data(), plen, plain.data(), 200000), 200000);
        back.append((const char *)plain.data(), 200000);
        ASSERT_EQ(vzsd_cli_pwritez(w, packed.data(), 200000, plen, off), 200000);
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(nt::read_file(g), data);
    EXPECT_EQ(h->pos, 0);  // the packed forms leave the position alone
}

TEST(SdCliIo, PatternWritesByServerVersion)
{
    const struct {
        const char *ver;
        int cmd50, code10108;
        bool ok;
    } cases[] = {{"1.5.1", 0, 0, false}, {"1.5.2", 1, 0, true}, {"1.6.2", 0, 1, true}};
    for (const auto &c : cases) {
        vzsd_stub::conf conf;
        conf.version = c.ver;
        remote r(conf);
        std::string f = nt::path("fill.bin");
        nt::write_file(f, std::string(10000, 'x'));
        cli_file_ctx *h = r.open(f);
        r.srv->clear_requests();
        ASSERT_EQ(vzsd_cli_pwritex_init(h, 0xAB, 4096), 0) << c.ver;
        int n = vzsd_cli_pwritex(h, 0xAB, 3000, 1000);
        std::vector<int> cmds = r.cmds();
        EXPECT_EQ(count(cmds, VZSD_CMD_PWRITEX), c.cmd50) << c.ver;
        EXPECT_EQ(count(cmds, VZSD_CMD_IOCTL2), c.code10108 * 2) << c.ver;  // set-up and the range
        if (!c.ok) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(vzsd_cli_last_errno(h), VERR_NOT_IMPLEMENTED);
            continue;
        }
        EXPECT_EQ(n, 3000) << c.ver;
        EXPECT_EQ(nt::read_file(f), std::string(1000, 'x') + std::string(3000, '\xAB') + std::string(6000, 'x'));
    }
}

TEST(SdCliIo, ChainedReadsAndWritesOnTheServer)
{
    remote r;
    std::string f = nt::path("chain.bin"), data = pattern(65536, 7);
    nt::write_file(f, data);
    cli_file_ctx *h = r.open(f);
    ASSERT_EQ(vzsd_cli_can_chain(h), 1);
    // Base 1000; items at +0 (16 bytes) and +5000 (8 bytes).
    uint8_t req[8 + 16];
    mem_set_u64(MEM_LE, req, 0, 1000);
    mem_set_u32(MEM_LE, req, 8, 0);
    mem_set_u32(MEM_LE, req, 12, 16);
    mem_set_u32(MEM_LE, req, 16, 5000);
    mem_set_u32(MEM_LE, req, 20, 8);
    uint8_t reply[64];
    ASSERT_EQ(vzsd_cli_chain_read(h, req, sizeof req, reply, sizeof reply), 4 + 16 + 4 + 8);
    EXPECT_EQ(mem_get_u32(MEM_LE, reply, 0), 16u);
    EXPECT_EQ(memcmp(reply + 4, data.data() + 1000, 16), 0);
    EXPECT_EQ(memcmp(reply + 24, data.data() + 6000, 8), 0);
    uint8_t wreq[8 + 8 + 4];
    mem_set_u64(MEM_LE, wreq, 0, 2000);
    mem_set_u32(MEM_LE, wreq, 8, 4);
    mem_set_u32(MEM_LE, wreq, 12, 4);
    memcpy(wreq + 16, "WXYZ", 4);
    ASSERT_EQ(vzsd_cli_chain_write(h, wreq, sizeof wreq, reply, sizeof reply), 4);
    EXPECT_EQ(mem_get_u32(MEM_LE, reply, 0), 4u);
    EXPECT_EQ(nt::read_file(f).substr(2004, 4), "WXYZ");
}

TEST(SdCliIo, AWindowsServerGetsTheTimeoutsPerHandle)
{
    vzsd_stub::conf conf;
    conf.plat = "windows";
    remote r(conf, "read_timeout=9&write_timeout=7");
    std::string f = nt::path("win.bin");
    nt::write_file(f, std::string(100, 'w'));
    cli_file_ctx *h = r.open(f);
    r.srv->clear_requests();
    char buf[10];
    ASSERT_EQ(vzsd_cli_pread(h, buf, 10, 0), 10);
    ASSERT_EQ(vzsd_cli_pread(h, buf, 10, 10), 10);
    ASSERT_EQ(vzsd_cli_pwrite(h, buf, 10, 0), 10);
    ASSERT_EQ(vzsd_cli_pwrite(h, buf, 10, 10), 10);
    // The first of each: a time-out code before it, and never again.
    std::vector<int> cmds = r.cmds();
    EXPECT_EQ(count(cmds, VZSD_CMD_IOCTL), 2);
    bytes last = r.srv->requests().last[VZSD_CMD_IOCTL];
    EXPECT_EQ(bmsg_get_i32(vt::field(last, "cmd")), VZSD_IOCTL_WRITE_TIMEOUT);
    EXPECT_STREQ((const char *)bmsg_data(vt::field(last, "data")), "7000");
}

TEST(SdCliIo, DirectoryListingsEndWithAClearedRecord)
{
    remote r;
    std::string d = nt::path("dir");
    mkdir(d.c_str(), 0700);
    nt::write_file(d + "/a", "1");
    nt::write_file(d + "/b", "22");
    cli_dir_ctx *dir = vzsd_cli_opendir(r.c.get(), d.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (os_dirent *e = vzsd_cli_readdir(dir))
        names.push_back(e->name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(vzsd_cli_last_errno(dir), 0);
    EXPECT_EQ(vzsd_cli_telldir(dir), 2u);
    EXPECT_EQ(vzsd_cli_closedir(dir), 0);
    // A flag needs 1.8.5.
    vzsd_stub::conf old;
    old.version = "1.8.4";
    remote o(old);
    EXPECT_EQ(vzsd_cli_opendir_ex(o.c.get(), d.c_str(), nullptr, 1), nullptr);
    EXPECT_EQ(vzsd_cli_last_errno(o.c.get()), VERR_NOT_SUPPORTED);
}

}  // namespace
