/*
 * Wraps Linux sockets behind an os_socket_t handle, which os_socket_of_fd makes from a descriptor
 * and os_socket_fd turns back. Sockets from os_socket_init, os_socket_pair and os_socket_accept
 * start non-blocking, so connect and the transfer calls may return 0 for "not yet", and the caller
 * then uses os_socket_wait. xfer_result gives the transfer calls their common result rule.
 * os_socket_recv_all and os_socket_send_all combine transfer and waiting for callers that need a
 * whole buffer moved. The os_udp_ functions stand apart, with a blocking connected socket and
 * plain system call results.
 */
#include "libpal/os/os_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_panic.h"

// Applies to the whole process: a write to a closed connection then fails with EPIPE instead of
// ending the process. Returns 1 on success.
int os_socket_init_env(void) { return signal(SIGPIPE, SIG_IGN) == SIG_ERR ? 0 : 1; }

static int sock_kind(int kind) {
    switch (kind) {
    case OS_SOCKET_KIND_STREAM:
        return SOCK_STREAM;
    case OS_SOCKET_KIND_DGRAM:
        return SOCK_DGRAM;
    case OS_SOCKET_KIND_RAW:
        return SOCK_RAW;
    default:
        return -1;
    }
}

// Unix sockets have no protocol choice, so 0 is used whatever the caller asked for. ICMP is the
// one protocol whose number depends on the family.
static int os_socket_proto(int proto, int family) {
    if (family == OS_IPADDR_FAMILY_UNIX)
        return 0;
    switch (proto) {
    case OS_SOCKET_PROTO_TCP:
        return IPPROTO_TCP;
    case OS_SOCKET_PROTO_UDP:
        return IPPROTO_UDP;
    case OS_SOCKET_PROTO_ICMP:
        return family == OS_IPADDR_FAMILY_IPV6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    default:
        return -1;
    }
}

// Any family other than IPv6 and unix is taken as IPv4.
static int sock_domain(int family) {
    if (family == OS_IPADDR_FAMILY_IPV6)
        return AF_INET6;
    if (family == OS_IPADDR_FAMILY_UNIX)
        return AF_UNIX;
    return AF_INET;
}

// type packs two values: bits 8 to 15 hold the kind and the low byte the protocol. A type of
// 0x0201 would split into kind 2 and protocol 1. An unknown value in either part is refused before
// a socket is created.
os_socket_t os_socket_init(int type, int family) {
    PL_CHK_ASSERT(type, nullptr);
    int t = sock_kind((type >> 8) & 0xff);
    int p = os_socket_proto(type & 0xff, family);
    PL_CHK_ASSERT(t >= 0 && p >= 0, nullptr);
    int fd = socket(sock_domain(family), t | SOCK_NONBLOCK | SOCK_CLOEXEC, p);
    PL_CHK_ASSERT(fd >= 0, nullptr);
    return os_socket_of_fd(fd);
}

