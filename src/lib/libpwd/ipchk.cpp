// Failed-login guard.
#include "libpwd/ipchk.h"

#include <string.h>

#include <vector>
#include <string>

#include "liblog/flog.h"
#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_safe.h"
#include "libpwd/libpwd.h"

// Limits login attempts per client address and writes the login log. A server asks ipcheck_check
// before it tests a credential, then reports the outcome: ipcheck_login_ok forgets the address,
// ipcheck_login_failed counts the failure and, at the limit, sets the end of the wait. The records
// live in one map shared by threads, so these calls hold ctx->lock while they touch it, and the
// rec_ helpers expect it held. With fail_count 0 neither map nor lock is created and only the log
// is written.
#define TAG "pwd"

namespace {

struct guard_lock {
    os_mutex_t *m;
    explicit guard_lock(os_mutex_t *mu) : m(mu) { mutex_lock(m); }
    ~guard_lock() { mutex_unlock(m); }
    guard_lock(const guard_lock &) = delete;
    guard_lock &operator=(const guard_lock &) = delete;
};

// The gate before ips or lock is used: ipcheck_init creates them only for a positive fail_count.
// It reads the fields without the lock, as nothing here changes them between init and exit.
bool counting(const ipcheck_ctx *ctx) { return ctx != nullptr && ctx->fail_count > 0 && ctx->ips != nullptr; }

uint64_t now_ms(const ipcheck_ctx *ctx) { return ctx->clock ? ctx->clock() : os_monotonic_ms(); }

ipcheck_rec *rec_find(ipcheck_ctx *ctx, const char *ip) { return static_cast<ipcheck_rec *>(str_map_get(ctx->ips, ip)); }

// A new zeroed record; the map is pruned first when full.
ipcheck_rec *rec_add(ipcheck_ctx *ctx, const char *ip, uint64_t now)
{
    // Pruning before the insert keeps the map within max_ips. The cast makes the comparison
    // signed, as max_ips is.
    if ((int64_t)ctx->ips->count >= ctx->max_ips)
        ipcheck_prune(ctx);
    auto *r = static_cast<ipcheck_rec *>(safe_calloc(1, sizeof(ipcheck_rec)));
    r->first_seen = now;
    if (str_map_add(ctx->ips, ip, r) != 0) {
        os_free(r);
        return nullptr;
    }
    return r;
}

void rec_del(ipcheck_ctx *ctx, const char *ip)
{
    // The pointer must be fetched before the key goes, as the map is the only way to reach the
    // record.
    ipcheck_rec *r = rec_find(ctx, ip);
    if (r == nullptr)
        return;
    str_map_del(ctx->ips, ip);
    os_free(r);
}

// User names come from the network: the login log gets them escaped.
std::string shown(const char *s)
{
    char buf[256];
    return str_escape_tab_buf(s ? s : "", buf, sizeof buf) ? std::string(buf) : std::string("?");
}

}  // namespace

ipcheck_ctx *ipcheck_init(const libpwd_param *param)
{
    auto *ctx = static_cast<ipcheck_ctx *>(safe_calloc(1, sizeof(ipcheck_ctx)));
    if (param->log_path && param->log_path[0]) {
        flog_conf fc = {param->log_max_size, FLOG_F_TIME};
        ctx->log = flog_open(param->log_path, &fc);
        if (ctx->log == nullptr)
            log_warn(TAG, "login log [%s] cannot be opened\n", param->log_path);
    }
    ctx->fail_count = param->login_fail_count;
    if (ctx->fail_count > 0) {
        ctx->ips = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_SORTED);
        ctx->lock = mutex_malloc();
        ctx->wait_min = param->wait_minutes > 0 ? param->wait_minutes : IPCHK_DEF_WAIT_MIN;
        ctx->max_ips = param->max_ips > 0 ? param->max_ips : IPCHK_DEF_MAX_IPS;
        if (ctx->ips == nullptr || ctx->lock == nullptr)
            log_crit(TAG, "ipcheck_init: out of memory\n");
    } else {
        ctx->fail_count = 0;
        log_warn(TAG, "login_fail_count=0 stop ipcheck!\n");
    }
    return ctx;
}

