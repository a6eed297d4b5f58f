// The TLS layer against OpenSSL peers (socat and s_server) and against its
// own server side: bytes echoed exact, the server's chain and name checked,
// suites, time-outs, aborts, and the close notification.
#include "libssl/polarssl.h"

#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "libnet/net_sock.h"
#include "libnet/sock_cli.h"
#include "../libnet/net_test_env.h"

namespace {

// libssl_exit runs before the CA variable is set and again after the test, so that no client
// configuration built in one test is carried into the next.
class Tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        libssl_exit();
        setenv("VZ_SSL_CA_FILE", nt::pki().ca.c_str(), 1);
    }
    void TearDown() override { libssl_exit(); }
};

// Returns the empty string on success, so a caller compares with "" and a failed open prints its
// own message in the test output. After a success the connection is open and the caller has to
// close it.
std::string open_error(const std::string &url, net_conn *nc)
{
    errp_rec e{};
    if (net_open3(nc, url.c_str(), nullptr, &e) == 0)
        return "";
    return errp_msg(&e);
}

TEST_F(Tls, EchoesSixtyFourMiBExactly)
{
    const nt::pki_files &k = nt::pki();
    nt::proc srv;
    int port = nt::start_tls_echo(srv, k.srv_cert, k.srv_key, "echo64.out");
    ASSERT_GT(port, 0);
    net_conn nc{};
    ASSERT_EQ(open_error("tcps://localhost:" + std::to_string(port) + "/?read_timeout=30", &nc), "");
    ASSERT_NE(nc.ssl, nullptr);
    // 64 << 20 is 67,108,864 bytes; the 256 << 10 passed on the next line is 262,144, which
    // divides it into 256 equal pieces.
    auto data = nt::pattern(64 << 20, 64);
    EXPECT_TRUE(nt::echo_through(&nc, data, 256 << 10) == data);
    // The suite is read while the connection is still open, since net_close sets nc.ssl back to
    // null.
    const char *suite = ssl_conn_suite(nc.ssl);
    ASSERT_NE(suite, nullptr);
    EXPECT_EQ(std::string(suite).find("RC4"), std::string::npos);
    // the suite settled on is in the debug log
    EXPECT_NE(nt::log_snapshot().find(std::string("Cipher=[") + suite + "]"), std::string::npos);
    EXPECT_EQ(net_close(&nc), 0);
    EXPECT_EQ(nc.ssl, nullptr);
}

