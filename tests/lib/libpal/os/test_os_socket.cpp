/*
 * Exercises the socket layer over loopback TCP and UDP, Unix sockets and connected pairs. Helpers
 * build a listener on a port picked by the kernel, drive the non-blocking connect and wait with a
 * bound for an incoming connection; Sock owns the handles in most tests. Many checks rest on the
 * pairing of return value and errno: a receive of 0 with errno 0 means end of data, while 0 with
 * EAGAIN means nothing has arrived yet. Log output is checked through a hook that appends to one
 * shared string, so a capture must be alive while the logging call runs.
 */
#include "libpal/os/os_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"

namespace {

// Closes what a test opened, also when an assertion leaves early.
struct Sock {
    // Null means nothing to close. A test that closes the handle by another route must set this to
    // null first or right after, or the destructor closes it again.
    os_socket_t s = nullptr;
    Sock() = default;
    explicit Sock(os_socket_t v) : s(v) {}
    // Two owners of one handle would close the same descriptor twice, and the second close could
    // hit an unrelated descriptor that had since received that number.
    Sock(const Sock &) = delete;
    Sock &operator=(const Sock &) = delete;
    ~Sock() {
        if (s)
            os_socket_exit(s);
    }
    // Lets a Sock be passed straight to the socket calls. It lends the handle; ownership stays
    // here.
    operator os_socket_t() const { return s; }
};

int is_cloexec(os_socket_t s) { return (fcntl(os_socket_fd(s), F_GETFD) & FD_CLOEXEC) != 0; }

int is_blocking(os_socket_t s) {
    // Starts as neither 0 nor 1, so a get that reports success without storing a value fails the
    // caller's comparison.
    uint8_t b = 0xee;
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, reinterpret_cast<intptr_t>(&b)));
    return b;
}

os_ipaddr loop_addr(int family, uint16_t port = 0) {
    os_ipaddr a;
    os_ipaddr_clear(&a);
    // With the default port 0 the kernel picks a free port at bind, so tests do not compete for a
    // fixed number.
    EXPECT_EQ(1, os_ipaddr_set(&a, family == OS_IPADDR_FAMILY_IPV6 ? "::1" : "127.0.0.1", port, family));
    return a;
}

// A listener on a free loopback port; its address with the port goes to *addr.
os_socket_t listen_on(int family, os_ipaddr *addr, int backlog = 8) {
    os_socket_t l = os_socket_init(OS_SOCKET_TYPE_TCP, family);
    if (!l)
        return nullptr;
    os_ipaddr a = loop_addr(family);
    os_socket_reuse_addr_port(l);
    // The order matters: the local address carries the chosen port once bind has run. A failure at
    // any of the three steps closes the socket here, so the caller receives either a working
    // listener or null with nothing to clean up.
    if (!os_socket_bind(l, &a) || !os_socket_listen(l, backlog) || !os_socket_local(l, addr)) {
        os_socket_exit(l);
        return nullptr;
    }
    return l;
}

// Connects the non-blocking way: under way, writable, then connected.
int connect_wait(os_socket_t c, const os_ipaddr *to, int timeout_ms) {
    // Returns 1 when connected, 0 when the wait ran out and -1 on failure. A non-zero first result
    // is already final, so it is passed on without waiting.
    int r = os_socket_connect(c, to);
    if (r != 0)
        return r;
    int w = os_socket_wait(c, OS_SOCKET_WAIT_WRITE, timeout_ms);
    if (w <= 0)
        return w < 0 ? -1 : 0;
    // Writable means the attempt has ended, not that it succeeded. Calling connect again with the
    // same address fetches the outcome.
    return os_socket_connect(c, to);
}

os_socket_t accept_wait(os_socket_t l, os_ipaddr *peer) {
    // The listener does not block, so accepting without this wait could come too early and return
    // null. Null here covers both a time-out and an error.
    if (os_socket_wait(l, OS_SOCKET_WAIT_READ, 5000) <= 0)
        return nullptr;
    return os_socket_accept(l, peer);
}

uint16_t closed_port(int family) {
    os_ipaddr a;
    Sock l(listen_on(family, &a));
    // The port is copied into the return value before the destructor of l closes the listener, so
    // the caller gets a number that was just free and has no listener of ours. 0 means that no
    // listener could be set up.
    return l.s ? a.port : 0; // closed again when l goes
}

