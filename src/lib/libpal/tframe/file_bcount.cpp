// Byte-value counting over a positional reader.
#include "libpal/tframe/file_bcount.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/dstr.h"

#define BC_TAG "pal"

namespace {

int os_reader(void *handle, void *buf, uint32_t len, int64_t off)
{
    ssize_t n = os_file_pread(static_cast<os_file *>(handle), buf, len, off);
    return n < 0 ? -1 : (int)n;
}

size_t blocks_of(const file_bcount_ctx *ctx, uint32_t len)
{
    return ((size_t)len + ctx->block_size - 1) / ctx->block_size;
}

// One block: the bytes read, fewer only where the reader ended (pipes and
// remote readers hand data over in pieces: only a read of 0 ends), or -1
// with the reason in the error record (the end of the reader before any
// byte is an error too: the caller asked for those bytes).
int read_block(file_bcount_ctx *ctx, void *buf, uint32_t want, int64_t off)
{
    uint32_t got = 0;
    while (got < want) {
        errno = 0;
        int n = ctx->pread(ctx->handle, static_cast<uint8_t *>(buf) + got, want - got, off + got);
        if (n > 0 && (uint32_t)n <= want - got) {
            got += (uint32_t)n;
            continue;
        }
        if (n == 0 && got > 0)
            return (int)got;
        if (n == 0) {
            ERRP_SET(ctx->errp, VERR_EOF, "read offset=%lld len=%u: %s", (long long)off, want, verr2str(VERR_EOF));
            return -1;
        }
        if (n > 0) {
            ERRP_SET(ctx->errp, VERR_READ_ERROR, "read offset=%lld gave %d bytes of %u", (long long)(off + got), n,
                     want - got);
            return -1;
        }
        if (ctx->os_reader) {
            int eno = errno;
            char text[256];
            ERRP_SET(ctx->errp, eno ? os_verr_get(eno) : VERR_READ_ERROR, "%s", os_errno_str_r(eno, text, sizeof text));
        } else {
            ctx->vperror(ctx->handle, ctx->errp);
        }
        return -1;
    }
    return (int)got;
}

// The end of the reader inside a range after some bytes ends the range.
bool ended_inside(const file_bcount_ctx *ctx, uint32_t done) { return done > 0 && ctx->errp->code == VERR_EOF; }

// ---- pool engine ----

int32_t cal_task(void *arg)
{
    auto *blk = static_cast<mbuf2_blk *>(arg);
    auto *ctx = reinterpret_cast<file_bcount_ctx *>(blk->user[1]);
    uint64_t mine[256] = {};
    file_bcount_update(mine, static_cast<const uint8_t *>(blk->block), (size_t)blk->user[0]);
    mutex_lock(ctx->lock);
    for (int i = 0; i < 256; i++)
        ctx->counters[i] += mine[i];
    mutex_unlock(ctx->lock);
    return 0;
}

int cal_thread_pool(file_bcount_ctx *ctx, int64_t off, uint32_t len)
{
    size_t need = blocks_of(ctx, len);
    if (ctx->area == nullptr) {
        ctx->area = mbuf2_init(need * ctx->block_size, ctx->block_size);
        if (ctx->area == nullptr) {
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
    }
    if (need > ctx->area->nblocks) {
        log_err(BC_TAG, "alloc_wait_wctx failed\n");
        ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "range of %u bytes is longer than the first one", len);
        return -1;
    }
    mbuf2_reset(ctx->area);
    int r = 0;
    for (uint32_t done = 0; done < len;) {
        uint32_t want = len - done < ctx->block_size ? len - done : ctx->block_size;
        mbuf2_blk *blk = mbuf2_get_block(ctx->area);
        if (blk == nullptr) {
            log_err(BC_TAG, "alloc_wait_wctx failed\n");
            r = -1;
            break;
        }
        int n = read_block(ctx, blk->block, want, off + done);
        if (n < 0) {
            r = ended_inside(ctx, done) ? 0 : -1;
            break;
        }
        blk->user[0] = (uintptr_t)n;
        blk->user[1] = reinterpret_cast<uintptr_t>(ctx);
        if (thead_ctx_create(ctx->pool, cal_task, blk) != 0)
            cal_task(blk);
        done += (uint32_t)n;
        ctx->last_len = done;
        if ((uint32_t)n < want)
            break;
    }
    // Also after a failure: no task may still count from the area when the
    // next call resets it.
    if (thread_pool_wait_idle(ctx->pool, ctx->wait_ms) != 0) {
        log_err(BC_TAG, "thread_pool_wait_idle timeout !!!\n");
        ERRP_SET(ctx->errp, VERR_TIMEOUT, NULL);
        ctx->broken = 1;
        return -1;
    }
    return r;
}

// ---- ring and inline engines ----

int32_t cal_thread(void *arg)
{
    auto *ctx = static_cast<file_bcount_ctx *>(arg);
    // It runs until the context closes: a short block only ends one call's
    // range, and the next call needs the thread again.
    while (ctx->stop.load() == 0) {
        size_t n = 0;
        void *blk = mbuf_read_block_wait(ctx->ring, &n, 1);
        if (blk == nullptr)
            continue;
        file_bcount_update(ctx->counters, static_cast<const uint8_t *>(blk), n);
        mbuf_read_done(ctx->ring);
    }
    return 0;
}

int ring_start(file_bcount_ctx *ctx, uint32_t len)
{
    size_t need = blocks_of(ctx, len);
    ctx->ring = need * ctx->block_size > 2 ? mbuf_init(need * ctx->block_size, ctx->block_size) : nullptr;
    if (ctx->ring != nullptr) {
        ctx->ring_blocks = need;
        ctx->thread = os_thread_init2("bcount_cal", cal_thread, ctx, 0, ctx->attr);
        if (ctx->thread != nullptr)
            return 0;
        mbuf_exit(ctx->ring);
        ctx->ring = nullptr;
    } else {
        log_err(BC_TAG, "mbuf_init(bs=%d) failed\n", (int)len);
    }
    ctx->plain = static_cast<uint8_t *>(os_malloc(ctx->block_size));
    if (ctx->plain == nullptr) {
        ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return 0;
}

// Until the counting thread has taken every block, at most wait_ms.
int ring_drain(file_bcount_ctx *ctx)
{
    const uint64_t start = os_monotonic_ms();
    while (!mbuf_wait_empty(ctx->ring, 1)) {
        if (ctx->stop.load() != 0)
            return -1;
        if (os_monotonic_ms() - start >= (uint64_t)ctx->wait_ms) {
            log_err(BC_TAG, "bcount_cal wait timeout !!!\n");
            ERRP_SET(ctx->errp, VERR_TIMEOUT, NULL);
            ctx->broken = 1;
            return -1;
        }
    }
    return 0;
}

int cal_loop(file_bcount_ctx *ctx, int64_t off, uint32_t len)
{
    if (ctx->ring == nullptr && ctx->plain == nullptr && ring_start(ctx, len) != 0)
        return -1;
    if (ctx->ring != nullptr) {
        if (blocks_of(ctx, len) > ctx->ring_blocks) {
            ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "range of %u bytes is longer than the first one", len);
            return -1;
        }
        mbuf_reset(ctx->ring);
    }
    int r = 0;
    for (uint32_t done = 0; done < len;) {
        uint32_t want = len - done < ctx->block_size ? len - done : ctx->block_size;
        void *blk = ctx->ring ? mbuf_get_write_block(ctx->ring) : ctx->plain;
        if (blk == nullptr) {
            ERRP_SET(ctx->errp, VERR_INTERNAL_ERROR, "no free block");
            r = -1;
            break;
        }
        int n = read_block(ctx, blk, want, off + done);
        if (n < 0) {
            r = ended_inside(ctx, done) ? 0 : -1;
            break;
        }
        if (ctx->ring)
            mbuf_alloc_unref(ctx->ring, (size_t)n);
        else
            file_bcount_update(ctx->counters, static_cast<const uint8_t *>(blk), (size_t)n);
        done += (uint32_t)n;
        ctx->last_len = done;
        if ((uint32_t)n < want)
            break;
    }
    if (ctx->ring != nullptr && ring_drain(ctx) != 0)
        return -1;
    return r;
}

bool parse_field(const char *s, size_t n, uint64_t *v)
{
    if (n == 0 || n > 16)
        return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        x = (x << 4) | (uint64_t)d;
    }
    *v = x;
    return true;
}