TEST_F(Tls, NamesAndAddressesThatMatch)
{
    const nt::pki_files &k = nt::pki();
    // The third row pairs another certificate with the same srv_key, so what changes is where the
    // address stands: in the common name instead of an address entry.
    struct {
        const char *name;
        std::string cert, key, host;
    } cases[] = {
        {"dns name", k.srv_cert, k.srv_key, "localhost"},
        {"ip address entry", k.srv_cert, k.srv_key, "127.0.0.1"},
        {"address as the common name", k.ca_only_cn_cert, k.srv_key, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nt::proc srv;
        int port = nt::start_tls_echo(srv, c.cert, c.key, "match.out");
        ASSERT_GT(port, 0);
        net_conn nc{};
        // An ASSERT inside the loop ends the whole test, so the rows after a failed open are not
        // tried.
        ASSERT_EQ(open_error("https://" + c.host + ":" + std::to_string(port) + "/", &nc), "");
        auto data = nt::pattern(100000, 5);
        EXPECT_TRUE(nt::echo_through(&nc, data) == data);
        net_close(&nc);
    }
}

TEST_F(Tls, ServersThatDoNotProveThemselvesAreRefused)
{
    const nt::pki_files &k = nt::pki();
    // The text column holds the part of the message that tells one refusal from another; the
    // prefix shared by all rows is checked in the loop. An untrusted CA and a self-signed
    // certificate give the same text, because neither chain ends at the CA in VZ_SSL_CA_FILE.
    struct {
        const char *name;
        std::string cert, key, host, text;
    } cases[] = {
        {"another name", k.other_cert, k.other_key, "localhost", "Common Name (CN) does not match"},
        {"another address", k.other_cert, k.other_key, "127.0.0.1", "Common Name (CN) does not match"},
        {"name on an address-only certificate", k.ca_only_cn_cert, k.srv_key, "localhost", "Common Name (CN) does not match"},
        {"untrusted CA", k.wrongca_cert, k.wrongca_key, "localhost", "not correctly signed by the trusted CA"},
        {"expired", k.exp_cert, k.srv_key, "localhost", "validity has expired"},
        {"self-signed", k.self_cert, k.self_key, "localhost", "not correctly signed by the trusted CA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nt::proc srv;
        int port = nt::start_s_server(srv, c.cert, c.key, "refuse.out");
        ASSERT_GT(port, 0);
        net_conn nc{};
        std::string err = open_error("vzps://" + c.host + ":" + std::to_string(port) + "/dev/sda", &nc);
        // rfind with position 0 can match only at the very start, so this is a "begins with" test:
        // 0 when the prefix is there, npos otherwise.
        EXPECT_EQ(err.rfind("ssl connection failed: X509 - Certificate verification failed", 0), 0u) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        // The loop makes no net_close call after a refused open, so the failed open itself has to
        // leave both pointers null.
        EXPECT_EQ(nc.ssl, nullptr);
        EXPECT_EQ(nc.handle.sock, nullptr);
    }
}

TEST_F(Tls, WithoutUsableCaCertificatesNothingConnects)
{
    const nt::pki_files &k = nt::pki();
    nt::proc srv;
    // The server has a good certificate throughout, so the CA setting is the only thing that can
    // make the opens below fail.
    int port = nt::start_tls_echo(srv, k.srv_cert, k.srv_key, "noca.out");
    ASSERT_GT(port, 0);
    std::string url = "tcps://localhost:" + std::to_string(port) + "/";
    nt::write_file(nt::path("junk.pem"), "not a certificate\n");
    // A null ca means the variable is removed, and the word "junk" is a marker that the loop
    // replaces with the path of the file written above.
    struct {
        const char *name;
        const char *ca;
        const char *text;
    } cases[] = {
        {"unset", nullptr, "VZ_SSL_CA_FILE is not set"},
        {"missing file", "/nonexistent/ca.pem", "CA file [/nonexistent/ca.pem] unusable"},
        {"not certificates", "junk", "unusable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops any client configuration still held, so the next open has to read the variable as
        // this row sets it.
        libssl_exit();
        if (c.ca == nullptr)
            unsetenv("VZ_SSL_CA_FILE");
        else
            setenv("VZ_SSL_CA_FILE", strcmp(c.ca, "junk") == 0 ? nt::path("junk.pem").c_str() : c.ca, 1);
        net_conn nc{};
        std::string err = open_error(url, &nc);
        EXPECT_EQ(err.rfind("ssl connection failed: no TLS client configuration", 0), 0u) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
    }
    // a failed configuration is made again at the next connection
    setenv("VZ_SSL_CA_FILE", k.ca.c_str(), 1);
    // No libssl_exit comes between the last failed row and this open. It can succeed only if the
    // failure was not remembered.
    net_conn nc{};
    EXPECT_EQ(open_error(url, &nc), "");
    net_close(&nc);
}

TEST_F(Tls, HandshakeDroppedOnceIsTriedAgainOnce)
{
    // The peer closes every connection as soon as it is accepted, so the handshake ends without an
    // answer. Two accepted connections are the first try and one retry; a third would mean the
    // retry repeats itself.
    nt::tcp_server drop([](int fd) { close(fd); });
    net_conn nc{};
    std::string err = open_error("tcps://localhost:" + std::to_string(drop.port) + "/", &nc);
    EXPECT_EQ(err.rfind("ssl connection failed", 0), 0u) << err;
    EXPECT_EQ(drop.accepted.load(), 2) << nt::log_snapshot();

    // Here the peer does answer, but with plain text that is no TLS record. Such an answer must
    // fail at once: accepted stays at 1, unlike the dropped connection above. The pause before
    // close gives the client time to read the 28 bytes before the connection ends.
    nt::tcp_server garbage([](int fd) {
        char b[512];
        recv(fd, b, sizeof(b), 0);
        nt::write_all_fd(fd, "HTTP/1.1 400 Bad Request\r\n\r\n", 28);
        usleep(100000);
        close(fd);
    });
    err = open_error("tcps://localhost:" + std::to_string(garbage.port) + "/", &nc);
    EXPECT_EQ(err.rfind("ssl connection failed", 0), 0u) << err;
    EXPECT_EQ(garbage.accepted.load(), 1);
}

TEST_F(Tls, SilentServerTimesOutOrIsAborted)
{
    // Declared before srv and so destroyed after it: the handler that the server runs comes from
    // this object. Both connections of the test stay silent until release is set at the end.
    nt::silent_conn quiet;
    nt::tcp_server srv(quiet.fn());
    // In the URL the time-out is in seconds, while the field set on nc2 below is in milliseconds.
    // The bounds of 950 and 2500 ms check that the 1 was taken as one second.
    std::string url = "tcps://localhost:" + std::to_string(srv.port) + "/?read_timeout=1";
    net_conn nc{};
    uint64_t t0 = nt::now_ms();
    std::string err = open_error(url, &nc);
    uint64_t spent = nt::now_ms() - t0;
    EXPECT_EQ(err, "ssl connection failed: Timeout.");
    EXPECT_GE(spent, 950u);
    EXPECT_LT(spent, 2500u);

    // The read time-out is a full minute and the abort comes after 300 ms, so an end within 1300
    // ms can only come from the abort. The message is compared whole, to tell a cancel from a
    // time-out.
    net_abort ab{};
    net_conn nc2{};
    nc2.abort = &ab;
    nc2.read_timeout = 60000;
    // The thread uses ab by reference and must be joined before the test returns. The checks up to
    // the join are therefore EXPECT: an ASSERT would leave the function with the thread still
    // joinable, which terminates the program.
    std::thread t([&] {
        usleep(300000);
        net_abort_raise(&ab);
    });
    t0 = nt::now_ms();
    err = open_error("tcps://localhost:" + std::to_string(srv.port) + "/", &nc2);
    spent = nt::now_ms() - t0;
    t.join();
    EXPECT_EQ(err, std::string("ssl connection failed: ") + verr2str(VERR_USER_CANCELLED));
    EXPECT_LT(spent, 1300u);
    *quiet.release = true;
}

// An id for which the library returns no name counts as not RC4.
bool suite_is_rc4(int id)
{
    const char *n = mbedtls_ssl_get_ciphersuite_name(id);
    return n && strstr(n, "RC4") != nullptr;
}

TEST_F(Tls, SuitesOfferNoRc4AndTheForcedOneLast)
{
    ssl_cli_conf *cc = ssl_cli_conf_new();
    ASSERT_NE(cc, nullptr);
    // Both lists end with a zero id. After the loops n and nf hold the number of suites, without
    // the terminator.
    int n = 0, nf = 0;
    for (; cc->suites[n]; n++)
        EXPECT_FALSE(suite_is_rc4(cc->suites[n])) << mbedtls_ssl_get_ciphersuite_name(cc->suites[n]);
    for (; cc->suites_forced[nf]; nf++) {
        EXPECT_FALSE(suite_is_rc4(cc->suites_forced[nf]));
        // Looks one entry ahead: while another suite follows, the current one must not be the
        // forced one. Together with the check of the last entry this proves that it stands in the
        // list once, at the end.
        if (cc->suites_forced[nf + 1] != 0) {
            EXPECT_NE(cc->suites_forced[nf], SSL_FORCE_CIPHERSUITE);
        }
    }
    // The loops above would pass on an empty list, so the lengths are checked as well. The one for
    // nf is an ASSERT because nf - 1 is used as an index next.
    EXPECT_GT(n, 10);
    ASSERT_GT(nf, 0);
    EXPECT_EQ(cc->suites_forced[nf - 1], SSL_FORCE_CIPHERSUITE);
    ssl_cli_conf_free(cc);
}

// The suite a handshake settles on, by the name the caller forces.
std::string suite_with(int port, const char *cipher)
{
    net_open_opts o{};
    o.connect_timeout = 3000;
    errp_rec e{};
    net_conn nc{};
    nc.read_timeout = 5000;
    // The TCP connection is made by hand, because the cipher name is an argument of
    // ssl_cli_connect2 and net_open3 is given none here.
    nc.handle.sock = sock_tcp_connect("127.0.0.1", port, &o, &e);
    if (nc.handle.sock == nullptr)
        return "connect: " + std::string(errp_msg(&e));
    // Opening by URL is bypassed, so the host name has to be filled in before the handshake. It is
    // the name localhost, although the socket was connected by address.
    strcpy(nc.host, "localhost");
    int err = 0;
    ssl_conn *sc = ssl_cli_connect2(nullptr, &nc, cipher, &err);
    // The suite name and the error text are both reached through nc, so they are copied into a
    // string before net_close.
    std::string s = sc ? ssl_conn_suite(sc) : "failed: " + std::string(errp_msg(&nc.errp));
    net_close(&nc);
    return s;
}

TEST_F(Tls, ForcedSuiteOnlyWhereTheServerInsists)
{
    const nt::pki_files &k = nt::pki();
    nt::proc insists, free_srv;
    // This server accepts one suite only, AES256-SHA, which is OpenSSL's name for
    // TLS-RSA-WITH-AES-256-CBC-SHA. The handshake can succeed only if the client offers exactly
    // that one. The name is then given in both cases, to show that case does not matter.
    int p1 = nt::start_s_server(insists, k.rsa_cert, k.rsa_key, "insist.out", {"-cipher", "AES256-SHA", "-tls1_2"});
    int p2 = nt::start_tls_echo(free_srv, k.rsa_cert, k.rsa_key, "free.out");
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    EXPECT_EQ(suite_with(p1, "AES_256_ECB"), "TLS-RSA-WITH-AES-256-CBC-SHA");
    EXPECT_EQ(suite_with(p1, "aes_256_ecb"), "TLS-RSA-WITH-AES-256-CBC-SHA");
    // The second server has no such limit. Since the forced suite is offered last, even forcing it
    // must end on an ECDHE suite, just like an RC4 name, an empty name or none.
    for (const char *name : {"aes_256_ecb", "RC4-SHA", "", (const char *)nullptr}) {
        std::string s = suite_with(p2, name);
        EXPECT_EQ(s.rfind("TLS-ECDHE-", 0), 0u) << (name ? name : "(none)") << ": " << s;
    }
    // 53 is 0x35, the registered number of TLS-RSA-WITH-AES-256-CBC-SHA.
    EXPECT_NE(nt::log_snapshot().find("force_ciphersuite=53"), std::string::npos);
}

// Whether this processor has AES-NI and PCLMULQDQ, from the kernel's view.
bool cpu_has_aes_clmul()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0)
            continue;
        // Splitting into words makes the comparison exact, so a longer flag such as "vaes" does
        // not count as "aes". The first flags line decides for the whole machine; with no such
        // line, or no such file, the answer is false.
        std::istringstream words(line);
        bool aes = false, clmul = false;
        for (std::string w; words >> w;) {
            aes = aes || w == "aes";
            clmul = clmul || w == "pclmulqdq";
        }
        return aes && clmul;
    }
    return false;
}

