// The tool against the stand-in disk server on loopback: copies both ways,
// packed transfer, hashing and counting on the server, diff and sync,
// dropped connections, named sessions, the server's version, and what a
// failing run shows.
#include <fcntl.h>
#include <sys/stat.h>

#include <regex>

#include "../../lib/libvzsd/vzsd_test_env.h"
#include "vzdd_run.h"

namespace {

using vzrun::first_word;
using vzrun::rand_bytes;
using vzrun::read_file;
using vzrun::sh_out;
using vzrun::value_after;
using vzrun::write_file;

class VzddRemote : public vzrun::Dir {
protected:
    void SetUp() override
    {
        vzrun::Dir::SetUp();
        // Zeros, noise, text and an odd tail: no size is a multiple of a block.
        std::string text;
        while (text.size() < (1u << 20))
            text += "line " + std::to_string(text.size()) + " of a text that packs well\n";
        data = std::string(3u << 20, '\0') + rand_bytes(2u << 20, 7) + text + rand_bytes(1234, 8);
        write_file(p("src"), data);
    }
    void serve(vzsd_stub::conf c = {}, bool tls = false) { srv = vt::start_stub(std::move(c), tls); }
    // A file of the test folder on the server, quoted for the shell.
    std::string at(const std::string &name, const std::string &query = "", const std::string &pwd = vt::k_pwd)
    {
        return srv->url(vt::k_user, pwd, p(name), query);
    }
    std::string in(const std::string &name, const std::string &query = "")
    {
        return "'if=" + at(name, query) + "'";
    }
    std::string to(const std::string &name, const std::string &query = "")
    {
        return "'of=" + at(name, query) + "'";
    }
    bool same(const std::string &a, const std::string &b)
    {
        return vzrun::sh("cmp -s '" + p(a) + "' '" + p(b) + "'") == 0;
    }
    int count(std::initializer_list<int> cmds)
    {
        int n = 0;
        for (int c : srv->requests().cmds)
            for (int w : cmds)
                n += c == w;
        return n;
    }
    int reads() { return count({VZSD_CMD_READ, VZSD_CMD_PREAD}); }
    // The byte-count table of a run's output.
    static std::string table(const std::string &out)
    {
        static const std::regex row("^[0-9A-F]{2}\t.*$");
        std::string t;
        std::istringstream s(out);
        for (std::string line; std::getline(s, line);)
            if (std::regex_match(line, row))
                t += line + "\n";
        return t;
    }
    std::string data;
    std::unique_ptr<vzsd_stub::server> srv;
};

TEST_F(VzddRemote, CopiesBothWaysAreByteIdentical)
{
    for (bool tls : {false, true}) {
        serve({}, tls);
        for (const char *bs : {"4K", "1M", "3M"}) {
            for (const char *q : {"", "pack=none"}) {
                SCOPED_TRACE(std::string(tls ? "tls " : "tcp ") + bs + " " + q);
                unlink(p("pull").c_str());
                ASSERT_EQ(vzdd(in("src", q) + " of=pull bs=" + bs), 0) << err();
                EXPECT_TRUE(same("src", "pull"));
                ASSERT_EQ(vzdd("if=src " + to("push", q) + " bs=" + bs), 0) << err();
                EXPECT_TRUE(same("src", "push"));
            }
        }
    }
    // A window of the remote disk is the window GNU dd cuts from the file.
    ASSERT_EQ(vzdd(in("src") + " of=part bs=64K skip=40 count=30"), 0) << err();
    ASSERT_EQ(vzrun::sh("dd if='" + p("src") + "' of='" + p("ddpart") + "' bs=64K skip=40 count=30 2>/dev/null"), 0);
    EXPECT_TRUE(same("part", "ddpart"));
    ASSERT_EQ(vzdd("if=src " + to("win") + " bs=64K seek=10 count=5"), 0) << err();
    ASSERT_EQ(vzrun::sh("dd if='" + p("src") + "' of='" + p("ddwin") + "' bs=64K seek=10 count=5 2>/dev/null"), 0);
    EXPECT_TRUE(same("win", "ddwin"));
}

// Packed blocks move between a remote disk and a compressed image without
// being unpacked on the way, unless the transfer is told not to; the bytes
// are the same either way.
TEST_F(VzddRemote, PackedTransferToAndFromImages)
{
    serve();
    const struct {
        const char *bs;
        const char *words;
        const char *query;
        bool packed;
    } cases[] = {
        {"256K", "", "", true},
        {"1M", "", "", true},
        {"256K", " disable_pack_transport=1", "", false},
        {"1M", " disable_pack_transport=1", "", false},
        {"1M", "", "pack=none", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bs) + c.words + " " + c.query);
        unlink(p("x.vzz").c_str());
        unlink(p("r.raw").c_str());
        ASSERT_EQ(vzdd(in("src", c.query) + " of=x.vzz bs=" + c.bs + c.words, "VZ_SH_DBG=1"), 0) << err();
        EXPECT_EQ(err().find("pack mode start") != std::string::npos, c.packed);
        ASSERT_EQ(vzdd("if=x.vzz of=back"), 0) << err();
        EXPECT_TRUE(same("src", "back"));
        ASSERT_EQ(vzdd("if=x.vzz " + to("r.raw", c.query) + " bs=" + c.bs + c.words, "VZ_SH_DBG=1"), 0) << err();
        EXPECT_EQ(err().find("pack mode start") != std::string::npos, c.packed);
        EXPECT_TRUE(same("src", "r.raw"));
    }
}

