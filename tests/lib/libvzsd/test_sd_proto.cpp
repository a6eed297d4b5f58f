// Frames and exchanges: the bytes of a request, how replies are read and
// checked (magic, lengths, a connection dropped inside a reply), statuses,
// and the repair of an exchange broken by the network.
#include "vzsd_test_env.h"

#include <sys/socket.h>

namespace {

using vt::bytes;

bytes ok_reply(const bytes &req, int, uint8_t method = 1)
{
    return vt::frame(method, req[3], 0, "");
}

TEST(SdProto, CloseRequestBytes)
{
    vt::raw_peer peer([](const bytes &req, int n) { return ok_reply(req, n); });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c) << errp_msg(&e);
    EXPECT_EQ(cli_close(c.get(), 3), VZSD_ST_OK);
    ASSERT_EQ(peer.got.size(), 1u);
    EXPECT_EQ(peer.got[0], (bytes{0x56, 0x5a, 0x01, 0x0b, 0x02, 0, 0, 0x18, 0x85, 0, 0, 0x14, 0, 0x02, 0x66, 0x64,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}));
    EXPECT_EQ(c->send_count, 1u);
    EXPECT_EQ(c->last_cmd, VZSD_CMD_CLOSE);
}

TEST(SdProto, RepliesThatAreRefused)
{
    const struct {
        const char *what;
        std::function<bytes(const bytes &)> reply;
        int want;
        const char *why;  // what the error record then says
    } cases[] = {
        {"second magic byte", [](const bytes &r) { bytes f = ok_reply(r, 0); f[1] = 'Y'; return f; }, VZSD_ST_NET_DATA,
         "reply out of step (bad magic 56 59)"},
        {"first magic byte", [](const bytes &r) { bytes f = ok_reply(r, 0); f[0] = 'W'; return f; }, VZSD_ST_NET_DATA,
         "reply out of step (bad magic 57 5a)"},
        {"raw length below 4", [](const bytes &r) { bytes f = ok_reply(r, 0); f[7] = 3; return f; }, VZSD_ST_DATA_LEN,
         "reply with a bad length (3)"},
        {"head cut short", [](const bytes &r) { bytes f = ok_reply(r, 0); f.resize(5); return f; }, VZSD_ST_DATA_LEN,
         "connection closed by the server in the middle of a reply"},
        {"message cut in the middle",
         [](const bytes &r) { bytes f = ok_reply(r, 0); f.resize(f.size() / 2); return f; }, VZSD_ST_DATA_LEN,
         "connection closed by the server in the middle of a reply"},
        {"closed before a reply", [](const bytes &) { return bytes{}; }, VZSD_ST_NET, "connection closed by the server"},
        {"no errno_str",
         [](const bytes &r) {
             bmsg_buf b = {};
             bmsg_buf_start(&b, 2);
             bmsg_put_i32(&b, "errno", 0);
             bytes f = {'V', 'Z', 1, r[3]};
             const uint8_t *m = static_cast<const uint8_t *>(b.buf);
             f.insert(f.end(), m, m + bmsg_msg_len(&b));
             bmsg_buf_release(&b);
             return f;
         },
         VZSD_ST_NET_DATA, "reply malformed: its fields do not parse"},
        {"errno of the wrong width",
         [](const bytes &r) {
             return vt::frame(1, r[3], 0, "", [](bmsg_buf *b) { bmsg_put(b, BMSG_TYPE_INT32, "errno", "12345678", 8); });
         },
         VZSD_ST_NET_DATA, "reply malformed: its fields do not parse"},  // a second errno, malformed: the reply is refused whatever else it holds
    };
    for (const auto &cs : cases) {
        auto fn = cs.reply;
        vt::raw_peer peer([fn](const bytes &req, int) { return fn(req); });
        errp_rec e = {};
        vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
        ASSERT_TRUE(c);
        c->send_count = 5;  // a connection with exchanges behind it
        EXPECT_EQ(cli_flush(c.get(), 1), cs.want) << cs.what;
        // The error record says what happened, at once, and so does every
        // later refusal of the connection now out of step.
        c->errp = &e;
        vzsd_cli_set_last_error(c.get(), cs.want);
        EXPECT_STREQ(errp_msg(&e), cs.why) << cs.what;
        // A whole frame that does not parse leaves the stream in step.
        int again = strstr(cs.why, "malformed") ? cs.want : VZSD_ST_TIMEOUT;
        EXPECT_EQ(cli_flush(c.get(), 1), again) << cs.what;
        vzsd_cli_set_last_error(c.get(), again);
        EXPECT_STREQ(errp_msg(&e), cs.why) << cs.what;
        c->errp = nullptr;
        c.reset();
    }
}

