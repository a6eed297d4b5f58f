// The client's connect sequence against the stand-in and raw peers: ports
// and time-outs from the location, capabilities by the server's version,
// the block size from the round trip, failed logins, statuses in the error
// record, and the exit with and without notification.
#include "vzsd_test_env.h"

#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cli_io.h"

namespace {

using vt::bytes;

// Ends the connection through vzsd_cli_exit_quiet when the pointer leaves scope, so a test that
// returns early at a failed ASSERT still gives it up. A unique_ptr skips its deleter when it holds
// null, so a refused connect needs no check here.
struct conn_free {
    void operator()(vzsd_cli_ctx *c) const { vzsd_cli_exit_quiet(c); }
};
using conn_ptr = std::unique_ptr<vzsd_cli_ctx, conn_free>;

// Gives the log text from byte offset from onward. Callers take the log's size before the action
// they watch. An offset at or past the end gives an empty string, which also keeps substr from
// throwing when the offset lies beyond the text.
std::string log_since(size_t from)
{
    std::string all = nt::log_snapshot();
    return from < all.size() ? all.substr(from) : "";
}

// The scheme is matched without regard to case: VZPS must try 6686 just as vzps does. The second
// half reads the time-outs back from contexts that did connect.
TEST(SdClient, DefaultPortsBySchemeAndTimeoutsFromTheLocation)
{
    // Nothing listens on the default ports here: the failed connect's line
    // names the port that was tried.
    const struct {
        const char *url;
        int port;
    } ports[] = {{"vzp://127.0.0.1/x", 6688}, {"vzps://127.0.0.1/x", 6686}, {"VZPS://127.0.0.1/x", 6686}};
    setenv("VZ_SSL_CA_FILE", nt::pki().ca.c_str(), 1);
    for (const auto &p : ports) {
        // Taken before the connect, so that an earlier row's line cannot satisfy the search: two
        // rows want port 6686, and the later one would otherwise pass on the text left by the
        // first.
        size_t from = nt::log_snapshot().size();
        errp_rec e = {};
        EXPECT_EQ(vzsd_cli_connect_url((std::string(p.url) + "?connect_timeout=1").c_str(), &e), nullptr);
        EXPECT_NE(log_since(from).find("port=" + std::to_string(p.port) + " failed"), std::string::npos)
            << p.url << log_since(from);
    }
    auto srv = vt::start_stub();
    const struct {
        // The query gives seconds and the context keeps milliseconds: write_timeout=1 becomes 1000
        // and read_timeout=600 becomes 600000. Values of 0 and 601 are not taken and leave the
        // defaults, 15000 for reads and 8000 for writes.
        const char *query;
        int conn_ms, read_ms, write_ms;
    } times[] = {
        {"", 6000, 15000, 8000},
        {"read_timeout=0&write_timeout=601", 6000, 15000, 8000},
        {"connect_timeout=600&read_timeout=600&write_timeout=1", 600000, 600000, 1000},
    };
    for (const auto &t : times) {
        errp_rec e = {};
        conn_ptr c(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/", t.query).c_str(), &e));
        ASSERT_TRUE(c) << errp_msg(&e);
        EXPECT_EQ(c->read_timeout, t.read_ms) << t.query;
        EXPECT_EQ(c->write_timeout, t.write_ms) << t.query;
        // The connection layer holds its own copy of the read time-out, and it must agree with the
        // one in the context.
        EXPECT_EQ(c->conn.read_timeout, t.read_ms) << t.query;
        EXPECT_EQ(c->port, srv->port());
        EXPECT_EQ(c->block_size, 0x200000);  // loopback answers in well under 2 ms
    }
    errp_rec e = {};
    // The bracket of the IPv6 address is never closed, so the location itself is refused with a
    // parameter error instead of a network one.
    EXPECT_EQ(vzsd_cli_connect_url("vzp://[::1/x", &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
}

TEST(SdClient, CapabilitiesFollowTheServerVersion)
{
    // Neighbouring versions pin the exact switch for two flags: ns_times turns on between 1.5.2
    // and 1.5.3, pos_io between 1.6.3 and 1.6.4. For chain and dir_flag the rows show them on at
    // 1.8.2 and 1.8.5 without fixing the first version that has them.
    const struct {
        const char *ver, *plat;
        uint8_t ns, pos, chain, dirf, win;
    } cases[] = {
        {"1.5.2", "linux", 0, 0, 0, 0, 0},   {"1.5.3", "linux", 1, 0, 0, 0, 0},
        {"1.6.3", "linux", 1, 0, 0, 0, 0},   {"1.6.4", "linux", 1, 1, 0, 0, 0},
        {"1.8.2", "linux", 1, 1, 1, 0, 0},   {"1.8.5", "windows", 1, 1, 1, 1, 1},
        {"1.8.5", "Windows", 1, 1, 1, 1, 0},  // the platform is compared exactly
    };
    for (const auto &c : cases) {
        vzsd_stub::conf conf;
        conf.version = c.ver;
        conf.plat = c.plat;
        auto srv = vt::start_stub(conf);
        errp_rec e = {};
        conn_ptr ctx(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/").c_str(), &e));
        ASSERT_TRUE(ctx) << c.ver << ": " << errp_msg(&e);
        // Names the row in each failure message below, since the checks themselves print just the
        // flag values.
        SCOPED_TRACE(std::string(c.ver) + " " + c.plat);
        EXPECT_STREQ(ctx->srv_ver, c.ver);
        EXPECT_EQ(ctx->cap.ns_times, c.ns);
        EXPECT_EQ(ctx->cap.pos_io, c.pos);
        EXPECT_EQ(ctx->cap.chain, c.chain);
        EXPECT_EQ(ctx->cap.dir_flag, c.dirf);
        EXPECT_EQ(ctx->cap.windows, c.win);
        EXPECT_EQ(vzsd_cli_can_chain(ctx.get()), c.chain);
        EXPECT_EQ(vzsd_cli_is_windows(ctx.get()), c.win);
        EXPECT_EQ(vzsd_cli_pack_id(ctx.get()), ZCOMP_ID_LZ4);
        // In these rows the log path is available exactly where chaining is, so the chain column
        // serves for both. An older server gives null, and the reason is left in the context as a
        // code and the upgrade text.
        const char *lp = vzsd_cli_log_path(ctx.get());
        if (c.chain) {
            ASSERT_NE(lp, nullptr);
            EXPECT_STREQ(lp, "/var/log/vzsd.log");
        } else {
            EXPECT_EQ(lp, nullptr);
            EXPECT_EQ(vzsd_cli_last_errno(ctx.get()), VERR_NOT_IMPLEMENTED);
            EXPECT_STREQ(vzsd_cli_last_error_str(ctx.get()), VZSD_UPGRADE_TEXT);
        }
    }
}

// The codec's name and its numeric id must both follow the option, as they are read through
// different paths: the field in the context and vzsd_cli_pack_id.
TEST(SdClient, CodecFromThePackOption)
{
    auto srv = vt::start_stub();
    for (const char *pack : {"none", "lz4"}) {
        errp_rec e = {};
        conn_ptr c(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/", std::string("pack=") + pack).c_str(), &e));
        ASSERT_TRUE(c) << errp_msg(&e);
        EXPECT_STREQ(c->codec.name, pack);
        EXPECT_EQ(vzsd_cli_pack_id(c.get()), strcmp(pack, "lz4") == 0 ? ZCOMP_ID_LZ4 : ZCOMP_ID_NONE);
    }
    errp_rec e = {};
    // An unaccepted codec name fails the whole connect; the client does not fall back to another
    // codec. The test asks for some error code without fixing which one.
    EXPECT_EQ(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/", "pack=zstd").c_str(), &e), nullptr);
    EXPECT_NE(e.code, 0);
}

TEST(SdClient, RefusedLoginLeavesTheServersReason)
{
    auto srv = vt::start_stub();
    errp_rec e = {};
    // One error record serves all the connects in this test, so each check of e must directly
    // follow the call that filled it.
    EXPECT_EQ(vzsd_cli_connect_url(srv->url(vt::k_user, "wrong-pw", "/").c_str(), &e), nullptr);
    EXPECT_EQ(e.code, 1);  // the server's errno
    EXPECT_STREQ(errp_msg(&e), LIBPWD_WRONG);
    // Without login nothing is asked of the user.
    conn_ptr c(vzsd_cli_connect_nologin(srv->url("", "", "/").c_str(), &e));
    EXPECT_EQ(c, nullptr);  // the stand-in wants a login before the codec
    // A server that asks for no login is refused unless the setting allows it.
    vzsd_stub::conf open_conf;
    // The refusal here comes with the client's own VERR_ACCESS_DENIED, unlike the server's errno 1
    // above. Adding login=none to the location lets the same server through.
    open_conf.login = vzsd_stub::login_kind::none;
    auto open_srv = vt::start_stub(open_conf);
    EXPECT_EQ(vzsd_cli_connect_url(open_srv->url("", "", "/").c_str(), &e), nullptr);
    EXPECT_EQ(e.code, VERR_ACCESS_DENIED);
    conn_ptr ok(vzsd_cli_connect_url(open_srv->url("", "", "/", "login=none").c_str(), &e));
    EXPECT_TRUE(ok) << errp_msg(&e);
}

// Ping replies delayed by the peer: the mean round trip picks the size.
TEST(SdClient, BlockSizeFromTheRoundTrip)
{
    // A fast peer gets blocks of 2 MiB (0x200000), a round trip of at least 4 ms brings them down
    // to 64 KiB (0x10000). A refused ping neither fails the connect nor shrinks the block.
    const struct {
        int delay_ms;
        int32_t bs;
        const char *ping_err;  // the peer refuses the ping with this text
    } cases[] = {{0, 0x200000, nullptr}, {4, 0x10000, nullptr}, {0, 0x200000, "unsupported ioctl code"}};
    for (const auto &c : cases) {
        // Plays a whole server: byte 3 of a request is the command, and the reply must carry the
        // same one. The handler holds c by reference, which is sound because the peer is gone
        // before the loop moves to the next row.
        vt::raw_peer peer([&c](const bytes &req, int) {
            int cmd = req[3];
            if (cmd == VZSD_CMD_INFO)
                return vt::frame(1, cmd, 0, "", [](bmsg_buf *b) { bmsg_put_str(b, "info", "ver=[1.8.5]\nplat=[linux]\n"); });
            // The delay applies to pings alone, so the other steps of the connect stay quick. A
            // ping without an error text falls through to the plain success reply at the end.
            if (cmd == VZSD_CMD_IOCTL && bmsg_get_i32(vt::field(req, "cmd")) == VZSD_IOCTL_PING) {
                if (c.delay_ms)
                    usleep((useconds_t)c.delay_ms * 1000);
                if (c.ping_err)
                    return vt::frame(1, cmd, EOPNOTSUPP, c.ping_err);
            }
            if (cmd == VZSD_CMD_LOGIN)
                return vt::frame(1, cmd, 0, "", [](bmsg_buf *b) { bmsg_put_i32(b, "os_type", 2); });
            return vt::frame(1, cmd, 0, "");
        });
        errp_rec e = {};
        // Declared after the peer and so destroyed before it: the connection is ended while its
        // other end still exists.
        conn_ptr ctx(vzsd_cli_connect_url((peer.url() + "?login=none").c_str(), &e));
        ASSERT_TRUE(ctx) << errp_msg(&e);
        EXPECT_EQ(ctx->block_size, c.bs) << c.delay_ms;
    }
}

TEST(SdClient, StatusesBecomeTheErrorRecord)
{
    // A bare context with no connection behind it, which lets each status be set by hand. It
    // writes its errors into e through errp, so e must stay alive until the context has been
    // freed.
    vzsd_cli_ctx *ctx = vzsd_cli_ctx_alloc();
    errp_rec e = {};
    ctx->errp = &e;
    // The server's errno and text are set once for the whole table; the VZSD_ST_SRV row is the one
    // that must pass them on, as 13 and its text. The other rows show that they do not leak into
    // unrelated statuses.
    ctx->last_srv_errno = 13;
    str_safecopy(ctx->last_srv_errstr, sizeof ctx->last_srv_errstr, "Permission %s denied");
    const struct {
        int st;
        int code;
        const char *text;
    } cases[] = {
        {VZSD_ST_OK, 0, nullptr},  // cleared: no text of its own
        {VZSD_ST_NET, VERR_NET_IO_ERROR, "read data net error"},
        {VZSD_ST_NET_DATA, VERR_NET_PROTOCOL_ERROR, "read data content error"},
        {VZSD_ST_DATA_LEN, VERR_NET_PROTOCOL_ERROR, "read data content error"},
        {VZSD_ST_TIMEOUT, VERR_TIMEOUT, "read data timeout"},
        {VZSD_ST_SRV, 13, "Permission %s denied"},  // plain text, never a format
        {VZSD_ST_MEM, VERR_NO_MEMORY, "memory allocation failed"},
        {VZSD_ST_UNPACK, VERR_NET_PROTOCOL_ERROR, "unpack data error"},
        {VZSD_ST_NOT_SUPPORT, VERR_NOT_SUPPORTED, verr2str(VERR_NOT_SUPPORTED)},
        {VZSD_ST_LOGIN, VERR_ACCESS_DENIED, "login method error"},
        {42, VERR_GENERAL_FAILURE, "unkown error=42"},
    };
    for (const auto &c : cases) {
        errno = ENOENT;  // a stale errno says nothing of the connection
        vzsd_cli_set_last_error(ctx, c.st);
        EXPECT_EQ(e.code, c.code) << c.st;
        // The success row has no text, so it looks at the raw message field and expects it empty,
        // while the others go through errp_msg.
        EXPECT_STREQ(c.text ? errp_msg(&e) : e.msg, c.text ? c.text : "") << c.st;
    }
    // The connection layer's own reason wins when it has one.
    ERRP_SET(&ctx->conn.errp, VERR_NET_CONNECTION_RESET_BY_PEER, "Connection reset by peer");
    // The same status gave VERR_NET_IO_ERROR in the table, when the connection's record was still
    // empty; now the code from that record is reported.
    vzsd_cli_set_last_error(ctx, VZSD_ST_NET);
    EXPECT_EQ(e.code, VERR_NET_CONNECTION_RESET_BY_PEER);
    // Bad handles.
    int bogus = 7;
    // An address that is no client handle must still give usable answers: a fixed text, errno -1,
    // and 0 from the chain query, so that a caller testing it as a truth value takes the plain
    // path.
    EXPECT_STREQ(vzsd_cli_last_error_str(&bogus), "invalid handle");
    EXPECT_EQ(vzsd_cli_last_errno(&bogus), -1);
    EXPECT_EQ(vzsd_cli_can_chain(&bogus), 0);
    vzsd_cli_ctx_free(ctx);
}

TEST(SdClient, ExitClosesEveryHandleAndNotifiesOnlyWhenAsked)
{
    auto srv = vt::start_stub();
    std::string f = nt::path("exit.bin");
    nt::write_file(f, std::string(4096, 'e'));
    for (int notify : {0, 1}) {
        errp_rec e = {};
        // Kept as a raw pointer because vzsd_cli_exit_imp ends the context itself; a conn_ptr
        // would end it a second time.
        vzsd_cli_ctx *c = vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/").c_str(), &e);
        ASSERT_NE(c, nullptr) << errp_msg(&e);
        // The handles are deliberately not kept: closing two files and one directory is left to
        // the exit. The request list is cleared after they are opened, so that it holds the exit's
        // own traffic.
        ASSERT_NE(vzsd_cli_open(c, f.c_str(), OS_O_RDONLY), nullptr);
        ASSERT_NE(vzsd_cli_open(c, f.c_str(), OS_O_RDONLY), nullptr);
        ASSERT_NE(vzsd_cli_opendir(c, nt::tmpdir().c_str()), nullptr);
        srv->clear_requests();
        vzsd_cli_exit_imp(c, notify);
        // Order counts: handles are closed before the goodbye, files before the directory. The
        // wait below polls for at most about a second, and ends at once when nothing is expected.
        std::vector<int> want = notify ? std::vector<int>{VZSD_CMD_CLOSE, VZSD_CMD_CLOSE, VZSD_CMD_CLOSEDIR, VZSD_CMD_EXIT}
                                       : std::vector<int>{};
        // The goodbye is not answered: wait until the server has read it.
        for (int i = 0; i < 100 && srv->requests().cmds.size() < want.size(); i++)
            usleep(10000);
        EXPECT_EQ(srv->requests().cmds, want) << notify;
    }
}

}  // namespace