// The server hashes and counts its own file: no data crosses, and the
// digest is sha256sum's; computed here on request, with the same result.
TEST_F(VzddRemote, DigestsAndCountsOnTheServer)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        serve({}, tls);
        const std::string sha = first_word(sh_out("sha256sum '" + p("src") + "'"));
        const std::string md5 = first_word(sh_out("md5sum '" + p("src") + "'"));
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " hash_mode=sha256"), 0) << err();
        EXPECT_EQ(value_after(out(), "SHA256"), sha);
        EXPECT_EQ(reads(), 0);
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " hash_mode=sha256 conv=cal_force_local"), 0) << err();
        EXPECT_EQ(value_after(out(), "SHA256"), sha);
        EXPECT_GT(reads(), 0);
        ASSERT_EQ(vzdd(in("src") + " hash_mode=md5 bs=1M"), 0) << err();
        EXPECT_EQ(value_after(out(), "MD5"), md5);
        ASSERT_EQ(vzdd("if=src bcount_mode=u8"), 0) << err();
        const std::string local = table(out());
        ASSERT_FALSE(local.empty());
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " bcount_mode=u8"), 0) << err();
        EXPECT_EQ(table(out()), local);
        EXPECT_EQ(reads(), 0);
        ASSERT_EQ(vzdd(in("src") + " bcount_mode=u8 conv=cal_force_local"), 0) << err();
        EXPECT_EQ(table(out()), local);
    }
}

// What the server's version offers is used, and what it lacks is done
// another way: offsets by seek, digests and counts here.
TEST_F(VzddRemote, CapabilityGatesByServerVersion)
{
    const std::string sha = first_word(sh_out("sha256sum '" + p("src") + "'"));
    ASSERT_EQ(vzdd("if=src bcount_mode=u8"), 0) << err();
    const std::string local = table(out());
    const struct {
        const char *ver;
        bool pos_io, srv_hash, srv_count;
    } cases[] = {
        {"1.5.8", false, false, false},
        {"1.6.1", false, true, false},
        {"1.6.3", false, true, true},
        {"1.8.5", true, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ver);
        vzsd_stub::conf conf;
        conf.version = c.ver;
        serve(conf);
        unlink(p("pull").c_str());
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " of=pull bs=1M"), 0) << err();
        EXPECT_TRUE(same("src", "pull"));
        EXPECT_EQ(count({VZSD_CMD_PREAD}) > 0, c.pos_io);
        EXPECT_EQ(count({VZSD_CMD_READ}) > 0 && count({VZSD_CMD_SEEK}) > 0, !c.pos_io);
        srv->clear_requests();
        ASSERT_EQ(vzdd("if=src " + to("push") + " bs=1M"), 0) << err();
        EXPECT_TRUE(same("src", "push"));
        EXPECT_EQ(count({VZSD_CMD_PWRITE}) > 0, c.pos_io);
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " hash_mode=sha256"), 0) << err();
        EXPECT_EQ(value_after(out(), "SHA256"), sha);
        EXPECT_EQ(reads() == 0, c.srv_hash);
        srv->clear_requests();
        ASSERT_EQ(vzdd(in("src") + " bcount_mode=u8"), 0) << err();
        EXPECT_EQ(table(out()), local);
        EXPECT_EQ(reads() == 0, c.srv_count);
    }
}

