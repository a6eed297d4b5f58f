#pragma once
// Network outputs of a log context: log lines as BSD syslog messages over
// UDP or TCP, and the binary log packets of marked messages over UDP from a
// socket that the "bsvnet" thread opens. URLs reach log lines and the
// console only in their hidden form.
#include <stddef.h>
#include <stdint.h>

#include "libpal/os/os_socket.h"

struct log2_ctx;
struct os_thread;
struct os_mutex_t;

#define LOG_NET_URL_SIZE 8192
#define LOG_NET_MODE_UDP 2
#define LOG_NET_MODE_TCP 4
#define LOG_BSV_DEF_PORT 514
// A TCP server that does not answer holds a log line at most this long.
#define LOG_NET_TCP_TIMEOUT_MS 2000

typedef struct log_net_out {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_URL_SIZE];
    int32_t port;  // 0: the service name
    int32_t mode;
    int sock_fd;   // 0 or negative: none
    int state;     // 0 off, 1 connect on the next write, 2 connected (or tried)
    struct log2_ctx *ctx;
    uint64_t retry_at;  // monotonic ms: no new attempt before, once one failed
    int32_t reported;   // the receiver's failure is told: not again until it works
} log_net_out;

// Past a failed attempt the receiver is tried again after this, not for
// every line.
#define LOG_NET_RETRY_MS 5000
// RFC 3164: a message is at most this many bytes; longer lines are sent in
// numbered pieces.
#define LOG_NET_SYSLOG_MAX 1024

typedef struct log_bsv_out {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_URL_SIZE];
    int32_t port;
    os_socket_t udp;       // made by the "bsvnet" thread
    int32_t pending_len;   // the one packet kept before the socket exists
    int32_t pending_word;
    struct os_thread *thread;
    uint8_t pending[8192];
    struct os_mutex_t *mutex; // udp, thread, pending and closed
    int32_t refs;          // the owner, and the thread while it runs
    int32_t closed;
} log_bsv_out;

log_net_out *log_net_new(struct log2_ctx *ctx);
void log_net_free(log_net_out *out);
int log_net_open(log_net_out *out, const char *url);
int log_net_connect(log_net_out *out);
int log_net_close(log_net_out *out);
const char *log_net_get_url(log_net_out *out);
int syslog_write(log_net_out *out, int level, const char *tag, const char *line, int len);
int syslog_open(const char *host, const char *service, int mode);
// syslog_open that says nothing: the reason of a failure goes to why.
int syslog_open_why(const char *host, const char *service, int mode, char *why, size_t why_size);
int syslog_format(struct log2_ctx *ctx, int sock, const char *priority, const char *tag, const char *line);
void syslog_close(int sock);
int syslog_code_lookup(const char *name, int table);
const char *syslog_level_name(int level);

#define SYSLOG_TABLE_FACILITY 0
#define SYSLOG_TABLE_PRIORITY 1

// A new output (port 514, nothing open).
log_bsv_out *log_bsv_new(void);
int log_bsv_init(log_bsv_out *out);
int log_bsv_udp_open(log_bsv_out *out, const char *url);
int log_bsv_udp_send(int word, const void *pkt, size_t len, void *out);
int32_t log_bsv_udp_thread(void *out);
// Unregisters the sender and closes the socket; the record itself goes
// when the "bsvnet" thread, if still running, has let it go as well.
int log_bsv_udp_close(log_bsv_out *out);
const char *log_bsv_get_url(log_bsv_out *out);
