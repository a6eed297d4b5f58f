// The client's control codes against the stand-in and raw peers: version
// gates of hashing and counting, server-side digests and counts against
// the local engines, credentials in the server configuration (never over
// plain TCP, never scrambled without a key), SMART and mount texts made
// only of device paths and fixed words, pass-through forms, and the
// reconnect that sends again only what lands where it was meant to.
#include "vzsd_test_env.h"

#include "libpal/tframe/file_bcount.h"
#include "libpal/tframe/file_hash.h"
#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cli_io.h"

namespace {

using vt::bytes;

// Lets a unique_ptr end the connection through the client's own exit call, also when an ASSERT
// leaves the test early.
struct conn_free {
    void operator()(vzsd_cli_ctx *c) const { vzsd_cli_exit_quiet(c); }
};
using conn_ptr = std::unique_ptr<vzsd_cli_ctx, conn_free>;

// A stub server with one client logged in to it. Members are destroyed in reverse order, so c,
// declared after srv, goes first and takes its leave while the server still exists.
struct remote {
    std::unique_ptr<vzsd_stub::server> srv;
    conn_ptr c;
    errp_rec e = {};
    explicit remote(vzsd_stub::conf conf = {}, const std::string &query = "", bool tls = false)
    {
        srv = vt::start_stub(conf, tls);
        c.reset(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/", query).c_str(), &e));
        // EXPECT does not stop the test, and a constructor cannot use ASSERT, so a test that would
        // dereference a null c has to check it itself.
        EXPECT_TRUE(c) << errp_msg(&e);
    }
};

TEST(SdCliCtl, HashAndCountGatesByVersion)
{
    // One version on each side of two gates: 1.6.2 already has hashing and counting, but the
    // algorithm query and the bits above 0x3ff come with 1.6.3. At 1.5.8 the mask is still 0x3ff
    // although an init with it is refused, so the mask alone does not say that hashing works.
    const struct {
        const char *ver;
        uint64_t mask;        // of vzsd_cli_hash_algo
        bool algo_request;
        bool init_3ff, init_400, count;
    } cases[] = {
        {"1.5.8", 0x3ff, false, false, false, false},
        {"1.6.2", 0x3ff, false, true, false, true},
        {"1.6.3", 0xfff, true, true, true, true},
    };
    std::string f = nt::path("gate.bin");
    nt::write_file(f, std::string(5000, 'g'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ver);
        vzsd_stub::conf conf;
        conf.version = c.ver;
        remote r(conf);
        cli_file_ctx *h = vzsd_cli_open(r.c.get(), f.c_str(), OS_O_RDONLY);
        ASSERT_NE(h, nullptr);
        // Connecting and opening send requests of their own; they are dropped here so that the
        // counts below cover just the calls under test.
        r.srv->clear_requests();
        uint64_t mask = 0;
        ASSERT_EQ(vzsd_cli_hash_algo(h, &mask), 0);
        EXPECT_EQ(mask, c.mask);
        // Below 1.6.3 the mask is answered by the client without asking the server.
        EXPECT_EQ(r.srv->requests().cmds.size(), c.algo_request ? 1u : 0u);
        r.srv->clear_requests();
        EXPECT_EQ(vzsd_cli_hash_init(h, 0x3ff, 1 << 20, 0, ""), c.init_3ff ? 0 : -1);
        EXPECT_EQ(vzsd_cli_hash_init(h, 0x400, 1 << 20, 0, ""), c.init_400 ? 0 : -1);
        if (!c.init_400) {
            // Reads the error of the 0x400 init, so it has to come before the count init, which
            // may set another one.
            EXPECT_EQ(vzsd_cli_last_errno(h), VERR_NOT_IMPLEMENTED);
        }
        EXPECT_EQ(vzsd_cli_bcount_init(h, 0, 1 << 20, 0, ""), c.count ? 0 : -1);
        // A refused call must not reach the server, so the requests equal the calls that succeed:
        // none for 1.5.8, two for 1.6.2 and three for 1.6.3.
        EXPECT_EQ(r.srv->requests().cmds.size(), (size_t)(c.init_3ff + c.init_400 + c.count));
    }
}

// The server's digest and counts equal the local engines' over the same
// bytes, also when a count resumes from the text of an earlier range.
TEST(SdCliCtl, ServerSideDigestsAndCountsMatchTheLocalOnes)
{
    remote r;
    std::string f = nt::path("hash.bin");
    std::string data;
    // The pattern repeats every 251 bytes, which does not divide the block sizes used, so swapped
    // or repeated blocks would change the digest.
    for (int i = 0; i < 300000; i++)
        data.push_back((char)(i * 7 % 251));
    nt::write_file(f, data);
    cli_file_ctx *h = vzsd_cli_open(r.c.get(), f.c_str(), OS_O_RDONLY);
    ASSERT_NE(h, nullptr);
    uint32_t mode = HASH_SHA256 | HASH_MD5;
    ASSERT_EQ(vzsd_cli_hash_init(h, mode, 65536, 0, ""), 0);
    char state[8192];
    // The three calls follow each other without a gap and cover all 300000 bytes. 100000 is no
    // multiple of the 65536 block, so the ranges also end inside blocks.
    ASSERT_EQ(vzsd_cli_hash_cal(h, 0, 100000, state, sizeof state), 0);
    // Calls no longer than the first, as the copy engine makes them.
    ASSERT_EQ(vzsd_cli_hash_cal(h, 100000, 100000, state, sizeof state), 0) << vzsd_cli_last_error_str(h);
    ASSERT_EQ(vzsd_cli_hash_cal(h, 200000, 100000, state, sizeof state), 0) << vzsd_cli_last_error_str(h);
    uint8_t remote_sha[32], local_sha[32];
    ASSERT_EQ(vzsd_cli_hash_get(h, HASH_SHA256, remote_sha, sizeof remote_sha), 0);
    // Locally over the same file.
    int fd = open(f.c_str(), O_RDONLY);
    // The reference reads the same file through a local descriptor and with another block size,
    // which must not change a digest. The handle is the address of fd, so fd has to stay open and
    // in scope until the last local engine is closed.
    file_hash_param p = {};
    p.hash_mode = HASH_SHA256;
    p.block_size = 1 << 20;
    p.handle = &fd;
    p.reader = [](void *hd, void *b, uint32_t n, int64_t o) { return (int)pread(*(int *)hd, b, n, o); };
    p.vperror = [](void *, errp_rec *) { return 0; };
    errp_rec e = {};
    file_hash_ctx *lh = file_hash_open(&p, &e);
    ASSERT_NE(lh, nullptr) << errp_msg(&e);
    ASSERT_EQ(file_hash_cal(lh, 0, 300000), 0);
    ASSERT_EQ(file_hash_get_digest(lh, HASH_SHA256, local_sha, sizeof local_sha), 0);
    file_hash_close(lh);
    EXPECT_EQ(memcmp(remote_sha, local_sha, 32), 0);
    // A count set up again from the first range's counters goes on from there.
    char c1[FILE_BCOUNT_TEXT_MAX + 1], c2[FILE_BCOUNT_TEXT_MAX + 1];
    ASSERT_EQ(vzsd_cli_bcount_init(h, 0, 65536, 0, ""), 0);
    ASSERT_EQ(vzsd_cli_bcount_cal(h, 0, 120000, c1, sizeof c1), 0);
    // The 1 and the text c1 hand the earlier counters back to the server. The next call adds the
    // remaining 180000 bytes, so c2 must equal one local pass over all 300000.
    ASSERT_EQ(vzsd_cli_bcount_init(h, 0, 65536, 1, c1), 0);
    ASSERT_EQ(vzsd_cli_bcount_cal(h, 120000, 180000, c2, sizeof c2), 0);
    file_bcount_param bp = {};
    bp.handle = &fd;
    bp.pread = [](void *hd, void *b, uint32_t n, int64_t o) { return (int)pread(*(int *)hd, b, n, o); };
    bp.vperror = [](void *, errp_rec *) { return 0; };
    file_bcount_ctx *bc = file_bcount_open(&bp, &e);
    ASSERT_NE(bc, nullptr);
    ASSERT_EQ(file_bcount_cal(bc, 0, 300000), 0);
    char lc[FILE_BCOUNT_TEXT_MAX + 1];
    ASSERT_EQ(file_bcount_get_ctx(bc, lc, sizeof lc), 0);
    file_bcount_close(bc);
    close(fd);
    EXPECT_STREQ(c2, lc);
    // A reply that would be cut by the caller's room is refused whole.
    char tiny[8];
    EXPECT_EQ(vzsd_cli_bcount_cal(h, 0, 100, tiny, sizeof tiny), -1);
    EXPECT_EQ(vzsd_cli_last_errno(h), VERR_BUFFER_OVERFLOW);
}

// conf_set scrambles with the login key, which crossed the same stream:
// credentials go only over TLS, and only after a key login.
TEST(SdCliCtl, CredentialsInTheServerConfiguration)
{
    const std::string secret = "Srv-conf-pw-9";
    nt::add_secret(secret);
    // What closes the gate is a password that is not empty. The third case has "passwd=" with
    // nothing after it and goes out unchanged even over plain TCP, user name included. The fourth
    // shows that TLS is not enough: a password login leaves no key to scramble with.
    const struct {
        bool tls;
        vzsd_stub::login_kind login;
        const char *text;
        bool sent;
        bool scrambled;
    } cases[] = {
        {false, vzsd_stub::login_kind::key, "user=bob\npasswd=Srv-conf-pw-9\n", false, false},
        {false, vzsd_stub::login_kind::key, "passwd=Srv-conf-pw-9\n", false, false},
        {false, vzsd_stub::login_kind::key, "user=bob\npasswd=\nport=1\n", true, false},
        {true, vzsd_stub::login_kind::pwd, "user=bob\npasswd=Srv-conf-pw-9\n", false, false},
        {true, vzsd_stub::login_kind::key, "user=bob\npasswd=Srv-conf-pw-9\n", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tls ? "tls " : "tcp ") + c.text);
        vzsd_stub::conf conf;
        conf.login = c.login;
        remote r(conf, c.login == vzsd_stub::login_kind::key ? "login=key" : "", c.tls);
        ASSERT_TRUE(r.c);
        // Emptied first, so that an empty text after a refused call proves that nothing was
        // stored.
        r.srv->set_conf_text("");
        int rc = vzsd_cli_conf_set(r.c.get(), c.text);
        EXPECT_EQ(rc, c.sent ? 0 : -1) << vzsd_cli_last_error_str(r.c.get());
        std::string got = r.srv->conf_text();
        if (!c.sent) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(vzsd_cli_last_errno(r.c.get()), VERR_ACCESS_DENIED);
            continue;
        }
        if (!c.scrambled) {
            EXPECT_EQ(got, c.text);
            continue;
        }
        // The scrambled form is first shown not to contain the password, then unscrambled with the
        // client's login key. The user name is scrambled along with the password, so both lines
        // are checked.
        EXPECT_EQ(got.find(secret), std::string::npos);
        char user[256], pw[256], back[256];
        ASSERT_EQ(str_kv_get_line(got.c_str(), "user", user, sizeof user), 0);
        ASSERT_EQ(str_kv_get_line(got.c_str(), "passwd", pw, sizeof pw), 0);
        ASSERT_EQ(libpwd_str_decrypt(pw, r.c->lkey, back, sizeof back), 0);
        EXPECT_EQ(std::string(back), secret);
        ASSERT_EQ(libpwd_str_decrypt(user, r.c->lkey, back, sizeof back), 0);
        EXPECT_STREQ(back, "bob");
    }
}