TEST_F(VzddRemote, DiffAndSyncBetweenLocalAndRemote)
{
    serve();
    std::string changed = data;
    changed[3000000] ^= 0x5a;
    changed[3000001] ^= 0x11;
    write_file(p("c"), changed);
    ASSERT_EQ(vzrun::sh("test $(cmp -l '" + p("src") + "' '" + p("c") + "' | wc -l) -eq 2"), 0);
    EXPECT_EQ(vzdd(in("src") + " of=c diff_mode=byte"), 5) << err();
    EXPECT_NE(out().find("0x2dc6c0"), std::string::npos) << out();
    EXPECT_NE(out().find("0x2dc6c1"), std::string::npos);
    EXPECT_NE(out().find("2 (2) difference(s)"), std::string::npos) << out();
    EXPECT_EQ(vzdd("if=c " + to("src") + " diff_mode=bin"), 5) << err();
    EXPECT_EQ(vzdd("if=src " + to("src") + " diff_mode=bs"), 0) << err();
    // Local to remote, then remote to local.
    ASSERT_EQ(vzdd("if=src " + to("c") + " sync_mode=auto"), 0) << err();
    EXPECT_TRUE(same("src", "c"));
    changed = data;
    changed[100] ^= 1;
    changed[data.size() - 1] ^= 1;
    write_file(p("c"), changed);
    ASSERT_EQ(vzdd(in("src") + " of=c sync_mode=auto"), 0) << err();
    EXPECT_TRUE(same("src", "c"));
}

// The stand-in breaks the first connection at a chosen request; the copy
// goes on over a new one and ends byte-identical.
TEST_F(VzddRemote, ADroppedConnectionIsMadeAgain)
{
    // Pulls read ahead, packed ones with several replies packed at once.
    const struct {
        vzsd_stub::drop_mode mode;
        bool push;
        const char *query;
    } cases[] = {
        {vzsd_stub::drop_mode::mid_reply, false, ""},
        {vzsd_stub::drop_mode::request_lost, false, ""},
        {vzsd_stub::drop_mode::reply_lost, false, ""},
        {vzsd_stub::drop_mode::short_head, false, "pack=none"},
        {vzsd_stub::drop_mode::reply_lost, true, ""},
        {vzsd_stub::drop_mode::short_head, true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string((int)c.mode) + (c.push ? " push " : " pull ") + c.query);
        vzsd_stub::conf conf;
        conf.drop = c.mode;
        conf.drop_at = 20;  // after the connect and the open, amid the data
        serve(conf);
        unlink(p("o").c_str());
        std::string words = c.push ? "if=src " + to("o") : in("src", c.query) + " of=o";
        ASSERT_EQ(vzdd(words + " bs=256K retry_delay_seconds=1"), 0) << err();
        EXPECT_TRUE(srv->dropped());
        EXPECT_GE(srv->connections(), 2);
        EXPECT_TRUE(same("src", "o"));
    }
}