// Shared by the hook and the tests because the hook is a plain function with no place for a
// context pointer. It keeps its text after a LogCapture ends and is emptied when the next one
// starts.
std::string captured;
int capture_hook(int, const char *, const char *line, int len) {
    // Uses the given length rather than relying on a terminating zero.
    captured.append(line, static_cast<size_t>(len));
    return 0;
}
// Installs the same hook in both slots, so text from either one lands in the same string, and
// clears both slots on destruction. Two overlapping captures would interfere: the inner one
// empties the string and, on leaving, removes the hooks of the outer one.
struct LogCapture {
    LogCapture() {
        captured.clear();
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(capture_hook), 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(capture_hook), 0);
    }
    ~LogCapture() {
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    }
};

TEST(OsSocket, InitKinds) {
    // Rows with ok set to 1 give the kernel's type and domain to expect; in the rows with ok set
    // to 0 creation must return null. Family 0 is expected to give an IPv4 socket, the same as
    // family 1.
    struct Case {
        int type, family;
        int ok, so_type, domain;
    } cases[] = {
        {0x101, 1, 1, SOCK_STREAM, AF_INET}, {0x101, 2, 1, SOCK_STREAM, AF_INET6},
        {0x202, 1, 1, SOCK_DGRAM, AF_INET},  {0x202, 2, 1, SOCK_DGRAM, AF_INET6},
        {0x202, 3, 1, SOCK_DGRAM, AF_UNIX},  {0x101, 3, 1, SOCK_STREAM, AF_UNIX},
        {0x101, 0, 1, SOCK_STREAM, AF_INET}, {0x401, 1, 0, 0, 0},
        {0x104, 1, 0, 0, 0},                 {0, 1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        Sock s(os_socket_init(c.type, c.family));
        ASSERT_EQ(c.ok, s.s != nullptr) << std::hex << c.type << " " << c.family;
        // A refused type has no descriptor to query.
        if (!c.ok)
            continue;
        int v = 0;
        socklen_t n = sizeof(v);
        ASSERT_EQ(0, getsockopt(os_socket_fd(s), SOL_SOCKET, SO_TYPE, &v, &n));
        EXPECT_EQ(c.so_type, v);
        // n still holds the size of an int from the call before, so it can be passed again
        // unchanged.
        ASSERT_EQ(0, getsockopt(os_socket_fd(s), SOL_SOCKET, SO_DOMAIN, &v, &n));
        EXPECT_EQ(c.domain, v);
        // New sockets must start non-blocking and close-on-exec without the caller asking for it.
        EXPECT_EQ(0, is_blocking(s));
        EXPECT_TRUE(is_cloexec(s));
    }
}

TEST(OsSocket, HandleIsDescriptorPlusOne) {
    // The handle is the descriptor number plus one stored in a pointer: -1 becomes 0, which is
    // null, and descriptor 0 becomes 1. This keeps the valid descriptor 0 apart from "no socket".
    EXPECT_EQ(nullptr, os_socket_of_fd(-1));
    EXPECT_EQ(0, os_socket_fd(os_socket_of_fd(0)));
    EXPECT_EQ(reinterpret_cast<os_socket_t>(1), os_socket_of_fd(0));
}

// The parameter is the address family, so the whole exchange below runs once over IPv4 and once
// over IPv6.
class TcpLoop : public ::testing::TestWithParam<int> {};

TEST_P(TcpLoop, NonBlockingConnectAcceptAndEcho) {
    int fam = GetParam();
    os_ipaddr laddr;
    Sock l(listen_on(fam, &laddr));
    // A host may lack IPv6, so that case is skipped. A missing IPv4 listener falls through to the
    // assertion and fails.
    if (!l.s && fam == OS_IPADDR_FAMILY_IPV6)
        GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NE(nullptr, l.s);
    ASSERT_NE(0, laddr.port);

    os_ipaddr none;
    EXPECT_EQ(nullptr, os_socket_accept(l, &none)); // nothing pending yet

    Sock c(os_socket_init(OS_SOCKET_TYPE_TCP, fam));
    // A loopback connect may finish at once with 1 or still be under way with 0. Both are
    // accepted, and the second case is completed by waiting for writability and connecting again.
    int r = os_socket_connect(c, &laddr);
    EXPECT_GE(r, 0);
    if (r == 0) {
        EXPECT_EQ(OS_SOCKET_WAIT_WRITE, os_socket_wait(c, OS_SOCKET_WAIT_WRITE, 5000));
        EXPECT_EQ(1, os_socket_connect(c, &laddr));
    }
    os_ipaddr peer, cl_local, cl_peer;
    Sock s(accept_wait(l, &peer));
    ASSERT_NE(nullptr, s.s);
    EXPECT_EQ(0, is_blocking(s));
    EXPECT_TRUE(is_cloexec(s));
    // The test does not set this option, and a fresh TCP socket reads 0 in the Controls test, so
    // the 1 expected here has to come from the accept path.
    uint8_t nodelay = 0;
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&nodelay)));
    EXPECT_EQ(1, nodelay);

    // the accepted peer is stored whole: every address byte and the port
    ASSERT_EQ(1, os_socket_local(c, &cl_local));
    // The peer seen by the server must equal the client's own local address, including the port
    // the kernel gave it.
    EXPECT_EQ(1, os_ipaddr_is_equal(&peer, &cl_local));
    EXPECT_EQ(fam, os_ipaddr_family(&peer));
    EXPECT_EQ(1, os_ipaddr_ip_is_loopback(&peer));
    ASSERT_EQ(1, os_socket_peer(c, &cl_peer));
    EXPECT_EQ(1, os_ipaddr_is_equal(&cl_peer, &laddr));

    std::thread echo([&] {
        char buf[4096];
        for (;;) {
            if (os_socket_wait(s, OS_SOCKET_WAIT_READ, 5000) <= 0)
                return;
            ssize_t n = os_socket_recv(s, buf, sizeof(buf));
            // Errno tells two zero results apart: 0 with errno 0 is the end of the stream and ends
            // the thread, while 0 with another errno means no data yet and goes round to the wait
            // again.
            if (n < 0 || (n == 0 && errno == 0))
                return;
            if (n > 0 && !os_socket_send_all(s, buf, static_cast<size_t>(n), 5000))
                return;
        }
    });
    std::string msg(100000, '\0');
    // Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17 and so on. As 7 is odd, the pattern repeats
    // after 256 bytes, so lost or reordered pieces show up unless they shift the data by a
    // multiple of 256.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = static_cast<char>(i * 7 + 3);
    std::string back(msg.size(), '\0');
    // Sending needs its own thread. The echo side returns data while it is still receiving, so if
    // this thread sent everything before reading, the buffers in both directions could fill and
    // both sides would wait until the time-out.
    std::thread writer([&] { EXPECT_EQ(1, os_socket_send_all(c, msg.data(), msg.size(), 5000)); });
    EXPECT_EQ(1, os_socket_recv_all(c, back.data(), back.size(), 5000));
    writer.join();
    EXPECT_TRUE(msg == back);

    // a half close reaches the echo side as end of data
    EXPECT_EQ(1, os_socket_kill(c, 1));
    echo.join();
    EXPECT_EQ(1, os_socket_kill(s, 2));
    char b;
    ASSERT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(c, OS_SOCKET_WAIT_READ, 5000));
    // A leftover error is planted so that the errno of 0 checked below must have been set by the
    // receive itself.
    errno = EINVAL;
    EXPECT_EQ(0, os_socket_recv(c, &b, 1));
    EXPECT_EQ(0, errno);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpLoop, ::testing::Values(OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6),
                         [](const auto &info) { return info.param == 1 ? std::string("v4") : std::string("v6"); });

