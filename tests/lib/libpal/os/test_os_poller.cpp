/*
 * Exercises the os_poller calls on real TCP socket pairs, from registration through the wait to
 * the handler. Each test makes a Poller whose user value is its Seen record; its wait passes
 * record as the handler, which appends what it was given, and the test compares that list with its
 * expectation. Pair supplies the sockets: end 1 is normally registered, and a byte sent from end 0
 * makes it readable. Several tests also read the poller's own count, list and pair fields, where
 * the internal wake end takes up one entry. LogCapture gathers log text in one global string.
 */
#include "libpal/os/os_poller.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/posix/os_poller_select.h"

namespace {

// One handler call. The user pointer is only compared as an address, so a test may pass any
// object's address, even that of a Pair.
struct Got {
    int fd;
    unsigned bits;
    void *user;
};

// What the handler saw; reached through the poller's user value.
struct Seen {
    std::vector<Got> got;
    os_poller_object remove_next{}; // removed by the handler on its first call
};

// The event is stored before any requested removal, so the call that triggers a removal is itself
// in the list.
void record(os_poller *p, const os_poller_object *obj, unsigned bits, void *user) {
    Seen *s = static_cast<Seen *>(os_poller_priv(p));
    EXPECT_EQ(OS_POLLER_OBJECT_SOCKET, obj->type);
    s->got.push_back({os_socket_fd(obj->handle), bits, user});
    // An empty handle means no removal is wanted. The request is cleared after use, so it acts on
    // one call only. The removal runs while os_poller_wait is still walking its ready objects,
    // which is what the Removal test needs.
    if (s->remove_next.handle) {
        os_poller_remove(p, &s->remove_next);
        s->remove_next = {};
    }
}

// Owns the poller. The destructor body runs before seen is destroyed, so the record outlives the
// poller that points to it. Copying one would exit the same poller twice and leave the copy
// reporting to the original's record.
struct Poller {
    Seen seen;
    os_poller *p = os_poller_init(&seen);
    ~Poller() { os_poller_exit(p); }
    // A negative time waits without limit, 0 returns without looking at the sockets, and other
    // values are milliseconds.
    int wait(int ms) { return os_poller_wait(p, record, ms, 0); }
};

// Owns two connected sockets and closes both, so a copy would close them twice. The vectors of
// pairs in the tests are created at full size, which builds the elements in place and never moves
// them.
struct Pair {
    os_socket_t s[2] = {nullptr, nullptr};
    Pair() { EXPECT_EQ(1, os_socket_pair(OS_SOCKET_TYPE_TCP, s)); }
    ~Pair() {
        // An end that a test closed itself must be set to null first, otherwise it is closed again
        // here.
        for (auto x : s)
            if (x)
                os_socket_exit(x);
    }
    // End 1 is the default because poke sends from end 0, so the data arrives at end 1.
    os_poller_object obj(int end = 1) const { return {OS_POLLER_OBJECT_SOCKET, s[end]}; }
    int fd(int end = 1) const { return os_socket_fd(s[end]); }
    void poke() const { EXPECT_EQ(1, os_socket_send(s[0], "x", 1)); }
};

// Global because the hook is a plain function with no user pointer. All LogCapture objects share
// it, so only one may be in use at a time.
std::string captured;
// The length is passed along with the line, so the append does not depend on a terminator.
int capture_hook(int, const char *, const char *line, int len) {
    captured.append(line, static_cast<size_t>(len));
    return 0;
}
// Installs the hook in both slots and sets both back to 0 at the end, so later tests do not write
// to the string. Declare it before the Poller: it is then destroyed last and still records what
// the poller logs on exit. The tests search the text with find, so order and repetition of lines
// do not matter.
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

// Raises the soft descriptor limit; false when the hard limit is lower.
bool raise_nofile(rlim_t want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return false;
    // A limit that is already high enough is kept and never lowered. A raised limit stays in force
    // for the rest of the test process.
    if (rl.rlim_cur >= want)
        return true;
    // An unlimited hard limit is let through by name, without relying on the size of its constant.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want)
        return false;
    rl.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

} // namespace

TEST(OsPoller, NewPoller) {
    Poller w;
    ASSERT_NE(nullptr, w.p);
    EXPECT_EQ(&w.seen, os_poller_priv(w.p));
    EXPECT_EQ(5, os_poller_type(w.p));
    EXPECT_EQ(1, w.p->count); // the wake end
    // Every bit in the mask must be supported. 0x23 is 0x1, 0x2 and 0x20 together and passes; 0x33
    // adds 0x10, which is refused alone and so spoils the whole mask. 0x200 cannot be asked for
    // either, although a wait may report it, as the failed connect below shows.
    struct {
        unsigned bits;
        int ok;
    } cases[] = {{0x23, 1}, {0x1, 1}, {0x2, 1}, {0x20, 1}, {0x10, 0}, {0x33, 0}, {0x200, 0}};
    for (auto &c : cases)
        EXPECT_EQ(c.ok, os_poller_support(w.p, c.bits)) << std::hex << c.bits;
    // A null poller gives neutral answers, and exiting it does nothing.
    EXPECT_EQ(nullptr, os_poller_priv(nullptr));
    EXPECT_EQ(0, os_poller_type(nullptr));
    EXPECT_EQ(0, os_poller_support(nullptr, 1));
    os_poller_exit(nullptr);
    os_poller_attach(w.p); // no attach slot: nothing happens
}

TEST(OsPoller, BadArgumentsAreRefused) {
    LogCapture cap;
    Poller w;
    Pair a;
    os_poller_object sock = a.obj();
    // The handle is a valid socket, so only the object type can cause the refusal. The next object
    // is the reverse: a good type with no handle.
    os_poller_object proc = {OS_POLLER_OBJECT_PROC, a.s[1]};
    os_poller_object none = {OS_POLLER_OBJECT_SOCKET, nullptr};
    EXPECT_EQ(0, os_poller_insert(nullptr, &sock, 1, nullptr));
    EXPECT_EQ(0, os_poller_insert(w.p, nullptr, 1, nullptr));
    EXPECT_EQ(0, os_poller_insert(w.p, &proc, 1, nullptr));
    EXPECT_EQ(0, os_poller_insert(w.p, &none, 1, nullptr));
    EXPECT_EQ(0, os_poller_remove(w.p, &proc));
    EXPECT_EQ(0, os_poller_modify(w.p, &proc, 1, nullptr));
    EXPECT_EQ(-1, os_poller_wait(w.p, nullptr, 0, 0));
    EXPECT_EQ(-1, os_poller_wait(nullptr, record, 0, 0));
    // Just the wake end is registered, so none of the refused calls left an entry behind.
    EXPECT_EQ(1, w.p->count);
    // The expected text contains the checked expression itself, so rewording such a check in the
    // poller means changing these strings too.
    EXPECT_NE(std::string::npos, captured.find("expr[poller && poller->insert && object]: chk_assert failed"));
    EXPECT_NE(std::string::npos, captured.find("expr[object->type != OS_POLLER_OBJECT_PROC]: chk_assert failed"));
    EXPECT_NE(std::string::npos, captured.find("expr[poller && poller->wait && func]: chk_assert failed"));
}

// One socket, asked for some bits, with or without data waiting.
TEST(OsPoller, Readiness) {
    struct Case {
        const char *name;
        unsigned ask;
        bool data;
        int ret;
        unsigned got;
        int count_after; // registered objects after the wait, wake end included
    } cases[] = {
        {"read, data", 0x1, true, 1, 0x1, 2},
        {"read, idle", 0x1, false, 0, 0, 2},
        {"write", 0x2, false, 1, 0x2, 2},
        {"read+write, data", 0x3, true, 1, 0x3, 2},
        {"one-shot read", 0x21, true, 1, 0x1, 1},
        {"nothing asked", 0x0, true, 0, 0, 2},
    };
    // Each row gets a new poller and socket pair, so waiting data and registrations do not carry
    // over to the next row.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Poller w;
        Pair a;
        os_poller_object o = a.obj();
        int tag = 0;
        ASSERT_EQ(1, os_poller_insert(w.p, &o, c.ask, &tag));
        if (c.data)
            a.poke();
        // When an event is expected, 5000 is only an upper bound and the wait returns as soon as
        // the socket is ready. The quiet rows sit out their full 50 ms.
        EXPECT_EQ(c.ret, w.wait(c.ret ? 5000 : 50));
        ASSERT_EQ(c.ret ? 1u : 0u, w.seen.got.size());
        if (c.ret) {
            EXPECT_EQ(a.fd(), w.seen.got[0].fd);
            EXPECT_EQ(c.got, w.seen.got[0].bits);
            EXPECT_EQ(&tag, w.seen.got[0].user);
        }
        // The usual count is 2, the socket and the wake end. The one-shot row asks 0x21, is handed
        // 0x1 without the 0x20 flag, and drops to 1 because delivery removed the socket.
        EXPECT_EQ(c.count_after, w.p->count);
    }
}

