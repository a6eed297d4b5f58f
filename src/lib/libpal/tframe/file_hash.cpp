/*
 * Hashes a stream range by range and yields two kinds of digest: whole-stream ones that run over
 * the bytes in order, and the p forms, which hash each block by itself and gather the block
 * digests in an accumulator. A context is opened once, fed by successive file_hash_cal calls and
 * then asked for its digests; its state can also be written out as text and given to a later open
 * as the saved state to resume from. Blocks are hashed by worker pools, by one thread behind a
 * ring buffer, or inline when that ring or thread cannot be had. The three engines share one read
 * loop, and the threaded ones wait for queued work before returning, so block memory can be reused
 * by the next call. A failed read or an unfinished wait marks the context as failed, and later
 * calls for hashing, digests or saved text are then refused.
 */
#include "libpal/tframe/file_hash.h"

#include <string.h>

#include <atomic>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/hash/pl_sha256.h"
#include "libpal/hash/pl_sha512.h"
#include "libpal/hash/pl_sm3.h"
#include "libpal/hash/pl_xxh3.h"
#include "libpal/memory/mbuf.h"
#include "libpal/memory/mem_add.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_thread.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

namespace {

constexpr const char *FH_TAG = "pal";
// Milliseconds, so two minutes; used when the caller's timeout is zero or negative.
constexpr int32_t FH_TIMEOUT_DEF = 120000;
// An algorithm is known by its index in the tables below, and the switches over that index repeat
// the same order by hand. Their default branch takes index 5, so a new algorithm needs its own
// case in each switch as well as an entry in each table.
constexpr int FH_ALGS = 6;  // whole-stream algorithms; their p forms follow

// Canonical order: md5, sha1, sha256, sha512, sm3, xxh3, then the p forms.
constexpr uint32_t FH_WHOLE_BIT[FH_ALGS] = {HASH_MD5, HASH_SHA1, HASH_SHA256,
                                            HASH_SHA512, HASH_SM3, HASH_XXH3};
// Same index as FH_WHOLE_BIT: entry a is the per-block form of whole-stream algorithm a, and both
// share the digest size FH_DIGEST[a].
constexpr uint32_t FH_BLOCK_BIT[FH_ALGS] = {HASH_PMD5, HASH_PSHA1, HASH_PSHA256,
                                            HASH_PSHA512, HASH_PSM3, HASH_PXXH3};
// These words are also the line keys of the saved text, so changing one makes text saved earlier
// unreadable for that algorithm.
constexpr const char *FH_WHOLE_WORD[FH_ALGS] = {"md5", "sha1", "sha256", "sha512", "sm3", "xxh3"};
constexpr const char *FH_BLOCK_WORD[FH_ALGS] = {"pmd5", "psha1", "psha256", "psha512", "psm3", "pxxh3"};
constexpr uint32_t FH_DIGEST[FH_ALGS] = {16, 20, 32, 64, 32, 16};

// Matches one exact bit, whole or p form; a combination of bits or an unknown bit gives -1.
int fh_index(uint32_t bit)
{
    for (int i = 0; i < FH_ALGS; i++)
        if (FH_WHOLE_BIT[i] == bit || FH_BLOCK_BIT[i] == bit)
            return i;
    return -1;
}

// Hashes one complete buffer without touching any running state, which is why blocks of the p
// forms can be done on several workers at once. The out buffer must hold FH_DIGEST[a] bytes.
void fh_oneshot(int a, const void *p, size_t n, uint8_t *out)
{
    switch (a) {
    case 0: pl_md5(p, n, out); break;
    case 1: pl_sha1(p, n, out); break;
    case 2: pl_sha256(p, n, out); break;
    case 3: pl_sha512(p, n, out); break;
    case 4: pl_sm3(p, n, out); break;
    default: pl_xxh3_128(p, n, out); break;
    }
}

} // namespace

// State of one stream. The memory is zeroed at open, so a pointer still NULL means that part was
// not set up, and file_hash_close can take a half-built context.
struct file_hash_ctx {
    uint32_t hash_mode;
    void *handle;
    file_hash_reader_fn reader;
    file_hash_error_fn vperror;
    // The caller's record, kept for the life of the context and written by later calls, so it must
    // outlive the context.
    errp_rec *errp;
    uint32_t block_size;
    uint32_t blocks_per_call;
    // The most one call may cover. It is 0 until the first call when the caller gave no blocks per
    // call, and it sizes the ring or block area and, through blocks_per_call, the task table and
    // the accumulators.
    uint32_t bytes_per_call;
    // Own copy of the text to resume from, read when the states are set up, which may be as late
    // as the first call.
    char *saved;
    uint8_t use_pool;
    int32_t timeout_ms;
    // Accumulators of the p forms; an entry stays NULL when its form is not selected, and the
    // loops test that instead of the mode bits.
    mem_add *acc[FH_ALGS];
    pl_md5_ctx *md5;
    pl_sha1_ctx *sha1;
    pl_sha256_ctx *sha256;
    pl_sha512_ctx *sha512;
    pl_sm3_ctx *sm3;
    XXH3_state_t *xxh3;
    uint32_t finished;  // whole-stream digests already taken
    // Kept after the final step so that asking again returns the same bytes without finishing a
    // state twice; 64 bytes fit the largest digest, sha512.
    uint8_t digest[FH_ALGS][64];
    // Scratch text shared by file_hash_get_ctx and file_hash_bs_get, each of which clears it
    // first.
    dstr *text;
    uint8_t attr[8];
    uint8_t has_attr;
    rabuf *ra;
    // The ring serves the hashing thread, the area serves the pools, and plain is the single block
    // used when neither is there.
    mbuf *ring;
    mbuf2 *area;
    // Set when the pool came from the caller; close then leaves it running.
    uint8_t shared_pool;
    thread_pool *pool;           // per-block digests
    thread_pool *alg_pool[FH_ALGS];  // one worker per whole-stream digest: its blocks in order
    struct fh_task *tasks;       // blocks per call x selected digests
    os_thread *thread;
    // Tells the hashing thread to leave; set by file_hash_close.
    std::atomic<int32_t> stop;
    uint8_t *plain;
    uint8_t ready;   // states and engine set up
    uint8_t failed;  // a read failed or blocks were not hashed in time
    uint32_t last_len;  // bytes the latest call hashed
};