// Returns the built list without its zero terminator. Passing aes_fast by hand lets both orders be
// tested on any processor, whatever ssl_aes_gcm_fast says there.
std::vector<int> suites_of(int aes_fast, int forced = 0)
{
    int out[SSL_MAX_SUITES];
    ssl_suites_build(out, SSL_MAX_SUITES, forced, aes_fast);
    std::vector<int> v;
    for (int i = 0; out[i] != 0; i++)
        v.push_back(out[i]);
    return v;
}

bool is_ecdhe_aes_gcm(int id)
{
    std::string n = mbedtls_ssl_get_ciphersuite_name(id);
    return n.rfind("TLS-ECDHE-", 0) == 0 && n.find("-WITH-AES-") != std::string::npos &&
           n.find("-GCM-") != std::string::npos;
}

// Where the library's AES-GCM is the faster AEAD (never without AES-NI and
// PCLMULQDQ), ECDHE with AES-GCM leads; elsewhere the library's order, with
// ChaCha20-Poly1305 first, stands. The same suites either way.
TEST_F(Tls, SuiteOrderFollowsTheFasterCipher)
{
    // Checked in one direction only: without the instructions the answer must be 0, but a
    // processor that has them may give either answer.
    if (!cpu_has_aes_clmul()) {
        EXPECT_EQ(ssl_aes_gcm_fast(), 0);
    }
    // Two calls must agree, because the suite order follows this answer and may not change while
    // the process runs.
    EXPECT_EQ(ssl_aes_gcm_fast(), ssl_aes_gcm_fast());
    // lib is the library's own list minus RC4, in its order, and serves as the reference for both
    // built lists.
    std::vector<int> lib, plain = suites_of(0), fast = suites_of(1);
    for (const int *s = mbedtls_ssl_list_ciphersuites(); *s != 0; s++)
        if (!suite_is_rc4(*s))
            lib.push_back(*s);
    EXPECT_EQ(plain, lib);
    ASSERT_FALSE(plain.empty());
    EXPECT_NE(std::string(mbedtls_ssl_get_ciphersuite_name(plain[0])).find("CHACHA20-POLY1305"), std::string::npos);
    // lead is the length of the run of ECDHE AES-GCM suites at the front, and none may appear
    // after it. If the library had C, G1, X, G2 with G for these suites, fast would begin with the
    // two Gs, lead would be 2, and the rest would have to be C, X.
    size_t lead = 0;
    while (lead < fast.size() && is_ecdhe_aes_gcm(fast[lead]))
        lead++;
    EXPECT_GE(lead, 4u);  // ECDSA and RSA, AES-256 and AES-128
    for (size_t i = lead; i < fast.size(); i++)
        EXPECT_FALSE(is_ecdhe_aes_gcm(fast[i])) << mbedtls_ssl_get_ciphersuite_name(fast[i]);
    std::vector<int> rest(fast.begin() + (long)lead, fast.end()), lib_rest;
    for (int id : lib)
        if (!is_ecdhe_aes_gcm(id))
            lib_rest.push_back(id);
    EXPECT_EQ(rest, lib_rest);
    // Sorted copies are compared, so the two lists must hold the same suites the same number of
    // times, whatever their order.
    std::vector<int> a = fast, b = plain;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    // A forced suite goes to the end and must leave the front of the list as it was.
    std::vector<int> forced = suites_of(1, SSL_FORCE_CIPHERSUITE);
    EXPECT_EQ(forced.back(), SSL_FORCE_CIPHERSUITE);
    EXPECT_EQ(forced.front(), fast.front());

    ssl_cli_conf *cc = ssl_cli_conf_new();
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(cc->suites[0], suites_of(ssl_aes_gcm_fast())[0]);
    ssl_cli_conf_free(cc);
}