TEST(OsPoller, OneShotIsDeliveredOnce) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 0x21, nullptr));
    a.poke();
    EXPECT_EQ(1, w.wait(5000));
    EXPECT_EQ(0, w.wait(50)); // the data is still there, the object is gone
    EXPECT_EQ(1u, w.seen.got.size());
}

TEST(OsPoller, ReadyTogetherInDescriptorOrder) {
    Poller w;
    // The expected order assumes that a, opened first, has the lower descriptor at end 1.
    Pair a, b;
    os_poller_object oa = a.obj(), ob = b.obj();
    // insert the higher descriptor first: delivery follows the descriptor
    ASSERT_EQ(1, os_poller_insert(w.p, &ob, 1, &b));
    ASSERT_EQ(1, os_poller_insert(w.p, &oa, 1, &a));
    a.poke();
    b.poke();
    EXPECT_EQ(2, w.wait(5000));
    ASSERT_EQ(2u, w.seen.got.size());
    EXPECT_EQ(a.fd(), w.seen.got[0].fd);
    EXPECT_EQ(&a, w.seen.got[0].user);
    EXPECT_EQ(b.fd(), w.seen.got[1].fd);
    EXPECT_EQ(&b, w.seen.got[1].user);
}

TEST(OsPoller, TimeOut) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
    a.poke();
    // 0 does not look at the sockets at all
    EXPECT_EQ(0, w.wait(0));
    EXPECT_TRUE(w.seen.got.empty());
    // The unread byte would end the next wait early, so its socket is taken out before the time is
    // measured.
    ASSERT_EQ(1, os_poller_remove(w.p, &o));
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(0, w.wait(100));
    // The bound is 90 rather than 100 to leave room for coarse timing.
    EXPECT_GE(os_monotonic_ms() - t0, 90u);
    EXPECT_TRUE(w.seen.got.empty());
}