// Percentages of a total; a total of 0 gives 0, not 0/0.
double pct_of(uint64_t count, uint64_t total)
{
    return total == 0 ? 0.0 : (double)(int64_t)count / (double)(int64_t)total * 100.0;
}

void fill_stat(const uint64_t counts[257], file_bcount_stat *st)
{
    for (int i = 0; i < 256; i++)
        st->pct[i] = pct_of(counts[i], counts[256]);
    st->min_pct = st->max_pct = st->pct[0];
    st->max_pct_nonzero = st->pct[1];
    for (int i = 1; i < 256; i++) {
        if (st->pct[i] < st->min_pct)
            st->min_pct = st->pct[i];
        if (st->pct[i] > st->max_pct)
            st->max_pct = st->pct[i];
        if (i > 1 && st->pct[i] > st->max_pct_nonzero)
            st->max_pct_nonzero = st->pct[i];
    }
}

}  // namespace

void file_bcount_update(uint64_t counts[256], const uint8_t *buf, size_t len)
{
    // Four tables, so that runs of one value do not wait on one counter;
    // each stays below 2^32 within a slice.
    uint32_t t[4][256];
    while (len > 0) {
        size_t slice = len < ((size_t)1 << 30) ? len : ((size_t)1 << 30);
        memset(t, 0, sizeof t);
        size_t i = 0;
        for (; i + 32 <= slice; i += 32) {
            for (size_t k = 0; k < 32; k += 4) {
                t[0][buf[i + k]]++;
                t[1][buf[i + k + 1]]++;
                t[2][buf[i + k + 2]]++;
                t[3][buf[i + k + 3]]++;
            }
        }
        for (; i < slice; i++)
            t[0][buf[i]]++;
        for (int v = 0; v < 256; v++)
            counts[v] += (uint64_t)t[0][v] + t[1][v] + t[2][v] + t[3][v];
        buf += slice;
        len -= slice;
    }
}