TEST(OsSocket, ConnectToClosedPortIsRefused) {
    uint16_t port = closed_port(OS_IPADDR_FAMILY_IPV4);
    ASSERT_NE(0, port);
    os_ipaddr to = loop_addr(OS_IPADDR_FAMILY_IPV4, port);
    Sock c(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    errno = 0;
    int r = os_socket_connect(c, &to);
    // The refusal may arrive during the wait or straight from connect, depending on timing. Either
    // way the result is -1 and errno must name the refusal.
    if (r == 0) {
        EXPECT_EQ(-1, os_socket_wait(c, OS_SOCKET_WAIT_WRITE, 5000));
    } else {
        EXPECT_EQ(-1, r);
    }
    EXPECT_EQ(ECONNREFUSED, errno);
}

// A listener whose queue is full lets later SYNs go unanswered: the wait for
// the connection runs out instead of failing.
TEST(OsSocket, ConnectTimesOutOnFullQueue) {
    os_ipaddr laddr;
    // A backlog of 0 with nobody accepting leaves room for very few finished connections, so one
    // of the up to six attempts below should go unanswered.
    Sock l(listen_on(OS_IPADDR_FAMILY_IPV4, &laddr, 0));
    ASSERT_NE(nullptr, l.s);
    std::vector<os_socket_t> cs;
    int timed_out = 0;
    for (int i = 0; i < 6 && !timed_out; i++) {
        os_socket_t c = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
        ASSERT_NE(nullptr, c);
        cs.push_back(c);
        uint64_t t0 = os_monotonic_ms();
        int r = connect_wait(c, &laddr, 150);
        if (r == 0) {
            // The wait was 150 ms; asking for 100 leaves room for rounding in the clock and the
            // timer while still showing that the call really waited.
            EXPECT_GE(os_monotonic_ms() - t0, 100u);
            timed_out = 1;
        }
    }
    for (os_socket_t c : cs)
        os_socket_exit(c);
    EXPECT_EQ(1, timed_out);
}

TEST(OsSocket, WaitTimeouts) {
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    EXPECT_EQ(0, os_socket_wait(a, OS_SOCKET_WAIT_READ, 0));
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(0, os_socket_wait(a, OS_SOCKET_WAIT_READ, 120));
    EXPECT_GE(os_monotonic_ms() - t0, 100u);
    // The result holds the events that are ready, not those asked for: nothing has been sent to a
    // yet, so the read bit stays clear.
    EXPECT_EQ(OS_SOCKET_WAIT_WRITE, os_socket_wait(a, OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 0));
    ASSERT_EQ(1, os_socket_send(b, "x", 1));
    // With a byte queued and room to send, both bits come back, and together they make 3.
    EXPECT_EQ(3, os_socket_wait(a, OS_SOCKET_WAIT_READ | OS_SOCKET_WAIT_WRITE, 1000));
    // A null handle is an error, -1, and so differs from the 0 of a time-out.
    EXPECT_EQ(-1, os_socket_wait(nullptr, OS_SOCKET_WAIT_READ, 0));
}

// Descriptors above the select limit wait as well.
TEST(OsSocket, WaitOnHighDescriptor) {
    struct rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    // Descriptor numbers stay below the limit, so number 1500 can exist only if the limit is at
    // least 1501.
    if (rl.rlim_cur <= 1500)
        GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    // Takes the lowest free number from 1500 up, beyond the 1024 that a usual fd_set can hold. The
    // copy refers to the same socket as a, so data sent by b makes h readable, but it is a
    // descriptor of its own and needs its own close.
    int hi = fcntl(os_socket_fd(a), F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(hi, 1500);
    Sock h(os_socket_of_fd(hi));
    EXPECT_EQ(0, os_socket_wait(h, OS_SOCKET_WAIT_READ, 0));
    ASSERT_EQ(1, os_socket_send(b, "y", 1));
    EXPECT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(h, OS_SOCKET_WAIT_READ, 1000));
}

TEST(OsSocket, PairAndTransferResults) {
    os_socket_t p[2] = {nullptr, nullptr};
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    EXPECT_EQ(0, is_blocking(a));
    EXPECT_EQ(0, is_blocking(b));
    EXPECT_TRUE(is_cloexec(a));
    EXPECT_TRUE(is_cloexec(b));

    char buf[16];
    // A zero length returns 0 without an error, for sending as well as receiving, even while no
    // data is queued.
    EXPECT_EQ(0, os_socket_recv(a, buf, 0));
    errno = 0;
    EXPECT_EQ(0, os_socket_recv(a, buf, sizeof(buf))); // would block
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, os_socket_send(b, buf, 0));
    EXPECT_EQ(5, os_socket_send(b, "hello", 5));
    EXPECT_EQ(5, os_socket_recv(a, buf, sizeof(buf)));
    EXPECT_EQ(0, memcmp(buf, "hello", 5));

    // vectored forms move one run of bytes
    char x[3] = {'a', 'b', 'c'}, y[2] = {'d', 'e'};
    struct iovec out[2] = {{x, 3}, {y, 2}};
    EXPECT_EQ(5, os_socket_sendv(b, out, 2));
    char r1[2], r2[8];
    // The pieces need not match those sent: 3 + 2 bytes go out, and 2 + 3 come in, with the second
    // buffer only partly filled.
    struct iovec in[2] = {{r1, 2}, {r2, 8}};
    EXPECT_EQ(5, os_socket_recvv(a, in, 2));
    EXPECT_EQ(0, memcmp(r1, "ab", 2));
    EXPECT_EQ(0, memcmp(r2, "cde", 3));
    // An empty vector is treated as a wrong argument and gives -1, unlike the zero-length send
    // above, which gives 0.
    EXPECT_EQ(-1, os_socket_sendv(b, out, 0));
    EXPECT_EQ(-1, os_socket_recv(a, nullptr, 1));

    // a closed peer: 0 with errno 0, then a send fails without a signal
    os_socket_exit(b.s);
    // The handle was closed by hand on the line above, so the owner must forget it.
    b.s = nullptr;
    errno = EINVAL;
    EXPECT_EQ(0, os_socket_recv(a, buf, sizeof(buf)));
    EXPECT_EQ(0, errno);
    // The all-or-nothing calls return 1 or 0, so a closed peer gives 0 here where the plain send
    // below gives -1.
    EXPECT_EQ(0, os_socket_recv_all(a, buf, 4, 1000));
    EXPECT_EQ(-1, os_socket_send(a, "z", 1));
    EXPECT_EQ(0, os_socket_send_all(a, "zz", 2, 1000));

    os_socket_t d[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_UDP, d));
    Sock da(d[0]), db(d[1]);
    EXPECT_EQ(3, os_socket_send(da, "one", 3));
    // Two messages are queued before the first read. A stream could hand over all six bytes at
    // once; here the first read must stop at three.
    EXPECT_EQ(3, os_socket_send(da, "two", 3));
    EXPECT_EQ(3, os_socket_recv(db, buf, sizeof(buf))); // datagram bounds kept
    EXPECT_EQ(0, memcmp(buf, "one", 3));
    EXPECT_EQ(0, os_socket_pair(0x401, d));
}