TEST(OsPoller, SameSocketTwiceKeepsOneNewerEntry) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    int first = 0, second = 0;
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 0x1, &first));
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 0x2, &second));
    // The wake end and one entry for the socket: the second insert replaced the bits and the user
    // value instead of adding an entry.
    EXPECT_EQ(2, w.p->count);
    EXPECT_EQ(2, w.p->list_len);
    a.poke(); // readable too, but reading is no longer asked for
    EXPECT_EQ(1, w.wait(5000));
    ASSERT_EQ(1u, w.seen.got.size());
    EXPECT_EQ(0x2u, w.seen.got[0].bits);
    EXPECT_EQ(&second, w.seen.got[0].user);
    ASSERT_EQ(1, os_poller_remove(w.p, &o));
    EXPECT_EQ(1, w.p->count);
}

TEST(OsPoller, Modify) {
    Poller w;
    Pair a, b;
    os_poller_object o = a.obj(), other = b.obj();
    int u1 = 0, u2 = 0;
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 0x2, &u1));
    // Replaces both the event bits and the user value. An idle socket is writable at once, so the
    // quiet wait that follows proves that the old 0x2 is gone.
    EXPECT_EQ(1, os_poller_modify(w.p, &o, 0x1, &u2));
    EXPECT_EQ(0, w.wait(50)); // no longer watched for writing, nothing to read
    a.poke();
    EXPECT_EQ(1, w.wait(5000));
    ASSERT_EQ(1u, w.seen.got.size());
    EXPECT_EQ(0x1u, w.seen.got[0].bits);
    EXPECT_EQ(&u2, w.seen.got[0].user);
    // an unregistered object is not registered behind the count's back
    EXPECT_EQ(0, os_poller_modify(w.p, &other, 0x1, nullptr));
    EXPECT_EQ(2, w.p->count);
    EXPECT_EQ(2, w.p->list_len);
}