// The suite a real peer settles on: OpenSSL's s_server goes by the client's
// order, and so does socat's.
TEST_F(Tls, NegotiatedSuiteIsTheFasterOne)
{
    const nt::pki_files &k = nt::pki();
    const bool fast = ssl_aes_gcm_fast() != 0;
    // The expected name follows this machine's answer and the kind of key: "ECDSA" on a machine
    // where AES-GCM is faster gives TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384.
    auto expect = [&](const std::string &s, const char *kx, const char *what) {
        const std::string want = fast ? std::string("TLS-ECDHE-") + kx + "-WITH-AES-256-GCM-SHA384"
                                      : std::string("TLS-ECDHE-") + kx + "-WITH-CHACHA20-POLY1305-SHA256";
        EXPECT_EQ(s, want) << what;
    };
    nt::proc ec_srv, rsa_srv, echo;
    // Held to TLS 1.2, because the suite names of TLS 1.3 carry no key exchange and could not
    // match the expected ones.
    int p1 = nt::start_s_server(ec_srv, k.srv_cert, k.srv_key, "pref_ec.out", {"-tls1_2"});
    int p2 = nt::start_s_server(rsa_srv, k.rsa_cert, k.rsa_key, "pref_rsa.out", {"-tls1_2"});
    int p3 = nt::start_tls_echo(echo, k.srv_cert, k.srv_key, "pref_echo.out");
    ASSERT_GT(p1, 0);
    ASSERT_GT(p2, 0);
    ASSERT_GT(p3, 0);
    expect(suite_with(p1, nullptr), "ECDSA", "s_server, ECDSA key");
    // An RC4 name must have no effect, so the result is the same as with no name at all.
    expect(suite_with(p2, "RC4-SHA"), "RSA", "s_server, RSA key");
    expect(suite_with(p3, nullptr), "ECDSA", "socat");
}

