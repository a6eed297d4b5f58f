// Proxy handshakes: against real proxies (tinyproxy for HTTP CONNECT, dante
// for SOCKS4 and SOCKS5, microsocks for SOCKS5 with a password, and a small
// SOCKS4a server of ours, since neither of those speaks 4a), byte by byte
// against canned replies, and under random mutation of those replies.
#include "libnet/sock_proxy.h"

#include <netdb.h>
#include <netinet/tcp.h>

#include <random>

#include "libnet/sock_cli.h"
#include "net_test_env.h"

namespace {

const std::string k_user = "vzpx-alice-5093";
const std::string k_pwd = "vzpx-S3cret-5093";

// One set of proxy processes shared by the tests of the SockProxyPeers fixture. Three tinyproxy
// instances differ only in their extra config lines: open, with a password, and limited to port
// 443. Ports begin at -1, and the first test asserts that those it needs are above 0 before it
// builds URLs from them.
struct peers {
    nt::proc tiny, tiny_auth, tiny_443, dante, micro;
    int tiny_port = -1, tiny_auth_port = -1, tiny_443_port = -1, dante_port = -1, micro_port = -1;
};

// The port is part of the config, log and pid file names, so the three tinyproxy instances never
// share a file. The text in extra goes in last and must be whole lines that end with a line feed,
// such as "ConnectPort 443\n".
std::string tiny_conf(int port, const std::string &extra)
{
    std::string p = std::to_string(port);
    std::string conf = nt::path("tiny-" + p + ".conf");
    nt::write_file(conf, "Port " + p + "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" + nt::path("tiny-" + p + ".log") +
                             "\"\nLogLevel Info\nPidFile \"" + nt::path("tiny-" + p + ".pid") +
                             "\"\nMaxClients 50\nAllow 127.0.0.1\nDisableViaHeader Yes\n" + extra);
    return conf;
}

int start_tiny(nt::proc &p, const std::string &extra, const std::string &tag)
{
    // The config can only be written once the port is known, so the lambda writes it while
    // building the command line. With -d tinyproxy stays in the foreground, which keeps the
    // started process the one that stop() has to end.
    return nt::start_on_free_port(p, [&](int port) {
        return std::vector<std::string>{"tinyproxy", "-d", "-c", tiny_conf(port, extra)};
    }, "tiny-" + tag + ".out");
}

int start_dante(nt::proc &p)
{
    return nt::start_on_free_port(p, [&](int port) {
        std::string p_ = std::to_string(port);
        std::string conf = nt::path("dante-" + p_ + ".conf");
        // The user lines are for a run as root, where dante can switch to nobody. An ordinary user
        // cannot switch accounts, so for that case the lines are left out and dante runs as the
        // caller.
        std::string users = geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : "";
        nt::write_file(conf, "logoutput: " + nt::path("dante-" + p_ + ".log") + "\ninternal: 127.0.0.1 port = " + p_ +
                                 "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n" + users +
                                 "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                 "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
        return std::vector<std::string>{"danted", "-f", conf, "-p", nt::path("dante-" + p_ + ".pid"), "-N", "1"};
    }, "dante.out");
}

// Starts the proxies on the first call and returns the same object afterwards. The object is never
// deleted, so nothing runs for it at exit; TearDownTestSuite stops the processes instead. After
// that the ports are stale, so only tests of the SockProxyPeers fixture should call this.
peers &the_peers()
{
    static peers *p = [] {
        auto *q = new peers();
        q->tiny_port = start_tiny(q->tiny, "", "plain");
        q->tiny_auth_port = start_tiny(q->tiny_auth, "BasicAuth " + k_user + " " + k_pwd + "\n", "auth");
        q->tiny_443_port = start_tiny(q->tiny_443, "ConnectPort 443\n", "443");
        q->dante_port = start_dante(q->dante);
        q->micro_port = nt::start_on_free_port(q->micro, [](int port) {
            return std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", k_user,
                                            "-P", k_pwd};
        }, "micro.out");
        nt::add_secret_pair(k_user, k_pwd);
        return q;
    }();
    return *p;
}

class SockProxyPeers : public ::testing::Test {
protected:
    static void TearDownTestSuite()
    {
        peers &p = the_peers();
        p.tiny.stop();
        p.tiny_auth.stop();
        p.tiny_443.stop();
        p.dante.stop();
        p.micro.stop();
    }
};

// ---- a SOCKS4a server of our own ----

bool read_exact(int fd, void *p, size_t n)
{
    char *c = static_cast<char *>(p);
    while (n > 0) {
        // A stream socket may hand over fewer bytes than asked for, so the loop advances until n
        // is used up. An 8-byte head that comes as 3 and 5 bytes takes two rounds. End of stream
        // and an error both give false, even when part of the data has been stored.
        ssize_t r = recv(fd, c, n, 0);
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

// Reads one byte at a time so that nothing after the zero byte is taken from the socket: the next
// field, or the first tunnel bytes, must still be there for the next reader. A closed connection
// or the 1024-byte cap also ends the string, and the caller cannot tell these cases from a normal
// end.
std::string read_cstr(int fd)
{
    std::string s;
    char c;
    while (read_exact(fd, &c, 1) && c != 0 && s.size() < 1024)
        s += c;
    return s;
}

// Copies in both directions from a single thread until either side closes, a write fails or 10
// seconds pass with no data. The end of one direction ends both. TCP_NODELAY keeps small pieces,
// such as TLS records, from waiting for an acknowledgement before they go on.
void relay(int a, int b)
{
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<char> buf(65536);
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, 10000) <= 0)
            break;
        // One side is served per round, a first when both are ready. Nothing is lost for b, since
        // poll reports its waiting data again in the next round.
        int from = (p[0].revents & (POLLIN | POLLHUP)) ? a : b, to = from == a ? b : a;
        ssize_t n = recv(from, buf.data(), buf.size(), 0);
        if (n <= 0 || !nt::write_all_fd(to, buf.data(), (size_t)n))
            break;
    }
}

