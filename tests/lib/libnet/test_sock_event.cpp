// The socket event poller: handlers for ready sockets, removal on request,
// the first-receive and idle time-outs (which close what they drop), and
// listening entries.
#include "libnet/sock_event.h"

#include "net_test_env.h"

namespace {

// Exercises the poller that the fixture starts once for its suite, with handlers running on the
// poller's thread while the tests send from the other end and wait on counters or the log.
// Ownership of a watched socket depends on how its entry ends: a time-out makes the poller close
// it, while a removal, asked for by the handler or by sock_del_event_proc, leaves it open for the
// owner. An owner therefore waits for let_go before closing.
struct pair_fds {
    os_socket_t ours = nullptr; // handed to the poller
    int peer = -1;
    pair_fds()
    {
        os_socket_t p[2];
        if (!os_socket_pair(OS_SOCKET_TYPE_TCP, p))
            return;
        ours = p[0];
        peer = os_socket_fd(p[1]);
    }
    // Closes only the peer's end; ours is left to the poller or the test, whichever owns it by
    // then.
    ~pair_fds()
    {
        if (peer >= 0)
            close(peer);
    }
    // 1 when our end was closed (the peer reads the end of the stream).
    bool closed_within(int ms)
    {
        uint64_t until = nt::now_ms() + (uint64_t)ms;
        while (nt::now_ms() < until) {
            char c;
            // Zero is the end of the stream, while -1 normally means nothing has arrived yet, so
            // polling goes on.
            ssize_t n = recv(peer, &c, 1, MSG_DONTWAIT);
            if (n == 0)
                return true;
            usleep(20000);
        }
        return false;
    }
};

// Shared between the test and the poller's thread, hence atomic. The test sets result to choose
// what the handler returns: 0 keeps the entry, -1 asks for its removal.
struct counting {
    std::atomic<int> calls{0};
    std::atomic<int> result{0};
};

// Take the mark before the action that leads to the removal; taken later, it could lie past the
// line let_go looks for.
size_t log_mark() { return nt::log_snapshot().size(); }

// The poller has let go of entry e (it logs so, after the mark, once it has
// taken it off): only then may its owner close the socket that a handler
// might still read.
bool let_go(const void *e, size_t mark, int ms = 5000)
{
    char want[64];
    // Must match the poller's own log wording. An address can be reused by a later entry, so only
    // text after the mark counts.
    snprintf(want, sizeof(want), "ectx=%p req_del", e);
    uint64_t until = nt::now_ms() + (uint64_t)ms;
    while (nt::now_ms() < until) {
        if (nt::log_snapshot().find(want, mark) != std::string::npos)
            return true;
        usleep(10000);
    }
    return false;
}

int count_and_drain(os_socket_t s, unsigned, void *arg)
{
    auto *c = static_cast<counting *>(arg);
    char b[64];
    // Empties the socket so that no unread byte can make it ready again, and counts the call only
    // afterwards.
    while (recv(os_socket_fd(s), b, sizeof(b), MSG_DONTWAIT) > 0) {
    }
    c->calls++;
    return c->result;
}

class SockEvent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sock_env_init(); }
    static void TearDownTestSuite() { sock_env_exit(); }
};

// A plain test in a suite of its own, because the SockEvent fixture would have started the
// environment first.
TEST(SockEventEnv, ExitWithoutStartDoesNothing)
{
    std::string before = nt::log_snapshot();
    EXPECT_EQ(sock_env_get(), nullptr);
    EXPECT_EQ(sock_env_exit(), 0);
    // Only the text added by the exit call counts: its opening mark must be there and its closing
    // mark must not.
    std::string added = nt::log_snapshot().substr(before.size());
    EXPECT_NE(added.find("==>"), std::string::npos);
    EXPECT_EQ(added.find("<=="), std::string::npos);
}

