#pragma once
// Proxy handshakes that turn a TCP connection to a proxy into a tunnel to
// the target: HTTP CONNECT, SOCKS4 (SOCKS4a for host names) and SOCKS5 with
// optional user and password.
#include "libnet/libnet.h"

// The tunnelled socket, or null with errp. The options' protocol is the
// same afterwards, so they can open the next connection too.
os_socket_t proxy_tcp_connect(const char *host, int port, net_open_opts *opts, errp_rec *errp);

// The handshakes over a connected net_conn to the proxy: 0, or -1 with errp.
int proxy_http_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp);
int proxy_sock4_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp);
int proxy_sock5_init(net_conn *nc, const char *host, int port, const proxy_conf *pc, errp_rec *errp);

// The status of an HTTP response head "HTTP/1.x NNN", or -1.
int proxy_http_status(const char *head, size_t len);