// The very first answer of a connection with a wrong magic: there is no
// disk server at the other end (a web server, say).
TEST(SdProto, AFirstAnswerOfAnotherProtocolIsNamed)
{
    vt::raw_peer peer([](const bytes &, int) {
        std::string h = "HTTP/1.1 400 Bad Request\r\n\r\n";
        return bytes(h.begin(), h.end());
    });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    EXPECT_EQ(cli_flush(c.get(), 1), VZSD_ST_NET_DATA);
    c->errp = &e;
    vzsd_cli_set_last_error(c.get(), VZSD_ST_NET_DATA);
    EXPECT_STREQ(errp_msg(&e), "the peer does not speak the disk server protocol (bad magic 48 54)");
    c->errp = nullptr;
}

TEST(SdProto, ReadsExactlyThePaddedMessage)
{
    // Outer raw length 21 (one empty errno_str): 20 more bytes follow the
    // head; the next frame must start right after them.
    vt::raw_peer peer([](const bytes &req, int n) {
        if (n > 0)
            return vt::frame(1, req[3], 0, "second");
        bmsg_buf b = {};
        bmsg_buf_start(&b, 2);
        bmsg_put_str(&b, "errno_str", "");
        bmsg_set_raw_len(bmsg_msg(&b), 21);
        bytes f = {'V', 'Z', 7, req[3]};
        const uint8_t *m = static_cast<const uint8_t *>(b.buf);
        f.insert(f.end(), m, m + bmsg_msg_len(&b));
        bmsg_buf_release(&b);
        return f;
    });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    ASSERT_EQ(cli_msg_start(c.get()), 0);
    ASSERT_EQ(cli_request(c.get(), VZSD_CMD_FLUSH), VZSD_ST_OK);
    EXPECT_EQ(mem_get_u32(MEM_BE, c->rbuf, 0), 0x02000015u);
    EXPECT_EQ(c->rbuf_cap, 28u);
    EXPECT_EQ(c->login_method, 7);
    // The second reply parses; its head byte 2 no longer counts.
    ASSERT_EQ(cli_msg_start(c.get()), 0);
    ASSERT_EQ(cli_request(c.get(), VZSD_CMD_FLUSH), VZSD_ST_OK);
    const bmsg_policy pol[] = {VZSD_REPLY_HEAD};
    const bmsg_attr *tb[2];
    EXPECT_EQ(cli_reply(c.get(), pol, 2, tb), VZSD_ST_OK);
    EXPECT_STREQ(bmsg_get_str(tb[1]), "second");
    EXPECT_EQ(c->login_method, 7);
}

TEST(SdProto, ServerErrorsAndMissingFields)
{
    // errno 13 and its text, no other field: refused with the server's
    // number kept; with errno 0 the missing "offset" is a bad reply.
    for (int32_t eno : {13, 0}) {
        vt::raw_peer peer([eno](const bytes &req, int) { return vt::frame(1, req[3], eno, "Permission denied"); });
        errp_rec e = {};
        vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
        ASSERT_TRUE(c);
        int64_t pos = 77;
        int r = cli_seek(c.get(), 5, 0, 0, &pos);
        EXPECT_EQ(pos, 77);
        if (eno) {
            EXPECT_EQ(r, VZSD_ST_SRV);
            EXPECT_EQ(c->last_srv_errno, 13);
            EXPECT_STREQ(c->last_srv_errstr, "Permission denied");
        } else {
            EXPECT_EQ(r, VZSD_ST_NET_DATA);
        }
        // A table with no further fields takes the bare reply.
        EXPECT_EQ(cli_flush(c.get(), 5), eno ? VZSD_ST_SRV : VZSD_ST_OK);
    }
}

TEST(SdProto, StatusTexts)
{
    const struct {
        int st;
        const char *text;
    } cases[] = {{0, "ok"},
                 {1, "net error"},
                 {2, "net data error"},
                 {3, "timeout error"},
                 {4, "vzsd srv error"},
                 {5, "memory error"},
                 {6, "user stop error"},
                 {7, "unpack data error"},
                 {8, "data len error"},
                 {9, "param error"},
                 {10, "not supported error"},
                 {11, "login method error"},
                 {12, "unkown error"},
                 {-1, "unkown error"}};
    for (const auto &c : cases)
        EXPECT_STREQ(vzsd_status_str(c.st), c.text) << c.st;
}

