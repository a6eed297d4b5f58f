// Socket reads and writes: the end of the stream, time-outs as failures,
// and every way a blocked transfer is stopped from another thread.
#include "libnet/net_sock.h"

#include "net_test_env.h"

namespace {

// Opens real TCP connections over loopback to a server inside the test process and checks how
// reads and writes end when the peer closes, stays silent or is gone. The server callback plays
// the peer and this record the client: it connects in its constructor and closes in its
// destructor, so the server has to exist first to supply the port.
struct tcp_conn {
    net_conn nc{};
    net_abort abort{};
    tcp_conn(int port, int read_timeout_ms)
    {
        nc.read_timeout = read_timeout_ms;
        // The connection points into its own record, so a copied tcp_conn would still refer to the
        // abort record of the one it was copied from.
        nc.abort = &abort;
        errp_rec e{};
        std::string url = "tcp://127.0.0.1:" + std::to_string(port) + "/";
        // A constructor cannot use ASSERT, so a failed open is recorded and the test carries on
        // with the connection unopened.
        EXPECT_EQ(net_open3(&nc, url.c_str(), nullptr, &e), 0) << errp_msg(&e);
    }
    ~tcp_conn() { net_close(&nc); }
};

TEST(NetSock, PeerClosingEndsAShortReadThenFails)
{
    nt::tcp_server srv([](int fd) {
        auto d = nt::pattern(60, 3);
        nt::write_all_fd(fd, d.data(), d.size());
        close(fd);
    });
    tcp_conn c(srv.port, 5000);
    std::vector<uint8_t> b(100);
    EXPECT_EQ(net_read(&c.nc, b.data(), b.size()), 60);
    // The expected bytes are generated again: equal arguments must give equal patterns.
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 60, nt::pattern(60, 3).begin()));
    EXPECT_EQ(c.nc.closed, 1);
    EXPECT_EQ(net_read(&c.nc, b.data(), b.size()), -1);
    EXPECT_EQ(c.nc.errp.code, VERR_NET_CONNECTION_RESET);
    EXPECT_EQ(net_write(&c.nc, "x", 1), -1);
    EXPECT_EQ(c.nc.errp.code, VERR_NET_CONNECTION_RESET);
}

// Abort check in the form the record wants: nonzero once the clock reaches the millisecond time
// that arg points to.
int check_after(void *arg, int)
{
    return nt::now_ms() >= *static_cast<uint64_t *>(arg);
}

// A transfer the peer never serves, ended by each of the ways that exist.
TEST(NetSock, BlockedTransfersEndPromptly)
{
    enum how { TIMEOUT, ABORT_FLAG, ABORT_CHECK, STOP_WORD };
    struct {
        const char *name;
        bool write;
        how by;
        int code;
    } cases[] = {
        {"read, time-out", false, TIMEOUT, VERR_TIMEOUT},
        {"read, abort flag", false, ABORT_FLAG, VERR_USER_CANCELLED},
        {"read, abort check", false, ABORT_CHECK, VERR_USER_CANCELLED},
        {"read, stop word", false, STOP_WORD, VERR_USER_CANCELLED},
        {"write, time-out", true, TIMEOUT, VERR_TIMEOUT},
        {"write, abort flag", true, ABORT_FLAG, VERR_USER_CANCELLED},
        {"write, abort check", true, ABORT_CHECK, VERR_USER_CANCELLED},
        {"write, stop word", true, STOP_WORD, VERR_USER_CANCELLED},
    };
    const uint64_t trigger_ms = 400;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nt::silent_conn quiet;
        nt::tcp_server srv(quiet.fn());
        // Only the time-out rows get 400 ms. The others get 60 s, so an end near 400 ms can only
        // come from the stop request. The read time-out bounds writes too.
        tcp_conn t(srv.port, c.by == TIMEOUT ? (int)trigger_ms : 60000);
        uint64_t t0 = nt::now_ms();
        uint64_t at = t0 + trigger_ms;
        if (c.by == ABORT_CHECK) {
            t.abort.check = check_after;
            t.abort.arg = &at;
        }
        std::thread stopper([&] {
            usleep((useconds_t)trigger_ms * 1000);
            if (c.by == ABORT_FLAG)
                net_abort_raise(&t.abort);
            if (c.by == STOP_WORD)
                __atomic_store_n(&t.nc.stop, 1, __ATOMIC_RELEASE);
        });
        ssize_t r;
        if (c.write) {
            // far more than the socket buffers hold
            std::vector<uint8_t> big(64 << 20, 0x5a);
            r = net_write(&t.nc, big.data(), big.size());
        } else {
            char b[64];
            r = net_read(&t.nc, b, sizeof(b));
        }
        uint64_t spent = nt::now_ms() - t0;
        stopper.join();
        *quiet.release = true;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(t.nc.errp.code, c.code) << errp_msg(&t.nc.errp);
        // With a 400 ms trigger the transfer must last from 380 to 1399 ms.
        EXPECT_GE(spent, trigger_ms - 20);
        EXPECT_LT(spent, trigger_ms + 1000);
    }
}

TEST(NetSock, WritesToAGonePeerFail)
{
    nt::tcp_server srv([](int fd) { close(fd); });
    tcp_conn c(srv.port, 3000);
    usleep(100000);
    std::vector<uint8_t> b(1 << 20, 1);
    ssize_t r = 0;
    // Early writes may succeed because they only fill the local send buffer; the failure shows
    // once the peer's reset has arrived.
    for (int i = 0; i < 20 && r >= 0; i++)
        r = net_write(&c.nc, b.data(), b.size());
    EXPECT_EQ(r, -1);
    EXPECT_NE(c.nc.errp.code, 0);
}

} // namespace