// ---- our own server side ----

struct own_tls_server {
    ssl_srv_conf *conf = nullptr;
    // Held by pointer so that it can be started after conf is made, and stopped early with reset.
    // The tests stop it before they read what the handler has recorded.
    std::unique_ptr<nt::tcp_server> srv;
    std::function<void(net_conn *)> script;
    std::atomic<int> handshakes{0};
    // The handler captures this and uses conf, script and handshakes, so the object has to stay in
    // place while the server runs. conf is null when the certificate or key cannot be loaded,
    // which tests check before connecting.
    own_tls_server(const std::string &cert, const std::string &key, std::function<void(net_conn *)> fn)
        : script(std::move(fn))
    {
        conf = ssl_srv_conf_new(cert.c_str(), key.c_str());
        srv = std::make_unique<nt::tcp_server>([this](int fd) {
            // The accepted socket is made non-blocking, so a TLS read without data returns at once
            // with "want read" instead of hanging in the handler.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            net_conn nc{};
            nc.type = NET_SOCK_TYPE;
            nc.handle.sock = os_socket_of_fd(fd);
            nc.read_timeout = 10000;
            // Only a finished handshake is counted and runs the script; net_close follows in
            // either case, so a script need not close the connection itself.
            if (ssl_srv_new(conf, &nc) != nullptr) {
                handshakes++;
                script(&nc);
            }
            net_close(&nc);
        });
    }
    ~own_tls_server()
    {
        // The server goes first, because its handler uses conf for every connection it accepts.
        srv.reset();
        ssl_srv_conf_free(conf);
    }
};