namespace {

int fh_os_reader(void *h, void *buf, uint32_t len, int64_t off)
{
    return int(os_file_pread(static_cast<os_file *>(h), buf, len, off));
}

// Must run straight after the failed read, because for the default reader the reason is still in
// errno. Any other reader has to come with a vperror callback, and a general code is filled in if
// that callback leaves the code at 0.
void fh_read_error(file_hash_ctx *ctx)
{
    if (ctx->reader == fh_os_reader) {
        ERRP_SET(ctx->errp, os_verr_get(errno), "%s", os_errno_str());
        return;
    }
    PL_ASSERT_IMP(FH_TAG, ctx->vperror != NULL, "ctx->vperror!=NULL");
    ctx->vperror(ctx->handle, ctx->errp);
    if (ctx->errp->code == 0)
        ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "read failed");
}

} // namespace

// One digest of one block, for the pool engine.
struct fh_task {
    // A task holds only a pointer to its block, so the block must stay untouched until the task
    // has run.
    file_hash_ctx *ctx;
    const uint8_t *p;
    uint32_t n;
    uint32_t idx;
    int alg;
    int per_block;
};

namespace {

// Advances a running state, so the blocks of one algorithm must arrive in stream order and from
// one thread at a time. The ring has a single reader for this, and the pool engine gives each
// whole-stream algorithm a one-worker pool.
void fh_feed_whole(file_hash_ctx *ctx, int a, const uint8_t *p, uint32_t n)
{
    switch (a) {
    case 0: pl_md5_update(ctx->md5, p, n); break;
    case 1: pl_sha1_update(ctx->sha1, p, n); break;
    case 2: pl_sha256_update(ctx->sha256, p, n); break;
    case 3: pl_sha512_update(ctx->sha512, p, n); break;
    case 4: pl_sm3_update(ctx->sm3, p, n); break;
    default: pl_xxh3_128_update(ctx->xxh3, p, n); break;
    }
}

// Pool workers can finish blocks out of order, so the block's place in the call goes to the
// accumulator along with its digest.
void fh_feed_block(file_hash_ctx *ctx, int a, const uint8_t *p, uint32_t n, uint32_t idx)
{
    uint8_t d[64];
    fh_oneshot(a, p, n, d);
    mem_add_buf(ctx->acc[a], d, int32_t(idx));
}

// Feeds one block to every selected digest; idx is its place in the call.
void file_hash_update(file_hash_ctx *ctx, const uint8_t *p, uint32_t n, uint32_t idx)
{
    for (int a = 0; a < FH_ALGS; a++)
        if (ctx->hash_mode & FH_WHOLE_BIT[a])
            fh_feed_whole(ctx, a, p, n);
    for (int a = 0; a < FH_ALGS; a++)
        if (ctx->acc[a] != NULL)
            fh_feed_block(ctx, a, p, n, idx);
}

// One algorithm's line of a saved text into out; empty when missing.
void file_hash_env_find(const char *saved, const char *word, char *out, size_t size)
{
    out[0] = 0;
    if (saved == NULL)
        return;
    // Worked example: with saved "md5 AB\npmd5 CD" and word "md5", the first line has length 6 and
    // the word 3, so 6 - 3 - 1 = 2 characters, "AB", are copied.
    const size_t wl = strlen(word);
    for (const char *p = saved; *p;) {
        const char *end = strchr(p, '\n');
        size_t ll = end ? size_t(end - p) : strlen(p);
        // The length test comes first so that p[wl] still lies inside this line; the space after
        // the word makes sure the whole key matched and not just its beginning.
        if (ll > wl && strncmp(p, word, wl) == 0 && p[wl] == ' ') {
            size_t rest = ll - wl - 1;
            if (rest < size) {
                memcpy(out, p + wl + 1, rest);
                out[rest] = 0;
            }
            return;
        }
        if (end == NULL)
            break;
        p = end + 1;
    }
}

// A saved line that does not load must not be taken for a fresh start:
// the resumed digest would silently cover only part of the stream.
int fh_load_whole(file_hash_ctx *ctx, int a, const char *line)
{
    switch (a) {
    case 0: return pl_md5_set_ctx(ctx->md5, line);
    case 1: return pl_sha1_set_ctx(ctx->sha1, line);
    case 2: return pl_sha256_set_ctx(ctx->sha256, line);
    case 3: return pl_sha512_set_ctx(ctx->sha512, line);
    case 4: return pl_sm3_set_ctx(ctx->sm3, line);
    default: return pl_xxh3_128_set_ctx(ctx->xxh3, line);
    }
}

// Allocates the state and starts it as for an empty stream; a saved line, if there is one, is
// loaded over it afterwards. A failure needs no clean-up here, since file_hash_close frees what
// was stored in the context.
int fh_alloc_whole(file_hash_ctx *ctx, int a)
{
    switch (a) {
    case 0:
        ctx->md5 = static_cast<pl_md5_ctx *>(os_malloc(sizeof(pl_md5_ctx)));
        if (ctx->md5)
            pl_md5_init(ctx->md5);
        return ctx->md5 ? 0 : -1;
    case 1:
        ctx->sha1 = static_cast<pl_sha1_ctx *>(os_malloc(sizeof(pl_sha1_ctx)));
        if (ctx->sha1)
            pl_sha1_init(ctx->sha1);
        return ctx->sha1 ? 0 : -1;
    case 2:
        ctx->sha256 = static_cast<pl_sha256_ctx *>(os_malloc(sizeof(pl_sha256_ctx)));
        if (ctx->sha256)
            pl_sha256_init(ctx->sha256);
        return ctx->sha256 ? 0 : -1;
    case 3:
        ctx->sha512 = static_cast<pl_sha512_ctx *>(os_malloc(sizeof(pl_sha512_ctx)));
        pl_sha512_init(ctx->sha512);
        return ctx->sha512 ? 0 : -1;
    case 4:
        ctx->sm3 = static_cast<pl_sm3_ctx *>(os_malloc(sizeof(pl_sm3_ctx)));
        if (ctx->sm3)
            pl_sm3_init(ctx->sm3);
        return ctx->sm3 ? 0 : -1;
    default:
        ctx->xxh3 = pl_xxh3_128_new();
        return ctx->xxh3 ? 0 : -1;
    }
}

int fh_get_whole_text(file_hash_ctx *ctx, int a, char *t, size_t n)
{
    switch (a) {
    case 0: return pl_md5_get_ctx(ctx->md5, t, n);
    case 1: return pl_sha1_get_ctx(ctx->sha1, t, n);
    case 2: return pl_sha256_get_ctx(ctx->sha256, t, n);
    case 3: return pl_sha512_get_ctx(ctx->sha512, t, n);
    case 4: return pl_sm3_get_ctx(ctx->sm3, t, n);
    default: return pl_xxh3_128_get_ctx(ctx->xxh3, t, n);
    }
}

int32_t file_hash_cal_thread(void *arg)
{
    auto *ctx = static_cast<file_hash_ctx *>(arg);
    // Runs until close: a short block is not the end, more calls may come.
    while (ctx->stop.load() == 0) {
        // The wait is timed and can come back without a block; going round again is what lets the
        // thread notice stop.
        size_t n = 0;
        auto *blk = static_cast<uint8_t *>(mbuf_read_block_wait(ctx->ring, &n, 1));
        if (blk == NULL)
            continue;
        // The block's place in the call follows from its address: with 4096-byte blocks, one
        // starting 8192 bytes into the ring has index 2. This relies on the ring being reset
        // before each call and holding a whole call's blocks.
        uint32_t idx = uint32_t(size_t(blk - ctx->ring->data) / ctx->block_size);
        file_hash_update(ctx, blk, uint32_t(n), idx);
        // Released only after hashing: file_hash_cal_loop takes an empty ring to mean the work is
        // done, and a released block may be filled again.
        mbuf_read_done(ctx->ring);
    }
    return 0;
}

int32_t file_hash_cal_task(void *arg)
{
    auto *t = static_cast<fh_task *>(arg);
    if (t->per_block)
        fh_feed_block(t->ctx, t->alg, t->p, t->n, t->idx);
    else
        fh_feed_whole(t->ctx, t->alg, t->p, t->n);
    return 0;
}

// Counts the selected digests, which is the number of tasks per block. Each round clears the
// lowest set bit: 1011 becomes 1010, then 1000, then 0, giving 3.
int fh_selected(uint32_t mode)
{
    int n = 0;
    for (uint32_t m = mode & HASH_ALL; m; m &= m - 1)
        n++;
    return n;
}

// Builds the selected states and resumes them from the saved text. An algorithm without a saved
// line starts fresh, while a line that does not load fails the whole set-up.
int fh_set_up_states(file_hash_ctx *ctx)
{
    char line[FILE_HASH_TEXT_SIZE];
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_WHOLE_BIT[a]))
            continue;
        if (fh_alloc_whole(ctx, a) != 0) {
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        file_hash_env_find(ctx->saved, FH_WHOLE_WORD[a], line, sizeof line);
        if (line[0] && fh_load_whole(ctx, a, line) != 0) {
            log_err(FH_TAG, "pl_%s_set_ctx [%s] failed\n", FH_WHOLE_WORD[a], line);
            ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "saved %s state does not load", FH_WHOLE_WORD[a]);
            return -1;
        }
    }
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_BLOCK_BIT[a]))
            continue;
        file_hash_env_find(ctx->saved, FH_BLOCK_WORD[a], line, sizeof line);
        // Sized by blocks_per_call, so that value must be final before this runs;
        // file_hash_init_env computes it first.
        ctx->acc[a] = mem_add_malloc(int32_t(FH_DIGEST[a]), int32_t(ctx->blocks_per_call), NULL);
        if (ctx->acc[a] == NULL) {
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        if (line[0] && mem_add_set_sum(ctx->acc[a], line) != 0) {
            log_err(FH_TAG, "set_sum [%s] failed\n", line);
            ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "saved %s state does not load", FH_BLOCK_WORD[a]);
            return -1;
        }
    }
    return 0;
}