// The handler captures this and uses mu and names, so srv is declared last: members are destroyed
// in reverse order, and the server goes before the data its handler touches. A test must hold mu
// while it looks at names.
struct socks4a_server {
    std::mutex mu;
    std::vector<std::string> names; // what clients asked for
    std::unique_ptr<nt::tcp_server> srv;
    socks4a_server()
    {
        srv = std::make_unique<nt::tcp_server>([this](int fd) {
            uint8_t h[8];
            if (!read_exact(fd, h, 8) || h[0] != 4 || h[1] != 1) {
                close(fd);
                return;
            }
            // The user id is not used, but it has to be read up to its zero byte, because a 4a
            // host name comes right after it.
            read_cstr(fd);
            // The port is in network order, high byte first: bytes 1 and 187 give 256 + 187 = 443.
            int port = h[2] << 8 | h[3];
            std::string host;
            // An address 0.0.0.x with x not zero is the SOCKS4a mark for a host name that follows
            // the user id. Every other address is taken as it stands and turned into text, so both
            // forms go through the same lookup below.
            if (h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] != 0) {
                host = read_cstr(fd);
            } else {
                char t[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, h + 4, t, sizeof(t));
                host = t;
            }
            {
                // The lock covers only the push. Holding it through the connect and the relay
                // would block other handlers, and a test reading names, for as long as a tunnel
                // lives.
                std::lock_guard<std::mutex> g(mu);
                names.push_back(host);
            }
            struct addrinfo hints = {}, *res = nullptr;
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            int t = -1;
            if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
                t = socket(AF_INET, SOCK_STREAM, 0);
                if (connect(t, res->ai_addr, res->ai_addrlen) != 0) {
                    close(t);
                    t = -1;
                }
                freeaddrinfo(res);
            }
            // The answer is built after the connect attempt, so 90 (granted) means the target is
            // really connected and 91 means it is not. It must go out before relay starts, or the
            // client would take tunnel bytes for the answer.
            uint8_t rep[8] = {0, (uint8_t)(t >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0};
            nt::write_all_fd(fd, rep, 8);
            if (t >= 0) {
                relay(fd, t);
                close(t);
            }
            close(fd);
        });
    }
};

// ---- end to end through net_open3 ----

struct via {
    // echo_via looks at name first, then at env and url. With name set the url is not put into the
    // target, and with all fields empty no proxy is asked for.
    std::string url;     // the proxy as a URL (with credentials), or
    std::string name;    // a proxy file entry, or
    bool env = false;    // $http_proxy with url
};