void ipcheck_exit(ipcheck_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->log)
        flog_close(ctx->log);
    if (ctx->ips) {
        for (uint32_t i = 0; i < ctx->ips->count; i++)
            os_free(str_map_val_at(ctx->ips, i));
        str_map_free(ctx->ips);
    }
    mutex_free(ctx->lock);
    os_free(ctx);
}

int ipcheck_check(ipcheck_ctx *ctx, const char *ip, char *msg)
{
    if (!counting(ctx))
        return 0;
    if (ip == nullptr)
        ip = "";
    guard_lock g(ctx->lock);
    uint64_t now = now_ms(ctx);
    ipcheck_rec *r = rec_find(ctx, ip);
    if (r == nullptr) {
        rec_add(ctx, ip, now);
        return 0;
    }
    if (r->fails < ctx->fail_count)
        return 0;
    // With wait_min 60 a wait lasts 3600000 ms; ten minutes in, 3000000 ms remain and the text
    // says 50.00 minutes. At now == blocked_until the address may try again.
    if (now < r->blocked_until) {
        if (msg)
            str_sprintf_s(msg, IPCHK_MSG_SIZE, "Login failed %d times, Please try again in %0.2f minutes", r->fails,
                          (double)(r->blocked_until - now) / 60000.0);
        return 2;
    }
    // The wait is over: the address gets a full set of fail_count attempts, not just one.
    r->fails = 0;
    return 0;
}

void ipcheck_login_ok(ipcheck_ctx *ctx, const char *ip, const char *user)
{
    if (ctx == nullptr)
        return;
    if (ip == nullptr)
        ip = "";
    // Logged ahead of the counting test, so the log also works with the guard switched off.
    if (ctx->log)
        flog_printf(ctx->log, "\tinfo\t%s\tlogin\tlogin from %s\n", shown(user).c_str(), shown(ip).c_str());
    if (!counting(ctx))
        return;
    guard_lock g(ctx->lock);
    rec_del(ctx, ip);
}

void ipcheck_login_failed(ipcheck_ctx *ctx, const char *ip, const char *user)
{
    if (ctx == nullptr)
        return;
    if (ip == nullptr)
        ip = "";
    if (ctx->log)
        flog_printf(ctx->log, "\twarn\t%s\tlogin\tlogin failed form %s\n", shown(user).c_str(), shown(ip).c_str());
    if (!counting(ctx))
        return;
    guard_lock g(ctx->lock);
    uint64_t now = now_ms(ctx);
    // A failure counts even from an address that never passed a check:
    // otherwise a login path that skips the check is never limited.
    ipcheck_rec *r = rec_find(ctx, ip);
    if (r == nullptr)
        r = rec_add(ctx, ip, now);
    if (r == nullptr)
        return;
    r->last_fail = now;
    r->fails++;
    // With fail_count 3 the third failure starts the wait. A further failure reported during the
    // wait passes this test too and moves the end to a full wait_min from now.
    if (r->fails >= ctx->fail_count)
        r->blocked_until = now + (uint64_t)ctx->wait_min * 60000u;
}

void ipcheck_prune(ipcheck_ctx *ctx)
{
    if (!counting(ctx) || ctx->ips->count == 0)
        return;
    // Addresses that never failed have last_fail 0 and so go first. All records sharing the oldest
    // time go together: with 0, 0, 5000 and 9000 both zeros are dropped, and if every record holds
    // 0 the map is emptied.
    uint64_t oldest = UINT64_MAX;
    for (uint32_t i = 0; i < ctx->ips->count; i++) {
        auto *r = static_cast<ipcheck_rec *>(str_map_val_at(ctx->ips, i));
        if (r->last_fail < oldest)
            oldest = r->last_fail;
    }
    // The keys are copied first because rec_del changes the map that the index loop walks.
    std::vector<std::string> drop;
    for (uint32_t i = 0; i < ctx->ips->count; i++) {
        auto *r = static_cast<ipcheck_rec *>(str_map_val_at(ctx->ips, i));
        if (r->last_fail == oldest)
            drop.emplace_back(str_map_key_at(ctx->ips, i));
    }
    for (const std::string &ip : drop)
        rec_del(ctx, ip.c_str());
}

uint32_t ipcheck_count(ipcheck_ctx *ctx)
{
    if (!counting(ctx))
        return 0;
    guard_lock g(ctx->lock);
    return ctx->ips->count;
}