int fh_set_up_engine(file_hash_ctx *ctx)
{
    // The two engines are exclusive: this branch fills the pools, task table and block area, the
    // code after it the ring and thread or the plain block. Failures return at once and leave what
    // was built to file_hash_close.
    if (ctx->use_pool) {
        // Digests side by side: each whole-stream digest on a worker of its
        // own (a one-worker pool runs its tasks in order), the per-block
        // digests of every block on the shared or own pool.
        const void *attr = ctx->has_attr ? ctx->attr : NULL;
        for (int a = 0; a < FH_ALGS; a++) {
            if (!(ctx->hash_mode & FH_WHOLE_BIT[a]))
                continue;
            char name[32];
            str_sprintf_s(name, sizeof name, "hash_%s", FH_WHOLE_WORD[a]);
            thread_pool_param prm = {1, name, attr};
            ctx->alg_pool[a] = thread_pool_init(&prm);
            if (ctx->alg_pool[a] == NULL) {
                log_err(FH_TAG, "thread_pool_init failed\n");
                ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
                return -1;
            }
        }
        if (ctx->pool == NULL && (ctx->hash_mode & (HASH_ALL & ~0x553u))) {
            thread_pool_param prm = {0, "phash_thread_pool", attr};
            ctx->pool = thread_pool_init(&prm);
            if (ctx->pool == NULL) {
                log_err(FH_TAG, "thread_pool_init failed\n");
                ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
                return -1;
            }
        }
        // One slot for each block and digest of a call. The slots are reused by the next call,
        // which is possible because a call waits for its tasks before it returns.
        ctx->tasks = static_cast<fh_task *>(
            os_calloc(size_t(ctx->blocks_per_call) * size_t(fh_selected(ctx->hash_mode)), sizeof(fh_task)));
        if (ctx->tasks == NULL) {
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        ctx->area = mbuf2_init(ctx->bytes_per_call, ctx->block_size);
        if (ctx->area == NULL) {
            log_err(FH_TAG, "mbuf_init(len=%d) failed\n", int(ctx->bytes_per_call));
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        return 0;
    }
    ctx->ring = mbuf_init(ctx->bytes_per_call, ctx->block_size);
    if (ctx->ring != NULL) {
        // The thread starts using the ring at once, so the ring has to exist and the states have
        // to be set up before this line.
        ctx->thread = os_thread_init2("hash_cal", file_hash_cal_thread, ctx, 0, NULL);
        if (ctx->thread == NULL) {
            // Without its thread the ring would time every call out.
            mbuf_exit(ctx->ring);
            ctx->ring = NULL;
        } else {
            return 0;
        }
    } else {
        log_err(FH_TAG, "mbuf_init(len=%d) failed\n", int(ctx->bytes_per_call));
    }
    // Reached when the ring or its thread could not be had. The call then hashes inline with one
    // block, so lack of a thread costs speed and not the result.
    ctx->plain = static_cast<uint8_t *>(os_malloc(ctx->block_size));
    if (ctx->plain == NULL) {
        ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return 0;
}

// Runs from open when the size of a call is known, otherwise from the first call or the first
// request for a digest. With bytes_per_call still 0 it reports success but leaves ready at 0,
// which is how those later callers know that set-up is still due.
int file_hash_init_env(file_hash_ctx *ctx)
{
    if (ctx->bytes_per_call == 0)
        return 0;
    // Rounds up so that a partial last block gets its own slot: 10000 bytes in 4096-byte blocks
    // need 3.
    ctx->blocks_per_call = (ctx->bytes_per_call + ctx->block_size - 1) / ctx->block_size;
    if (fh_set_up_states(ctx) != 0 || fh_set_up_engine(ctx) != 0)
        return -1;
    ctx->ready = 1;
    return 0;
}

// Fills one block from the read-ahead buffer: the bytes read (fewer only at
// the end of the stream or of the range), 0 at the end, -1 on failure.
int64_t fh_read_block(file_hash_ctx *ctx, uint8_t *dst, uint32_t want, int64_t off)
{
    uint32_t got = 0;
    // A reader may return less than asked without being at the end, so reading goes on until the
    // block is full or a read gives 0. Otherwise a short read would shift the block borders and
    // change the p digests.
    while (got < want) {
        int n = rabuf_pread(ctx->ra, dst + got, want - got, off + got);
        if (n < 0) {
            fh_read_error(ctx);
            return -1;
        }
        if (n == 0)
            break;
        got += uint32_t(n);
    }
    return got;
}

// The read loop shared by the engines: hand(block, len, idx) takes each
// block; the result is 0, or -1 with the reason written.
template <class Next, class Hand>
int fh_read_range(file_hash_ctx *ctx, int64_t off, uint32_t len, Next next, Hand hand)
{
    uint32_t done = 0;
    ctx->last_len = 0;
    // The read-ahead buffer is told where this range ends before the first read.
    ctx->ra->stop = off + int64_t(len);
    for (uint32_t idx = 0; done < len; idx++) {
        // For len 10000 and 4096-byte blocks the sizes asked are 4096, 4096 and 1808. If the
        // stream ends at byte 5000 of the range, the second block holds 904 bytes, the loop stops
        // there with success and last_len is 5000.
        const uint32_t want = len - done < ctx->block_size ? len - done : ctx->block_size;
        uint8_t *dst = next();
        if (dst == NULL)
            return -1;
        int64_t n = fh_read_block(ctx, dst, want, off + done);
        if (n < 0) {
            ctx->failed = 1;
            return -1;
        }
        if (n == 0) {
            // Nothing at all was read, which is reported as end of file. The context is not marked
            // as failed, so the digests can still be taken afterwards.
            if (done == 0) {
                ERRP_SET(ctx->errp, VERR_EOF, NULL);
                return -1;
            }
            return 0;  // the stream ended inside the range
        }
        if (hand(dst, uint32_t(n), idx) != 0)
            return -1;
        done += uint32_t(n);
        // Counted only after the block was accepted, so on failure last_len leaves out the block
        // that was refused.
        ctx->last_len = done;
        if (uint32_t(n) < want)
            return 0;  // only at the end of the stream
    }
    return 0;
}

int file_hash_cal_loop(file_hash_ctx *ctx, int64_t off, uint32_t len)
{
    if (ctx->ring == NULL) {
        // Inline engine: each block is hashed before the next is read, so one buffer is enough and
        // there is nothing to wait for.
        return fh_read_range(
            ctx, off, len, [ctx] { return ctx->plain; },
            [ctx](uint8_t *b, uint32_t n, uint32_t idx) {
                file_hash_update(ctx, b, n, idx);
                return 0;
            });
    }
    // Puts the ring back to its start; the hashing thread derives block indexes from positions in
    // it.
    mbuf_reset(ctx->ring);
    int r = fh_read_range(
        ctx, off, len,
        [ctx] {
            auto *b = static_cast<uint8_t *>(mbuf_get_write_block(ctx->ring));
            if (b == NULL)
                ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "no free ring block");
            return b;
        },
        [ctx](uint8_t *, uint32_t n, uint32_t) {
            if (mbuf_alloc_unref(ctx->ring, n) == 0)
                return 0;
            // The block was read but will not be hashed, which leaves a hole in the stream, so the
            // context cannot be used further.
            ctx->failed = 1;
            ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "block not handed over");
            return -1;
        });
    // Whatever was handed over is hashed before the call returns.
    const uint64_t start = os_monotonic_ms();
    // Runs even when reading failed, because blocks handed over earlier are still being hashed.
    // The read result is returned only once the ring is empty.
    while (!mbuf_wait_empty(ctx->ring, 1)) {
        if (ctx->stop.load())
            return -1;
        if (os_monotonic_ms() - start >= uint64_t(ctx->timeout_ms)) {
            ERRP_SET(ctx->errp, VERR_TIMEOUT, NULL);
            ctx->failed = 1;
            return -1;
        }
    }
    return r;
}

// Looks at the per-block pool and each whole-stream worker. With a shared pool, tasks queued there
// by other users count as busy too.
bool fh_pools_idle(file_hash_ctx *ctx)
{
    if (ctx->pool && thread_pool_busy(ctx->pool) > 0)
        return false;
    for (auto *p : ctx->alg_pool)
        if (p && thread_pool_busy(p) > 0)
            return false;
    return true;
}

// Queues every selected digest of one block.
int fh_queue_block(file_hash_ctx *ctx, const uint8_t *p, uint32_t n, uint32_t idx)
{
    // Each block owns a fixed run of slots: with 3 digests selected, block 2 uses slots 6 to 8.
    // The step must be the same count that sized the table.
    fh_task *t = ctx->tasks + size_t(idx) * size_t(fh_selected(ctx->hash_mode));
    for (int per_block = 0; per_block < 2; per_block++)
        for (int a = 0; a < FH_ALGS; a++) {
            if (!(ctx->hash_mode & (per_block ? FH_BLOCK_BIT[a] : FH_WHOLE_BIT[a])))
                continue;
            *t = {ctx, p, n, idx, a, per_block};
            thread_pool *pool = per_block ? ctx->pool : ctx->alg_pool[a];
            // The post-increment gives this task its slot and moves on, so t must advance once per
            // selected digest and not for skipped ones.
            if (thead_ctx_create(pool, file_hash_cal_task, t++) != 0) {
                // Some digests have this block and some not: spoilt.
                ctx->failed = 1;
                ERRP_SET(ctx->errp, VERR_NO_MEMORY, "task not queued");
                return -1;
            }
        }
    return 0;
}

int file_hash_cal_thread_pool(file_hash_ctx *ctx, int64_t off, uint32_t len)
{
    // Leftover tasks could still be reading the blocks and slots that this call is about to
    // overwrite, so it refuses to start.
    if (!fh_pools_idle(ctx)) {
        log_err(FH_TAG, "thread_pool must empty");
        ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "thread_pool must empty");
        return -1;
    }
    mbuf2_reset(ctx->area);
    int r = fh_read_range(
        ctx, off, len,
        [ctx]() -> uint8_t * {
            mbuf2_blk *b = mbuf2_get_block(ctx->area);
            if (b == NULL) {
                log_err(FH_TAG, "mbuf2_get_block failed\n");
                ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, NULL);
                return NULL;
            }
            return static_cast<uint8_t *>(b->block);
        },
        [ctx](uint8_t *b, uint32_t n, uint32_t idx) { return fh_queue_block(ctx, b, n, idx); });
    // Every queued task ends before the call returns: the blocks are reused.
    const uint64_t start = os_monotonic_ms();
    for (;;) {
        bool idle = true;
        if (ctx->pool && thread_pool_wait_idle(ctx->pool, 1) != 0)
            idle = false;
        // A pool is given a real wait only while those before it were idle; after the first busy
        // one the rest are just polled, so several busy pools do not add up their waits in one
        // round.
        for (auto *p : ctx->alg_pool)
            if (p && thread_pool_wait_idle(p, idle ? 1 : 0) != 0)
                idle = false;
        if (idle)
            break;
        if (os_monotonic_ms() - start >= uint64_t(ctx->timeout_ms)) {
            ERRP_SET(ctx->errp, VERR_TIMEOUT, NULL);
            // Tasks may still be running on the blocks, so the context is given up instead of
            // letting a later call reuse them.
            ctx->failed = 1;
            return -1;
        }
    }
    return r;
}

