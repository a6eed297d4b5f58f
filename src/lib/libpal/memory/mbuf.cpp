/*
 * Hands out blocks of one preallocated area in two ways. The pool (mbuf2) just advances an index
 * until it is reset. The queue (mbuf) has its writer fill a block and commit it with a length, and
 * its reader take the oldest committed block and release it. Counters change under the mutex but
 * are also read without it, so they are stored with release and loaded with acquire order. Commit
 * and release each signal an event, and the waiting calls test the counters again after every
 * wake-up.
 */
#include "libpal/memory/mbuf.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// Pairs with store(): a thread that sees a new counter value also sees what the other thread wrote
// before storing it, such as the block's bytes and length.
size_t load(const size_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void store(size_t *p, size_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Waits on ev until ready() holds or ms runs out (-1: no limit). A stale
// signal must not cut the wait short, so the time left is recomputed.
template <typename F>
void wait_for(pcond *ev, int ms, F ready)
{
    // With ms 100 at clock 5000 the deadline is 5100; a stale wake-up at 5030 leaves 70 to wait.
    // With ms 0 ready() is tested once. Nothing is returned, so callers check the condition again
    // themselves.
    uint64_t deadline = ms < 0 ? 0 : os_monotonic_ms() + static_cast<uint64_t>(ms);
    while (!ready()) {
        int left = -1;
        if (ms >= 0) {
            uint64_t now = os_monotonic_ms();
            if (now >= deadline)
                return;
            left = static_cast<int>(deadline - now);
        }
        if (pcond_wait(ev, left) == -1)
            return;
    }
}

}  // namespace

// Rounds up for memory and down for use: all_size 10 with block_size 4 gives nblocks 3 and 12
// bytes of data, but max_idx 2, so two blocks are handed out. An all_size below block_size gives a
// pool that hands out none.
mbuf2 *mbuf2_init(size_t all_size, size_t block_size)
{
    PL_CHK_ASSERT(all_size>2, NULL);
    PL_CHK_ASSERT(block_size>0, NULL);
    size_t nblocks = all_size / block_size + (all_size % block_size != 0);
    // The first test keeps the record plus its descriptors from wrapping, the second the data
    // area.
    if (nblocks > (SIZE_MAX - sizeof(mbuf2)) / sizeof(mbuf2_blk) ||
        nblocks > SIZE_MAX / block_size) {
        log_err("pal", "all_size=%zu block_size=%zu too large\n", all_size, block_size);
        return NULL;
    }
    mbuf2 *ctx = static_cast<mbuf2 *>(os_zalloc(sizeof(mbuf2) + nblocks * sizeof(mbuf2_blk)));
    if (ctx == NULL)
        return NULL;
    ctx->data = static_cast<uint8_t *>(os_malloc(nblocks * block_size));
    if (ctx->data == NULL) {
        os_free(ctx);
        return NULL;
    }
    ctx->block_size = block_size;
    ctx->max_idx = all_size / block_size;
    ctx->nblocks = nblocks;
    ctx->desc = reinterpret_cast<mbuf2_blk *>(ctx + 1);
    return ctx;
}

void mbuf2_exit(mbuf2 *ctx)
{
    if (ctx == NULL)
        return;
    os_free(ctx->data);
    os_free(ctx);
}

// Only the index goes back. Descriptors and data keep their contents, and blocks handed out
// earlier will be handed out again, so the caller must be done with them.
void mbuf2_reset(mbuf2 *ctx)
{
    PL_CHK_ASSERT_V(ctx!=NULL);
    ctx->alloc_idx = 0;
}

// The index is a plain field changed without mutex or atomics, so only one thread at a time may
// take blocks from a pool. The user words are not cleared and may hold values from before a reset.
mbuf2_blk *mbuf2_get_block(mbuf2 *ctx)
{
    PL_CHK_ASSERT(ctx!=NULL, NULL);
    PL_CHK_ASSERT(ctx->alloc_idx<ctx->max_idx, NULL);
    mbuf2_blk *d = &ctx->desc[ctx->alloc_idx];
    d->block = ctx->data + ctx->alloc_idx * ctx->block_size;
    ctx->alloc_idx++;
    return d;
}

// Whole blocks only: all_size 10 with block_size 4 gives a queue of 2 and leaves the last 2 bytes
// unused.
mbuf *mbuf_init(size_t all_size, size_t block_size)
{
    PL_CHK_ASSERT(all_size>2, NULL);
    PL_CHK_ASSERT(block_size>0, NULL);
    size_t max_queue_size = all_size / block_size;
    if (max_queue_size == 0) {
        log_err("pal", "max_queue_size=%d <=0 error\n", 0);
        return NULL;
    }
    if (max_queue_size > (SIZE_MAX - sizeof(mbuf)) / sizeof(size_t))
        return NULL;
    mbuf *ctx = static_cast<mbuf *>(os_zalloc(sizeof(mbuf) + max_queue_size * sizeof(size_t)));
    if (ctx == NULL)
        return NULL;
    ctx->data = static_cast<uint8_t *>(os_malloc(all_size));
    ctx->mutex = mutex_malloc();
    ctx->data_ev = pcond_new();
    ctx->space_ev = pcond_new();
    if (ctx->data == NULL || ctx->mutex == NULL || ctx->data_ev == NULL || ctx->space_ev == NULL) {
        mbuf_exit(ctx);
        return NULL;
    }
    ctx->all_size = all_size;
    ctx->block_size = block_size;
    ctx->max_queue_size = max_queue_size;
    ctx->lens = reinterpret_cast<size_t *>(ctx + 1);
    return ctx;
}

int mbuf_exit(mbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    pcond_free(h->space_ev);
    pcond_free(h->data_ev);
    mutex_free(h->mutex);
    os_free(h->data);
    os_free(h);
    return 0;
}

// Block 0 is next for both sides afterwards, so neither may still be using a block pointer;
// mbuf_wait_empty tells the writer when the reader has released everything.
void mbuf_reset(mbuf *h)
{
    PL_CHK_ASSERT_V(h!=NULL);
    mutex_lock(h->mutex);
    store(&h->used, 0);
    store(&h->read_count, 0);
    store(&h->write_count, 0);
    pcond_reset(h->data_ev);
    pcond_reset(h->space_ev);
    mutex_unlock(h->mutex);
}

// Reserves nothing: until mbuf_alloc_unref commits, repeated calls return the same block. With 3
// blocks all written and released, used is 0 but write_count is 3, so the result is still NULL.
void *mbuf_get_write_block(mbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, NULL);
    size_t wc = load(&h->write_count);
    if (load(&h->used) >= h->max_queue_size || wc >= h->max_queue_size)
        return NULL;
    return h->data + wc * h->block_size;
}