// A pull keeps two blocks read ahead: a drop amid them, a window of the
// input and a count that ends inside it still give GNU dd's bytes, each
// block once and in its place.
TEST_F(VzddRemote, BlocksReadAheadSurviveADropInTheirPlace)
{
    const struct {
        vzsd_stub::drop_mode mode;
        int at;
        const char *query;
        const char *words;
    } cases[] = {
        {vzsd_stub::drop_mode::mid_reply, 20, "", "bs=512K skip=1 count=9"},
        {vzsd_stub::drop_mode::reply_lost, 21, "", "bs=256K skip=3 count=21"},
        {vzsd_stub::drop_mode::request_lost, 22, "pack=none", "bs=512K skip=2"},
        {vzsd_stub::drop_mode::short_head, 23, "pack=none", "bs=256K count=25"},
        {vzsd_stub::drop_mode::short_head, 24, "", "bs=1M skip=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string((int)c.mode) + " " + c.query + " " + c.words);
        vzsd_stub::conf conf;
        conf.drop = c.mode;
        conf.drop_at = c.at;
        serve(conf);
        unlink(p("o").c_str());
        ASSERT_EQ(vzdd(in("src", c.query) + " of=o retry_delay_seconds=1 " + c.words), 0) << err();
        EXPECT_TRUE(srv->dropped());
        ASSERT_EQ(vzrun::sh("dd if='" + p("src") + "' of='" + p("ref") + "' " + c.words + " 2>/dev/null"), 0);
        EXPECT_TRUE(same("ref", "o"));
    }
}

// When the server does not come back the job ends with the open failure's
// status and the output is not passed off as complete.
TEST_F(VzddRemote, AServerThatStaysAwayEndsTheJob)
{
    for (bool push : {false, true}) {
        SCOPED_TRACE(push ? "push" : "pull");
        vzsd_stub::conf conf;
        conf.drop = vzsd_stub::drop_mode::mid_reply;
        conf.drop_at = 20;
        conf.stay_away = true;
        serve(conf);
        unlink(p("o").c_str());
        std::string words = push ? "if=src " + to("o") : in("src") + " of=o";
        EXPECT_EQ(vzdd(words + " bs=256K retry_open=1 retry_delay_seconds=1"), 2) << err();
        EXPECT_TRUE(srv->dropped());
        struct stat st = {};
        ASSERT_EQ(stat(p("o").c_str(), &st), 0);
        EXPECT_LT((size_t)st.st_size, data.size());
        EXPECT_NE(err().find("error"), std::string::npos) << err();
        // The drop is told as what it is, not as a time-out.
        EXPECT_NE(err().find("connection closed by the server"), std::string::npos) << err();
        EXPECT_EQ(err().find("read data timeout"), std::string::npos) << err();
    }
}

// "///name/path" takes the server, user and password from vz_client.ini:
// the command line names neither.
TEST_F(VzddRemote, NamedSessionsFromTheClientIni)
{
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "tcp");
        serve({}, tls);
        write_file(p("vz_client.ini"), "[session/box]\nprot=vzp\nip=127.0.0.1\nport=" + std::to_string(srv->port()) +
                                           "\nuse_ssl=" + (tls ? "1" : "0") + "\nuser=" + vt::k_user +
                                           "\npwd=" + vt::k_pwd + "\n");
        chmod(p("vz_client.ini").c_str(), 0600);
        unlink(p("pull").c_str());
        srv->clear_requests();
        ASSERT_EQ(vzdd("if=///box" + p("src") + " of=pull bs=1M"), 0) << err();
        EXPECT_TRUE(same("src", "pull"));
        EXPECT_GT(reads(), 0);
        ASSERT_EQ(vzdd("if=src of=///box" + p("push") + " bs=1M"), 0) << err();
        EXPECT_TRUE(same("src", "push"));
        EXPECT_EQ((out() + err()).find(vt::k_pwd), std::string::npos);
        // An unknown session is refused, never taken for a local path.
        EXPECT_NE(vzdd("if=///nobox" + p("src") + " of=none"), 0);
        EXPECT_NE(access(p("none").c_str(), F_OK), 0);
    }
}