TEST_F(SockEvent, SilentSocketsAreDroppedAndClosed)
{
    struct {
        const char *name;
        int first_recv, idle;
        bool send_once;
        bool dropped;
    } cases[] = {
        {"never sends", 400, 0, false, true},
        {"sends once, then idle", 0, 400, true, true},
        {"no time-outs", 0, 0, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A value of 0 turns that time-out off. The settings outlive a test, so each one sets its
        // own before adding entries.
        sock_event_set_param(c.first_recv, c.idle, nullptr, nullptr);
        pair_fds p;
        counting cnt;
        sock_ectx *e = sock_add_event(p.ours, OS_POLLER_READ, count_and_drain, &cnt);
        ASSERT_NE(e, nullptr);
        if (c.send_once) {
            ASSERT_EQ(send(p.peer, "x", 1, 0), 1);
            for (int i = 0; i < 100 && cnt.calls == 0; i++)
                usleep(10000);
            EXPECT_EQ(cnt.calls.load(), 1);
        }
        uint64_t t0 = nt::now_ms();
        // A silent socket must be closed within 3 s. The one without time-outs must stay open for
        // 2.5 s, over six times the 400 ms of the other rows.
        bool closed = p.closed_within(c.dropped ? 3000 : 2500);
        EXPECT_EQ(closed, c.dropped);
        if (closed) {
            // The clock starts a little after the poller's own timing does, so somewhat less than
            // 400 ms is accepted.
            EXPECT_GE(nt::now_ms() - t0, 350u);
        } else {
            // still watched: data wakes the handler; then ask it away
            ASSERT_EQ(send(p.peer, "y", 1, 0), 1);
            for (int i = 0; i < 100 && cnt.calls == 0; i++)
                usleep(10000);
            EXPECT_EQ(cnt.calls.load(), 1);
            // Set before the next send, so that the call this byte causes already returns the
            // removal request.
            cnt.result = -1;
            size_t mark = log_mark();
            ASSERT_EQ(send(p.peer, "z", 1, 0), 1);
            EXPECT_TRUE(let_go(e, mark));
            os_socket_exit(p.ours);
        }
    }
    std::string log = nt::log_snapshot();
    EXPECT_NE(log.find("first_recv_timeout=400 kill"), std::string::npos);
    EXPECT_NE(log.find("idle_timeout=400 kill"), std::string::npos);
}

TEST_F(SockEvent, HandlerAskingAwayKeepsItsSocket)
{
    sock_event_set_param(0, 0, nullptr, nullptr);
    pair_fds p;
    counting cnt;
    // With both time-outs off and this result set from the start, the first call is what removes
    // the entry.
    cnt.result = -1;
    sock_ectx *e = sock_add_event(p.ours, OS_POLLER_READ, count_and_drain, &cnt);
    ASSERT_NE(e, nullptr);
    size_t mark = log_mark();
    ASSERT_EQ(send(p.peer, "a", 1, 0), 1);
    EXPECT_TRUE(let_go(e, mark));
    EXPECT_EQ(cnt.calls.load(), 1);
    // removed: more data calls nobody; the socket is the owner's, still open
    ASSERT_EQ(send(p.peer, "b", 1, 0), 1);
    usleep(300000);
    EXPECT_EQ(cnt.calls.load(), 1);
    EXPECT_FALSE(p.closed_within(100));
    os_socket_exit(p.ours);
    EXPECT_NE(nt::log_snapshot().find("req_del"), std::string::npos);
}

struct accepted {
    std::mutex mu;
    std::vector<int> ports;
};

int on_accept(os_socket_t s, const os_ipaddr *peer, void *arg)
{
    auto *a = static_cast<accepted *>(arg);
    {
        std::lock_guard<std::mutex> g(a->mu);
        // Recorded before the reply goes out, so a client that has received '!' knows its port is
        // in the list. The handler also owns the accepted socket and must close it.
        a->ports.push_back(os_ipaddr_port(peer));
    }
    os_socket_send(s, "!", 1);
    os_socket_exit(s);
    return 0;
}

int32_t echo_work(os_socket_t s, void *)
{
    char c;
    // Tries for about 2 s, as the byte may not have arrived when the thread starts, then closes
    // the socket in either case.
    for (int i = 0; i < 200; i++) {
        if (os_socket_recv(s, &c, 1) == 1) {
            os_socket_send(s, &c, 1);
            break;
        }
        usleep(10000);
    }
    os_socket_exit(s);
    return 0;
}

int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    // A missing reply then fails the receive after 3 s instead of hanging the test.
    struct timeval tv = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

os_socket_t listener(int *port)
{
    int fd = nt::listen_loopback(port);
    // Non-blocking, so an accept cannot stall the poller if the waiting connection has vanished in
    // the meantime.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return os_socket_of_fd(fd);
}

TEST_F(SockEvent, ListeningEntriesAcceptEveryConnection)
{
    sock_event_set_param(0, 0, nullptr, nullptr);
    int port = 0;
    accepted acc;
    sock_ectx *e = sock_add_listen(listener(&port), on_accept, &acc, "acc", nullptr);
    ASSERT_NE(e, nullptr);
    std::vector<int> local_ports;
    for (int i = 0; i < 3; i++) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        char c = 0;
        EXPECT_EQ(recv(fd, &c, 1, 0), 1);
        EXPECT_EQ(c, '!');
        struct sockaddr_in a = {};
        socklen_t n = sizeof(a);
        // The client's local port is the peer port that the handler saw. Connecting one at a time
        // keeps both lists in the same order.
        getsockname(fd, (struct sockaddr *)&a, &n);
        local_ports.push_back(ntohs(a.sin_port));
        close(fd);
    }
    {
        std::lock_guard<std::mutex> g(acc.mu);
        EXPECT_EQ(acc.ports, local_ports);
    }
    // Read while the entry still exists. After the delete request the pointer serves only as text
    // to find in the log.
    os_socket_t ls = e->sock;
    size_t mark = log_mark();
    sock_del_event_proc(e);
    EXPECT_TRUE(let_go(e, mark));
    os_socket_exit(ls);

    // without a handler every connection gets a thread of its own
    sock_ectx *w = sock_add_listen(listener(&port), nullptr, nullptr, "vzt", echo_work);
    ASSERT_NE(w, nullptr);
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "q", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(recv(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'q');
    close(fd);
    ls = w->sock;
    mark = log_mark();
    sock_del_event_proc(w);
    EXPECT_TRUE(let_go(w, mark));
    os_socket_exit(ls);
}

void count_cycle(void *arg)
{
    (*static_cast<std::atomic<int> *>(arg))++;
}

TEST_F(SockEvent, CycleCallbackRunsEveryPass)
{
    static std::atomic<int> cycles{0}; // the poller thread may still hold it after the test
    sock_event_set_param(0, 0, count_cycle, &cycles);
    // No socket is active here, so the passes counted are those an idle poller makes by itself.
    usleep(2500000);
    // Takes the callback out again so that later passes do not go on calling it.
    sock_event_set_param(0, 0, nullptr, nullptr);
    EXPECT_GE(cycles.load(), 2);
}

} // namespace