TEST(SdProto, FailedSendsAreReported)
{
    vt::raw_peer peer([](const bytes &req, int n) { return ok_reply(req, n); });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    uint8_t m[4] = {2, 0, 0, 4};
    EXPECT_EQ(vzsd_send_request(c.get(), VZSD_CMD_FLUSH, m, 3), VZSD_ST_PARAM);
    EXPECT_EQ(vzsd_send_request(c.get(), VZSD_CMD_FLUSH, nullptr, 4), VZSD_ST_PARAM);
    shutdown(os_socket_fd(c->conn.handle.sock), SHUT_WR);
    EXPECT_EQ(vzsd_send_request(c.get(), VZSD_CMD_FLUSH, m, 4), VZSD_ST_NET);
    // A command stops at a failed send and reads nothing.
    EXPECT_EQ(cli_flush(c.get(), 1), VZSD_ST_NET);
}

TEST(SdProto, SilentServerTimesOut)
{
    nt::silent_conn quiet;
    auto srv = std::make_unique<nt::tcp_server>(quiet.fn());
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx("vzp://127.0.0.1:" + std::to_string(srv->port) + "/", &e);
    ASSERT_TRUE(c);
    c->conn.read_timeout = 400;
    EXPECT_EQ(cli_flush(c.get(), 1), VZSD_ST_TIMEOUT);
    c->errp = &e;
    vzsd_cli_set_last_error(c.get(), VZSD_ST_TIMEOUT);
    EXPECT_STREQ(errp_msg(&e), "no reply from the server within read_timeout=1 s (connect_timeout bounds only the "
                               "connect)");
    c->errp = nullptr;
    EXPECT_EQ(cli_close(c.get(), 1), VZSD_ST_TIMEOUT);
    c.reset();
    *quiet.release = true;
}

// ---- repair ----

int test_reconnect(vzsd_cli_ctx *ctx)
{
    net_close(&ctx->conn);
    net_reset_state(&ctx->conn);
    if (net_open3(&ctx->conn, ctx->url, nullptr, ctx->errp) != 0)
        return -1;
    return cli_init(ctx, ctx->user, ctx->passwd) == VZSD_ST_OK ? 0 : -1;
}

int failing_reconnect(vzsd_cli_ctx *ctx)
{
    ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "refused");
    return -1;
}

struct armed {
    std::unique_ptr<vzsd_stub::server> srv;
    vt::ctx_ptr c;
    errp_rec e = {};
    std::string file;
    uint64_t fd = 0;
    explicit armed(vzsd_stub::conf conf = {})
    {
        srv = vt::start_stub(conf);
        file = nt::path("replay.bin");
        nt::write_file(file, std::string(8192, 'r'));
        int st = 0;
        c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        EXPECT_EQ(st, 0);
        str_safecopy(c->url, sizeof c->url, srv->url(vt::k_user, vt::k_pwd, "/").c_str());
        c->user = os_strdup(vt::k_user);
        c->passwd = os_strdup(vt::k_pwd);
        c->reconnect = test_reconnect;
        EXPECT_EQ(cli_open(c.get(), file.c_str(), OS_O_RDWR, &fd), 0);
        // Arming: code 101 with "0", then the context id from 102.
        int32_t n = 0;
        char id[64] = "";
        EXPECT_EQ(cli_ioctl2(c.get(), 0, VZSD_IOCTL2_CTX_ATTACH_ARM, "0", -1, nullptr, 0, &n), 0);
        EXPECT_EQ(cli_ioctl2(c.get(), 0, VZSD_IOCTL2_CTX_GET_ID, nullptr, 0, id, sizeof id - 1, &n), 0);
        c->srv_ctx_id = strtoull(id, nullptr, 10);
        EXPECT_GT(c->srv_ctx_id, 0u);
        c->reconnect_armed = 1;
    }
};

TEST(SdProto, RepairResendsALostRequest)
{
    armed a;
    a.c->sim_state = 2;  // the request is counted, not sent
    a.srv->clear_requests();
    uint8_t buf[100];
    int32_t got = 0;
    EXPECT_EQ(cli_pread(a.c.get(), a.fd, buf, sizeof buf, &got, 0), VZSD_ST_OK) << a.c->last_srv_errstr;
    EXPECT_EQ(got, 100);
    EXPECT_EQ(buf[0], 'r');
    EXPECT_EQ(a.c->sim_state, 0);
    EXPECT_FALSE(a.c->replay_failed);
    std::vector<int> cmds = a.srv->requests().cmds;
    // Login on the new connection, 107, 106, 103, 104, the read again, 103.
    ASSERT_GE(cmds.size(), 6u);
    EXPECT_EQ(cmds[cmds.size() - 2], VZSD_CMD_PREAD);
    bytes last8 = a.srv->requests().last[VZSD_CMD_IOCTL2];
    EXPECT_EQ(bmsg_get_i32(vt::field(last8, "cmd")), VZSD_IOCTL2_GET_LAST_CMD_IDX);
    // The counter agrees with the server again: the next exchange is plain.
    EXPECT_EQ(cli_pread(a.c.get(), a.fd, buf, 10, &got, 8000), VZSD_ST_OK);
    EXPECT_EQ(got, 10);
}

