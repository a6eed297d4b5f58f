#pragma once
// The remote client's connection context. Every exchange of the protocol
// runs on one of these; a connection and its handles belong to one thread
// (another may only raise the connection's stop word or abort record).
#include <stddef.h>
#include <stdint.h>

#include "libnet/libnet.h"
#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"
#include "libpwd/libpwd.h"
#include "libvzsd/bmsg.h"

#define VZSD_DEF_PORT 6688
#define VZSD_DEF_SSL_PORT 6686
#define VZSD_URL_SIZE 8192
#define VZSD_ERRSTR_SIZE 4096
#define VZSD_VER_SIZE 32
#define VZSD_INFO_SIZE 4096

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
    uint8_t reconnect_armed;
    uint8_t last_cmd;
    uint64_t send_count;
    uint64_t srv_ctx_id;
    int32_t sim_state;  // 0 off, 1 replies fail, 2 requests dropped too
    vzsd_reconnect_fn reconnect;  // null: a broken exchange is not repaired
} vzsd_cli_ctx;

// A zeroed context with its settings at their defaults; null without memory.
vzsd_cli_ctx *vzsd_cli_ctx_alloc(void);
// Closes the connection and frees every buffer and copy; nothing is sent.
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