// The pair is always made of unix sockets, so only the kind byte of type matters and the protocol
// byte is ignored.
int os_socket_pair(int type, os_socket_t pair[2]) {
    PL_CHK_ASSERT(type && pair, 0);
    int t = sock_kind((type >> 8) & 0xff);
    PL_CHK_ASSERT(t >= 0, 0);
    int fds[2];
    if (socketpair(AF_UNIX, t | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    pair[0] = os_socket_of_fd(fds[0]);
    pair[1] = os_socket_of_fd(fds[1]);
    return 1;
}

static int set_int_opt(int fd, int level, int opt, intptr_t arg) {
    int v = static_cast<int>(arg);
    return setsockopt(fd, level, opt, &v, sizeof(v)) == 0;
}

// Sets *out on failure too, so a caller may read it before looking at the result, as the
// TCP_NODELAY query does.
static int get_int_opt(int fd, int level, int opt, int *out) {
    int v = 0;
    socklen_t n = sizeof(v);
    if (getsockopt(fd, level, opt, &v, &n) != 0) {
        *out = 0;
        return 0;
    }
    *out = v;
    return 1;
}

// The meaning of arg depends on code: a plain value for the set codes, a pointer to the result for
// the get codes, and a string for the multicast group. The result pointer is uint8_t for the
// blocking and no-delay queries and int for the buffer sizes, so its type must match the code.
int os_socket_ctrl(os_socket_t sock, int code, intptr_t arg) {
    PL_CHK_ASSERT(sock, 0);
    int fd = os_socket_fd(sock);
    switch (code) {
    case OS_SOCKET_CTRL_SET_BLOCK: {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0)
            fcntl(fd, F_SETFL, arg ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
        return 1;
    }
    case OS_SOCKET_CTRL_GET_BLOCK: {
        uint8_t *pis_block = reinterpret_cast<uint8_t *>(arg);
        PL_CHK_ASSERT(pis_block, 0);
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0) {
            *pis_block = 0;
            return 0;
        }
        *pis_block = (fl & O_NONBLOCK) ? 0 : 1;
        return 1;
    }
    case OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE:
        return set_int_opt(fd, SOL_SOCKET, SO_RCVBUF, arg);
    case OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE:
    case OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE: {
        int *pbuff_size = reinterpret_cast<int *>(arg);
        PL_CHK_ASSERT(pbuff_size, 0);
        // Linux doubles a requested buffer size for its own bookkeeping, so the value read back
        // can be larger than the one set.
        int opt = code == OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE ? SO_RCVBUF : SO_SNDBUF;
        return get_int_opt(fd, SOL_SOCKET, opt, pbuff_size);
    }
    case OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE:
        return set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, arg);
    case OS_SOCKET_CTRL_SET_TCP_NODELAY:
        return set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, arg);
    case OS_SOCKET_CTRL_GET_TCP_NODELAY: {
        uint8_t *penable = reinterpret_cast<uint8_t *>(arg);
        PL_CHK_ASSERT(penable, 0);
        int v;
        int r = get_int_opt(fd, IPPROTO_TCP, TCP_NODELAY, &v);
        *penable = v ? 1 : 0;
        return r;
    }
    case OS_SOCKET_CTRL_SET_TCP_KEEPINTVL:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, arg);
    case OS_SOCKET_CTRL_SET_KEEPALIVE:
        return set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, arg);
    case 10:
        return 0; // no such option here
    case OS_SOCKET_CTRL_SET_TCP_KEEPIDLE:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, arg);
    case OS_SOCKET_CTRL_SET_TCP_KEEPCNT:
        return set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, arg);
    case OS_SOCKET_CTRL_ADD_MEMBERSHIP: {
        const char *group = reinterpret_cast<const char *>(arg);
        PL_CHK_ASSERT(group, 0);
        struct ip_mreq mreq;
        memset(&mreq, 0, sizeof(mreq));
        // Accepts a dotted IPv4 address only; inet_aton returns 0 for text it cannot parse.
        if (inet_aton(group, &mreq.imr_multiaddr) == 0)
            return 0;
        // INADDR_ANY leaves the choice of the interface to the kernel.
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) == 0;
    }
    default:
        log_err("pal", "unknown socket ctrl: %lu\n", static_cast<unsigned long>(code));
        return 0;
    }
}

// 1 connected, 0 still under way, -1 failed. After 0, wait for OS_SOCKET_WAIT_WRITE:
// os_socket_wait returns -1 with the reason in errno if the attempt failed. Calling this again on
// a socket that has connected meanwhile gives 1 through EISCONN.
int os_socket_connect(os_socket_t sock, const os_ipaddr *addr) {
    PL_CHK_ASSERT(sock && addr, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    int n = os_sockaddr_load(&ss, addr);
    if (n <= 0)
        return -1;
    if (connect(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(n)) == 0)
        return 1;
    switch (errno) {
    case EISCONN:
        return 1;
    // An interrupted connect is not cancelled; the kernel completes it in the background.
    case EINTR:
    case EINPROGRESS:
    case EAGAIN:
    case EALREADY: // an earlier attempt is still under way
        return 0;
    default:
        return -1;
    }
}

// Has to run before os_socket_bind, since the options are looked at when the address is bound. A
// refused option is only logged, and the bind may still succeed.
void os_socket_reuse_addr_port(os_socket_t sock) {
    PL_CHK_ASSERT_V(sock);
    int fd = os_socket_fd(sock);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, "pal", "reuseaddr: error: ");
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0)
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, "pal", "reuseport: error: ");
}