TEST(OsPoller, Removal) {
    Poller w;
    Pair a, b, c;
    os_poller_object oa = a.obj(), ob = b.obj(), oc = c.obj();
    for (auto *o : {&oa, &ob, &oc})
        ASSERT_EQ(1, os_poller_insert(w.p, o, 1, nullptr));
    EXPECT_EQ(4, w.p->count);
    ASSERT_EQ(1, os_poller_remove(w.p, &ob));
    EXPECT_EQ(1, os_poller_remove(w.p, &ob)); // again: nothing more to take out
    EXPECT_EQ(3, w.p->count);
    a.poke();
    b.poke();
    c.poke();
    // All three sockets hold data, but b is no longer registered.
    EXPECT_EQ(2, w.wait(5000));
    ASSERT_EQ(2u, w.seen.got.size());
    EXPECT_EQ(a.fd(), w.seen.got[0].fd);
    EXPECT_EQ(c.fd(), w.seen.got[1].fd);

    // a handler that removes an object gathered in the same pass: that object
    // is not handed over any more (its user value may be gone)
    w.seen.got.clear();
    w.seen.remove_next = oc;
    // The bytes were never read, so a and c are both ready again. The handler removes c during the
    // call for a, and the result is 1 because it counts delivered events, not gathered ones.
    EXPECT_EQ(1, w.wait(5000));
    ASSERT_EQ(1u, w.seen.got.size());
    EXPECT_EQ(a.fd(), w.seen.got[0].fd);
    EXPECT_EQ(2, w.p->count);
}

TEST(OsPoller, RemovalFromAnotherThreadDuringWait) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
    std::thread t([&] {
        // Gives the main thread time to enter the wait. If it is late, the wake stays queued and
        // the result is the same.
        os_msleep(50);
        os_poller_remove(w.p, &o);
        // The wait below has no time limit and its only socket is idle, so this wake is what ends
        // it.
        os_poller_spak(w.p);
    });
    EXPECT_EQ(0, w.wait(-1));
    t.join();
    a.poke();
    EXPECT_EQ(0, w.wait(50));
    EXPECT_TRUE(w.seen.got.empty());
}

TEST(OsPoller, WakeAndKill) {
    Poller w;
    // queued before the wait
    os_poller_spak(w.p);
    // With no time limit a lost wake would hang here instead of passing as a time-out. A wake
    // returns 0, a kill returns -1.
    EXPECT_EQ(0, w.wait(-1));
    os_poller_kill(w.p);
    EXPECT_EQ(-1, w.wait(-1));
    // from another thread while waiting without limit
    for (int kill : {0, 1}) {
        std::thread t([&] {
            os_msleep(50);
            if (kill)
                os_poller_kill(w.p);
            else
                os_poller_spak(w.p);
        });
        // The poller stays usable after a kill: the first round here is a plain wake that follows
        // the kill above, and it returns 0.
        EXPECT_EQ(kill ? -1 : 0, w.wait(-1));
        t.join();
    }
    EXPECT_TRUE(w.seen.got.empty());
}

TEST(OsPoller, KillStillDeliversGatheredEvents) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
    a.poke();
    os_poller_kill(w.p);
    // the wake end has the lowest descriptor, so the kill ends the walk first
    ASSERT_LT(os_socket_fd(w.p->pair[1]), a.fd());
    EXPECT_EQ(-1, w.wait(5000));
    EXPECT_TRUE(w.seen.got.empty());
    // The first wait used up the kill but left the byte unread, so the socket is still ready and
    // is delivered now.
    EXPECT_EQ(1, w.wait(5000));
    EXPECT_EQ(1u, w.seen.got.size());
}

TEST(OsPoller, FailedConnectCarriesErrorBit) {
    os_socket_t l = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
    ASSERT_NE(nullptr, l);
    os_ipaddr at;
    os_ipaddr_clear(&at);
    ASSERT_EQ(1, os_ipaddr_set(&at, "127.0.0.1", 0, OS_IPADDR_FAMILY_IPV4));
    ASSERT_EQ(1, os_socket_bind(l, &at));
    // Binding to port 0 lets the system choose a port; this reads the chosen one back into at.
    // Closing the socket then leaves an address where nobody listens.
    ASSERT_EQ(1, os_socket_local(l, &at));
    os_socket_exit(l); // the port is closed again

    Poller w;
    os_socket_t c = os_socket_init(OS_SOCKET_TYPE_TCP, OS_IPADDR_FAMILY_IPV4);
    ASSERT_NE(nullptr, c);
    int r = os_socket_connect(c, &at);
    // The skip returns from the test at once, so the socket has to be closed before it.
    if (r != 0) {
        os_socket_exit(c);
        GTEST_SKIP() << "connect failed at once";
    }
    os_poller_object o = {OS_POLLER_OBJECT_SOCKET, c};
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 0x2, nullptr));
    EXPECT_EQ(1, w.wait(5000));
    ASSERT_EQ(1u, w.seen.got.size());
    // 0x2 was asked for; 0x200 is added by the poller to report the error without being asked.
    EXPECT_EQ(0x202u, w.seen.got[0].bits);
    // Removed before the close, because a wait fails while a closed descriptor is registered.
    ASSERT_EQ(1, os_poller_remove(w.p, &o));
    os_socket_exit(c);
}