TEST_F(Tls, OwnServerSideEchoesSplitsRecordsAndSeesTheCloseNotify)
{
    const nt::pki_files &k = nt::pki();
    // 4 << 20 is 4,194,304 bytes, which makes 64 rounds of 65,536. The total has to be a multiple
    // of the piece, since the script reads whole pieces only.
    const size_t total = 4 << 20, piece = 65536;
    std::atomic<int> last{0};
    own_tls_server srv(k.srv_cert, k.srv_key, [&](net_conn *nc) {
        std::vector<uint8_t> b(piece);
        for (size_t off = 0; off < total; off += piece) {
            if (net_read(nc, b.data(), piece) != (ssize_t)piece || net_write(nc, b.data(), piece) != (ssize_t)piece)
                return;
        }
        // three records for one read of the client
        auto d = nt::pattern(3000, 9);
        for (int i = 0; i < 3; i++)
            net_write(nc, d.data() + i * 1000, 1000);
        // what the client's close sends first
        int r;
        for (;;) {
            // The library is called directly to get its own return code, which net_read would not
            // show. "Want read" only means that nothing has arrived yet, so the loop waits in poll
            // and tries again; any other result ends it and is kept in last.
            r = mbedtls_ssl_read(&nc->ssl->ssl, b.data(), 1);
            if (r != MBEDTLS_ERR_SSL_WANT_READ)
                break;
            struct pollfd p = {os_socket_fd(nc->handle.sock), POLLIN, 0};
            poll(&p, 1, 5000);
        }
        last = r;
    });
    ASSERT_NE(srv.conf, nullptr);
    net_conn nc{};
    ASSERT_EQ(open_error("vzps://localhost:" + std::to_string(srv.srv->port) + "/", &nc), "");
    auto data = nt::pattern(total, 4);
    EXPECT_TRUE(nt::echo_through(&nc, data, piece) == data);
    std::vector<uint8_t> three(3000);
    // One read has to collect all three records of 1000 bytes, not return after the first.
    EXPECT_EQ(net_read(&nc, three.data(), three.size()), 3000);
    EXPECT_TRUE(three == nt::pattern(3000, 9));
    net_close(&nc);
    // Stops the server before last is read. If the script had returned early, last would still be
    // 0 and the check would fail.
    srv.srv.reset();
    EXPECT_EQ(last.load(), MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY);
    EXPECT_EQ(srv.handshakes.load(), 1);
}