int os_socket_bind(os_socket_t sock, const os_ipaddr *addr) {
    PL_CHK_ASSERT(sock && addr, 0);
    struct sockaddr_storage ss;
    int n = os_sockaddr_load(&ss, addr);
    if (n <= 0)
        return 0;
    int fd = os_socket_fd(sock);
    // Restricting the socket to IPv6 leaves the same port free for a separate IPv4 socket. The
    // option cannot be changed once the socket is bound, so it is set first.
    if (addr->family == OS_IPADDR_FAMILY_IPV6) {
        int on = 1;
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0)
            log_lvl(LOG_L_DBG | LOG_F_ERRNO, "pal", "set only ipv6 error: ");
    }
    return bind(fd, reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(n)) == 0;
}

int os_socket_listen(os_socket_t sock, int backlog) {
    PL_CHK_ASSERT(sock, 0);
    return listen(os_socket_fd(sock), backlog) == 0;
}

// The storage is zeroed first: the kernel copies only the address's own
// length, and a unix name is read up to its first zero byte.
static void store_addr(os_ipaddr *out, const struct sockaddr_storage *ss, socklen_t n) {
    // The kernel may supply no address at all, as with recvfrom on a connected TCP socket, where n
    // comes back as 0. The caller then gets a cleared address instead of leftover bytes.
    if (n < sizeof(sa_family_t) || ss->ss_family == AF_UNSPEC) {
        os_ipaddr_clear(out);
        return;
    }
    os_sockaddr_save(out, reinterpret_cast<const struct sockaddr *>(ss));
}

// Returns null both when no connection is waiting and on a real error; errno tells them apart.
// peer may be null.
os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr *peer) {
    PL_CHK_ASSERT(sock, nullptr);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t n = sizeof(ss);
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so both flags are
    // requested again.
    int fd = accept4(os_socket_fd(sock), reinterpret_cast<struct sockaddr *>(&ss), &n,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return nullptr;
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)); // refused by unix sockets
    if (peer)
        store_addr(peer, &ss, n);
    return os_socket_of_fd(fd);
}

// addr may be null; the result then only tells whether the name exists, which for the peer means
// whether the socket is connected.
static int sock_name(os_socket_t sock, os_ipaddr *addr, int peer) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t n = sizeof(ss);
    int fd = os_socket_fd(sock);
    int r = peer ? getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &n)
                 : getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &n);
    if (r != 0)
        return 0;
    if (addr)
        store_addr(addr, &ss, n);
    return 1;
}

int os_socket_local(os_socket_t sock, os_ipaddr *addr) {
    PL_CHK_ASSERT(sock, 0);
    return sock_name(sock, addr, 0);
}

int os_socket_peer(os_socket_t sock, os_ipaddr *addr) {
    PL_CHK_ASSERT(sock, 0);
    return sock_name(sock, addr, 1);
}

// how is 0 for reading and 1 for writing; any other value ends both directions. The descriptor
// stays open, so os_socket_exit is still needed.
int os_socket_kill(os_socket_t sock, int how) {
    PL_CHK_ASSERT(sock, 0);
    int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
    if (shutdown(os_socket_fd(sock), h) != 0) {
        log_lvl(LOG_L_VERB | LOG_F_ERRNO, "pal", "kill: %p failed, eno: %d error: ", static_cast<void *>(sock),
                errno);
        return 0;
    }
    return 1;
}