// Failure is permanent for the context. The reason already in errp is kept, and a general one is
// written only when the code there is 0.
bool fh_usable(file_hash_ctx *ctx)
{
    if (!ctx->failed)
        return true;
    if (ctx->errp->code == 0)
        ERRP_SET(ctx->errp, VERR_GENERAL_FAILURE, "an earlier read failed");
    return false;
}

} // namespace

// Returns a context to be freed with file_hash_close, or NULL with the reason in errp. The handle,
// the error record and a pool passed in stay the caller's and are used until close. Blocks per
// call may be 0, which puts set-up off until the first call shows how large calls are.
file_hash_ctx *file_hash_open(const file_hash_param *param, errp_rec *errp)
{
    PL_ASSERT_IMP(FH_TAG, param != NULL, "param!=NULL");
    PL_ASSERT_IMP(FH_TAG, errp != NULL, "errp!=NULL");
    if (param->hash_mode & ~HASH_ALL) {
        log_err(FH_TAG, "flag=0x%x\n", param->hash_mode);
        ERRP_SET(errp, VERR_NOT_SUPPORTED, NULL);
        return NULL;
    }
    // The product is taken in 64 bits because the call size is kept in 32: 65536 blocks of 65536
    // bytes make 4294967296, one more than fits, and are refused.
    if (param->hash_mode == 0 || param->size_limit < 0 || param->block_size == 0 ||
        uint64_t(param->block_size) * param->blocks_per_call > UINT32_MAX) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    auto *ctx = static_cast<file_hash_ctx *>(os_zalloc(sizeof(file_hash_ctx)));
    if (ctx == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    // The memory came from os_zalloc without a constructor running, so the atomic is built in
    // place; close destroys it the same way.
    new (&ctx->stop) std::atomic<int32_t>(0);
    ctx->hash_mode = param->hash_mode;
    ctx->handle = param->handle;
    ctx->reader = param->reader ? param->reader : fh_os_reader;
    ctx->vperror = param->vperror;
    ctx->errp = errp;
    ctx->block_size = param->block_size;
    ctx->blocks_per_call = param->blocks_per_call;
    ctx->bytes_per_call = param->block_size * param->blocks_per_call;
    ctx->timeout_ms = param->timeout_ms > 0 ? param->timeout_ms : FH_TIMEOUT_DEF;
    ctx->use_pool = param->use_pool;
    if (param->attr) {
        memcpy(ctx->attr, param->attr, sizeof ctx->attr);
        ctx->has_attr = 1;
    }
    ctx->pool = param->pool;
    ctx->shared_pool = param->pool != NULL;
    ctx->text = dstr_new();
    if (param->saved && param->saved[0])
        ctx->saved = os_strdup(param->saved);
    ctx->ra = rabuf_init(param->rabuf_size, param->size_limit, ctx->handle, ctx->reader);
    if (ctx->text == NULL || ctx->ra == NULL || (param->saved && param->saved[0] && !ctx->saved)) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        file_hash_close(ctx);
        return NULL;
    }
    if (file_hash_init_env(ctx) != 0) {
        file_hash_close(ctx);
        return NULL;
    }
    return ctx;
}

