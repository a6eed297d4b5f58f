#pragma once
// Failed-login guard of a server: failed logins counted per client
// address; after login_fail_count of them the address waits before it may
// try again. Password and key logins alike are counted, and an address is
// recorded at its first check or its first failure, whichever comes first.
// A login log (size-capped, time-stamped) records successes and failures
// with the user name and the address, never a credential.
#include <stddef.h>
#include <stdint.h>

struct flog;
struct str_map;
struct os_mutex_t;
struct libpwd_param;

#define IPCHK_DEF_MAX_IPS 10000
#define IPCHK_DEF_WAIT_MIN 60
#define IPCHK_MSG_SIZE 4096

typedef uint64_t (*ipcheck_clock_fn)(void);

typedef struct ipcheck_rec {
    uint64_t first_seen;     // ms, monotonic
    uint64_t last_fail;      // 0 before the first failure
    uint64_t blocked_until;  // 0 before the first wait
    int32_t fails;
} ipcheck_rec;

typedef struct ipcheck_ctx {
    struct flog *log;         // login log, or null
    struct str_map *ips;      // address -> ipcheck_rec (owned)
    struct os_mutex_t *lock;  // guards ips and every record
    int32_t max_ips;
    int32_t fail_count;       // 0: no counting, no waiting
    int32_t wait_min;
    ipcheck_clock_fn clock;   // os_monotonic_ms unless a test sets another
} ipcheck_ctx;

ipcheck_ctx *ipcheck_init(const struct libpwd_param *param);
void ipcheck_exit(ipcheck_ctx *ctx);
// 0 may try; 2 must wait, with the reason in msg (IPCHK_MSG_SIZE bytes).
int ipcheck_check(ipcheck_ctx *ctx, const char *ip, char *msg);
void ipcheck_login_ok(ipcheck_ctx *ctx, const char *ip, const char *user);
void ipcheck_login_failed(ipcheck_ctx *ctx, const char *ip, const char *user);
// Under the lock: drops the addresses with the oldest last failure.
void ipcheck_prune(ipcheck_ctx *ctx);
// Records kept (for tests and status).
uint32_t ipcheck_count(ipcheck_ctx *ctx);