// The handle must not be used after this call, because the kernel may give the same descriptor
// number to the next file or socket opened.
int os_socket_exit(os_socket_t sock) {
    PL_CHK_ASSERT(sock, 0);
    // no retry on EINTR: Linux has released the descriptor already
    if (close(os_socket_fd(sock)) != 0) {
        log_err("pal", "close: %p failed, errno: %d\n", static_cast<void *>(sock), errno);
        return 0;
    }
    return 1;
}

// Folds "try again later" into 0 and leaves errno as it is. For the receive calls 0 therefore has
// two meanings: with errno 0 the peer has closed, with EAGAIN nothing has arrived yet.
static ssize_t xfer_result(ssize_t n) {
    if (n >= 0)
        return n;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    return -1;
}

ssize_t os_socket_recv(os_socket_t sock, void *data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    // Returns before errno is cleared, so after a zero length errno says nothing about the peer.
    if (len == 0)
        return 0;
    errno = 0; // left 0 when the peer closed
    return xfer_result(recv(os_socket_fd(sock), data, len, 0));
}

// MSG_NOSIGNAL: a closed peer must not end the process even when SIGPIPE
// has not been set aside yet.
ssize_t os_socket_send(os_socket_t sock, const void *data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    if (len == 0)
        return 0;
    return xfer_result(send(os_socket_fd(sock), data, len, MSG_NOSIGNAL));
}

// Receives one datagram and, if from is given, its sender. An empty datagram also returns 0 with
// errno 0, so on a datagram socket that result does not mean a closed peer.
ssize_t os_socket_urecv(os_socket_t sock, os_ipaddr *from, void *data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    if (len == 0)
        return 0;
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t n = sizeof(ss);
    errno = 0;
    ssize_t r = recvfrom(os_socket_fd(sock), data, len, 0, reinterpret_cast<struct sockaddr *>(&ss), &n);
    // The sender is stored only after success, so the errno of a failed recvfrom reaches
    // xfer_result unchanged.
    if (r >= 0 && from)
        store_addr(from, &ss, n);
    return xfer_result(r);
}