// Writes a proxy file with a single entry and points VZ_PROXY_FILE at it. Each call overwrites the
// same file, so only the latest entry exists. The password is stored as hex, the user name as
// plain text. The variable stays set until the caller unsets it.
std::string proxy_file_with(const std::string &name, const std::string &proto, int port, const std::string &user,
                            const std::string &pwd)
{
    std::string f = nt::path("vz_proxy.ini");
    nt::write_file(f, "[" + name + "]\nproto = " + proto + "\nip = 127.0.0.1\nport = " + std::to_string(port) +
                          "\nuser = " + user + "\npwd = " + nt::hex(pwd) + "\n");
    setenv("VZ_PROXY_FILE", f.c_str(), 1);
    return f;
}

// Opens the target through the proxy and echoes some bytes: "" when all
// came back exact, else the error text.
std::string echo_via(const std::string &target, const via &v, size_t bytes, net_conn *keep = nullptr)
{
    // The options join a query that the target already has, or start one. The short timeouts turn
    // a proxy that hangs into an error text instead of a stuck test run.
    std::string url = target + (target.find('?') == std::string::npos ? "?" : "&") + "connect_timeout=5&read_timeout=10";
    if (!v.name.empty())
        url += "&proxy=" + v.name;
    else if (!v.url.empty() && !v.env)
        url += "&proxy_url=" + nt::proxy_url_option(v.url);
    // The variable exists only around net_open3. It is unset before the result is looked at, so a
    // failed open cannot leave it behind and send the next case through the wrong proxy.
    if (v.env)
        setenv("http_proxy", v.url.c_str(), 1);
    net_conn local{};
    net_conn *nc = keep ? keep : &local;
    errp_rec e{};
    int r = net_open3(nc, url.c_str(), nullptr, &e);
    unsetenv("http_proxy");
    if (r != 0)
        return errp_msg(&e);
    auto data = nt::pattern(bytes, (uint32_t)bytes);
    auto got = nt::echo_through(nc, data);
    std::string out = got == data ? "" : "echo differs";
    // A caller that passes keep gets the open connection and has to close it. Without keep the
    // connection is local and ends here. After a failed open the function has already returned the
    // error text.
    if (!keep)
        net_close(nc);
    return out;
}

// There is no scheme of its own for 4a: "socks4" serves both forms, and the target decides. An
// address goes out as plain SOCKS4, a host name as 4a.
std::string proxy_url(const char *scheme, int port, bool creds = false)
{
    return std::string(scheme) + "://" + (creds ? k_user + ":" + k_pwd + "@" : "") + "127.0.0.1:" + std::to_string(port);
}