TEST(SdCliCtl, ReadonlyAnswerByVersion)
{
    for (const char *ver : {"1.6.0", "1.6.1"}) {
        vzsd_stub::conf conf;
        conf.version = ver;
        remote r(conf);
        r.srv->clear_requests();
        // Starts at -1, a value neither version yields, so the check also shows that the call
        // wrote its answer. 1.6.0 gets 0 without a request; 1.6.1 asks the server.
        int flag = -1;
        ASSERT_EQ(vzsd_cli_allow_set_readonly(r.c.get(), &flag), 0);
        bool asks = strcmp(ver, "1.6.1") == 0;
        EXPECT_EQ(flag, asks ? 1 : 0) << ver;
        EXPECT_EQ(r.srv->requests().cmds.size(), asks ? 1u : 0u);
    }
}

// The server puts these texts on a command line of its SMART tool.
TEST(SdCliCtl, SmartAndMountTakeOnlyDevicePathsAndFixedWords)
{
    // Device names with the verdict for a Linux and for a Windows server. Names under /dev/ hold
    // for both, drive letters and the backslash forms for Windows alone. Blanks, quotes, shell
    // characters, line breaks, ".." and an empty name after /dev/ are refused for both, as is a
    // leading option.
    const struct {
        const char *dev;
        bool linux_ok, windows_ok;
    } devs[] = {
        {"/dev/sda", true, true},
        {"/dev/disk/by-id/ata-X_Y-1", true, true},
        {"/dev/csmi0,0", true, true},
        {"/dev/sda -d sat", false, false},
        {"/dev/sda;reboot", false, false},
        {"/dev/$(id)", false, false},
        {"/dev/`id`", false, false},
        {"/dev/sda'", false, false},
        {"/dev/\"a\"", false, false},
        {"/dev/../etc/passwd", false, false},
        {"/dev/", false, false},
        {"-a /dev/sda", false, false},
        {"sda", false, false},
        {"C:", false, true},
        {"\\\\.\\PhysicalDrive0", false, true},
        {"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3", false, true},
        {"\\\\.\\C: & del", false, false},
        {"/dev/sda\n-X", false, false},
    };
    for (const auto &d : devs) {
        EXPECT_EQ(vzsd_cli_device_ok(d.dev, false), d.linux_ok) << d.dev;
        EXPECT_EQ(vzsd_cli_device_ok(d.dev, true), d.windows_ok) << d.dev;
    }
    // This peer answers every request with success and echoes byte 3 of it, so a call that fails
    // below was refused by the client and not by the other side.
    vt::raw_peer peer([](const bytes &req, int) {
        return vt::frame(1, req[3], 0, "", [](bmsg_buf *b) { bmsg_put(b, BMSG_TYPE_BINARY, "data", "{}", 3); });
    });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    vzsd_cli_set_srv_ver(c.get(), "1.8.5");
    char out[64];
    // Passed by address to the calls, so it is set to the full room again before each one that is
    // expected to succeed.
    int32_t size = sizeof out;
    EXPECT_EQ(vzsd_cli_smart_info(c.get(), "/dev/sda; rm -rf /", out, &size), -1);
    EXPECT_EQ(vzsd_cli_smart_test(c.get(), "short -X", "/dev/sda", out, &size), -1);
    EXPECT_EQ(vzsd_cli_smart_abort(c.get(), "/dev/sda -d x", out, &size), -1);
    EXPECT_EQ(vzsd_cli_vss_mount(c.get(), "C: & calc", out, &size), -1);
    EXPECT_TRUE(peer.got.empty());  // nothing refused went out
    size = sizeof out;
    ASSERT_EQ(vzsd_cli_smart_info(c.get(), "/dev/sda", out, &size), 0);
    size = sizeof out;
    ASSERT_EQ(vzsd_cli_smart_test(c.get(), "long", "/dev/nvme0n1", out, &size), 0);
    ASSERT_EQ(peer.got.size(), 2u);
    // The client adds the fixed options itself; the caller supplies the device and, for a test,
    // one of the accepted words.
    EXPECT_STREQ((const char *)bmsg_data(vt::field(peer.got[0], "data")), "--smart=on -j -a /dev/sda");
    EXPECT_STREQ((const char *)bmsg_data(vt::field(peer.got[1], "data")), "-t force -t long /dev/nvme0n1");
}