TEST(OsSocket, RecvAllTimesOutOnSilentPeer) {
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    char buf[10];
    // Nothing is asked for, so the call has succeeded before any waiting, even with a time-out of
    // 0.
    EXPECT_EQ(1, os_socket_recv_all(a, buf, 0, 0));

    // part of the length, then silence
    ASSERT_EQ(4, os_socket_send(b, "abcd", 4));
    uint64_t t0 = os_monotonic_ms();
    errno = 0;
    // Four of ten bytes are there, which counts as failure. Those four are consumed all the same:
    // the last read of this test expects the ten digits with nothing in front of them.
    EXPECT_EQ(0, os_socket_recv_all(a, buf, sizeof(buf), 100));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(os_monotonic_ms() - t0, 80u);

    // a blocking socket is held to the bound too
    ASSERT_EQ(1, os_socket_ctrl(a, OS_SOCKET_CTRL_SET_BLOCK, 1));
    EXPECT_EQ(1, is_blocking(a));
    errno = 0;
    EXPECT_EQ(0, os_socket_recv_all(a, buf, sizeof(buf), 50));
    EXPECT_EQ(ETIMEDOUT, errno);

    // a peer that sends late but within the bound completes the read
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        os_socket_send_all(b, "0123456789", 10, 1000);
    });
    EXPECT_EQ(1, os_socket_recv_all(a, buf, sizeof(buf), 5000));
    late.join();
    EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
}

