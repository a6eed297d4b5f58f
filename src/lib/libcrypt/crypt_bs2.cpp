// The AES-256-XTS sector cipher and its split over the pool.
#include "libcrypt/crypt_bs2.h"

#include <sched.h>
#include <stdint.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/string/str_vector.h"

#define CB_TAG "tag"

namespace {

// A part checks for a stop this often, so a call that ran out of time
// gets its buffer back within one piece.
constexpr uint32_t CB_PIECE = 128 * 512;
constexpr uint32_t CB_MIN_PART_SECTORS = CIPHER_PART_MIN / 512;

bool sched_ok(const aes_key_sched *ks)
{
    return ks && (ks->rounds == 10 || ks->rounds == 12 || ks->rounds == 14);
}

void wipe(void *p, size_t n)
{
    memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

int xts_sectors(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first, const aes_key_sched *ks,
                const aes_key_sched *tks, int dec)
{
    uint64_t nblk = len / 16;
    while (nblk > 0) {
        if (first == 0 && nblk >= 32) {
            uint64_t units = nblk / 32;
            aes_xts_units(ks, tks, buf, (size_t)units, unit, dec);
            buf += (size_t)units * 512;
            nblk -= units * 32;
            unit += units;
            continue;
        }
        // A unit entered part way, or the last blocks of one.
        uint8_t tw[16] = {};
        for (int i = 0; i < 8; i++)
            tw[i] = (uint8_t)(unit >> (8 * i));
        aes_encrypt_block(tks, tw);
        for (uint32_t j = 0; j < first; j++)
            aes_xts_mul_alpha(tw);
        uint64_t n = 32 - first < nblk ? 32 - first : nblk;
        aes_xts_blocks(ks, buf, (size_t)n, tw, dec);
        wipe(tw, sizeof tw);
        buf += (size_t)n * 16;
        nblk -= n;
        unit++;
        first = 0;
    }
    return 0;
}

int xts_check(const aes_key_sched *data, const aes_key_sched *tweak, uint32_t first, int dec)
{
    if (first > 31 || !sched_ok(data) || !sched_ok(tweak) || (dec && !sched_ok(data + 1)))
        return -1;
    return 0;
}

// One part, piece by piece, until done or the caller stops waiting.
int32_t cipher_run_job(cipher_bs_job *job, int dec)
{
    cipher_bs_ctx *ctx = job->ctx;
    uint32_t done = 0;
    while (done < job->len && ctx->stop.load(std::memory_order_relaxed) == 0) {
        uint32_t n = job->len - done < CB_PIECE ? job->len - done : CB_PIECE;
        int64_t off = job->off + done;
        auto fn = dec ? xts_decrypt_sectors : xts_encrypt_sectors;
        fn(job->buf + done, n, (uint64_t)off / 512, 0, ctx->ks, ctx->ks, ctx->type);
        done += n;
    }
    // The last touch of the job and the buffer; the last part wakes the
    // caller.
    if (ctx->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        pcond_signal(ctx->done);
    return 0;
}

int32_t cipher_encrypt_task(void *arg) { return cipher_run_job(static_cast<cipher_bs_job *>(arg), 0); }

int32_t cipher_decrypt_task(void *arg) { return cipher_run_job(static_cast<cipher_bs_job *>(arg), 1); }

// Runs every part not yet taken, starting at the share of thread slot
// (0 is the caller). A part is taken once: by whoever comes to it first, so
// a worker the system has not scheduled yet does not hold the call up.
void cipher_serve(cipher_bs_ctx *ctx, int32_t slot)
{
    int32_t n = ctx->parts.load(std::memory_order_acquire);
    int32_t first = (int32_t)((int64_t)slot * n / ctx->thread_count);
    for (int32_t k = 0; k < n; k++) {
        cipher_bs_job *job = &ctx->jobs[(first + k) % n];
        int32_t free_part = 0;
        if (job->taken.compare_exchange_strong(free_part, 1, std::memory_order_acq_rel))
            job->task(job);
    }
}

// The pool task of one worker slot, for the cipher's life: serves each new
// call, then sleeps on its bell until a call rings it. A worker handed
// every part through the pool's queue would cost the caller a queued task
// per part; one that spun for the next call would burn a processor.
int32_t cipher_runner_task(void *arg)
{
    auto *r = static_cast<cipher_runner *>(arg);
    cipher_bs_ctx *ctx = r->ctx;
    for (;;) {
        if (ctx->quit.load(std::memory_order_acquire) != 0) {
            r->alive.store(0);
            return 0;
        }
        uint32_t g = ctx->gen.load(std::memory_order_acquire);
        if (g != r->seen) {
            r->seen = g;
            cipher_serve(ctx, r->index);
            continue;
        }
        // Parked, then the bell read, then the call counter: a call either
        // sees the runner parked and rings, or is seen here.
        r->parked.store(1);
        uint32_t bell = r->bell.load();
        if (ctx->gen.load() == r->seen && ctx->quit.load() == 0)
            r->bell.wait(bell);
        r->parked.store(0);
    }
}

// Wakes runner i if it sleeps.
void cipher_ring(cipher_runner *r)
{
    if (r->parked.load() != 0) {
        r->bell.fetch_add(1);
        r->bell.notify_one();
    }
}

// Until every part has finished, at most ms: 0, or -2. Sleeps on the
// completion the last part signals; a signal left from an earlier call
// only makes it look again.
int cipher_wait_parts(cipher_bs_ctx *ctx, int32_t ms)
{
    const uint64_t start = os_monotonic_ms();
    while (ctx->left.load(std::memory_order_acquire) != 0) {
        int64_t rest = ms < 0 ? -1 : (int64_t)ms - (int64_t)(os_monotonic_ms() - start);
        if (ms >= 0 && rest <= 0)
            return -2;
        if (pcond_wait(ctx->done, (int)rest) == -1)
            return -2;
    }
    return 0;
}

int cipher_call(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len, int dec)
{
    // A cipher without its key would hand the data back unchanged.
    if (ctx == nullptr || !ctx->key_set || off < 0 || (buf == nullptr && len != 0) || off > INT64_MAX - (int64_t)len)
        return -1;
    auto *p = static_cast<uint8_t *>(buf);
    if (len > CIPHER_INLINE_MAX)
        return cipher_bs(ctx, off, p, len, dec ? cipher_decrypt_task : cipher_encrypt_task);
    auto fn = dec ? xts_decrypt_sectors : xts_encrypt_sectors;
    return fn(p, len, (uint64_t)off / 512, 0, ctx->ks, ctx->ks, ctx->type);
}

// Processors this process may run on: workers beyond them only wait.
int32_t cipher_cpu_count()
{
    int32_t n = os_cpu_count();
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int32_t allowed = CPU_COUNT(&set);
        if (allowed > 0 && allowed < n)
            n = allowed;
    }
#endif
    return n > 0 ? n : 1;
}

void cipher_free(cipher_bs_ctx *ctx)
{
    if (ctx->done != nullptr)
        pcond_free(ctx->done);
    os_free_align(ctx->runners);
    os_free_align(ctx->jobs);
    if (ctx->ks != nullptr) {
        aes_sched_wipe(&ctx->ks[0]);
        aes_sched_wipe(&ctx->ks[1]);
        os_free(ctx->ks);
    }
    os_free_align(ctx);
}

}  // namespace

int xts_encrypt_sectors(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first, const aes_key_sched *data,
                        const aes_key_sched *tweak, int32_t type)
{
    if (type != CIPHER_TYPE_AES)
        return 0;
    if (xts_check(data, tweak, first, 0) != 0)
        return -1;
    return xts_sectors(buf, len, unit, first, data, tweak, 0);
}

int xts_decrypt_sectors(uint8_t *buf, uint64_t len, uint64_t unit, uint32_t first, const aes_key_sched *data,
                        const aes_key_sched *tweak, int32_t type)
{
    if (type != CIPHER_TYPE_AES)
        return 0;
    if (xts_check(data, tweak, first, 1) != 0)
        return -1;
    return xts_sectors(buf, len, unit, first, data + 1, tweak, 1);
}

cipher_bs_ctx *cipher_bs_open(const char *name)
{
    if (name == nullptr || strcmp(name, "aes") != 0)
        return nullptr;
    auto *ctx = static_cast<cipher_bs_ctx *>(os_zalloc_align(sizeof(cipher_bs_ctx), alignof(cipher_bs_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->type = CIPHER_TYPE_AES;
    ctx->wait_ms = CIPHER_WAIT_MS;
    ctx->thread_count = cipher_cpu_count();
    ctx->done = pcond_new();
    ctx->ks = static_cast<aes_key_sched *>(os_zalloc(2 * sizeof(aes_key_sched)));
    ctx->jobs = static_cast<cipher_bs_job *>(
        os_zalloc_align((size_t)ctx->thread_count * sizeof(cipher_bs_job), alignof(cipher_bs_job)));
    ctx->runners = static_cast<cipher_runner *>(
        os_zalloc_align((size_t)ctx->thread_count * sizeof(cipher_runner), alignof(cipher_runner)));
    if (ctx->ks == nullptr || ctx->jobs == nullptr || ctx->runners == nullptr || ctx->done == nullptr) {
        cipher_free(ctx);
        return nullptr;
    }
    for (int32_t i = 0; i < ctx->thread_count; i++) {
        ctx->jobs[i].taken.store(1);  // nothing to take before the first call
        ctx->runners[i].index = i;
        ctx->runners[i].ctx = ctx;
    }
    thread_pool_param pp = {ctx->thread_count, "cipher_thread_pool", nullptr};
    ctx->pool = thread_pool_init(&pp);
    if (ctx->pool == nullptr) {
        log_err(CB_TAG, "thread_pool_init failed\n");
        cipher_free(ctx);
        return nullptr;
    }
    return ctx;
}

int cipher_setkey(cipher_bs_ctx *ctx, const uint8_t *key)
{
    if (ctx == nullptr || key == nullptr || ctx->type != CIPHER_TYPE_AES)
        return -1;
    ctx->key_set = 0;
    if (aes_setkey_enc256(&ctx->ks[0], key) != 0 || aes_setkey_dec(&ctx->ks[1], &ctx->ks[0]) != 0) {
        aes_sched_wipe(&ctx->ks[0]);
        aes_sched_wipe(&ctx->ks[1]);
        return -1;
    }
    ctx->key_set = 1;
    return 0;
}

int cipher_bs_encrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len)
{
    return cipher_call(ctx, off, buf, len, 0);
}

int cipher_bs_decrypt(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len)
{
    return cipher_call(ctx, off, buf, len, 1);
}

int cipher_bs_encrypt_here(cipher_bs_ctx *ctx, int64_t off, void *buf, uint32_t len)
{
    if (ctx == nullptr || !ctx->key_set || off < 0 || (buf == nullptr && len != 0) || off > INT64_MAX - (int64_t)len)
        return -1;
    return xts_encrypt_sectors(static_cast<uint8_t *>(buf), len, (uint64_t)off / 512, 0, ctx->ks, ctx->ks, ctx->type);
}

int cipher_bs(cipher_bs_ctx *ctx, int64_t off, uint8_t *buf, uint32_t len, thread_task_fn task)
{
    // One part per thread, none below CIPHER_PART_MIN, where the hand-off
    // costs more than the part (more, smaller parts cost more in hand-offs
    // than they save on a thread the system holds back). Every part starts
    // on a sector of the buffer, the last one takes the rest.
    const uint32_t sectors = len / 512;
    int32_t n = ctx->thread_count;
    if ((uint32_t)n > sectors / CB_MIN_PART_SECTORS)
        n = sectors / CB_MIN_PART_SECTORS > 0 ? (int32_t)(sectors / CB_MIN_PART_SECTORS) : 1;
    if (n == 1) {
        // Nothing to share: no hand-off at all.
        auto fn = task == cipher_decrypt_task ? xts_decrypt_sectors : xts_encrypt_sectors;
        return fn(buf, len, (uint64_t)off / 512, 0, ctx->ks, ctx->ks, ctx->type);
    }
    const uint32_t per = sectors / (uint32_t)n;
    ctx->stop.store(0);
    pcond_reset(ctx->done);
    ctx->left.store(n);
    for (int32_t i = 0; i < n; i++) {
        uint32_t start = (uint32_t)i * per * 512;
        cipher_bs_job *job = &ctx->jobs[i];
        job->off = off + start;
        job->buf = buf + start;
        job->len = i == n - 1 ? len - start : per * 512;
        job->ctx = ctx;
        job->task = task;
        job->taken.store(0, std::memory_order_release);
    }
    ctx->parts.store(n, std::memory_order_release);
    ctx->gen.fetch_add(1);
    // Part 0 is the calling thread's; one runner is rung per other part
    // (every part pays for a wake-up). They start with the first call that
    // needs them; a queue failure only leaves their parts to the others,
    // and the caller takes any part no runner has taken yet.
    const int32_t threads = n < ctx->thread_count ? n : ctx->thread_count;
    for (int32_t i = 1; i < threads; i++) {
        cipher_runner *r = &ctx->runners[i];
        if (r->alive.load() == 0) {
            r->alive.store(1);
            if (thead_ctx_create(ctx->pool, cipher_runner_task, r) != 0)
                r->alive.store(0);
        } else {
            cipher_ring(r);
        }
    }
    cipher_serve(ctx, 0);
    int waited = cipher_wait_parts(ctx, ctx->wait_ms);
    if (waited == 0)
        return 0;
    // The parts still running stop at their next piece; the buffer is the
    // caller's again only once they have.
    log_err(CB_TAG, "thread_pool_wait_idle ret=%d\n", -2);
    ctx->stop.store(1);
    if (cipher_wait_parts(ctx, CIPHER_WAIT_MS) != 0)
        log_err(CB_TAG, "cipher parts still running after stop\n");
    return VERR_TIMEOUT;
}

int cipher_bs_close(cipher_bs_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    ctx->quit.store(1);
    ctx->gen.fetch_add(1);
    for (int32_t i = 1; i < ctx->thread_count; i++)
        cipher_ring(&ctx->runners[i]);
    thread_ctx_exit(ctx->pool);
    cipher_free(ctx);
    return 0;
}

str_vector *cipher_bs_names(void)
{
    str_vector *v = str_vector_new(STR_VECTOR_F_OWN | STR_VECTOR_F_SKIP_EMPTY | STR_VECTOR_F_UNIQUE);
    if (v != nullptr)
        str_vector_push_back(v, "aes");
    return v;
}
