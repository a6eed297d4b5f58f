#pragma once
// The remote client's connection context. Every exchange of the protocol
// runs on one of these; a connection and its handles belong to one thread
// (another may only raise the connection's stop word or abort record).
#include <stddef.h>
#include <stdint.h>

#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/comm/verr.h"
#include "libpwd/libpwd.h"
#include "libvzsd/bmsg.h"

#define VZSD_DEF_PORT 6688
#define VZSD_DEF_SSL_PORT 6686
#define VZSD_URL_SIZE 8192
#define VZSD_ERRSTR_SIZE 4096
#define VZSD_VER_SIZE 32
#define VZSD_INFO_SIZE 4096
// Time-outs in seconds when the location names none.
#define VZSD_CONNECT_TIMEOUT_DEF 6
#define VZSD_READ_TIMEOUT_DEF 15
#define VZSD_WRITE_TIMEOUT_DEF 8

// Handle kinds: every handle starts with one of these words.
#define VZSD_KIND_CONN 0
#define VZSD_KIND_FILE 1
#define VZSD_KIND_DIR 2

// Login methods, weakest first. The head byte of the server's first reply
// names password login (1) or key login (any other value); a server that
// takes the probe asks for no login at all.
enum vzsd_login {
    VZSD_LOGIN_NONE = 0,
    VZSD_LOGIN_PWD = 1,
    VZSD_LOGIN_KEY = 2,
};
// Without a setting a server that asks for no login is refused.
#define VZSD_LOGIN_MIN_DEFAULT VZSD_LOGIN_PWD

struct vzsd_cli_ctx;
// Opens the connection again and logs in (the repair's first step);
// 0, or -1 with the reason in the context's error record.
typedef int (*vzsd_reconnect_fn)(struct vzsd_cli_ctx *ctx);

// Reads sent ahead of their caller on a fast sequential stream: the server
// works on the next block while the client unpacks and hands on this one.
// Replies come in order; any other exchange first takes (and drops) the
// replies still owed.
#define VZSD_RA_MAX 4
#define VZSD_RA_DEPTH 3
typedef struct vzsd_cli_ra {
    uint64_t fd;
    int64_t off;
    int32_t len;
} vzsd_cli_ra;

typedef struct vzsd_cli_caps {
    uint8_t chain;     // 1.8.2
    uint8_t ns_times;  // 1.5.3: stat, fstat and set-times with nanoseconds; long entries
    uint8_t pos_io;    // 1.6.4
    uint8_t dir_flag;  // 1.8.5
    uint8_t windows;
} vzsd_cli_caps;

typedef struct vzsd_cli_ctx {
    int kind;  // VZSD_KIND_CONN
    net_conn conn;
    uint8_t login_method;  // head byte 2 of the first reply; 0 before it
    uint8_t login_min;     // lowest vzsd_login accepted
    uint8_t login_used;    // vzsd_login the last login ended with
    uint8_t logged_in;     // a login succeeded on this context before
    char key_word[LIBPWD_KEY_WORD_LEN + 1];  // empty: the process setting
    char lkey[LIBPWD_KEY_SIZE];
    char url[VZSD_URL_SIZE];
    char srv_log_path[4096];
    char *host;
    int port;
    int read_timeout;   // ms
    int write_timeout;  // ms
    errp_rec *errp;     // the owner's record; may be null
    char *user;
    char *passwd;
    int32_t srv_os_type;
    int32_t last_srv_errno;
    char last_srv_errstr[VZSD_ERRSTR_SIZE];
    uint8_t written;
    bmsg_buf msg;        // every request is built here
    uint8_t *rbuf;       // the last reply, its outer head word first
    uint32_t rbuf_cap;
    int32_t block_size;
    zcomp_ex codec;
    char srv_ver[VZSD_VER_SIZE];
    vzsd_cli_caps cap;
    // Reconnect and replay.
    uint8_t in_replay;
    uint8_t replay_failed;
    // A reply read failed with nothing to repair it: whatever arrives on
    // this stream later may belong to an earlier request, so nothing more
    // is sent or read (status 3) until a reconnect.
    uint8_t out_of_step;
    // Why the last reply could not be read ("connection closed by the
    // server", "reply out of step (bad magic)"...); kept while the
    // connection is broken, so that later refusals tell the first cause.
    char fail_why[192];
    uint8_t reconnect_armed;
    uint8_t last_cmd;
    uint64_t send_count;
    uint64_t srv_ctx_id;
    int32_t sim_state;  // 0 off, 1 replies fail, 2 requests dropped too
    vzsd_reconnect_fn reconnect;  // null: a broken exchange is not repaired
    // Reads sent ahead, oldest first; ra_depth 0 sends none.
    vzsd_cli_ra ra_q[VZSD_RA_MAX];
    uint8_t ra_count;
    uint8_t ra_depth;
    // A read's data received straight into the caller's buffer: set for
    // one reply read only (sd_proto.h).
    void *rx_dst;
    int32_t rx_cap;
    int32_t rx_got;  // -1: the data stayed in the reply buffer
    // The open handles of this connection.
    pl_vector files;
    pl_vector dirs;
} vzsd_cli_ctx;