// Hashes one range of at most bytes_per_call bytes and returns 0 even if the stream ends inside
// it; file_hash_last_len tells how much was covered. The offset is not compared with the end of
// the previous call, so the ranges must be given in stream order for the whole-stream digests to
// be right.
int file_hash_cal(file_hash_ctx *ctx, int64_t off, uint32_t len)
{
    if (ctx == NULL || !fh_usable(ctx))
        return -1;
    // Taking a whole-stream digest closes its state, so no more data can be added. Taking a p
    // digest does not set this.
    if (ctx->finished) {
        ERRP_SET(ctx->errp, VERR_WRONG_ORDER, "digest already taken");
        return -1;
    }
    if (len == 0) {
        ERRP_SET(ctx->errp, VERR_EOF, NULL);
        return -1;
    }
    if (!ctx->ready) {
        // The first call fixes the limit for later ones, rounded up to whole blocks: len 10000
        // with 4096-byte blocks allows 12288 bytes.
        ctx->bytes_per_call = (len + ctx->block_size - 1) / ctx->block_size * ctx->block_size;
        // Catches a sum that wrapped in 32 bits: len 4294967295 plus 4095 becomes 4094, which
        // gives 0 blocks and so a limit below len.
        if (ctx->bytes_per_call < len || file_hash_init_env(ctx) != 0) {
            ctx->failed = 1;
            return -1;
        }
    } else if (len > ctx->bytes_per_call) {
        log_err(FH_TAG, "len=%u > max_len=%u\n", len, ctx->bytes_per_call);
        return -1;
    }
    // Drops the block records of the previous call, so file_hash_bs_get reports just the latest
    // one.
    file_hash_bs_get(ctx, NULL, 0);
    return ctx->use_pool ? file_hash_cal_thread_pool(ctx, off, len) : file_hash_cal_loop(ctx, off, len);
}