file_bcount_ctx *file_bcount_open(const file_bcount_param *param, errp_rec *errp)
{
    if (param == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return nullptr;
    }
    if (param->pread != nullptr && param->vperror == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "a reader needs its error callback");
        return nullptr;
    }
    uint64_t saved[256] = {};
    // A count that cannot be resumed must not start again from 0 and then
    // be shown as the whole stream's.
    if (param->counters != nullptr && param->counters[0] != '\0' && file_bcount_parse(param->counters, saved) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid byte-count state");
        return nullptr;
    }
    auto *ctx = static_cast<file_bcount_ctx *>(os_zalloc(sizeof(file_bcount_ctx)));
    if (ctx == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return nullptr;
    }
    new (&ctx->stop) std::atomic<int32_t>(0);
    ctx->handle = param->handle;
    ctx->os_reader = param->pread == nullptr;
    ctx->pread = param->pread ? param->pread : os_reader;
    ctx->vperror = param->vperror;
    ctx->errp = errp;
    ctx->block_size = param->block_size ? param->block_size : FILE_BCOUNT_BLOCK_DEF;
    ctx->use_pool = param->use_pool;
    ctx->attr = param->attr;
    ctx->wait_ms = FILE_BCOUNT_WAIT_MS;
    memcpy(ctx->counters, saved, sizeof saved);
    if (ctx->use_pool) {
        thread_pool_param pp = {0, "bcount_thread_pool", param->attr};
        ctx->pool = thread_pool_init(&pp);
        ctx->lock = ctx->pool ? mutex_malloc() : nullptr;
        if (ctx->lock == nullptr) {
            log_err(BC_TAG, "thread_pool_init failed\n");
            ERRP_SET(errp, VERR_NO_MEMORY, "thread_pool_init failed");
            thread_ctx_exit(ctx->pool);
            os_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

int file_bcount_cal(file_bcount_ctx *ctx, int64_t off, uint32_t len)
{
    if (ctx == nullptr)
        return -1;
    if (ctx->broken) {
        ERRP_SET(ctx->errp, VERR_TIMEOUT, "an earlier count did not finish in time");
        return -1;
    }
    if (len == 0)
        return 0;
    if (off < 0) {
        ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "offset=%lld invalid", (long long)off);
        return -1;
    }
    // A failed call counts nothing, so that the range can be tried again.
    uint64_t before[256];
    memcpy(before, ctx->counters, sizeof before);
    ctx->last_len = 0;
    int r = ctx->use_pool ? cal_thread_pool(ctx, off, len) : cal_loop(ctx, off, len);
    if (r != 0 && !ctx->broken)
        memcpy(ctx->counters, before, sizeof before);
    return r;
}

uint32_t file_bcount_last_len(const file_bcount_ctx *ctx) { return ctx ? ctx->last_len : 0; }

int file_bcount_get_ctx(file_bcount_ctx *ctx, char *out, uint32_t size)
{
    if (ctx == nullptr || out == nullptr || size == 0)
        return -1;
    size_t at = 0;
    for (int i = 0; i < 256; i++) {
        int n = snprintf(out + at, size - at, i ? ",%llx" : "%llx", (unsigned long long)ctx->counters[i]);
        if (n < 0 || (size_t)n >= size - at) {
            out[0] = '\0';
            return -1;
        }
        at += (size_t)n;
    }
    return 0;
}

int file_bcount_close(file_bcount_ctx *ctx)
{
    if (ctx == nullptr)
        return 0;
    if (ctx->pool != nullptr) {
        thread_ctx_exit(ctx->pool);
        mbuf2_exit(ctx->area);
        mutex_free(ctx->lock);
    } else {
        os_free(ctx->plain);
        ctx->stop.store(1);
        if (ctx->thread != nullptr)
            os_thread_wait_kill_exit(ctx->thread, 1000, nullptr);
        if (ctx->ring != nullptr)
            mbuf_exit(ctx->ring);
    }
    os_free(ctx);
    return 0;
}

int file_bcount_parse(const char *text, uint64_t counts[256])
{
    if (text == nullptr)
        return -1;
    uint64_t v[256];
    const char *p = text;
    for (int i = 0; i < 256; i++) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (!parse_field(p, n, &v[i]) || (i < 255) != (end != nullptr))
            return -1;
        p = end ? end + 1 : p + n;
    }
    memcpy(counts, v, sizeof v);
    return 0;
}