// A destination is required here: an empty address is refused, even on a connected socket.
ssize_t os_socket_usend(os_socket_t sock, const os_ipaddr *addr, const void *data, size_t len) {
    PL_CHK_ASSERT(sock && addr && data, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    if (len == 0)
        return 0;
    struct sockaddr_storage ss;
    int n = os_sockaddr_load(&ss, addr);
    if (n <= 0)
        return -1;
    return xfer_result(sendto(os_socket_fd(sock), data, len, MSG_NOSIGNAL,
                              reinterpret_cast<struct sockaddr *>(&ss), static_cast<socklen_t>(n)));
}

// Zeroing leaves the message without an address and without control data; the datagram variants
// add the address afterwards. The cast is needed because msg_iov is not const, though the kernel
// only reads the list itself.
static void msg_init(struct msghdr *m, const struct iovec *list, int count) {
    memset(m, 0, sizeof(*m));
    m->msg_iov = const_cast<struct iovec *>(list);
    m->msg_iovlen = static_cast<size_t>(count);
}

// Fills the buffers of list in order with a single call. A count of 0 gives -1, unlike a zero
// length in os_socket_recv, which gives 0.
ssize_t os_socket_recvv(os_socket_t sock, const struct iovec *list, int count) {
    int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    struct msghdr m;
    msg_init(&m, list, count);
    errno = 0;
    return xfer_result(recvmsg(os_socket_fd(sock), &m, 0));
}

// Like os_socket_send, this may accept only part of the data, and the end of that part can lie in
// the middle of a buffer. The caller has to adjust the list before it continues.
ssize_t os_socket_sendv(os_socket_t sock, const struct iovec *list, int count) {
    int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    struct msghdr m;
    msg_init(&m, list, count);
    return xfer_result(sendmsg(os_socket_fd(sock), &m, MSG_NOSIGNAL));
}

ssize_t os_socket_urecvv(os_socket_t sock, os_ipaddr *from, const struct iovec *list, int count) {
    int size = count;
    PL_CHK_ASSERT(sock && list && size, -1);
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    struct msghdr m;
    msg_init(&m, list, count);
    m.msg_name = &ss;
    // Holds the room available on entry; recvmsg replaces it with the length of the address, which
    // store_addr needs.
    m.msg_namelen = sizeof(ss);
    errno = 0;
    ssize_t r = recvmsg(os_socket_fd(sock), &m, 0);
    if (r >= 0 && from)
        store_addr(from, &ss, m.msg_namelen);
    return xfer_result(r);
}

ssize_t os_socket_usendv(os_socket_t sock, const os_ipaddr *addr, const struct iovec *list, int count) {
    int size = count;
    PL_CHK_ASSERT(sock && addr && list && size, -1);
    PL_CHK_ASSERT(!os_ipaddr_is_empty(addr), -1);
    struct sockaddr_storage ss;
    int n = os_sockaddr_load(&ss, addr);
    if (n <= 0)
        return -1;
    struct msghdr m;
    msg_init(&m, list, count);
    m.msg_name = &ss;
    m.msg_namelen = static_cast<socklen_t>(n);
    return xfer_result(sendmsg(os_socket_fd(sock), &m, MSG_NOSIGNAL));
}

// poll, not select: a descriptor above 1023 (many image segments open)
// still waits. The bits follow select's read and write sets.
int os_socket_wait_impl(os_socket_t sock, int bits, int timeout_ms) {
    PL_CHK_ASSERT(sock, -1);
    int fd = os_socket_fd(sock);
    PL_CHK_ASSERT(fd >= 0, -1);
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = static_cast<short>(((bits & OS_SOCKET_WAIT_READ) ? POLLIN : 0) |
                                    ((bits & OS_SOCKET_WAIT_WRITE) ? POLLOUT : 0));
    // A fixed end time keeps repeated wake-ups from stretching the wait; it is used only for a
    // positive timeout.
    uint64_t deadline = timeout_ms > 0 ? os_monotonic_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
    for (;;) {
        pfd.revents = 0;
        int r = poll(&pfd, 1, wait_ms);
        int err = 0;
        socklen_t n = sizeof(err);
        if (r == 0) {
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0)
                return 0;
            // A refused connection is reported as an error even though poll saw no event. Reading
            // SO_ERROR also clears it, so errno is where the caller finds it.
            if (err == ECONNREFUSED) {
                errno = err;
                return -1;
            }
            return 0;
        }
        if (r < 0) {
            // Left to the caller, which cannot tell this 0 from a time-out; wait_progress sorts it
            // out by the clock.
            if (errno == EINTR)
                return 0;
            PL_CHK_ASSERT(r >= 0, -1);
        }
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        // A failed background connect also makes the socket look writable, so the pending error
        // has to be read before any ready bit is reported.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0)
            return -1;
        if (err) {
            errno = err;
            return -1;
        }
        int ready = 0;
        // A hang-up or error counts as readable, because the next read returns at once with the
        // end of the stream or the reason.
        if ((bits & OS_SOCKET_WAIT_READ) && (pfd.revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)))
            ready |= OS_SOCKET_WAIT_READ;
        // A hung-up socket with a full send buffer never turns writable; the
        // next send reports the broken connection instead of a wait forever.
        if ((bits & OS_SOCKET_WAIT_WRITE) && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)))
            ready |= OS_SOCKET_WAIT_WRITE;
        if (ready)
            return ready;
        // woken for a state that select would not report: wait on
        if (timeout_ms == 0)
            return 0;
        if (timeout_ms > 0) {
            uint64_t now = os_monotonic_ms();
            if (now >= deadline)
                return 0;
            // Only the rest is waited for: with a timeout of 500 and a wake-up after 200 ms, 300
            // ms remain.
            wait_ms = static_cast<int>(deadline - now);
        }
    }
}

int os_socket_wait(os_socket_t sock, int bits, int timeout_ms) { return os_socket_wait_impl(sock, bits, timeout_ms); }