TEST(OsPoller, AtMost1024Objects) {
    Poller w;
    // insert only stores descriptors, so unopened numbers do for counting
    const int base = 3000;
    // 1023 sockets and the wake end make 1024 entries. The descriptors are not open, so this test
    // must not call wait.
    for (int i = 0; i < 1023; i++) {
        os_poller_object o = {OS_POLLER_OBJECT_SOCKET, os_socket_of_fd(base + i)};
        ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr)) << i;
    }
    EXPECT_EQ(1024, w.p->count);
    os_poller_object next = {OS_POLLER_OBJECT_SOCKET, os_socket_of_fd(base + 2000)};
    EXPECT_EQ(0, os_poller_insert(w.p, &next, 1, nullptr));
    os_poller_object known = {OS_POLLER_OBJECT_SOCKET, os_socket_of_fd(base + 5)};
    // A descriptor that is already registered needs no new slot, so the full table does not refuse
    // it. Removing it then makes room for the one refused before.
    EXPECT_EQ(1, os_poller_insert(w.p, &known, 2, nullptr)); // an update still works
    EXPECT_EQ(1, os_poller_remove(w.p, &known));
    EXPECT_EQ(1, os_poller_insert(w.p, &next, 1, nullptr));
    EXPECT_EQ(1024, w.p->count);
    // The loop used descriptors 3000 to 4022, so the late 5000 is the highest.
    EXPECT_EQ(base + 2000, w.p->max_fd);
    // Strictly ascending order also rules out duplicates.
    for (int i = 1; i < w.p->list_len; i++)
        ASSERT_LT(w.p->list[i - 1].fd, w.p->list[i].fd);
}