char *file_bcount_table(const uint64_t counts[257])
{
    dstr *d = dstr_new();
    if (d == nullptr)
        return nullptr;
    bool ok = dstr_printf(d, "Hex\tDec\tChr\tNo\t%%\n") >= 0;
    for (int v = 0; ok && v < 256; v++)
        ok = dstr_printf(d, "%02X\t%d\t%c\t%llu\t%0.2f%%\n", v, v, v >= 32 && v <= 126 ? v : '.',
                         (unsigned long long)counts[v], pct_of(counts[v], counts[256])) >= 0;
    if (!ok) {
        dstr_free(d);
        return nullptr;
    }
    return dstr_detach(d);
}

char *file_bcount_print(const char *text)
{
    uint64_t c[257];
    if (file_bcount_parse(text, c) != 0)
        return nullptr;
    c[256] = 0;
    for (int i = 0; i < 256; i++)
        c[256] += c[i];
    return file_bcount_table(c);
}

int file_bcount_stat_str(const char *text, uint64_t counts[257], file_bcount_stat *st)
{
    if (counts == nullptr || st == nullptr || file_bcount_parse(text, counts) != 0)
        return -1;
    counts[256] = 0;
    for (int i = 0; i < 256; i++)
        counts[256] += counts[i];
    fill_stat(counts, st);
    return 0;
}

int file_bcount_stat_file(const char *path, uint32_t block_size, uint64_t counts[257], file_bcount_stat *st)
{
    if (path == nullptr || counts == nullptr || st == nullptr)
        return -1;
    os_file *f = os_file_open(path, OS_O_RDONLY);
    if (f == nullptr)
        return -1;
    errp_rec err = {};
    file_bcount_param p = {};
    p.handle = f;
    p.block_size = block_size;
    file_bcount_ctx *ctx = file_bcount_open(&p, &err);
    if (ctx == nullptr) {
        os_file_close(f);
        return -1;
    }
    int64_t size = os_file_size(f);
    for (int64_t off = 0; block_size != 0 && off < size;) {
        uint32_t n = size - off < (int64_t)block_size ? (uint32_t)(size - off) : block_size;
        file_bcount_cal(ctx, off, n);  // a bad block leaves the rest to count
        off += n;
    }
    memcpy(counts, ctx->counters, 256 * sizeof(uint64_t));
    counts[256] = size > 0 ? (uint64_t)size : 0;
    fill_stat(counts, st);
    file_bcount_close(ctx);
    os_file_close(f);
    return 0;
}
