// Connections by URL: the memory kind, the schemes and ports net_open3
// takes, plain TCP end to end, the time-outs a URL carries, and the
// round-trip measure.
#include "libnet/libnet.h"

#include "libnet/net_sock.h"
#include "net_test_env.h"

namespace {

struct conn_guard {
    net_conn *nc;
    ~conn_guard() { net_close(nc); }
};

net_conn *new_conn()
{
    static thread_local std::vector<std::unique_ptr<net_conn>> keep;
    keep.emplace_back(new net_conn());
    memset(keep.back().get(), 0, sizeof(net_conn));
    return keep.back().get();
}

TEST(NetOpen, MemoryConnectionKeepsOneExchange)
{
    net_conn *nc = new_conn();
    conn_guard g{nc};
    errp_rec e{};
    ASSERT_EQ(net_open3(nc, "net://mem", nullptr, &e), 0);
    EXPECT_EQ(nc->type, NET_MEM_TYPE);
    char out[16];
    EXPECT_EQ(net_write(nc, "0123456789", 10), 10);
    EXPECT_EQ(net_read(nc, out, 4), 4);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(net_read(nc, out, 10), 6);
    EXPECT_EQ(std::string(out, 6), "456789");
    EXPECT_EQ(net_read(nc, out, 10), 0);
    // a write after reading starts a new exchange
    EXPECT_EQ(net_write(nc, "abc", 3), 3);
    EXPECT_EQ(net_read(nc, out, 10), 3);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_EQ(net_write(nc, "x", 0), 0);
}

TEST(NetOpen, RefusedLocations)
{
    struct {
        const char *url;
        int code;
        const char *text;
    } cases[] = {
        {"ftp://127.0.0.1:21/x", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        {"vzp://127.0.0.1/dev/sda", VERR_INVALID_PARAMETER, "needs to specify the port"},
        {"tcp://127.0.0.1:99999/", VERR_INVALID_PARAMETER, "url syntax error"},
        {"tcp://no-such-host.invalid:80/", VERR_INVALID_PARAMETER, "addrinfo_addr no-such-host.invalid failed"},
        {"net://memory", VERR_NOT_SUPPORTED, "unkouwn protocol"},
        // failures of locations that carry credentials log only their hidden form
        {"vzp://vzn-bob:vzn-Pw-3391@127.0.0.1:1/dev/sda", VERR_NET_CONNECTION_REFUSED, "connection refused"},
        {"vzps://vzn-bob:vzn-Pw-3391@127.0.0.1:99999/x", VERR_INVALID_PARAMETER, "url syntax error"},
        {"tcp://127.0.0.1:1/?proxy_url=not*base64", VERR_INVALID_PARAMETER, "proxy_url is not Base64"},
    };
    nt::add_secret_pair("vzn-bob", "vzn-Pw-3391");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        net_conn *nc = new_conn();
        errp_rec e{};
        EXPECT_EQ(net_open3(nc, c.url, nullptr, &e), -1);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(errp_msg(&e), c.text);
        EXPECT_STREQ(net_last_error_str(nc), c.text);
    }
}

// A stand-in proxy that records the CONNECT line and grants it: it shows
// where net_open3 wanted to go without a server on the well-known ports.
struct recording_proxy {
    std::mutex mu;
    std::vector<std::string> lines;
    std::unique_ptr<nt::tcp_server> srv;
    recording_proxy()
    {
        srv = std::make_unique<nt::tcp_server>([this](int fd) {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1)
                head += c;
            {
                std::lock_guard<std::mutex> g(mu);
                lines.push_back(head.substr(0, head.find("\r\n")));
            }
            nt::write_all_fd(fd, "HTTP/1.1 200 OK\r\n\r\n", 19);
            nt::echo_conn(fd);
        });
    }
};

