#pragma once
// Connections: one read, write and close interface over TCP (with TLS on
// top for the TLS schemes), a memory buffer, the standard streams, named
// pipes and a serial line. net_open3 opens TCP, TLS and memory connections
// from a URL, directly or through a proxy.
//
// A connection belongs to one thread. Another thread may only set the stop
// word or raise the abort record; every wait of a connect, read or write
// polls them between slices of at most 200, 300 or 500 ms.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libnet/net_abort.h"
#include "libnet/proxy_conf.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_socket.h"

#define NET_SOCK_TYPE 0
#define NET_SOCK2_TYPE 1
#define NET_STDIO_TYPE 2
#define NET_PIPE_SRV_TYPE 3
#define NET_PIPE_CLI_TYPE 4
#define NET_SERIAL_TYPE 5
#define NET_MEM_TYPE 6

#define NET_DEF_READ_TIMEOUT_S 15
#define NET_DEF_CONNECT_TIMEOUT_S 6
#define NET_HOST_SIZE 256

struct net_conn;
struct net_mem;
struct ssl_conn;
struct os_name_pipe;
struct os_name_pipe_cli;

typedef ssize_t (*net_read_proc)(struct net_conn *nc, void *buf, size_t len);
typedef ssize_t (*net_write_proc)(struct net_conn *nc, const void *buf, size_t len);

typedef union net_handle {
    void *ptr;                      // null: nothing open
    os_socket_t sock;               // NET_SOCK_TYPE, NET_SOCK2_TYPE
    struct os_name_pipe *psrv;      // NET_PIPE_SRV_TYPE
    struct os_name_pipe_cli *pcli;  // NET_PIPE_CLI_TYPE
    intptr_t fd1;                   // NET_SERIAL_TYPE: descriptor plus one
    struct net_mem *mem;            // NET_MEM_TYPE
} net_handle;

typedef struct net_conn {
    int type;                // NET_*_TYPE
    net_handle handle;
    struct ssl_conn *ssl;    // after a TLS handshake
    int read_timeout;        // ms, bounds every wait of a read or write; < 0 no limit
    errp_rec errp;           // every failure of a read or write lands here
    uint8_t closed;          // the peer closed the stream
    int stop;                // non-zero: waits end with -70
    net_abort *abort;        // the owner's, may be null
    net_read_proc ssl_read;  // installed by the TLS layer
    net_write_proc ssl_write;
    char host[NET_HOST_SIZE]; // the name a TLS peer's certificate must carry
} net_conn;

typedef struct net_open_opts {
    int connect_timeout;  // ms
    int sock_buf_size;    // bytes for receive and send, 0 the system's
    int single_try;       // one non-blocking attempt; in progress counts as connected
    proxy_conf proxy;     // protocol PROXY_NONE: direct
    net_abort *abort;
} net_open_opts;

// 0, or -1 with conn->errp (and errp) filled. errp must be given.
int net_open3(net_conn *nc, const char *url, net_open_opts *opts, errp_rec *errp);
int net_open_timeout(net_conn *nc, const char *url, int connect_timeout_ms);

// Bytes moved, or -1 with nc->errp. A read returns fewer than len bytes
// only when the peer closed the stream (nc->closed set); a time-out, a stop
// and an abort are failures.
ssize_t net_read(net_conn *nc, void *buf, size_t len);
ssize_t net_write(net_conn *nc, const void *buf, size_t len);
int net_close(net_conn *nc);
void net_reset_state(net_conn *nc);
const char *net_last_error_str(const net_conn *nc);

ssize_t net_ssl_read_proc(net_conn *nc, void *buf, size_t len);
ssize_t net_ssl_write_proc(net_conn *nc, const void *buf, size_t len);
void net_set_ssl_procs(net_conn *nc, net_read_proc rd, net_write_proc wr);
void net_set_default_ssl_procs(net_read_proc rd, net_write_proc wr);

// Mean of three pings -> transfer block size: 2 MiB below 2 ms, 64 KiB up
// to 100 ms, 16 KiB above; -1 when a ping fails.
typedef int (*net_ping_fn)(void *arg);
int net_measure_rtt_bs(net_ping_fn ping, void *arg, double *mean_ms);

int net_init(void);
int net_exit(void);