// A zeroed context with its settings at their defaults; null without memory.
vzsd_cli_ctx *vzsd_cli_ctx_alloc(void);
// Closes the connection and frees every buffer, copy and handle left;
// nothing is sent.
void vzsd_cli_ctx_free(vzsd_cli_ctx *ctx);
// The server's version text and the capabilities it gives.
void vzsd_cli_set_srv_ver(vzsd_cli_ctx *ctx, const char *ver);
// True when the server's version is at least ver.
bool vzsd_cli_srv_at_least(const vzsd_cli_ctx *ctx, const char *ver);

// "none", "pwd" (or "password"), "key"; -1 for anything else.
int vzsd_login_from_str(const char *text);
const char *vzsd_login_str(int method);
// The login settings for a location: the lowest method from the URL option
// "login", else the client configuration's "login", else the default; the
// key word from the configuration's "login_key_word". 0, or -1 (with the
// reason in errp) for a value that is not understood.
int vzsd_cli_login_conf(vzsd_cli_ctx *ctx, const char *url, errp_rec *errp);

// ---- connect, exit, errors, capabilities ----

// Once per process: the codec layer. Later calls return 0 at once.
int vzsd_cli_init(void);
// Ends the connection layer when vzsd_cli_init ran.
void vzsd_cli_env_exit(void);

// The connect sequence: URL and time-outs, connection, login (when asked),
// codec, server information, capabilities, transfer block size. errp must
// be given; it becomes the connection's error record. scratch: 8192 bytes.
vzsd_cli_ctx *vzsd_cli_connect3_imp(const char *url, net_abort *abort, int login, char *scratch, errp_rec *errp);
vzsd_cli_ctx *vzsd_cli_connect3(const char *url, net_abort *abort, int login, errp_rec *errp);
vzsd_cli_ctx *vzsd_cli_connect(const char *url, net_abort *abort, errp_rec *errp);
vzsd_cli_ctx *vzsd_cli_connect_url(const char *url, errp_rec *errp);
vzsd_cli_ctx *vzsd_cli_connect_nologin(const char *url, errp_rec *errp);
// Closes every handle (with notify: their close requests and the goodbye
// go out while the connection has a socket) and frees the context.
int vzsd_cli_exit_imp(vzsd_cli_ctx *ctx, int notify);
int vzsd_cli_exit(vzsd_cli_ctx *ctx);
int vzsd_cli_exit_quiet(vzsd_cli_ctx *ctx);

// Any handle (connection, file, directory) to its connection and the
// server's file number (0 for a connection); null for a bad handle.
vzsd_cli_ctx *cli_get_ctx(const void *handle, uint64_t *fd);
// A status of sd_proto.h into the connection's error record.
void vzsd_cli_set_last_error(vzsd_cli_ctx *ctx, int status);
// Records the status: 0 for status 0, else -1.
int vzsd_cli_result(vzsd_cli_ctx *ctx, int status);
// The version gate: true, or false with -12 and the upgrade text recorded.
bool vzsd_cli_gate(vzsd_cli_ctx *ctx, const char *ver);
const char *vzsd_cli_last_error_str(const void *handle);
int vzsd_cli_last_errno(const void *handle);
void vzsd_cli_set_last_errno(const void *handle, int code);
int vzsd_cli_get_last_error(const void *handle, errp_rec *errp);

int vzsd_cli_can_chain(const void *handle);
int vzsd_cli_pack_id(const void *handle);
int vzsd_cli_is_windows(const vzsd_cli_ctx *ctx);
int vzsd_cli_os_type(const vzsd_cli_ctx *ctx, int *type);
// Null with -12 below server 1.8.2.
const char *vzsd_cli_log_path(vzsd_cli_ctx *ctx);

int vzsd_cli_info(vzsd_cli_ctx *ctx, char *buf, size_t size);
int vzsd_cli_lsblk(vzsd_cli_ctx *ctx, char *buf, size_t size);
int vzsd_cli_statfs(vzsd_cli_ctx *ctx, const char *path, os_vol_info *info);
// One round trip (control code 10002); a refusal as "unsupported" counts.
int vzsd_cli_ping(vzsd_cli_ctx *ctx);