uint32_t file_hash_last_len(const file_hash_ctx *ctx) { return ctx ? ctx->last_len : 0; }

// Gives one digest per call, the first that is both selected at open and named in sel,
// whole-stream forms before p forms. If sel names md5 and sha1 and both were opened, md5 is
// returned. A buffer too small for that digest, or no match at all, gives -1.
int file_hash_get_digest(file_hash_ctx *ctx, uint32_t sel, void *out, uint32_t size)
{
    if (ctx == NULL || out == NULL || !fh_usable(ctx))
        return -1;
    // No call has set the states up: the stream was empty (or resumed and
    // ended at once); its digest is that of the saved or empty state.
    if (!ctx->ready) {
        // One block is enough here, since the set-up only has to create or load the states.
        ctx->bytes_per_call = ctx->block_size;
        if (file_hash_init_env(ctx) != 0) {
            ctx->failed = 1;
            return -1;
        }
    }
    for (int a = 0; a < FH_ALGS; a++) {
        uint32_t bit = FH_WHOLE_BIT[a];
        if (!(ctx->hash_mode & sel & bit))
            continue;
        if (size < FH_DIGEST[a])
            return -1;
        if (!(ctx->finished & bit)) {
            switch (a) {
            case 0: pl_md5_final(ctx->md5, ctx->digest[a]); break;
            case 1: pl_sha1_final(ctx->sha1, ctx->digest[a]); break;
            case 2: pl_sha256_final(ctx->sha256, ctx->digest[a]); break;
            case 3: pl_sha512_final(ctx->sha512, ctx->digest[a]); break;
            case 4: pl_sm3_final(ctx->sm3, ctx->digest[a]); break;
            default: pl_xxh3_128_final(ctx->xxh3, ctx->digest[a]); break;
            }
            ctx->finished |= bit;
        }
        memcpy(out, ctx->digest[a], FH_DIGEST[a]);
        return 0;
    }
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & sel & FH_BLOCK_BIT[a]))
            continue;
        if (size < FH_DIGEST[a])
            return -1;
        return mem_add_get_crc8(ctx->acc[a], static_cast<uint8_t *>(out), FH_DIGEST[a]);
    }
    return -1;
}