TEST(SdCliCtl, PassThroughTextsAndForms)
{
    vt::raw_peer peer([](const bytes &req, int) { return vt::frame(1, req[3], 0, ""); });
    errp_rec e = {};
    vt::ctx_ptr c = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(c);
    EXPECT_EQ(vzsd_cli_ctl_text2(c.get(), 10023, "A", "B"), 0);
    EXPECT_EQ(vzsd_cli_ctl_text_num(c.get(), 10018, "p", 7), 0);
    EXPECT_EQ(vzsd_cli_ctl_num2(c.get(), 10103, 1, 2), 0);
    ASSERT_EQ(peer.got.size(), 3u);
    // The two texts go out in reverse order, "A", "B" as B, tab, A, while the forms with numbers
    // keep the order of their arguments.
    const char *want[] = {"B\tA", "p\t7", "1\t2"};
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ((const char *)bmsg_data(vt::field(peer.got[(size_t)i], "data")), want[i]);
    // A code of another form is not sent.
    EXPECT_EQ(vzsd_cli_ctl_text(c.get(), 10023, "x"), -1);
    // The error lands in e, the record the context was opened with, and the count of requests
    // received stays at three.
    EXPECT_EQ(vzsd_cli_ctl_num(c.get(), 10042, 1), -1);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_EQ(peer.got.size(), 3u);
}