TEST(OsSocket, SendAllWithSlowReaderAndTimeout) {
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    // Small buffers make the megabyte below pass in many partial sends, which exercises the resume
    // logic. The results are not checked, since the test does not depend on the exact sizes.
    os_socket_ctrl(a, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 4096);
    os_socket_ctrl(b, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 4096);

    std::vector<uint8_t> data(1 << 20), got(1 << 20);
    // Mixing in the higher byte makes neighbouring 256-byte blocks differ: index 0x0002 gives 2,
    // while index 0x0102 gives 2 ^ 1 = 3. A piece shifted by 256 bytes is therefore noticed.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    std::thread reader([&] {
        size_t done = 0;
        while (done < got.size()) {
            // The megabyte is read in 16 pieces of 65536 bytes. On a failed piece the thread
            // returns, and the comparison after the join reports the difference.
            size_t chunk = std::min<size_t>(got.size() - done, 65536);
            if (!os_socket_recv_all(b, got.data() + done, chunk, 5000))
                return;
            done += chunk;
        }
    });
    EXPECT_EQ(1, os_socket_send_all(a, data.data(), data.size(), 5000));
    // Joining before the comparison is required because the thread writes into got.
    reader.join();
    EXPECT_TRUE(data == got);

    // nobody reads: the send gives up once the buffers are full
    errno = 0;
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(0, os_socket_send_all(a, data.data(), data.size(), 100));
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_GE(os_monotonic_ms() - t0, 80u);
}