// Writes one line per selected digest, the word, a space and its state, in the form that open and
// file_hash_set_ctx read back. The last line has no newline. On failure the text is left empty.
int file_hash_get_ctx(file_hash_ctx *ctx, char *text, uint32_t size)
{
    if (ctx == NULL || text == NULL || size == 0)
        return -1;
    text[0] = 0;
    if (!fh_usable(ctx) || !ctx->ready)
        return -1;
    dstr_clear(ctx->text);
    char part[FILE_HASH_TEXT_SIZE];
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_WHOLE_BIT[a]))
            continue;
        fh_get_whole_text(ctx, a, part, sizeof part);
        dstr_printf(ctx->text, "%s %s\n", FH_WHOLE_WORD[a], part);
    }
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_BLOCK_BIT[a]))
            continue;
        mem_add_get_sum(ctx->acc[a], part, sizeof part);
        dstr_printf(ctx->text, "%s %s\n", FH_BLOCK_WORD[a], part);
    }
    if (ctx->text->len)
        dstr_del_last_chr(ctx->text);
    // The terminator needs room too: 99 characters of text require a size of 100.
    if (ctx->text->len + 1 > size)
        return -1;
    memcpy(text, ctx->text->data, ctx->text->len + 1);
    return 0;
}

// Returns the separate block digests of the latest call as text, one line per p form, and then
// forgets them. A NULL text just forgets them, and so does a failure, so the records cannot be
// asked for a second time.
int file_hash_bs_get(file_hash_ctx *ctx, char *text, uint32_t size)
{
    if (ctx == NULL)
        return -1;
    if (text != NULL && size)
        text[0] = 0;
    if (!ctx->ready)
        return 0;
    int rc = 0;
    if (text != NULL) {
        dstr_clear(ctx->text);
        for (int a = 0; a < FH_ALGS; a++) {
            mem_add *m = ctx->acc[a];
            if (m == NULL)
                continue;
            // Each record takes two characters per digest byte and one more, plus a final
            // terminator: 3 blocks of pmd5 need 3 * 33 + 1 = 100 bytes.
            size_t need = size_t(m->now_r_count) * (2 * FH_DIGEST[a] + 1) + 1;
            auto *rec = static_cast<char *>(os_malloc(need));
            if (rec == NULL) {
                rc = -1;
                break;
            }
            mem_add_get_record(m, rec, need);
            dstr_printf(ctx->text, "%s %s\n", FH_BLOCK_WORD[a], rec);
            os_free(rec);
        }
        if (ctx->text->len)
            dstr_del_last_chr(ctx->text);
        if (rc == 0 && ctx->text->len + 1 <= size)
            memcpy(text, ctx->text->data, ctx->text->len + 1);
        else
            rc = -1;
    }
    for (auto *m : ctx->acc)
        if (m)
            mem_add_reset_records(m);
    return rc;
}