// Failing runs with every debug line on the console and every verbose line
// in the log file: no password, proxy credential or key in any of them.
TEST_F(VzddRemote, NoSecretInAnyLineOfAFailingRun)
{
    serve();
    const std::string bin = p("bin"), logs = p("logs");
    ASSERT_EQ(vzrun::sh("mkdir -p '" + bin + "' '" + logs + "' && cp '" + vzrun::kBin + "' '" + bin + "/'"), 0);
    write_file(bin + "/vzdd.ini", "[log]\nlevel=verb\nfile_dir=" + logs + "\nfile=vzdd.log\n");
    const std::string bad_pwd = "Wrong-pw-3x", key = "Key-sec-9q", proxy_pwd = "Proxy-pw-5z";
    const std::string proxy = "http://puser:" + proxy_pwd + "@127.0.0.1:1";
    const std::string proxy_b64 = first_word(sh_out("printf %s '" + proxy + "' | base64 -w0"));
    const std::string dead = "vzp://" + std::string(vt::k_user) + ":" + vt::k_pwd + "@127.0.0.1:1" + p("src");
    const std::string words[] = {
        "'if=" + at("src", "key=" + key, bad_pwd) + "' of=o",
        "if=src 'of=" + at("o", "key=" + key, bad_pwd) + "'",
        "'if=" + at("src", "proxy_url=" + proxy_b64 + "&key=" + key) + "' of=o",
        "'if=" + dead + "?key=" + key + "' of=o",
        "'if=" + at("src", "key=" + key) + "' 'of=" + dead + "'",
    };
    std::string all;
    for (const auto &w : words) {
        EXPECT_NE(vzdd(w, "VZ_SH_DBG=1", bin + "/vzdd"), 0) << w;
        all += out() + err();
    }
    // And a run the server leaves for good halfway.
    vzsd_stub::conf conf;
    conf.drop = vzsd_stub::drop_mode::mid_reply;
    conf.drop_at = 20;
    conf.stay_away = true;
    serve(conf);
    EXPECT_EQ(vzdd("'if=" + at("src", "key=" + key) + "' of=o bs=256K retry_open=1 retry_delay_seconds=1", "VZ_SH_DBG=1",
                   bin + "/vzdd"),
              2);
    all += out() + err() + sh_out("cat '" + logs + "'/*");
    EXPECT_NE(all.find("sdcli"), std::string::npos) << "the client's verbose lines were not caught";
    for (const std::string &s : {std::string(vt::k_pwd), bad_pwd, key, proxy_pwd, proxy_b64}) {
        EXPECT_EQ(all.find(s), std::string::npos) << "[" << s << "] was shown";
    }
}

// The deepest open there is, an overlay over a remote disk reached through a
// proxy, on a thread stack of half the default size: the workers keep a wide
// margin under it, in the sanitizer build too.
TEST_F(VzddRemote, OverlayOverARemoteDiskThroughAProxyFitsHalfTheStack)
{
    serve();
    nt::proc tiny;
    const std::string tlog = p("tiny.log");
    int port = nt::start_on_free_port(tiny, [&](int port) {
        const std::string conf = p("tiny.conf");
        write_file(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + tlog +
                             "\"\nLogLevel Connect\nMaxClients 10\nAllow 127.0.0.1\n");
        return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
    }, "tiny.out");
    ASSERT_GT(port, 0);
    const std::string disk = rand_bytes(2u << 20, 30), fresh = rand_bytes(256u << 10, 31);
    write_file(p("disk.img"), disk);
    write_file(p("new.img"), fresh);
    const std::string over =
        at("disk.img", "proxy_url=" + nt::proxy_url_option("http://127.0.0.1:" + std::to_string(port)) +
                      "&wcache=" + p("cache.vzi"));
    const std::string small = "VZ_THREAD_STACK_SIZE=128k";
    ASSERT_EQ(vzdd("if=new.img 'of=" + over + "' bs=64k seek=10", small), 0) << err();
    ASSERT_EQ(vzdd("'if=" + over + "' of=back.img bs=64k", small), 0) << err();
    std::string want = disk;
    want.replace(10u << 16, fresh.size(), fresh);
    EXPECT_TRUE(read_file(p("back.img")) == want);
    EXPECT_TRUE(read_file(p("disk.img")) == disk) << "the remote disk was written";
    EXPECT_NE(read_file(tlog).find("CONNECT"), std::string::npos) << read_file(tlog);
}

}  // namespace