// The peer shut both ways while our send buffer is full: poll reports only
// the hang-up, which must end the wait rather than spin to the time-out.
TEST(OsSocket, HungUpPeerEndsWriteWaitAndSendAll) {
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    std::vector<uint8_t> data(1 << 16, 0x5a);
    // Relies on the socket being non-blocking: once the buffer is full, send returns 0 and the
    // loop ends. A blocking socket would hang here.
    while (os_socket_send(a, data.data(), data.size()) > 0) {
    }
    ASSERT_EQ(0, os_socket_wait(a, OS_SOCKET_WAIT_WRITE, 0));
    ASSERT_EQ(1, os_socket_kill(b, 2));
    // The hang-up is reported as writable although nothing can be written, so the caller goes on
    // to send and gets the real error, EPIPE, from there.
    EXPECT_EQ(OS_SOCKET_WAIT_WRITE, os_socket_wait(a, OS_SOCKET_WAIT_WRITE, 2000));
    errno = 0;
    EXPECT_EQ(0, os_socket_send_all(a, data.data(), data.size(), 2000));
    EXPECT_EQ(EPIPE, errno);
}

TEST(OsSocket, UdpEcho) {
    for (int fam : {OS_IPADDR_FAMILY_IPV4, OS_IPADDR_FAMILY_IPV6}) {
        Sock srv(os_socket_init(OS_SOCKET_TYPE_UDP, fam));
        ASSERT_NE(nullptr, srv.s);
        os_ipaddr a = loop_addr(fam), local;
        // This is where a host without IPv6 shows itself; that family is passed over, while a
        // failed IPv4 bind fails the test.
        if (!os_socket_bind(srv, &a)) {
            if (fam == OS_IPADDR_FAMILY_IPV6)
                continue;
            FAIL() << "bind";
        }
        ASSERT_EQ(1, os_socket_local(srv, &local));
        Sock cli(os_udp_open(fam == 1 ? "127.0.0.1" : "::1", local.port));
        ASSERT_NE(nullptr, cli.s);
        // Unlike sockets from os_socket_init, the ones opened by host name are expected to block.
        // The client also sends without naming a destination, so opening must have fixed the peer.
        EXPECT_EQ(1, is_blocking(cli));
        EXPECT_TRUE(is_cloexec(cli));
        EXPECT_EQ(4, os_udp_send(cli, "ping", 4));

        char buf[64];
        os_ipaddr from, cli_local;
        ASSERT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(srv, OS_SOCKET_WAIT_READ, 5000));
        ASSERT_EQ(4, os_socket_urecv(srv, &from, buf, sizeof(buf)));
        EXPECT_EQ(0, memcmp(buf, "ping", 4));
        ASSERT_EQ(1, os_socket_local(cli, &cli_local));
        EXPECT_EQ(1, os_ipaddr_is_equal(&from, &cli_local));

        // the reply as one datagram from two buffers
        char h[2] = {'p', 'o'}, t[2] = {'n', 'g'};
        struct iovec v[2] = {{h, 2}, {t, 2}};
        EXPECT_EQ(4, os_socket_usendv(srv, &from, v, 2));
        // Both replies are queued before the client reads, so the reads below also check that
        // "pong" and "end" stay separate messages.
        EXPECT_EQ(3, os_socket_usend(srv, &from, "end", 3));
        ASSERT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(cli, OS_SOCKET_WAIT_READ, 5000));
        EXPECT_EQ(4, os_socket_recv(cli, buf, sizeof(buf)));
        EXPECT_EQ(0, memcmp(buf, "pong", 4));
        char r1[1], r2[8];
        struct iovec in[2] = {{r1, 1}, {r2, 8}};
        os_ipaddr from2;
        ASSERT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(cli, OS_SOCKET_WAIT_READ, 5000));
        EXPECT_EQ(3, os_socket_urecvv(cli, &from2, in, 2));
        EXPECT_EQ(0, memcmp(r1, "e", 1));
        EXPECT_EQ(0, memcmp(r2, "nd", 2));
        EXPECT_EQ(1, os_ipaddr_is_equal(&from2, &local));

        // an empty destination is refused
        os_ipaddr empty;
        os_ipaddr_clear(&empty);
        // The family is valid but the address and port are still cleared, so the refusal is due to
        // the missing destination and not to an unknown family.
        os_ipaddr_family_set(&empty, fam);
        EXPECT_EQ(-1, os_socket_usend(srv, &empty, "x", 1));
        EXPECT_EQ(-1, os_socket_usendv(srv, &empty, v, 2));
        // This close reports success with 0, whereas os_socket_exit reports it with 1. The owner
        // is then cleared to prevent a second close.
        EXPECT_EQ(0, os_udp_close(cli.s));
        cli.s = nullptr;
    }
}