// 1 ready, 0 the peer made no progress within timeout_ms (errno ETIMEDOUT),
// -1 error. Interrupted waits go on with the time that is left.
static int wait_progress(os_socket_t sock, int bits, int timeout_ms) {
    uint64_t start = os_monotonic_ms();
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            uint64_t spent = os_monotonic_ms() - start;
            // For a timeout of 1000 that is interrupted after 300 ms, left becomes 700. It stops
            // at 0 and does not go negative, which would mean waiting for ever.
            left = spent >= static_cast<uint64_t>(timeout_ms) ? 0 : timeout_ms - static_cast<int>(spent);
        }
        int w = os_socket_wait(sock, bits, left);
        if (w > 0)
            return 1;
        if (w < 0)
            return -1;
        // A 0 from os_socket_wait may be a mere interruption. It counts as a time-out only if no
        // time was left when the wait began, so a full wait is followed by one last look.
        if (left == 0) {
            errno = ETIMEDOUT;
            return 0;
        }
    }
}

// MSG_DONTWAIT keeps a socket that a caller made blocking under the bound too.
int os_socket_recv_all(os_socket_t sock, void *data, size_t len, int timeout_ms) {
    PL_CHK_ASSERT(sock && data, 0);
    uint8_t *p = static_cast<uint8_t *>(data);
    size_t done = 0;
    int fd = os_socket_fd(sock);
    while (done < len) {
        ssize_t n = recv(fd, p + done, len - done, MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = 0; // the peer closed before the whole length came
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        // The limit starts afresh after each piece of data: with a timeout of 1000, a peer that
        // sends one byte every 900 ms never runs into it.
        if (wait_progress(sock, OS_SOCKET_WAIT_READ, timeout_ms) <= 0)
            return 0;
    }
    return 1;
}

// The counterpart of os_socket_recv_all, with the same limit for each stall. A result of 0 may
// follow a partial send, so sending the whole buffer again would repeat data.
int os_socket_send_all(os_socket_t sock, const void *data, size_t len, int timeout_ms) {
    PL_CHK_ASSERT(sock && data, 0);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    int fd = os_socket_fd(sock);
    while (done < len) {
        ssize_t n = send(fd, p + done, len - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // errno is meaningful only for a negative result; a send that returned 0 goes on to the
        // wait.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        if (wait_progress(sock, OS_SOCKET_WAIT_WRITE, timeout_ms) <= 0)
            return 0;
    }
    return 1;
}

// Resolves host and connects a datagram socket to the first address found; later addresses are not
// tried. Connecting sends nothing: it fixes the destination, so that os_udp_send needs no address.
// The name lookup can block.
os_socket_t os_udp_open(const char *host, int port) {
    PL_CHK_ASSERT(host, nullptr);
    // Large enough for any 32-bit int: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char svc[16];
    snprintf(svc, sizeof(svc), "%d", port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *res = nullptr;
    int gr = getaddrinfo(host, svc, &hints, &res);
    if (gr != 0 || !res) {
        log_verb("pal", "failed to resolve name %s port %s error: %s\n", host, svc,
                 gr == EAI_SYSTEM ? strerror(errno) : gai_strerror(gr));
        if (res)
            freeaddrinfo(res);
        return nullptr;
    }
    // Without SOCK_NONBLOCK, unlike os_socket_init, so os_udp_send may block while the send buffer
    // is full.
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(res);
        return nullptr;
    }
    if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        close(fd);
        freeaddrinfo(res);
        return nullptr;
    }
    freeaddrinfo(res);
    return os_socket_of_fd(fd);
}

// Passes on the result of send as it is: EAGAIN and EINTR show up as -1 here, where os_socket_send
// would return 0.
ssize_t os_udp_send(os_socket_t sock, const void *data, size_t len) {
    PL_CHK_ASSERT(sock && data, -1);
    return send(os_socket_fd(sock), data, len, MSG_NOSIGNAL);
}

// Returns 0 on success and -1 on failure, the reverse sense of os_socket_exit, which returns 1 for
// success.
int os_udp_close(os_socket_t sock) {
    PL_CHK_ASSERT(sock, -1);
    return close(os_socket_fd(sock));
}