TEST(SdProto, RepairFetchesALostReply)
{
    armed a;
    a.c->sim_state = 1;  // sent, but the reply read fails
    a.srv->clear_requests();
    int64_t pos = 0;
    EXPECT_EQ(cli_seek(a.c.get(), a.fd, 4096, 0, &pos), VZSD_ST_OK);
    EXPECT_EQ(pos, 4096);
    int seeks = 0;
    for (int cmd : a.srv->requests().cmds)
        seeks += cmd == VZSD_CMD_SEEK;
    EXPECT_EQ(seeks, 1);  // ran once; its reply came again through 105
}

TEST(SdProto, RepairOfADroppedConnection)
{
    for (auto mode : {vzsd_stub::drop_mode::reply_lost, vzsd_stub::drop_mode::request_lost,
                      vzsd_stub::drop_mode::mid_reply}) {
        vzsd_stub::conf conf;
        conf.drop = mode;
        conf.drop_at = 8;  // the first read after arming
        armed a(conf);
        uint8_t buf[64];
        int32_t got = 0;
        int r = VZSD_ST_OK;
        for (int i = 0; i < 4 && r == VZSD_ST_OK; i++)
            r = cli_pread(a.c.get(), a.fd, buf, sizeof buf, &got, 64 * i);
        EXPECT_EQ(r, VZSD_ST_OK) << (int)mode;
        EXPECT_EQ(got, 64);
        EXPECT_EQ(a.srv->connections(), 2) << (int)mode;
    }
}

TEST(SdProto, FailedRepairBreaksTheConnection)
{
    armed a;
    a.c->reconnect = failing_reconnect;
    a.c->sim_state = 1;
    EXPECT_EQ(cli_flush(a.c.get(), a.fd), VZSD_ST_TIMEOUT);
    EXPECT_TRUE(a.c->replay_failed);
    errp_rec why = {};
    a.c->errp = &why;
    vzsd_cli_set_last_error(a.c.get(), VZSD_ST_TIMEOUT);
    EXPECT_NE(strstr(errp_msg(&why), "could not be repaired on a new connection"), nullptr) << errp_msg(&why);
    a.c->errp = &a.e;
    // The flush did go out: the server may record it only now, so it is
    // waited for before the slate is cleared.
    for (int i = 0; i < 400; i++) {
        std::vector<int> cmds = a.srv->requests().cmds;
        if (!cmds.empty() && cmds.back() == VZSD_CMD_FLUSH)
            break;
        os_msleep(5);
    }
    a.srv->clear_requests();
    a.c->sim_state = 0;
    EXPECT_EQ(cli_flush(a.c.get(), a.fd), VZSD_ST_TIMEOUT);
    EXPECT_EQ(cli_close(a.c.get(), a.fd), VZSD_ST_TIMEOUT);
    EXPECT_TRUE(a.srv->requests().cmds.empty());
}

TEST(SdProto, UnarmedConnectionReportsTheDrop)
{
    vzsd_stub::conf conf;
    conf.drop = vzsd_stub::drop_mode::mid_reply;
    conf.drop_at = 6;
    auto srv = vt::start_stub(conf);
    errp_rec e = {};
    int st = 0;
    auto c = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    ASSERT_EQ(st, 0);
    std::string f = nt::path("drop.bin");
    nt::write_file(f, std::string(100000, 'd'));
    uint64_t fd = 0;
    ASSERT_EQ(cli_open(c.get(), f.c_str(), OS_O_RDONLY, &fd), 0);  // request 5
    std::vector<uint8_t> buf(100000, 0);
    int32_t got = -1;
    EXPECT_EQ(cli_pread(c.get(), fd, buf.data(), (int32_t)buf.size(), &got, 0), VZSD_ST_DATA_LEN);
    EXPECT_EQ(got, -1);  // nothing of the cut reply is taken
    EXPECT_EQ(buf[0], 0);
}

}  // namespace