namespace {

// A port that is not a number from 1 to 65535 makes the location malformed:
// status 1 before anything connects or is written, with a line naming the
// port. Read as digits cut at a letter, "PORTabc" would reach the server.
TEST_F(VzddRemote, MalformedPortsAreRefusedBeforeAnyConnect)
{
    serve();
    const std::string port = std::to_string(srv->port());
    const std::string cred = std::string(vt::k_user) + ":" + vt::k_pwd + "@127.0.0.1";
    const struct {
        std::string loc;
        const char *named;  // the port text shown, or empty when it may be a password
    } cases[] = {
        {"vzp://" + cred + ":" + port + "abc" + p("src"), ""},
        {"vzp://" + cred + ":abc" + p("src"), "\"abc\""},
        {"vzp://" + cred + ":-1" + p("src"), "\"-1\""},
        {"vzp://" + cred + ":70000" + p("src"), "\"70000\""},
        {"vzp://" + cred + ":0" + p("src"), "\"0\""},
        {"vzp://127.0.0.1:" + port + "x" + p("src"), ""},
        {"http://127.0.0.1:0/x", ""},
    };
    for (const auto &c : cases) {
        for (bool push : {false, true}) {
            SCOPED_TRACE(c.loc + (push ? " push" : " pull"));
            unlink(p("o").c_str());
            std::string words = push ? "if=src 'of=" + c.loc + "'" : "'if=" + c.loc + "' of=o";
            EXPECT_EQ(vzdd(words), 1) << err();
            EXPECT_NE(err().find("is not a number from 1 to 65535"), std::string::npos) << err();
            if (c.named[0]) {
                EXPECT_NE(err().find(std::string("its port ") + c.named), std::string::npos) << err();
            }
            EXPECT_EQ(err().find(vt::k_pwd), std::string::npos) << err();
            EXPECT_NE(access(p("o").c_str(), F_OK), 0);
            EXPECT_EQ(srv->connections(), 0);
        }
    }
    // A proxy location with a bad port is refused the same way.
    EXPECT_EQ(vzdd("'if=" + at("src") + "' of=o proxy_url=http://u:p@127.0.0.1:99999"), 1) << err();
    EXPECT_NE(err().find("its port \"99999\" is not a number"), std::string::npos) << err();
    EXPECT_EQ(srv->connections(), 0);
}

}  // namespace