TEST(OsSocket, UdpOpenFailsOnBadName) {
    LogCapture cap;
    int lvl = log2_get_level(nullptr);
    // The level is raised so that the message gets through to the hook, and put back before the
    // check so that a failure does not leave it changed for later tests.
    log2_set_level(nullptr, LOG_L_VERB);
    // a service the resolver refuses from its own tables, asking no one
    EXPECT_EQ(nullptr, os_udp_open("127.0.0.1", -1));
    log2_set_level(nullptr, lvl);
    EXPECT_NE(std::string::npos, captured.find("failed to resolve name 127.0.0.1 port -1 error: ")) << captured;
}

TEST(OsSocket, UnixAbstractAndPathSockets) {
    // Abstract names are shared by the processes of a network namespace; the process id keeps
    // parallel runs from colliding.
    std::string name = "vz_sock_test_" + std::to_string(getpid());
    os_ipaddr addr;
    ASSERT_EQ(1, os_ipaddr_unix_set_cstr(&addr, name.c_str(), 1));
    Sock l(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_UNIX));
    ASSERT_EQ(1, os_socket_bind(l, &addr));
    ASSERT_EQ(1, os_socket_listen(l, 4));
    os_ipaddr got;
    ASSERT_EQ(1, os_socket_local(l, &got));
    EXPECT_EQ(1, os_unixaddr_is_abstract(os_ipaddr_unix(&got)));
    EXPECT_STREQ(name.c_str(), os_ipaddr_unix(&got)->path);

    Sock c(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_UNIX));
    EXPECT_EQ(1, connect_wait(c, &addr, 5000));
    os_ipaddr peer;
    Sock s(accept_wait(l, &peer));
    ASSERT_NE(nullptr, s.s);
    // the client never bound: an unnamed peer
    EXPECT_EQ(OS_IPADDR_FAMILY_UNIX, os_ipaddr_family(&peer));
    EXPECT_STREQ("", peer.u.un.path);
    EXPECT_EQ(1, os_socket_send_all(c, "abc", 3, 1000));
    char buf[3];
    EXPECT_EQ(1, os_socket_recv_all(s, buf, 3, 1000));
    EXPECT_EQ(0, memcmp(buf, "abc", 3));
    EXPECT_EQ(1, os_socket_peer(c, &got));
    EXPECT_EQ(1, os_ipaddr_ip_is_equal(&got, &addr));

    // a second bind to the same abstract name is refused
    Sock l2(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_UNIX));
    EXPECT_EQ(0, os_socket_bind(l2, &addr));

    // a path in the file system
    char tmpl[] = "/tmp/vz_sock_XXXXXX";
    // The template is rewritten in place, so tmpl holds the real directory name from here on.
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/s";
    os_ipaddr paddr;
    ASSERT_EQ(1, os_ipaddr_set(&paddr, path.c_str(), 0, OS_IPADDR_FAMILY_UNIX));
    Sock pl(os_socket_init(OS_SOCKET_TYPE_UDP, OS_IPADDR_FAMILY_UNIX));
    ASSERT_EQ(1, os_socket_bind(pl, &paddr));
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    Sock pc(os_socket_init(OS_SOCKET_TYPE_UDP, OS_IPADDR_FAMILY_UNIX));
    std::string path2 = std::string(tmpl) + "/c";
    os_ipaddr caddr;
    ASSERT_EQ(1, os_ipaddr_set(&caddr, path2.c_str(), 0, OS_IPADDR_FAMILY_UNIX));
    // The sender is bound to a path of its own because the receiver checks where the message came
    // from; an unbound sender would show up without a name.
    ASSERT_EQ(1, os_socket_bind(pc, &caddr));
    EXPECT_EQ(2, os_socket_usend(pc, &paddr, "hi", 2));
    os_ipaddr from;
    ASSERT_EQ(OS_SOCKET_WAIT_READ, os_socket_wait(pl, OS_SOCKET_WAIT_READ, 5000));
    EXPECT_EQ(2, os_socket_urecv(pl, &from, buf, sizeof(buf)));
    EXPECT_EQ(1, os_ipaddr_is_equal(&from, &caddr));
    EXPECT_EQ(0, os_unixaddr_is_abstract(os_ipaddr_unix(&from)));
    // Closing a Unix socket leaves its file behind, so the directory is removed together with both
    // socket files.
    std::filesystem::remove_all(tmpl);
}