// Our own server side goes by its own order: an OpenSSL client that puts
// the other suite first is still served the one our order leads with.
TEST_F(Tls, OwnServerSidePrefersTheFasterSuite)
{
    const nt::pki_files &k = nt::pki();
    own_tls_server srv(k.srv_cert, k.srv_key, [](net_conn *) {});
    ASSERT_NE(srv.conf, nullptr);
    const bool fast = ssl_aes_gcm_fast() != 0;
    const std::string gcm = "ECDHE-ECDSA-AES256-GCM-SHA384", chacha = "ECDHE-ECDSA-CHACHA20-POLY1305";
    // The client's offer is the reverse of what is wanted: where AES-GCM is faster it sends
    // ChaCha20 first, and the server must still choose AES-GCM. A server that followed the client
    // would choose the other one.
    const std::string want = fast ? gcm : chacha, offer = fast ? chacha + ":" + gcm : gcm + ":" + chacha;
    const std::string out = ::testing::TempDir() + "own_srv_suite.out";
    // With /dev/null as input s_client ends after the handshake instead of waiting for text, and
    // both of its output streams go to the file searched below.
    std::string cmd = "openssl s_client -tls1_2 -cipher " + offer + " -connect 127.0.0.1:" +
                      std::to_string(srv.srv->port) + " </dev/null >'" + out + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Cipher is " + want), std::string::npos) << text;
    EXPECT_EQ(suite_with(srv.srv->port, nullptr), fast ? "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384"
                                                       : "TLS-ECDHE-ECDSA-WITH-CHACHA20-POLY1305-SHA256");
}

TEST_F(Tls, DamagedRecordAfterGoodDataFailsTheRead)
{
    const nt::pki_files &k = nt::pki();
    own_tls_server srv(k.srv_cert, k.srv_key, [](net_conn *nc) {
        auto d = nt::pattern(100, 1);
        net_write(nc, d.data(), d.size());
        // a record header and bytes no key produced
        std::string junk = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'j');
        // Goes to the socket directly, past the TLS layer. The header announces application data
        // of 0x0020, that is 32, bytes, which matches the 32 letters after it, so the record is
        // complete and fails only when it is decrypted.
        nt::write_all_fd(os_socket_fd(nc->handle.sock), junk.data(), junk.size());
        // Keeps the connection open for a while, so that the client meets the damaged record and
        // not a closed connection.
        usleep(300000);
    });
    net_conn nc{};
    ASSERT_EQ(open_error("tcps://localhost:" + std::to_string(srv.srv->port) + "/", &nc), "");
    // 200 bytes are asked for and only 100 good ones exist, so the read must go on into the
    // damaged record. The result is then -1, not the 100 bytes already received.
    std::vector<uint8_t> b(200);
    EXPECT_EQ(net_read(&nc, b.data(), b.size()), -1);
    EXPECT_NE(std::string(net_last_error_str(&nc)).find("TLS read failed"), std::string::npos)
        << net_last_error_str(&nc);
    net_close(&nc);
}