// ---- reconnect ----

struct armed {
    // A client ready to reconnect, with an open file of 8192 'a' bytes. Connect, open and attach
    // run in this order, and the reconnect tests count on it: their drop_at numbers assume exactly
    // these requests before the first read.
    std::unique_ptr<vzsd_stub::server> srv;
    conn_ptr c;
    errp_rec e = {};
    std::string file;
    cli_file_ctx *h = nullptr;
    explicit armed(vzsd_stub::conf conf = {})
    {
        srv = vt::start_stub(conf);
        file = nt::path("armed.bin");
        nt::write_file(file, std::string(8192, 'a'));
        c.reset(vzsd_cli_connect_url(srv->url(vt::k_user, vt::k_pwd, "/").c_str(), &e));
        EXPECT_TRUE(c) << errp_msg(&e);
        h = vzsd_cli_open(c.get(), file.c_str(), OS_O_RDWR);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(vzsd_cli_ctx_attach(c.get()), 0);
        EXPECT_TRUE(c->reconnect_armed);
        // The server's id for this context must not be 0 once the attach has succeeded.
        EXPECT_GT(c->srv_ctx_id, 0u);
    }
};

// A lost request is sent again only when it lands where it was meant to.
TEST(SdCliCtl, ReplayOnlyWhatLandsInItsPlace)
{
    {
        armed a;
        vzsd_cli_set_sim_state(a.c.get(), 2);  // counted, not sent
        EXPECT_EQ(vzsd_cli_pwrite(a.h, "POS!", 4, 100), 4) << vzsd_cli_last_error_str(a.h);
        // Offset 96 with length 12 shows the 4 written bytes at 100 and 4 untouched ones on either
        // side, so a write shifted by a repeat would be seen.
        EXPECT_EQ(nt::read_file(a.file).substr(96, 12), "aaaaPOS!aaaa");
        // The first connection and one reconnect.
        EXPECT_EQ(a.srv->connections(), 2);
        EXPECT_EQ(vzsd_cli_pwrite(a.h, "NEXT", 4, 200), 4);  // the connection goes on
    }
    {
        armed a;
        ASSERT_EQ(vzsd_cli_seek(a.h, 300, 0), 300);
        vzsd_cli_set_sim_state(a.c.get(), 2);
        // At the server's own position: not sent again, the connection is done.
        EXPECT_EQ(vzsd_cli_pwrite(a.h, "SEQ!", 4, -1), -1);
        EXPECT_TRUE(a.c->replay_failed);
        EXPECT_EQ(nt::read_file(a.file), std::string(8192, 'a'));
        // This write names its offset and could have been repeated, but once a replay has failed
        // the connection refuses further work.
        EXPECT_EQ(vzsd_cli_pwrite(a.h, "LATE", 4, 0), -1);
        EXPECT_EQ(nt::read_file(a.file), std::string(8192, 'a'));
    }
    {
        armed a;
        vzsd_cli_set_sim_state(a.c.get(), 1);  // sent and run, its reply lost
        a.srv->clear_requests();
        // The same -1 form succeeds here because the server had already run the write; just its
        // answer was missing. The file handle is new, so the position is 0.
        EXPECT_EQ(vzsd_cli_pwrite(a.h, "ONCE", 4, -1), 4);
        int writes = 0;
        for (int cmd : a.srv->requests().cmds)
            writes += cmd == VZSD_CMD_WRITE;
        EXPECT_EQ(writes, 1);  // its reply came again; it did not run twice
        EXPECT_EQ(nt::read_file(a.file).substr(0, 8), "ONCEaaaa");
    }
}