TEST(OsSocket, Controls) {
    Sock s(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    ASSERT_NE(nullptr, s.s);
    {
        // The inner scope removes the log hooks before the remaining controls are tried.
        LogCapture cap;
        EXPECT_EQ(0, os_socket_ctrl(s, 14, 0));
        EXPECT_NE(std::string::npos, captured.find("unknown socket ctrl: 14\n")) << captured;
        // Without this, the next search would also look through the text of the first message.
        captured.clear();
        EXPECT_EQ(0, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, 0));
        EXPECT_NE(std::string::npos, captured.find("expr[pbuff_size]: chk_assert failed")) << captured;
    }
    EXPECT_EQ(0, os_socket_ctrl(s, 10, 1));

    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536));
    int v = 0;
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, reinterpret_cast<intptr_t>(&v)));
    // Compared with "at least" because Linux doubles the requested size for its own bookkeeping:
    // 65536 may read back as 131072.
    EXPECT_GE(v, 65536);
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768));
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, reinterpret_cast<intptr_t>(&v)));
    EXPECT_GE(v, 32768);

    uint8_t on = 0xee;
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&on)));
    EXPECT_EQ(0, on);
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1));
    ASSERT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&on)));
    EXPECT_EQ(1, on);

    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_KEEPALIVE, 1));
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPIDLE, 30));
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, 5));
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_KEEPCNT, 3));
    int idle = 0;
    socklen_t n = sizeof(idle);
    // Asks the kernel directly rather than through the layer under test, which shows that the 30
    // seconds reached the TCP option.
    ASSERT_EQ(0, getsockopt(os_socket_fd(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n));
    EXPECT_EQ(30, idle);

    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 1));
    EXPECT_EQ(1, is_blocking(s));
    EXPECT_EQ(1, os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, 0));
    EXPECT_EQ(0, is_blocking(s));

    // a group text that does not parse never reaches the system
    Sock u(os_socket_init(OS_SOCKET_TYPE_UDP, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(0, os_socket_ctrl(u, OS_SOCKET_CTRL_ADD_MEMBERSHIP, reinterpret_cast<intptr_t>("not.a.group")));

    // a TCP option on a unix socket: the get stores 0 and fails
    os_socket_t p[2];
    ASSERT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, p));
    Sock a(p[0]), b(p[1]);
    // Reset to a value that is neither 0 nor 1, so the 0 expected after the failed get proves that
    // the call stored it.
    on = 0xee;
    EXPECT_EQ(0, os_socket_ctrl(a, OS_SOCKET_CTRL_GET_TCP_NODELAY, reinterpret_cast<intptr_t>(&on)));
    EXPECT_EQ(0, on);
}

TEST(OsSocket, ShutdownAndCloseResults) {
    Sock s(os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4));
    EXPECT_EQ(0, os_socket_kill(s, 2)); // not connected
    os_ipaddr a;
    os_ipaddr_clear(&a);
    os_ipaddr_family_set(&a, 1);
    EXPECT_EQ(-1, os_socket_connect(s, &a)); // no address to go to
    EXPECT_EQ(0, os_socket_bind(nullptr, &a));
    EXPECT_EQ(0, os_socket_listen(nullptr, 1));
    EXPECT_EQ(0, os_socket_exit(nullptr));
    // Taking the handle out of its owner lets the test check the result of the one close it gets.
    os_socket_t raw = s.s;
    s.s = nullptr;
    EXPECT_EQ(1, os_socket_exit(raw));
}

} // namespace