// Replaces the states of a context that is already set up. Algorithms are loaded one after the
// other, so a failure part way leaves the earlier ones replaced.
int file_hash_set_ctx(file_hash_ctx *ctx, const char *text)
{
    if (ctx == NULL || !ctx->ready)
        return -1;
    char line[FILE_HASH_TEXT_SIZE];
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_WHOLE_BIT[a]))
            continue;
        file_hash_env_find(text, FH_WHOLE_WORD[a], line, sizeof line);
        if (fh_load_whole(ctx, a, line) != 0)
            return -1;
    }
    for (int a = 0; a < FH_ALGS; a++) {
        if (!(ctx->hash_mode & FH_BLOCK_BIT[a]))
            continue;
        file_hash_env_find(text, FH_BLOCK_WORD[a], line, sizeof line);
        // Cleared first so that what was gathered so far does not mix with the loaded sum.
        mem_add_reset(ctx->acc[a]);
        if (mem_add_set_sum(ctx->acc[a], line) != 0)
            return -1;
    }
    return 0;
}

// Accepts NULL and a context that open could not complete. Threads and pools are ended before the
// tasks, states and buffers they use are freed, and that order must be kept.
int file_hash_close(file_hash_ctx *ctx)
{
    if (ctx == NULL)
        return 0;
    ctx->stop.store(1);
    if (ctx->thread)
        os_thread_wait_kill_exit(ctx->thread, 1000, NULL);
    if (ctx->pool && !ctx->shared_pool)
        thread_ctx_exit(ctx->pool);
    for (auto *p : ctx->alg_pool)
        thread_ctx_exit(p);
    os_free(ctx->tasks);
    os_free(ctx->md5);
    os_free(ctx->sha1);
    os_free(ctx->sha256);
    os_free(ctx->sha512);
    os_free(ctx->sm3);
    pl_xxh3_128_free(ctx->xxh3);
    for (auto *m : ctx->acc)
        mem_add_free(m);
    if (ctx->ring)
        mbuf_exit(ctx->ring);
    if (ctx->area)
        mbuf2_exit(ctx->area);
    os_free(ctx->plain);
    dstr_free(ctx->text);
    rabuf_exit(ctx->ra);
    os_free(ctx->saved);
    ctx->stop.~atomic();
    os_free(ctx);
    return 0;
}

// Splits one line from file_hash_bs_get into its block digests. The line is changed in place:
// newlines become terminators, so of "pmd5 aa|bb\npsha1 cc" only "aa|bb" is split.
int file_hash_bs_parse(char *line, str_vector *v)
{
    if (line == NULL || v == NULL)
        return -1;
    char *sp = strchr(line, ' ');
    if (sp == NULL)
        return -1;
    for (char *p = sp + 1; *p; p++)
        if (*p == '\n')
            *p = 0;
    str_split(sp + 1, "|", v);
    return 0;
}

// Reads comma-separated words. Unknown words are passed over, so "md5,foo" gives the md5 bit, and
// -1 comes back only when no word was known.
int file_hash_str2flag(const char *text)
{
    if (text == NULL)
        return -1;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN);
    int n = str_split(text, ",", &v);
    uint32_t bits = 0;
    for (int i = 0; i < n && i < v.count; i++)
        for (int a = 0; a < FH_ALGS; a++) {
            if (strcmp(v.items[i], FH_WHOLE_WORD[a]) == 0)
                bits |= FH_WHOLE_BIT[a];
            if (strcmp(v.items[i], FH_BLOCK_WORD[a]) == 0)
                bits |= FH_BLOCK_BIT[a];
        }
    str_vector_exit(&v);
    return bits ? int(bits) : -1;
}

// The result lives in one static buffer that the next call overwrites. Words are joined with a
// bar, not the comma that file_hash_str2flag splits at, so a text of several words does not
// convert back.
const char *file_hash_flag2str(uint32_t mode)
{
    static char buf[512];
    buf[0] = 0;
    for (int a = 0; a < FH_ALGS; a++)
        if (mode & FH_WHOLE_BIT[a])
            strcat_printf(buf, sizeof buf, "%s|", FH_WHOLE_WORD[a]);
    for (int a = 0; a < FH_ALGS; a++)
        if (mode & FH_BLOCK_BIT[a])
            strcat_printf(buf, sizeof buf, "%s|", FH_BLOCK_WORD[a]);
    size_t l = strlen(buf);
    if (l)
        buf[l - 1] = 0;
    return buf;
}

// Expects a single bit; a combination or an unknown bit gives 0.
uint32_t file_hash_digest_size(uint32_t bit)
{
    int a = fh_index(bit);
    return a < 0 ? 0 : FH_DIGEST[a];
}