TEST(SdCliCtl, ADroppedConnectionIsRepairedByTheClientsOwnReconnect)
{
    for (auto mode : {vzsd_stub::drop_mode::reply_lost, vzsd_stub::drop_mode::request_lost,
                      vzsd_stub::drop_mode::mid_reply, vzsd_stub::drop_mode::short_head}) {
        vzsd_stub::conf conf;
        conf.drop = mode;
        // The first read is request 11, so the drop hits the second one, with a working read
        // before it and two after it. Reads name their offsets and can therefore be sent again in
        // all four modes.
        conf.drop_at = 12;  // connect 7, open 8, arming 9 and 10, reads from 11
        armed a(conf);
        char buf[64];
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(vzsd_cli_pread(a.h, buf, 64, 64 * i), 64) << (int)mode << " " << i << " "
                                                                << vzsd_cli_last_error_str(a.h);
        // One drop must cost exactly one reconnect, and the later reads stay on the repaired
        // connection.
        EXPECT_EQ(a.srv->connections(), 2) << (int)mode;
    }
    // The server stays away: the repair gives up and the connection is done.
    vzsd_stub::conf conf;
    conf.drop = vzsd_stub::drop_mode::request_lost;
    // Here the very first read is lost, and stay_away keeps the reconnect from finding a server.
    conf.drop_at = 11;
    conf.stay_away = true;
    armed a(conf);
    // Set after the constructor has finished, so connecting, opening and arming still ran with the
    // default timeout.
    a.c->conn.read_timeout = 2000;
    char buf[64];
    EXPECT_EQ(vzsd_cli_pread(a.h, buf, 64, 0), -1);
    // The flag separates a repair that was given up from an ordinary read error.
    EXPECT_TRUE(a.c->replay_failed);
}

}  // namespace
