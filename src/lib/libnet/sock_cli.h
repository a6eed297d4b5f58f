#pragma once
// TCP connects with a time-out and an abort record (through a proxy when
// the options carry one), and thin forwarders to the platform's sockets.
#include <stddef.h>
#include <sys/types.h>

#include "libnet/libnet.h"
#include "libpal/os/os_socket.h"

// The connected socket, or null with errp: -2 no such host, -40 time-out,
// -14 aborted, -461 refused, else the OS error.
os_socket_t sock_tcp_connect(const char *host, int port, net_open_opts *opts, errp_rec *errp);
int sock_tcp_close(os_socket_t sock);
os_socket_t sock_udp_open(const char *host, int port, errp_rec *errp);

int sock_kill(os_socket_t sock, int how);
ssize_t sock_send(os_socket_t sock, const void *data, size_t len);
ssize_t sock_recv(os_socket_t sock, void *data, size_t len);
ssize_t sock_urecv(os_socket_t sock, os_ipaddr *from, void *data, size_t len);
ssize_t sock_usend(os_socket_t sock, const os_ipaddr *to, const void *data, size_t len);