// Many sockets, one of them above the classic 1024 descriptor-set limit.
TEST(OsPoller, ManyDescriptorsAndOneAbove1024) {
    if (!raise_nofile(2048))
        GTEST_SKIP() << "cannot raise the descriptor limit";
    Poller w;
    std::vector<Pair> pairs(100);
    Pair hi_pair;
    // Returns the lowest free descriptor from 1500 up, a second number for the same socket, so a
    // byte sent to hi_pair makes it readable too.
    int hi = fcntl(hi_pair.fd(), F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(hi, 1500);
    os_poller_object ohi = {OS_POLLER_OBJECT_SOCKET, os_socket_of_fd(hi)};
    ASSERT_EQ(1, os_poller_insert(w.p, &ohi, 1, nullptr));
    std::vector<int> want;
    for (size_t i = 0; i < pairs.size(); i++) {
        os_poller_object o = pairs[i].obj();
        ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
        // Picks i = 3, 10, 17 and so on up to 94, which is 14 sockets; with the high one the wait
        // must return 15.
        if (i % 7 == 3) {
            pairs[i].poke();
            want.push_back(pairs[i].fd());
        }
    }
    hi_pair.poke();
    want.push_back(hi);
    EXPECT_EQ(static_cast<int>(want.size()), w.wait(5000));
    std::vector<int> got;
    for (auto &g : w.seen.got)
        got.push_back(g.fd);
    // Compares the order too: hi was inserted first but has to come last.
    EXPECT_EQ(want, got);
    EXPECT_EQ(hi, w.p->max_fd);
    ASSERT_EQ(1, os_poller_remove(w.p, &ohi));
    // The duplicate does not belong to hi_pair, so it needs a close of its own.
    close(hi);
}

TEST(OsPoller, AtMost512EventsPerPass) {
    if (!raise_nofile(2048))
        GTEST_SKIP() << "cannot raise the descriptor limit";
    Poller w;
    // 600 pairs need 1200 descriptors, hence the raised limit.
    std::vector<Pair> pairs(600);
    for (auto &p : pairs) {
        os_poller_object o = p.obj();
        ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
        p.poke();
    }
    EXPECT_EQ(512, w.wait(5000));
    // level-triggered: the first ones are ready again and come first
    EXPECT_EQ(512, w.wait(5000));
    EXPECT_EQ(1024u, w.seen.got.size());
    // Index 512 is the first event of the second pass, and it is the lowest socket again because
    // its byte was not read.
    EXPECT_EQ(pairs[0].fd(), w.seen.got[512].fd);
}

TEST(OsPoller, ClosedRegisteredDescriptorFails) {
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
    // Closes the socket while the poller still has it registered. The slot is set to null so that
    // Pair does not close it a second time.
    os_socket_exit(a.s[1]);
    a.s[1] = nullptr;
    errno = 0;
    EXPECT_EQ(-1, w.wait(5000));
    EXPECT_EQ(EBADF, errno);
    // The object still holds the old handle value, which is enough to take the entry out. After
    // that the poller waits normally again.
    ASSERT_EQ(1, os_poller_remove(w.p, &o));
    EXPECT_EQ(0, w.wait(50));
}

TEST(OsPoller, BrokenWakePairIsRenewed) {
    LogCapture cap;
    Poller w;
    os_socket_exit(w.p->pair[0]); // the wake end now reads end of stream
    w.p->pair[0] = nullptr;
    EXPECT_EQ(0, w.wait(5000));
    EXPECT_NE(std::string::npos, captured.find("recv ret=0 error: ")) << captured;
    ASSERT_NE(nullptr, w.p->pair[0]);
    ASSERT_NE(nullptr, w.p->pair[1]);
    // The new wake end took the place of the old one, so the count did not grow, and the first
    // list entry must carry the new descriptor. The wake and the kill below then prove that the
    // new pair works.
    EXPECT_EQ(1, w.p->count);
    EXPECT_EQ(os_socket_fd(w.p->pair[1]), w.p->list[0].fd);
    os_poller_spak(w.p);
    EXPECT_EQ(0, w.wait(5000));
    os_poller_kill(w.p);
    EXPECT_EQ(-1, w.wait(5000));
}

namespace {
// Atomic because it is changed inside a signal handler and read by ordinary code.
std::atomic<int> sig_count{0};
void on_sig(int) { sig_count++; }
} // namespace

// A signal in the middle of a wait neither ends it nor starts it over.
TEST(OsPoller, SignalDuringWait) {
    // The flags stay zero, so SA_RESTART is not set and the signal really interrupts the blocked
    // system call. The previous action is kept in old and put back at the end.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = on_sig;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
    Poller w;
    Pair a;
    os_poller_object o = a.obj();
    ASSERT_EQ(1, os_poller_insert(w.p, &o, 1, nullptr));
    // Taken here, not in the helper thread, so that pthread_kill hits the thread that is waiting.
    pthread_t me = pthread_self();

    // In the first row the signal comes at about 50 ms and the byte at about 100 ms, and only the
    // byte may end the wait. In the second row nothing is sent, so the wait has to run out.
    struct Case {
        int timeout;
        bool send;
        int ret;
    } cases[] = {{-1, true, 1}, {300, false, 0}};
    for (auto &c : cases) {
        sig_count = 0;
        std::thread t([&] {
            os_msleep(50);
            pthread_kill(me, SIGUSR2);
            if (c.send) {
                os_msleep(50);
                a.poke();
            }
        });
        uint64_t t0 = os_monotonic_ms();
        EXPECT_EQ(c.ret, w.wait(c.timeout)) << c.timeout;
        uint64_t took = os_monotonic_ms() - t0;
        t.join();
        EXPECT_EQ(1, sig_count.load());
        if (c.timeout > 0) {
            // The signal comes at about 50 ms; a wait that it ended would be far below this bound,
            // which is 280 instead of 300 for coarse timing.
            EXPECT_GE(took, 280u);
        }
        char b;
        // Reads away the byte of the first row, otherwise the second row would find the socket
        // readable at once.
        while (os_socket_recv(a.s[1], &b, 1) == 1) {
        }
    }
    sigaction(SIGUSR2, &old, nullptr);
}