namespace {

// The words of a running job, as every user of the machine reads them.
std::string proc_cmdline(pid_t pid)
{
    return read_file("/proc/" + std::to_string(pid) + "/cmdline");
}

// While a job runs, the process list shows no password, proxy password or
// key: they are overwritten once the words are parsed, the rest is left
// readable and the words close up.
TEST_F(VzddRemote, SecretsLeaveTheProcessList)
{
    nt::silent_conn quiet;
    nt::tcp_server srv_quiet(quiet.fn());
    const std::string port = std::to_string(srv_quiet.port);
    const std::string key(64, 'c'), pwd = "Pw-in-ps-7", proxy_pwd = "Proxy-pw-in-ps", opt_pwd = "Opt-pw-in-ps";
    const std::vector<std::string> words = {
        vzrun::kBin,
        "if=vzp://alice:" + pwd + "@127.0.0.1:" + port + "/x?alg=aes&key=" + key,
        "of=ftp://bob:" + pwd + "@127.0.0.1:" + port + "/y?password=" + opt_pwd,
        "proxy_url=http://pu:" + proxy_pwd + "@127.0.0.1:" + port,
        "bs=1M",
    };
    const std::string want = vzrun::kBin + '\0' + "if=vzp://alice:***@127.0.0.1:" + port +
                             "/x?alg=***&key=***" + '\0' + "of=ftp://bob:***@127.0.0.1:" + port + "/y?password=***" + '\0' +
                             "proxy_url=http://pu:***@127.0.0.1:" + port + '\0' + "bs=1M" + '\0';
    std::vector<std::vector<char>> store;
    std::vector<char *> argv;
    for (const auto &w : words) {
        store.emplace_back(w.begin(), w.end());
        store.back().push_back('\0');
        argv.push_back(store.back().data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The job waits on the silent proxy; its words are scrubbed before that.
    std::string seen;
    for (int i = 0; i < 200 && srv_quiet.accepted == 0; i++)
        usleep(20000);
    seen = proc_cmdline(pid);
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    *quiet.release = true;
    EXPECT_GT(srv_quiet.accepted.load(), 0);
    ASSERT_GE(seen.size(), want.size());
    EXPECT_EQ(seen.substr(0, want.size()), want);
    EXPECT_EQ(seen.find_first_not_of('\0', want.size()), std::string::npos);
    for (const std::string &s : {pwd, proxy_pwd, opt_pwd, key})
        EXPECT_EQ(seen.find(s), std::string::npos) << "[" << s << "] in the process list";
}

}  // namespace

namespace {

// A write cache over a remote file whose length is no multiple of 512
// reads to its last byte and takes writes at any byte.
TEST_F(VzddRemote, AWriteCacheOverARemoteFileOfAnyLength)
{
    ASSERT_NE(data.size() % 512, 0u);
    serve();
    ASSERT_EQ(vzdd(in("src", "wcache=" + p("r.cache") + "&flags=rw") + " of=pull bs=1M"), 0) << err();
    EXPECT_TRUE(same("src", "pull"));
    write_file(p("small"), rand_bytes(1000, 9));
    ASSERT_EQ(vzdd("if=small " + to("src", "wcache=" + p("w.cache")) + " seek=12345 oflag=seek_bytes conv=notrunc"),
              0)
        << err();
    EXPECT_TRUE(read_file(p("src")) == data);
    ASSERT_EQ(vzdd(in("src", "wcache=" + p("w.cache")) + " of=view bs=64k"), 0) << err();
    std::string want = data;
    want.replace(12345, 1000, read_file(p("small")));
    EXPECT_TRUE(read_file(p("view")) == want);
}

}  // namespace

namespace {

// Peers that are not what the location promises each get a reason of
// their own, at once: a silent server names the time-out that ran out, a
// web server is no disk server, a proxy that refuses says how.
TEST_F(VzddRemote, FailuresAreToldAsWhatTheyAre)
{
    nt::silent_conn quiet;
    nt::tcp_server silent(quiet.fn());
    auto answer = [](std::string text) {
        return [text](int fd) {
            char b[4096];
            (void)!recv(fd, b, sizeof b, 0);
            nt::write_all_fd(fd, text.data(), text.size());
            usleep(200000);
            close(fd);
        };
    };
    nt::tcp_server web(answer("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
    nt::tcp_server proxy(answer("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
    auto loc = [](int port, const std::string &q = "") {
        return "'if=vzp://alice:pw@127.0.0.1:" + std::to_string(port) + "/x" + q + "'";
    };
    const struct {
        std::string words;
        const char *why;
    } cases[] = {
        {loc(silent.port, "?read_timeout=1&connect_timeout=30") + " of=o",
         "no reply from the server within read_timeout=1 s (connect_timeout bounds only the connect)"},
        {loc(web.port) + " of=o", "the peer does not speak the disk server protocol (bad magic 48 54)"},
        {loc(1) + " of=o proxy_url=http://127.0.0.1:" + std::to_string(proxy.port), "proxy refused: 403 Forbidden"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vzdd(c.words), 2) << err();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        EXPECT_NE(err().find(c.why), std::string::npos) << err();
        EXPECT_EQ(err().find("read data timeout"), std::string::npos) << err();
    }
    *quiet.release = true;
}

}  // namespace