// Each case moves 1 MiB through its proxy and back. The plain SOCKS4 case uses the numeric target,
// because a name would turn the request into 4a, which dante refuses. For the other kinds the
// target is mostly a name, so that the proxy has to look it up.
TEST_F(SockProxyPeers, EveryKindTunnelsTcp)
{
    peers &p = the_peers();
    ASSERT_GT(p.tiny_port, 0);
    ASSERT_GT(p.dante_port, 0);
    ASSERT_GT(p.micro_port, 0);
    nt::tcp_server echo(nt::echo_conn);
    socks4a_server s4a;
    std::string tcp_ip = "tcp://127.0.0.1:" + std::to_string(echo.port) + "/";
    std::string tcp_name = "tcp://localhost:" + std::to_string(echo.port) + "/";
    struct {
        const char *name;
        std::string target;
        via v;
    } cases[] = {
        {"http by url", tcp_ip, {proxy_url("http", p.tiny_port), "", false}},
        {"http by environment", tcp_name, {proxy_url("http", p.tiny_port), "", true}},
        {"http with basic auth", tcp_name, {proxy_url("http", p.tiny_auth_port, true), "", false}},
        {"socks5", tcp_name, {proxy_url("socks5", p.dante_port), "", false}},
        {"socks4", tcp_ip, {proxy_url("socks4", p.dante_port), "", false}},
        {"socks5 with password", tcp_name, {proxy_url("socks5", p.micro_port, true), "", false}},
        {"socks4a", tcp_name, {proxy_url("socks4", s4a.srv->port), "", false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echo_via(c.target, c.v, 1 << 20), "");
    }
    std::lock_guard<std::mutex> g(s4a.mu);
    // Only the last case goes through this server, so exactly one name is expected. A second entry
    // would mean that another case used it or that the client connected twice.
    ASSERT_EQ(s4a.names.size(), 1u);
    EXPECT_EQ(s4a.names[0], "localhost"); // the name went to the proxy, not an address
}

// The entry name stays "office" while the file behind it changes between opens, so the test also
// needs the file to be read anew for each open. An entry kept from the first read would make the
// wrong-password case succeed.
TEST_F(SockProxyPeers, NamedEntriesOfTheProxyFile)
{
    peers &p = the_peers();
    nt::tcp_server echo(nt::echo_conn);
    std::string target = "tcp://localhost:" + std::to_string(echo.port) + "/";
    proxy_file_with("office", "http", p.tiny_auth_port, k_user, k_pwd);
    EXPECT_EQ(echo_via(target, {"", "office", false}, 256 << 10), "");
    proxy_file_with("office", "socks5", p.micro_port, k_user, k_pwd);
    EXPECT_EQ(echo_via(target, {"", "office", false}, 256 << 10), "");
    proxy_file_with("office", "socks5", p.micro_port, k_user, "wrong-5093");
    EXPECT_EQ(echo_via(target, {"", "office", false}, 16), "Proxy password or user name error");
    unsetenv("VZ_PROXY_FILE");
}

// Each refusal must reach the caller with its own text, so that a bad password, a forbidden port
// and a missing proxy can be told apart. The 403 case works because the echo server's port is not
// 443, the one port that tinyproxy instance allows. The IPv6 case is turned down by the client
// itself, as a SOCKS4 request has room for four address bytes only.
TEST_F(SockProxyPeers, RefusalsAreToldApart)
{
    peers &p = the_peers();
    nt::tcp_server echo(nt::echo_conn);
    std::string tcp_ip = "tcp://127.0.0.1:" + std::to_string(echo.port) + "/";
    std::string tcp_name = "tcp://localhost:" + std::to_string(echo.port) + "/";
    int closed = nt::free_port();
    std::string wrong = "http://" + k_user + ":wrong-5093@127.0.0.1:" + std::to_string(p.tiny_auth_port);
    nt::add_secret("wrong-5093");
    struct {
        const char *name;
        std::string target;
        std::string proxy;
        const char *text;
    } cases[] = {
        {"http without credentials", tcp_ip, proxy_url("http", p.tiny_auth_port), "proxy user or pwd error"},
        {"http wrong password", tcp_ip, wrong, "proxy user or pwd error"},
        {"http port not allowed", tcp_ip, proxy_url("http", p.tiny_443_port), "proxy refused: 403 Access violation"},
        {"socks5 wrong password", tcp_ip, "socks5://" + k_user + ":wrong-5093@127.0.0.1:" + std::to_string(p.micro_port),
         "Proxy password or user name error"},
        {"socks5 password needed", tcp_ip, proxy_url("socks5", p.micro_port), "Proxy read return error"},
        // dante does not speak 4a, and a name is never looked up here
        {"socks4 name", tcp_name, proxy_url("socks4", p.dante_port),
         "proxy refused: SOCKS4 answer 91 (request rejected or failed)"},
        {"socks4 ipv6", "tcp://[::1]:9/", proxy_url("socks4", p.dante_port), "SOCK4 does not support IPv6"},
        {"no proxy there", tcp_ip, proxy_url("socks5", closed), "connection refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(echo_via(c.target, {c.proxy, "", false}, 16), c.text);
    }
    // a SOCKS5 connect the proxy cannot make gives the proxy's reason
    std::string r = echo_via("tcp://127.0.0.1:" + std::to_string(closed) + "/", {proxy_url("socks5", p.dante_port), "", false}, 16);
    // Which reason dante reports for a closed port is its own choice, so three texts are accepted.
    // What matters is that the text comes from the SOCKS5 answer code and is not a general read
    // error.
    EXPECT_TRUE(r == "Connection refused!" || r == "General SOCKS server failure!" || r == "Host unreachable!") << r;
}

TEST_F(SockProxyPeers, TlsThroughEveryKind)
{
    peers &p = the_peers();
    const nt::pki_files &k = nt::pki();
    setenv("VZ_SSL_CA_FILE", k.ca.c_str(), 1);
    nt::proc tls;
    int port = nt::start_tls_echo(tls, k.srv_cert, k.srv_key, "tls-echo.out");
    ASSERT_GT(port, 0);
    socks4a_server s4a;
    std::string name = "tcps://localhost:" + std::to_string(port) + "/";
    std::string ip = "tcps://127.0.0.1:" + std::to_string(port) + "/";
    struct {
        const char *name;
        std::string target, proxy;
    } cases[] = {
        {"http", name, proxy_url("http", p.tiny_auth_port, true)},
        {"socks5", name, proxy_url("socks5", p.dante_port)},
        {"socks5 with password", name, proxy_url("socks5", p.micro_port, true)},
        {"socks4", ip, proxy_url("socks4", p.dante_port)},
        {"socks4a", name, proxy_url("socks4", s4a.srv->port)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // tinyproxy and microsocks relay without TCP_NODELAY: small amounts
        EXPECT_EQ(echo_via(c.target, {c.proxy, "", false}, 512 << 10), "");
    }
    // the name checked is the target's, not the proxy's
    nt::proc other;
    int oport = nt::start_tls_echo(other, k.other_cert, k.other_key, "tls-other.out");
    ASSERT_GT(oport, 0);
    // The server shows a certificate for another name, so the tunnel opens and the TLS step has to
    // fail. The "CN" in the text shows that the name check was the cause, not an unreachable
    // server or an unknown issuer.
    std::string r = echo_via("tcps://localhost:" + std::to_string(oport) + "/", {proxy_url("socks5", p.dante_port), "", false}, 16);
    EXPECT_NE(r.find("ssl connection failed"), std::string::npos) << r;
    EXPECT_NE(r.find("CN"), std::string::npos) << r;
}

// ---- handshakes against canned replies ----

struct canned {
    int r = 0;
    std::string err;
    std::string sent;
    std::string after; // what the connection reads after the handshake
};

typedef int (*handshake_fn)(net_conn *, const char *, int, const proxy_conf *, errp_rec *);

// Runs one handshake in a single thread over a socket pair. The whole reply is written before the
// handshake starts, so it must fit into the socket buffer, or the write would block with nobody
// reading. What the client sent is collected afterwards.
canned run_handshake(handshake_fn fn, const char *host, int port, const proxy_conf &pc, const std::string &reply,
                     size_t after_len = 0)
{
    canned out;
    os_socket_t pair[2];
    if (!os_socket_pair(OS_SOCKET_TYPE_TCP, pair)) {
        ADD_FAILURE() << "socketpair";
        return out;
    }
    int peer = os_socket_fd(pair[1]);
    if (!reply.empty() && write(peer, reply.data(), reply.size()) != (ssize_t)reply.size())
        ADD_FAILURE() << "reply";
    // Ends the reply stream while the other direction stays open. A handshake that wants more than
    // the reply holds sees a closed connection at once, where otherwise it would sit out the 2
    // second read timeout.
    shutdown(peer, SHUT_WR);
    net_conn nc{};
    nc.type = NET_SOCK_TYPE;
    nc.handle.sock = pair[0];
    nc.read_timeout = 2000;
    errp_rec e{};
    out.r = fn(&nc, host, port, &pc, &e);
    out.err = out.r == 0 ? "" : errp_msg(&e);
    // Bytes behind the reply belong to the tunnel. Reading them through net_read shows that the
    // handshake did not swallow them, even if they arrived together with the reply.
    if (out.r == 0 && after_len > 0) {
        std::string a(after_len, 0);
        if (net_read(&nc, a.data(), after_len) == (ssize_t)after_len)
            out.after = a;
    }
    char b[4096];
    ssize_t n;
    // MSG_DONTWAIT is needed because the client's end is still open here: a plain recv would wait
    // for more once the sent bytes are used up.
    while ((n = recv(peer, b, sizeof(b), MSG_DONTWAIT)) > 0)
        out.sent.append(b, (size_t)n);
    os_socket_exit(pair[0]);
    os_socket_exit(pair[1]);
    return out;
}

// snprintf cuts a value that is too long for its field. The SOCKS5 case with a user of 256 bytes
// therefore needs a pc.user that holds more than that, or the length check would never see the
// long name.
proxy_conf pc_with(const std::string &user = "", const std::string &pwd = "")
{
    proxy_conf pc{};
    snprintf(pc.user, sizeof(pc.user), "%s", user.c_str());
    snprintf(pc.passwd, sizeof(pc.passwd), "%s", pwd.c_str());
    return pc;
}

// Takes ints so that values above 127, such as 0xff, can be listed without a narrowing error. Zero
// bytes are kept, where a string built from a plain literal would end at the first one.
std::string bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s += (char)b;
    return s;
}

TEST(SockProxyHttp, RequestAndReplies)
{
    nt::add_secret_pair(k_user, k_pwd);
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    // An empty sent means "not compared", except for refused hosts, where a check below wants
    // nothing sent. In the hostile reason the control byte becomes a dot and the text is cut: of
    // 203 characters, "a.b" and 60 of the 200 x remain, 63 in all. Its literal is split after \x01
    // because the b would otherwise count as a hex digit.
    struct {
        const char *name;
        const char *host;
        std::string user, reply;
        std::string err, sent, after;
    } cases[] = {
        {"granted", "h.example", "", ok, "", "CONNECT h.example:80 HTTP/1.1\r\nHost: h.example:80\r\n\r\n", ""},
        {"ipv6 target", "::1", "", ok, "", "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", ""},
        {"basic auth", "h", k_user, ok, "",
         "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\nProxy-Authorization: Basic " + nt::b64(k_user + ":" + k_pwd) +
             "\r\n\r\n",
         ""},
        {"tunnel bytes stay", "h", "", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n\r\nTUNNEL", "", "", "TUNNEL"},
        {"bare line feeds", "h", "", "HTTP/1.0 200 OK\n\nTUNNEL", "", "", "TUNNEL"},
        {"407", "h", "", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", "proxy user or pwd error", "", ""},
        {"403", "h", "", "HTTP/1.1 403 Forbidden\r\n\r\n", "proxy refused: 403 Forbidden", "", ""},
        {"502", "h", "", "HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy refused: 502 Bad Gateway", "", ""},
        {"no reason", "h", "", "HTTP/1.1 503\r\n\r\n", "proxy refused: 503", "", ""},
        {"hostile reason", "h", "", "HTTP/1.1 500 a\x01" "b" + std::string(200, 'x') + "\r\n\r\n",
         "proxy refused: 500 a.b" + std::string(60, 'x'), "", ""},
        {"not http", "h", "", "SSH-2.0-OpenSSH_9.2\r\n", "proxy answer is not HTTP: it begins [SSH-2.0-Op]", "", ""},
        {"head never ends", "h", "", "HTTP/1.1 200 OK\r\nX: y\r\n",
         "proxy answer head does not end (more than 65536 bytes, or cut short)", "", ""},
        {"short", "h", "", "HTTP/1.1", "proxy recv len error: its answer ends after 8 bytes", "", ""},
        {"closed", "h", "", "", "proxy closed the connection without an answer", "", ""},
        {"crlf in host", "h\r\nX-Evil: 1", "", ok, "proxy target host invalid", "", ""},
        {"space in host", "h x", "", ok, "proxy target host invalid", "", ""},
        {"lf in host", "h\n", "", ok, "proxy target host invalid", "", ""},
        {"empty host", "", "", ok, "proxy target host invalid", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        canned r = run_handshake(proxy_http_init, c.host, 80, pc_with(c.user, c.user.empty() ? "" : k_pwd), c.reply,
                                 c.after.size());
        EXPECT_EQ(r.err, c.err);
        if (!c.sent.empty()) {
            EXPECT_EQ(r.sent, c.sent);
        }
        // A host with a space or line break could add header lines of its own to the request, so
        // it has to be refused before the first byte goes out, not after.
        if (c.err == "proxy target host invalid") {
            EXPECT_EQ(r.sent, "");
        }
        EXPECT_EQ(r.after, c.after);
    }
}

TEST(SockProxySocks4, RequestsAndReplies)
{
    const std::string granted = bytes({0, 90, 0, 0, 0, 0, 0, 0});
    struct {
        const char *name;
        const char *host;
        std::string reply, err, sent;
    } cases[] = {
        {"address", "10.1.2.3", granted, "", bytes({4, 1, 0, 80, 10, 1, 2, 3}) + "u" + bytes({0})},
        {"name as 4a", "example", granted, "", bytes({4, 1, 0, 80, 0, 0, 0, 1}) + "u" + bytes({0}) + "example" + bytes({0})},
        {"rejected", "10.1.2.3", bytes({0, 91, 0, 0, 0, 0, 0, 0}), "proxy refused: SOCKS4 answer 91 (request rejected or failed)", ""},
        {"no identd", "10.1.2.3", bytes({0, 92, 0, 0, 0, 0, 0, 0}), "proxy refused: SOCKS4 answer 92", ""},
        {"short reply", "10.1.2.3", bytes({0, 90, 0}), "proxy read return error: its answer ends after 3 bytes", ""},
        {"ipv6", "::1", granted, "SOCK4 does not support IPv6", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        canned r = run_handshake(proxy_sock4_init, c.host, 80, pc_with("u"), c.reply);
        EXPECT_EQ(r.err, c.err);
        // For the IPv6 case the empty sent is a real expectation: nothing may go out. In the other
        // cases an empty sent just skips the comparison.
        if (!c.sent.empty() || c.err == "SOCK4 does not support IPv6") {
            EXPECT_EQ(r.sent, c.sent);
        }
    }
}

TEST(SockProxySocks5, RequestsAndReplies)
{
    const std::string none = bytes({5, 0});
    const std::string done4 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
    std::string u255(255, 'u'), u256(256, 'u'), h256(256, 'h');
    // Each reply strings together all the answers of one handshake. For "password", 5, 2 picks the
    // password method, 1, 0 accepts the login, and done4 grants the connect. The bound address has
    // to be read to its end even though it is not used: "bound cut short" announces 9 bytes,
    // brings 3, and must fail. Lengths travel in one byte, which is why 255 passes and 256 is
    // refused.
    struct {
        const char *name;
        std::string host, user, reply, err, sent;
    } cases[] = {
        {"ipv4", "10.1.2.3", "", none + done4, "", bytes({5, 1, 0, 5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
        {"ipv6", "::1", "", none + done4, "",
         bytes({5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
        {"seven-letter name", "example", "", none + done4, "", bytes({5, 1, 0, 5, 1, 0, 3, 7}) + "example" + bytes({0, 80})},
        {"password", "10.1.2.3", "ab", bytes({5, 2, 1, 0}) + done4, "",
         bytes({5, 2, 0, 2, 1, 2}) + "ab" + bytes({2}) + "pw" + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80})},
        {"password refused", "10.1.2.3", "ab", bytes({5, 2, 1, 1}), "Proxy password or user name error", ""},
        {"method 2 without a user", "10.1.2.3", "", bytes({5, 2}), "Proxy read return error", ""},
        {"no acceptable method", "10.1.2.3", "ab", bytes({5, 0xff}), "Proxy read return error", ""},
        {"not socks5", "10.1.2.3", "", bytes({4, 0}), "Proxy read return error", ""},
        {"bound name", "10.1.2.3", "", none + bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 80}), "", ""},
        {"bound ipv6", "10.1.2.3", "", none + bytes({5, 0, 0, 4}) + std::string(18, 'x'), "", ""},
        {"bound cut short", "10.1.2.3", "", none + bytes({5, 0, 0, 3, 9}) + "abc", "Proxy read return error", ""},
        {"bound type unknown", "10.1.2.3", "", none + bytes({5, 0, 0, 9}), "proxy unkown address type: 9", ""},
        {"user of 255 bytes", "10.1.2.3", u255, bytes({5, 2, 1, 0}) + done4, "", ""},
        {"user of 256 bytes", "10.1.2.3", u256, bytes({5, 2, 1, 0}) + done4, "proxy user or password longer than 255 bytes", ""},
        {"name of 256 bytes", h256, "", none + done4, "proxy target host invalid", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        canned r = run_handshake(proxy_sock5_init, c.host.c_str(), 80, pc_with(c.user, c.user.empty() ? "" : "pw"),
                                 c.reply);
        EXPECT_EQ(r.err, c.err);
        if (!c.sent.empty()) {
            EXPECT_EQ(r.sent, c.sent);
        }
        if (c.err.find("255") != std::string::npos || c.err == "proxy target host invalid") {
            EXPECT_EQ(r.sent, ""); // refused before anything went out
        }
    }
    const char *texts[] = {"General SOCKS server failure!", "Connection not allowed by ruleset!", "Network unreachable!",
                           "Host unreachable!", "Connection refused!", "TTL (packet time to live) expired!",
                           "SOCKS Command not supported!", "Address type not supported!"};
    // Code 1 is texts[0] and code 8 is texts[7]; 9 has no text and is reported by number. The
    // replies stop before the bound address, so the code has to be judged before any attempt to
    // read that address.
    for (int code = 1; code <= 9; code++) {
        canned r = run_handshake(proxy_sock5_init, "10.1.2.3", 80, pc_with(), none + bytes({5, code, 0, 1}));
        EXPECT_EQ(r.err, code <= 8 ? std::string(texts[code - 1]) : "proxy unkown error: 9");
    }
}

// The status counts only behind "HTTP/1." with a space and three digits; anything else gives -1.
// The length is passed along, so "HTTP/1.1 20" must be rejected without looking for a third digit
// past its end.
TEST(SockProxyStatus, HeadParser)
{
    struct {
        const char *head;
        int st;
    } cases[] = {{"HTTP/1.1 200 OK", 200}, {"HTTP/1.0 407 x", 407}, {"HTTP/2.0 200 x", -1},
                 {"HTTP/1.1 2x0 x", -1},   {"HTTP/1.1-200", -1},    {"HTTP/1.1 20", -1}};
    for (auto c : cases)
        EXPECT_EQ(proxy_http_status(c.head, strlen(c.head)), c.st) << c.head;
}

// Random damage to valid replies: every handshake ends with a clean success
// or a failure with its reason, never a crash or a read past what came.
TEST(SockProxyFuzz, MutatedRepliesAreHandledCleanly)
{
    struct kind {
        handshake_fn fn;
        const char *host;
        proxy_conf pc;
        std::string reply;
    };
    std::vector<kind> kinds = {
        {proxy_http_init, "h", pc_with(), "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n"},
        {proxy_sock4_init, "example", pc_with("u"), bytes({0, 90, 0, 0, 0, 0, 0, 0})},
        {proxy_sock5_init, "example", pc_with("ab", "pw"), bytes({5, 2, 1, 0, 5, 0, 0, 3, 3}) + "abc" + bytes({0, 80})},
        {proxy_sock5_init, "::1", pc_with(), bytes({5, 0, 5, 0, 0, 4}) + std::string(18, 'x')},
    };
    // The fixed seed keeps the edits the same from run to run. Only the number of rounds depends
    // on the machine, because the loop stops after 20000 rounds or 3 seconds, whichever comes
    // first.
    std::mt19937 rng(20240523);
    uint64_t until = nt::now_ms() + 3000;
    int runs = 0, ok = 0;
    for (int i = 0; i < 20000 && nt::now_ms() < until; i++, runs++) {
        const kind &k = kinds[(size_t)i % kinds.size()];
        std::string r = k.reply;
        int edits = 1 + (int)(rng() % 4);
        for (int j = 0; j < edits; j++) {
            // An earlier edit may have cut the reply to nothing, and a remainder by zero must not
            // happen, so the position is then 0. Flipping or replacing a byte is skipped in that
            // case, while inserting and appending still work on an empty string.
            size_t at = r.empty() ? 0 : rng() % r.size();
            switch (rng() % 5) {
            case 0:
                if (!r.empty())
                    r[at] = (char)(r[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                if (!r.empty())
                    r[at] = (char)rng();
                break;
            case 2: r.resize(at); break;
            case 3: r.insert(at, 1 + rng() % 8, (char)rng()); break;
            default: r.append(1 + rng() % 300, (char)rng()); break;
            }
        }
        canned c = run_handshake(k.fn, k.host, 443, k.pc, r);
        ASSERT_TRUE(c.r == 0 || c.r == -1) << c.r;
        if (c.r == 0)
            ok++;
        else {
            ASSERT_FALSE(c.err.empty());
        }
    }
    // These two keep the test from passing without testing much: too few rounds would point to
    // handshakes that wait for their timeout, and no success at all to replies that are always
    // refused. Successes are expected, since bytes appended after a complete reply are just tunnel
    // data.
    EXPECT_GT(runs, 500);
    EXPECT_GT(ok, 0);
}

} // namespace
