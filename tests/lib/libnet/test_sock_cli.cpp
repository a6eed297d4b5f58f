// TCP connects: refusal, unknown hosts, the connect time-out and the abort
// record, each with its code and text.
#include "libnet/sock_cli.h"

#include <netinet/tcp.h>

#include "net_test_env.h"

namespace {

// A listener whose accept queue is full: further connects hang in their
// handshake, as with a host that drops the packets.
struct full_listener {
    int lfd = -1, port = 0;
    // Kept open until the destructor, since closing them early could free room in the queue.
    std::vector<int> fillers;
    full_listener()
    {
        // Even with a backlog of 0 Linux lets a connection into the queue, so several connects are
        // needed to fill it.
        lfd = nt::listen_loopback(&port, 0);
        for (int i = 0; i < 4; i++) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang this
            // constructor. The result of connect is ignored for the same reason: it normally
            // reports that it is still in progress.
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, (struct sockaddr *)&a, sizeof(a));
            fillers.push_back(fd);
        }
        // Gives the handshakes time to settle, so that the queue is full before a test connects.
        usleep(50000);
    }
    ~full_listener()
    {
        for (int fd : fillers)
            close(fd);
        close(lfd);
    }
};

TEST(SockCli, ConnectsWithNoDelay)
{
    nt::tcp_server srv(nt::echo_conn);
    net_open_opts o{};
    o.connect_timeout = 2000;
    o.sock_buf_size = 1 << 20;
    errp_rec e{};
    os_socket_t s = sock_tcp_connect("127.0.0.1", srv.port, &o, &e);
    ASSERT_NE(s, nullptr) << errp_msg(&e);
    // Starting from 0 makes a failed getsockopt fail the check as well.
    int v = 0;
    socklen_t n = sizeof(v);
    getsockopt(os_socket_fd(s), IPPROTO_TCP, TCP_NODELAY, &v, &n);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sock_tcp_close(s), 0);
}

TEST(SockCli, FailuresCarryTheirCodeAndText)
{
    int closed_port = nt::free_port();
    errp_rec e{};
    net_open_opts o{};
    o.connect_timeout = 2000;
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", closed_port, &o, &e), nullptr);
    EXPECT_EQ(e.code, VERR_NET_CONNECTION_REFUSED);
    EXPECT_STREQ(errp_msg(&e), "connection refused");

    // The .invalid domain is reserved and never resolves, so this does not depend on the network.
    // The record still holds the refusal from above, and the new failure must replace it.
    EXPECT_EQ(sock_tcp_connect("no-such-host.invalid", 80, &o, &e), nullptr);
    EXPECT_EQ(e.code, VERR_INVALID_PARAMETER);
    EXPECT_STREQ(errp_msg(&e), "addrinfo_addr no-such-host.invalid failed");
}

TEST(SockCli, HangingConnectEndsByTimeOutOrAbort)
{
    full_listener fl;
    ASSERT_GE(fl.lfd, 0);
    struct {
        const char *name;
        int timeout_ms;
        int abort_after_ms;
        // A stopped connect reports VERR_CANCELLED, while a stopped transfer in test_net_sock.cpp
        // reports VERR_USER_CANCELLED.
        int code;
        const char *text;
    } cases[] = {
        {"time-out", 700, -1, VERR_TIMEOUT, "connection timeout"},
        {"abort", 60000, 400, VERR_CANCELLED, "connection aborted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        net_abort ab{};
        net_open_opts o{};
        o.connect_timeout = c.timeout_ms;
        o.abort = &ab;
        std::thread t([&] {
            if (c.abort_after_ms >= 0) {
                usleep((useconds_t)c.abort_after_ms * 1000);
                net_abort_raise(&ab);
            }
        });
        errp_rec e{};
        uint64_t t0 = nt::now_ms();
        os_socket_t s = sock_tcp_connect("127.0.0.1", fl.port, &o, &e);
        uint64_t spent = nt::now_ms() - t0;
        // The thread uses the abort record by reference, so it must finish before the record goes
        // out of scope.
        t.join();
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(errp_msg(&e), c.text);
        // The time-out row must take from 680 to 1299 ms and the abort row from 380 to 999 ms.
        int expect = c.abort_after_ms >= 0 ? c.abort_after_ms : c.timeout_ms;
        EXPECT_GE(spent, (uint64_t)expect - 20);
        EXPECT_LT(spent, (uint64_t)expect + 600);
    }
}

TEST(SockCli, UdpOpensToANamedHost)
{
    errp_rec e{};
    os_socket_t s = sock_udp_open("localhost", 9, &e);
    ASSERT_NE(s, nullptr) << errp_msg(&e);
    // UDP has no handshake, so the send succeeds whether or not anything listens on the port.
    EXPECT_EQ(sock_send(s, "x", 1), 1);
    sock_tcp_close(s);
    EXPECT_EQ(sock_udp_open("no-such-host.invalid", 9, &e), nullptr);
    EXPECT_STREQ(errp_msg(&e), "addrinfo_addr no-such-host.invalid failed");
}

} // namespace
