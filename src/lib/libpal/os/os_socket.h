#pragma once
// BSD sockets: TCP, UDP, raw and unix-domain (also abstract names), created
// non-blocking and close-on-exec; addresses are os_ipaddr values.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "libpal/network/os_ipaddr.h"

// Descriptor plus one, so that NULL means no socket.
typedef struct os_socket_opaque *os_socket_t;

static inline int os_socket_fd(os_socket_t s) { return static_cast<int>(reinterpret_cast<intptr_t>(s) - 1); }
static inline os_socket_t os_socket_of_fd(int fd) {
    return fd < 0 ? nullptr : reinterpret_cast<os_socket_t>(static_cast<intptr_t>(fd) + 1);
}

// type word: upper byte kind, lower byte protocol
#define OS_SOCKET_KIND_STREAM 1
#define OS_SOCKET_KIND_DGRAM 2
#define OS_SOCKET_KIND_RAW 3
#define OS_SOCKET_PROTO_TCP 1
#define OS_SOCKET_PROTO_UDP 2
#define OS_SOCKET_PROTO_ICMP 3
#define OS_SOCKET_TYPE_TCP 0x101
#define OS_SOCKET_TYPE_UDP 0x202

#define OS_SOCKET_CTRL_SET_BLOCK 0
#define OS_SOCKET_CTRL_GET_BLOCK 1
#define OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE 2
#define OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE 3
#define OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE 4
#define OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE 5
#define OS_SOCKET_CTRL_SET_TCP_NODELAY 6
#define OS_SOCKET_CTRL_GET_TCP_NODELAY 7
#define OS_SOCKET_CTRL_SET_TCP_KEEPINTVL 8
#define OS_SOCKET_CTRL_SET_KEEPALIVE 9
#define OS_SOCKET_CTRL_SET_TCP_KEEPIDLE 11
#define OS_SOCKET_CTRL_SET_TCP_KEEPCNT 12
#define OS_SOCKET_CTRL_ADD_MEMBERSHIP 13

// readiness bits of os_socket_wait
#define OS_SOCKET_WAIT_READ 1
#define OS_SOCKET_WAIT_WRITE 2

// Ignores SIGPIPE for the process; 1 on success.
int os_socket_init_env(void);

os_socket_t os_socket_init(int type, int family);
int os_socket_pair(int type, os_socket_t pair[2]);
// arg: an int value, or a pointer for the GET codes and the group text
int os_socket_ctrl(os_socket_t sock, int code, intptr_t arg);
int os_socket_connect(os_socket_t sock, const os_ipaddr *addr);
void os_socket_reuse_addr_port(os_socket_t sock);
int os_socket_bind(os_socket_t sock, const os_ipaddr *addr);
int os_socket_listen(os_socket_t sock, int backlog);
os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr *peer);
int os_socket_local(os_socket_t sock, os_ipaddr *addr);
int os_socket_peer(os_socket_t sock, os_ipaddr *addr);
int os_socket_kill(os_socket_t sock, int how);
int os_socket_exit(os_socket_t sock);

// Transfers: bytes, 0 when interrupted or it would block (errno EINTR or
// EAGAIN) and when a stream peer closed (errno 0), -1 on other errors.
ssize_t os_socket_recv(os_socket_t sock, void *data, size_t len);
ssize_t os_socket_send(os_socket_t sock, const void *data, size_t len);
ssize_t os_socket_urecv(os_socket_t sock, os_ipaddr *from, void *data, size_t len);
ssize_t os_socket_usend(os_socket_t sock, const os_ipaddr *to, const void *data, size_t len);
ssize_t os_socket_recvv(os_socket_t sock, const struct iovec *list, int count);
ssize_t os_socket_sendv(os_socket_t sock, const struct iovec *list, int count);
ssize_t os_socket_urecvv(os_socket_t sock, os_ipaddr *from, const struct iovec *list, int count);
ssize_t os_socket_usendv(os_socket_t sock, const os_ipaddr *to, const struct iovec *list, int count);

// Ready bits, 0 on time-out or interruption, -1 on error (errno holds a
// pending socket error such as ECONNREFUSED). timeout_ms < 0 has no limit.
int os_socket_wait_impl(os_socket_t sock, int bits, int timeout_ms);
int os_socket_wait(os_socket_t sock, int bits, int timeout_ms);

// 1 when exactly len bytes moved. timeout_ms bounds every wait for the peer
// to make progress (< 0: no limit); running out sets errno ETIMEDOUT.
int os_socket_recv_all(os_socket_t sock, void *data, size_t len, int timeout_ms);
int os_socket_send_all(os_socket_t sock, const void *data, size_t len, int timeout_ms);

// A blocking datagram socket connected to host and port.
os_socket_t os_udp_open(const char *host, int port);
ssize_t os_udp_send(os_socket_t sock, const void *data, size_t len);
int os_udp_close(os_socket_t sock);