TEST(NetOpen, HttpProxyFromEnvironmentAndDefaultPorts)
{
    recording_proxy rp;
    std::string env = "http://127.0.0.1:" + std::to_string(rp.srv->port);
    setenv("http_proxy", env.c_str(), 1);
    struct {
        const char *url;
        const char *line;
    } cases[] = {
        {"http://127.0.0.1/x", "CONNECT 127.0.0.1:80 HTTP/1.1"},
        {"tcp://localhost:7000/", "CONNECT localhost:7000 HTTP/1.1"},
        {"vzp://[::1]:3260/dev/sda", "CONNECT [::1]:3260 HTTP/1.1"},
    };
    for (const auto &c : cases) {
        net_conn *nc = new_conn();
        conn_guard g{nc};
        errp_rec e{};
        ASSERT_EQ(net_open3(nc, c.url, nullptr, &e), 0) << c.url << ": " << errp_msg(&e);
        char b[5];
        ASSERT_EQ(net_write(nc, "hello", 5), 5);
        ASSERT_EQ(net_read(nc, b, 5), 5);
        EXPECT_EQ(std::string(b, 5), "hello");
    }
    unsetenv("http_proxy");
    std::lock_guard<std::mutex> g(rp.mu);
    ASSERT_EQ(rp.lines.size(), 3u);
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(rp.lines[i], cases[i].line);
}

TEST(NetOpen, TcpEchoEndToEnd)
{
    nt::tcp_server srv(nt::echo_conn);
    net_conn *nc = new_conn();
    conn_guard g{nc};
    errp_rec e{};
    std::string url = "tcp://127.0.0.1:" + std::to_string(srv.port) + "/?connect_timeout=2&read_timeout=5";
    ASSERT_EQ(net_open3(nc, url.c_str(), nullptr, &e), 0) << errp_msg(&e);
    EXPECT_EQ(nc->read_timeout, 5000);
    auto data = nt::pattern(8 << 20, 7);
    EXPECT_TRUE(nt::echo_through(nc, data, 256 << 10) == data);
}

TEST(NetOpen, ReadTimeoutFromTheUrlIsAFailure)
{
    nt::silent_conn quiet;
    nt::tcp_server srv(quiet.fn());
    net_conn *nc = new_conn();
    conn_guard g{nc};
    errp_rec e{};
    std::string url = "tcp://127.0.0.1:" + std::to_string(srv.port) + "/?read_timeout=1";
    ASSERT_EQ(net_open3(nc, url.c_str(), nullptr, &e), 0) << errp_msg(&e);
    char b[16];
    uint64_t t0 = nt::now_ms();
    EXPECT_EQ(net_read(nc, b, sizeof(b)), -1);
    uint64_t spent = nt::now_ms() - t0;
    EXPECT_EQ(nc->errp.code, VERR_TIMEOUT);
    EXPECT_GE(spent, 950u);
    EXPECT_LT(spent, 2500u);
    *quiet.release = true;
}

TEST(NetOpen, CallersOptionsAreNotChanged)
{
    recording_proxy rp;
    net_open_opts opts{};
    opts.connect_timeout = 3000;
    std::string purl = "http://127.0.0.1:" + std::to_string(rp.srv->port);
    std::string url = "tcp://127.0.0.1:9/?proxy_url=" + nt::proxy_url_option(purl);
    net_conn *nc = new_conn();
    conn_guard g{nc};
    errp_rec e{};
    ASSERT_EQ(net_open3(nc, url.c_str(), &opts, &e), 0) << errp_msg(&e);
    EXPECT_EQ(opts.proxy.protocol, PROXY_NONE);
    EXPECT_EQ(opts.proxy.host[0], '\0');
}

int sleep_ping(void *arg)
{
    int ms = *static_cast<int *>(arg);
    if (ms < 0)
        return -1;
    usleep((useconds_t)ms * 1000);
    return 0;
}

TEST(NetRtt, BlockSizeFollowsTheMeanRoundTrip)
{
    struct {
        int ping_ms;
        int bs;
    } cases[] = {{0, 0x200000}, {20, 0x10000}, {130, 0x4000}, {-1, -1}};
    for (auto c : cases) {
        double mean = -5;
        EXPECT_EQ(net_measure_rtt_bs(sleep_ping, &c.ping_ms, &mean), c.bs) << c.ping_ms;
        if (c.bs > 0) {
            EXPECT_GE(mean, (double)c.ping_ms);
        }
    }
}

} // namespace
