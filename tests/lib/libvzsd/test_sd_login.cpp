// Login against the stand-in over TCP and TLS: both methods, the lowest
// accepted method, wrong credentials, bad challenges, the key word, the
// failed-login guard, and the server information.
#include "vzsd_test_env.h"

#include "libvzcli/vzcli.h"

namespace {

using vt::bytes;
using login = vzsd_stub::login_kind;

// Picks the login commands out of the server's record in the order they came. By number they are 1
// for the plain login, which also serves as the opening probe, and 90 and 91 for the two steps of
// the key login.
std::vector<int> logins_sent(vzsd_stub::server &s)
{
    std::vector<int> v;
    for (int c : s.requests().cmds)
        if (c == VZSD_CMD_LOGIN || c == VZSD_CMD_KEY_LOGIN1 || c == VZSD_CMD_KEY_LOGIN2)
            v.push_back(c);
    return v;
}

// The login key the client sent and the challenges are secrets too.
void note_key(vzsd_stub::server &s)
{
    auto seen = s.requests();
    for (const std::string &c : seen.challenges)
        nt::secrets().push_back(c);
    // The challenges are noted first because a login can stop after receiving one, in which case
    // no key was ever sent and there is nothing more to add.
    auto it = seen.last.find(VZSD_CMD_KEY_LOGIN2);
    if (it == seen.last.end())
        return;
    if (const bmsg_attr *k = vt::field(it->second, "lkey", BMSG_TYPE_STRING))
        nt::secrets().push_back(bmsg_get_str(k));
}

// Each login opens with a probe, so a password login shows as 1, 1 and a key login as 1, 90, 91. A
// lone 1 means that the client stopped after the probe, or that the server wanted no login. In the
// table, used is -1 where no method is expected to be in effect.
TEST(SdLogin, MethodsAndTheLowestAccepted)
{
    const struct {
        const char *what;
        login srv;
        const char *query;
        const char *pwd;
        int want;
        int used;
        std::vector<int> sent;
    } cases[] = {
        {"password login", login::pwd, "", vt::k_pwd, 0, VZSD_LOGIN_PWD, {1, 1}},
        {"key login", login::key, "", vt::k_pwd, 0, VZSD_LOGIN_KEY, {1, 90, 91}},
        {"key login asked for", login::key, "login=key", vt::k_pwd, 0, VZSD_LOGIN_KEY, {1, 90, 91}},
        {"password server when key is asked for", login::pwd, "login=key", vt::k_pwd, VZSD_ST_LOGIN, -1, {1}},
        {"no-login server by default", login::none, "", vt::k_pwd, VZSD_ST_LOGIN, -1, {1}},
        {"no-login server allowed", login::none, "login=none", vt::k_pwd, 0, VZSD_LOGIN_NONE, {1}},
        {"wrong password", login::pwd, "", "Pw-of-alice-8", VZSD_ST_SRV, -1, {1, 1}},
        {"wrong password, key login", login::key, "", "Pw-of-alice-8", VZSD_ST_SRV, -1, {1, 90, 91}},
    };
    for (bool tls : {false, true}) {
        for (const auto &c : cases) {
            vzsd_stub::conf conf;
            conf.login = c.srv;
            auto srv = vt::start_stub(conf, tls);
            vt::add_login_secrets(c.pwd);
            errp_rec e = {};
            int st = -1;
            auto ctx = vt::connect(srv->url(vt::k_user, c.pwd, "/", c.query), vt::k_user, c.pwd, &st, &e);
            // A refused login still returns a context, with the outcome in st. That is what lets
            // the checks below read the server's error from it.
            ASSERT_TRUE(ctx) << c.what << ": " << errp_msg(&e);
            EXPECT_EQ(st, c.want) << c.what << (tls ? " (tls)" : "");
            if (c.used >= 0) {
                EXPECT_EQ(ctx->login_used, c.used) << c.what;
                EXPECT_NE(nt::log_snapshot().find(std::string("login method ") + vzsd_login_str(c.used)),
                          std::string::npos);
            }
            // Both methods must give the same error number and text for a wrong password. The
            // other refusal, VZSD_ST_LOGIN, is the client's own decision, so its explanation is in
            // the error record and not in the server's fields.
            if (c.want == VZSD_ST_SRV) {
                EXPECT_EQ(ctx->last_srv_errno, 1) << c.what;
                EXPECT_STREQ(ctx->last_srv_errstr, LIBPWD_WRONG) << c.what;
            }
            if (c.want == VZSD_ST_LOGIN) {
                EXPECT_EQ(e.code, VERR_ACCESS_DENIED);
                EXPECT_NE(std::string(errp_msg(&e)).find("below the lowest accepted"), std::string::npos);
            }
            EXPECT_EQ(logins_sent(*srv), c.sent) << c.what;
            note_key(*srv);
        }
    }
}

TEST(SdLogin, WhatTheRequestsCarry)
{
    for (login k : {login::pwd, login::key}) {
        vzsd_stub::conf conf;
        conf.login = k;
        conf.os_type = 2;
        auto srv = vt::start_stub(conf);
        errp_rec e = {};
        int st = -1;
        auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        ASSERT_EQ(st, 0);
        note_key(*srv);
        EXPECT_EQ(ctx->srv_os_type, 2);  // the refused probe told it already
        auto seen = srv->requests();
        // Only the last request of each command is kept. In a key login that is the probe, since
        // no other plain login follows it; in a password login the real request has replaced the
        // probe, so the same variable holds the real one in the else branch.
        bytes probe = srv->requests().last[VZSD_CMD_LOGIN];
        if (k == login::key) {
            // The probe: user ":" and an empty "passwd" (a 1-byte string).
            const bmsg_attr *u = vt::field(probe, "user", BMSG_TYPE_STRING);
            const bmsg_attr *p = vt::field(probe, "passwd", BMSG_TYPE_STRING);
            ASSERT_TRUE(u && p);
            EXPECT_STREQ(bmsg_get_str(u), ":");
            EXPECT_EQ(bmsg_data_len(p), 1);
            bytes k1 = seen.last[VZSD_CMD_KEY_LOGIN1];
            EXPECT_EQ(vt::field_names(k1), (std::vector<std::string>{"user", "ver"}));
            EXPECT_EQ(bmsg_get_i32(vt::field(k1, "ver")), 1);
            bytes k2 = seen.last[VZSD_CMD_KEY_LOGIN2];
            EXPECT_EQ(vt::field_names(k2), (std::vector<std::string>{"lkey"}));
            EXPECT_EQ(strlen(bmsg_get_str(vt::field(k2, "lkey"))), 40u);
            // The client keeps the key it sent in the context, and the two copies must be equal.
            EXPECT_EQ(ctx->lkey, std::string(bmsg_get_str(vt::field(k2, "lkey"))));
        } else {
            // The real login sends the form, never the password itself.
            const bmsg_attr *p = vt::field(probe, "passwd", BMSG_TYPE_STRING);
            char f[LIBPWD_FORM_SIZE];
            EXPECT_STREQ(bmsg_get_str(p), libpwd_pwd_sha(vt::k_pwd, f, sizeof f));
            EXPECT_STREQ(bmsg_get_str(vt::field(probe, "user")), vt::k_user);
        }
    }
}

// The byte from the server's head is kept as it came in login_method and steers the login: 1 leads
// to the password form, 3 and 7 both to the key. The probe is sent in each of these cases.
TEST(SdLogin, HeadByteChoosesTheMethod)
{
    for (int byte : {1, 3, 7}) {
        vzsd_stub::conf conf;
        conf.login = byte == 1 ? login::pwd : login::key;
        conf.head_method = byte;
        auto srv = vt::start_stub(conf);
        errp_rec e = {};
        int st = -1;
        auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        EXPECT_EQ(st, 0) << byte;
        EXPECT_EQ(ctx->login_method, byte);
        EXPECT_EQ(logins_sent(*srv), byte == 1 ? (std::vector<int>{1, 1}) : (std::vector<int>{1, 90, 91}));
        note_key(*srv);
    }
}

// The peer gives the same refusal to whatever it receives, so a client that carried on would leave
// more than one request behind. The single entry proves that it stopped at the probe, with the
// server's error number 2 kept.
TEST(SdLogin, ProbeRefusedForAnotherReasonStops)
{
    vt::raw_peer peer([](const bytes &req, int) {
        return vt::frame(1, req[3], 2, "no such thing", [](bmsg_buf *b) { bmsg_put_i32(b, "os_type", 1); });
    });
    errp_rec e = {};
    auto ctx = vt::open_ctx(peer.url(), &e);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(cli_init(ctx.get(), vt::k_user, vt::k_pwd), VZSD_ST_SRV);
    EXPECT_EQ(ctx->last_srv_errno, 2);
    EXPECT_EQ(peer.got.size(), 1u);
}

// A challenge that is empty or longer than 256 characters is refused by the client: the record
// ends at 90, no key is sent and lkey stays empty. 257 is the smallest size that is too long, and
// 256 further down is still accepted.
TEST(SdLogin, BadChallengesFailTheLogin)
{
    for (const std::string &cert : {std::string(), std::string(257, 'a'), std::string(300, 'b')}) {
        vzsd_stub::conf conf;
        conf.login = login::key;
        conf.cert_override = true;
        conf.cert_text = cert;
        auto srv = vt::start_stub(conf);
        errp_rec e = {};
        int st = -1;
        auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        EXPECT_EQ(st, VZSD_ST_NET_DATA) << cert.size();
        EXPECT_EQ(logins_sent(*srv), (std::vector<int>{1, 90})) << cert.size();
        EXPECT_STREQ(ctx->lkey, "");
    }
    // 256 digits is the challenge's own size.
    vzsd_stub::conf conf;
    conf.login = login::key;
    conf.cert_override = true;
    // The server sends this text but goes on to check against the challenge it made itself. The
    // length passes the client, so step 91 is reached, and the refusal moves from the client to
    // the server.
    conf.cert_text = std::string(256, 'c');
    auto srv = vt::start_stub(conf);
    errp_rec e = {};
    int st = -1;
    auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    EXPECT_EQ(st, VZSD_ST_SRV);  // the server's own challenge differs: a wrong key
    EXPECT_EQ(logins_sent(*srv), (std::vector<int>{1, 90, 91}));
    note_key(*srv);
}

TEST(SdLogin, KeyWordIsASharedSetting)
{
    std::string dir = nt::path("conf_kw");
    mkdir(dir.c_str(), 0700);
    nt::write_file(dir + "/vz_client.ini", "[conf]\nlogin_key_word=ABCDE\nlogin=key\n");
    vzsd_stub::conf conf;
    conf.login = login::key;
    conf.key_word = "ABCDE";
    auto srv = vt::start_stub(conf);
    // Without the setting the client's default word gives a wrong key.
    {
        errp_rec e = {};
        int st = -1;
        auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        EXPECT_EQ(st, VZSD_ST_SRV);
        note_key(*srv);
    }
    // This takes effect for contexts opened from here on, which is why the login without the
    // setting had to come first.
    ASSERT_EQ(vz_conf_set_path(dir.c_str()), 0);
    {
        errp_rec e = {};
        int st = -1;
        auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
        EXPECT_EQ(st, 0);
        EXPECT_STREQ(ctx->key_word, "ABCDE");
        EXPECT_EQ(ctx->login_min, VZSD_LOGIN_KEY);
        note_key(*srv);
        // The location's option wins over the file.
        vzsd_cli_ctx *c = ctx.get();
        // Applies the settings again to a context that already has the floor from the file, with
        // an option in the location that contradicts it. The floor drops from key to password; an
        // unknown method name is an error and not ignored.
        EXPECT_EQ(vzsd_cli_login_conf(c, "vzp://h/x?login=pwd", &e), 0);
        EXPECT_EQ(c->login_min, VZSD_LOGIN_PWD);
        EXPECT_EQ(vzsd_cli_login_conf(c, "vzp://h/x?login=weak", &e), -1);
        EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    }
    nt::write_file(dir + "/vz_client.ini", "[conf]\nlogin_key_word=abcde\n");
    errp_rec e = {};
    auto ctx = vt::open_ctx(srv->url(vt::k_user, vt::k_pwd, "/"), &e);
    EXPECT_FALSE(ctx);  // a word that is not five upper-case letters
    nt::write_file(dir + "/vz_client.ini", "[conf]\n");
    // The path set above belongs to no single context, so it is given up here, after the file has
    // been emptied, to keep it from reaching the tests that follow.
    vz_conf_exit();
}

// Time in milliseconds for the failed-login guard, moved by hand so that the test need not wait a
// real minute. Both rounds of the loop share it and it only moves forward.
uint64_t g_clock = 5000000;
uint64_t fake_clock() { return g_clock; }

TEST(SdLogin, GuardBlocksAndLetsInAgain)
{
    for (login k : {login::pwd, login::key}) {
        vzsd_stub::conf conf;
        conf.login = k;
        conf.login_fail_count = 3;
        conf.wait_minutes = 1;
        conf.login_log = nt::path(k == login::pwd ? "login_pwd.log" : "login_key.log");
        auto srv = vt::start_stub(conf);
        // The clock has to be replaced before the first attempt, so that the failures and the end
        // of the wait are measured on the same clock.
        srv->users()->hipchk->clock = fake_clock;
        vt::add_login_secrets("wrong-one");
        // Makes one login on a new connection and returns its status along with the server's
        // error. As every attempt connects anew, the failures must be counted by the server across
        // connections for the guard to act.
        auto attempt = [&](const char *pwd, int32_t *eno, std::string *text) {
            errp_rec e = {};
            int st = -1;
            auto ctx = vt::connect(srv->url(vt::k_user, pwd, "/"), vt::k_user, pwd, &st, &e);
            note_key(*srv);
            *eno = ctx ? ctx->last_srv_errno : -1;
            *text = ctx ? ctx->last_srv_errstr : "";
            return st;
        };
        int32_t eno = 0;
        std::string text;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(attempt("wrong-one", &eno, &text), VZSD_ST_SRV);
        // Blocked: the right password waits too.
        EXPECT_EQ(attempt(vt::k_pwd, &eno, &text), VZSD_ST_SRV);
        // EBUSY tells the guard's refusal from a wrong password, which has error number 1. The
        // password is right here, so only the three failures before can be the cause.
        EXPECT_EQ(eno, EBUSY);
        EXPECT_NE(text.find("Login failed 3 times, Please try again in"), std::string::npos) << text;
        // The wait is one minute, or 60000 ms, and the extra millisecond puts the clock just past
        // its end.
        g_clock += 60001;
        EXPECT_EQ(attempt(vt::k_pwd, &eno, &text), 0) << text;
        std::string log = nt::read_file(conf.login_log);
        EXPECT_NE(log.find("login failed form 127.0.0.1"), std::string::npos);
        EXPECT_NE(log.find("\tinfo\talice\tlogin\tlogin from 127.0.0.1"), std::string::npos);
    }
}

// A password server is accepted by default on a fresh context, but this one has logged in with a
// key, and that becomes its floor. The record of the second server holds only the probe, so the
// password form was never sent to it.
TEST(SdLogin, ReconnectNeverTakesAWeakerMethod)
{
    vzsd_stub::conf kc;
    kc.login = login::key;
    auto key_srv = vt::start_stub(kc);
    auto pwd_srv = vt::start_stub();
    errp_rec e = {};
    int st = -1;
    auto ctx = vt::connect(key_srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    ASSERT_EQ(st, 0);
    note_key(*key_srv);
    // Only the connection is replaced; the context stays, and with it what it remembers of the
    // first login. A new context would start without that floor and the test would prove nothing.
    net_close(&ctx->conn);
    net_open_opts o = {};
    o.connect_timeout = 3000;
    ASSERT_EQ(net_open3(&ctx->conn, pwd_srv->url("", "", "/").c_str(), &o, &e), 0);
    EXPECT_EQ(cli_init(ctx.get(), vt::k_user, vt::k_pwd), VZSD_ST_LOGIN);
    EXPECT_EQ(logins_sent(*pwd_srv), (std::vector<int>{1}));
}

TEST(SdLogin, ServerInformation)
{
    vzsd_stub::conf conf;
    conf.version = "1.6.3";
    conf.plat = "Windows";
    auto srv = vt::start_stub(conf, true);
    errp_rec e = {};
    int st = -1;
    auto ctx = vt::connect(srv->url(vt::k_user, vt::k_pwd, "/"), vt::k_user, vt::k_pwd, &st, &e);
    ASSERT_EQ(st, 0) << errp_msg(&e);
    char info[VZSD_INFO_SIZE];
    ASSERT_EQ(cli_info(ctx.get(), info, sizeof info), 0);
    char v[64];
    ASSERT_EQ(str_kv_get_bracket(info, "ver", v, sizeof v), 0);
    EXPECT_STREQ(v, "1.6.3");
    ASSERT_EQ(str_kv_get_bracket(info, "plat", v, sizeof v), 0);
    EXPECT_STREQ(v, "Windows");
    ASSERT_EQ(str_kv_get_bracket(info, "log_file", v, sizeof v), 0);
    EXPECT_STREQ(v, "/var/log/vzsd.log");
    // The capabilities follow from the version the server reports: 1.6.3 has times in nanoseconds
    // but no positional requests yet, so this version sits between the two features.
    EXPECT_TRUE(ctx->cap.ns_times);
    EXPECT_FALSE(ctx->cap.pos_io);
    // Starts with a text in it, so that a call that did not touch the buffer would be noticed. The
    // status is 0 even though the information does not fit, so callers have to look for an empty
    // string.
    char small[8] = "x";
    EXPECT_EQ(cli_info(ctx.get(), small, sizeof small), 0);
    EXPECT_STREQ(small, "");  // does not fit: left empty, never cut
    char blk[4096];
    EXPECT_EQ(cli_lsblk(ctx.get(), blk, sizeof blk), 0);
}

}  // namespace