int mbuf_alloc_unref(mbuf *h, size_t size)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    mbuf *ctx = h;
    PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
    mutex_lock(h->mutex);
    size_t wc = h->write_count;
    if (wc >= h->max_queue_size || h->used >= h->max_queue_size) {
        // nothing was handed out for this commit
        mutex_unlock(h->mutex);
        log_err("pal", "commit without a free block: write_count=%zu used=%zu\n", wc, h->used);
        return -1;
    }
    // Every block keeps its own length: a batch may hold several short ones.
    h->lens[wc] = size;
    store(&h->used, h->used + 1);
    // Stored after the length, since the reader looks at write_count without the mutex and reads
    // lens as soon as the count has grown.
    store(&h->write_count, wc + 1);
    mutex_unlock(h->mutex);
    pcond_signal(h->data_ev);
    return 0;
}

int mbuf_write(mbuf *h, const void *block, size_t size)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    mbuf *ctx = h;
    PL_CHK_ASSERT(block!=NULL, -1);
    PL_CHK_ASSERT(size>0 && size<=ctx->block_size, -1);
    void *dst = mbuf_get_write_block(h);
    if (dst == NULL)
        return -1;
    memcpy(dst, block, size);
    return mbuf_alloc_unref(h, size);
}

// Waits for a release, which does not bring back area. With 3 blocks written and 1 released the
// queue is not full, so the wait ends at once and mbuf_write returns -1 until a reset.
int mbuf_write_wait(mbuf *h, const void *block, size_t size, int ms)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    wait_for(h->space_ev, ms, [h] { return !mbuf_is_full(h); });
    if (mbuf_is_full(h))
        return -1;
    return mbuf_write(h, block, size);
}

int mbuf_is_empty(mbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, 1);
    mutex_lock(h->mutex);
    int r = h->read_count >= h->write_count;
    mutex_unlock(h->mutex);
    return r;
}

int mbuf_is_full(mbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    mutex_lock(h->mutex);
    int r = h->used >= h->max_queue_size;
    mutex_unlock(h->mutex);
    return r;
}

int mbuf_wait_empty(mbuf *h, int ms)
{
    PL_CHK_ASSERT(h!=NULL, 0);
    wait_for(h->space_ev, ms, [h] { return mbuf_is_empty(h) != 0; });
    return mbuf_is_empty(h);
}

// Does not consume: the same block comes back until mbuf_read_done moves read_count on. len may be
// NULL.
void *mbuf_get_read_block(mbuf *h, size_t *len)
{
    PL_CHK_ASSERT(h!=NULL, NULL);
    size_t rc = load(&h->read_count);
    if (rc >= load(&h->write_count))
        return NULL;
    if (len != NULL)
        *len = h->lens[rc];
    return h->data + rc * h->block_size;
}

int mbuf_read_done(mbuf *h)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    mutex_lock(h->mutex);
    if (h->read_count >= h->write_count) {
        mutex_unlock(h->mutex);
        log_err("pal", "release without an unread block: read_count=%zu\n", h->read_count);
        return -1;
    }
    store(&h->used, h->used - 1);
    store(&h->read_count, h->read_count + 1);
    mutex_unlock(h->mutex);
    pcond_signal(h->space_ev);
    return 0;
}

void *mbuf_read_block_wait(mbuf *h, size_t *len, int ms)
{
    PL_CHK_ASSERT(h!=NULL, NULL);
    wait_for(h->data_ev, ms,
             [h] { return load(&h->read_count) < load(&h->write_count); });
    return mbuf_get_read_block(h, len);
}

// buf must hold a full block however short the next one is: with block_size 4096, a len of 100
// gives -1 even if 10 bytes are waiting.
int64_t mbuf_read_wait(mbuf *h, void *buf, size_t len, int ms)
{
    PL_CHK_ASSERT(h!=NULL, -1);
    mbuf *ctx = h;
    PL_CHK_ASSERT(buf!=NULL, -1);
    PL_CHK_ASSERT(len>=ctx->block_size, -1);
    size_t n = 0;
    void *src = mbuf_read_block_wait(h, &n, ms);
    if (src == NULL)
        return 0;
    memcpy(buf, src, n);
    // Released only after the copy, because a writer in mbuf_wait_empty may then go on to reset
    // the queue and overwrite the block.
    mbuf_read_done(h);
    return static_cast<int64_t>(n);
}