TEST_F(Tls, BlockedReadAndWriteAreAborted)
{
    const nt::pki_files &k = nt::pki();
    // Declared before srv, so it outlives the handler that polls it. The handler neither reads nor
    // writes until it is set, which leaves the client blocked in both directions.
    std::atomic<bool> done{false};
    own_tls_server srv(k.srv_cert, k.srv_key, [&](net_conn *) {
        while (!done)
            usleep(5000);
    });
    net_abort ab{};
    net_conn nc{};
    nc.abort = &ab;
    nc.read_timeout = 60000;
    ASSERT_EQ(open_error("tcps://localhost:" + std::to_string(srv.srv->port) + "/", &nc), "");
    // As in the silent-server test, the checks before each join are EXPECT, so the thread is
    // always joined.
    std::thread t([&] {
        usleep(300000);
        net_abort_raise(&ab);
    });
    uint64_t t0 = nt::now_ms();
    char b[10];
    EXPECT_EQ(net_read(&nc, b, sizeof(b)), -1);
    EXPECT_EQ(nc.errp.code, VERR_USER_CANCELLED);
    EXPECT_LT(nt::now_ms() - t0, 1300u);
    t.join();

    // a write the server never takes in, likewise
    net_abort_clear(&ab);
    std::thread t2([&] {
        usleep(300000);
        net_abort_raise(&ab);
    });
    // Far more than the socket buffers hold. As the handler never reads, the write has to block
    // part way, and only the abort can end it.
    std::vector<uint8_t> big(64 << 20, 7);
    t0 = nt::now_ms();
    EXPECT_EQ(net_write(&nc, big.data(), big.size()), -1);
    EXPECT_EQ(nc.errp.code, VERR_USER_CANCELLED);
    EXPECT_LT(nt::now_ms() - t0, 1300u);
    t2.join();
    // Lets the handler return; without it the server's thread would go on polling when srv is
    // destroyed.
    done = true;
    net_close(&nc);
}

TEST_F(Tls, ServerSideRefusals)
{
    const nt::pki_files &k = nt::pki();
    // Each refusal must name in the log both the library call that failed and the file it was
    // given.
    EXPECT_EQ(ssl_srv_conf_new(k.srv_cert.c_str(), "/nonexistent.key"), nullptr);
    EXPECT_NE(nt::log_snapshot().find("mbedtls_pk_parse_keyfile /nonexistent.key failed"), std::string::npos);
    EXPECT_EQ(ssl_srv_conf_new("/nonexistent.pem", k.srv_key.c_str()), nullptr);
    EXPECT_NE(nt::log_snapshot().find("mbedtls_x509_crt_parse_file /nonexistent.pem failed"), std::string::npos);

    own_tls_server srv(k.srv_cert, k.srv_key, [](net_conn *) {});
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)srv.srv->port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof(a)), 0);
    nt::write_all_fd(fd, "GET / HTTP/1.0\r\n\r\n", 18);
    char b[64];
    // Waits for the server's answer or for its close, so that the client does not leave before the
    // server has dealt with the 18 bytes of plain HTTP.
    recv(fd, b, sizeof(b), 0);
    close(fd);
    srv.srv.reset();
    EXPECT_EQ(srv.handshakes.load(), 0);
    EXPECT_NE(nt::log_snapshot().find("mbedtls_ssl_handshake eno="), std::string::npos);
}

TEST_F(Tls, ExitWithoutConnectionsDoesNothing)
{
    // SetUp has already called libssl_exit, so these are repeated calls with nothing left to
    // release; each must still return 0, as must the one after a bare libssl_init.
    EXPECT_EQ(libssl_exit(), 0);
    EXPECT_EQ(libssl_exit(), 0);
    EXPECT_EQ(libssl_init(), 0);
    EXPECT_EQ(libssl_exit(), 0);
}

} // namespace
