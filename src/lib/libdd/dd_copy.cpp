// The copy mode: read a block, pad it (conv=sync), swap its byte pairs over
// the stream (conv=swab), re-block it into obs-sized writes, write it.
// A block whose write fails stays pending: the next pass writes what was
// not written yet before it reads on, so nothing is read twice or lost.
#include "libdd/dd_copy.h"

#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libdd/dd_crypt.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_color.h"

namespace {

// Swaps byte pairs of the stream in buf[0..len). A byte left over from the
// previous block (carry >= 0) pairs with this block's first byte; an odd
// byte at the end waits for the next block. buf has room for len + 1 bytes.
// The bytes ready to write.
uint32_t dd_swab(uint8_t *buf, uint32_t len, int32_t *carry)
{
    if (len == 0)
        return 0;
    if (*carry >= 0) {
        // Output: b0, carry, b2, b1, b4, b3 ...: the odd places move up two.
        uint32_t total = len + 1;
        uint32_t ready = total & ~1u;
        int32_t next = (total & 1) ? buf[len - 1] : -1;
        // out[i] for odd i >= 3 is b[i - 2]; even places keep their byte.
        for (uint32_t i = (ready - 1) | 1; i >= 3; i -= 2)
            buf[i] = buf[i - 2];
        buf[1] = (uint8_t)*carry;
        *carry = next;
        return ready;
    }
    uint32_t ready = len & ~1u;
    *carry = (len & 1) ? buf[len - 1] : -1;
    for (uint32_t i = 0; i + 1 < ready; i += 2)
        std::swap(buf[i], buf[i + 1]);
    return ready;
}

// Moves len bytes from src through the output buffer; a full buffer is
// written. *taken is how many were moved (all of them on success).
int dd_reblock(dd_ctx *ctx, const uint8_t *src, uint32_t len, uint32_t *taken)
{
    uint32_t pos = 0;
    for (;;) {
        if (ctx->out_fill == (uint32_t)ctx->obs) {
            int r = dd_write_block(ctx, ctx->out_buf, ctx->out_fill, 0);
            if (r < 0) {
                *taken = pos;
                return r;
            }
            ctx->out_fill = 0;
        }
        if (pos >= len)
            break;
        uint32_t piece = std::min(len - pos, (uint32_t)ctx->obs - ctx->out_fill);
        memcpy(ctx->out_buf + ctx->out_fill, src + pos, piece);
        ctx->out_fill += piece;
        pos += piece;
    }
    *taken = len;
    return 0;
}

// Writes len bytes of in_buf from off; what a failed write leaves becomes
// the pending part.
int dd_emit(dd_ctx *ctx, uint32_t off, uint32_t len, int32_t packed_len)
{
    int r;
    uint32_t taken = 0;
    if (ctx->flags & DD_F_OBUF) {
        r = dd_reblock(ctx, ctx->in_buf + off, len, &taken);
    } else {
        r = len ? dd_write_block(ctx, ctx->in_buf + off, len, packed_len) : 0;
        taken = r < 0 ? 0 : len;
    }
    ctx->pend_off = off + taken;
    ctx->pend_len = len - taken;
    ctx->pend_packed = packed_len;
    return r;
}

// The part of the last block that a failed write left.
int dd_flush_pending(dd_ctx *ctx)
{
    if (ctx->pend_len == 0)
        return 0;
    return dd_emit(ctx, ctx->pend_off, ctx->pend_len, ctx->pend_packed);
}

}  // namespace

// Read-ahead: while the worker writes a block, one reader thread reads the
// next into a buffer of its own; the worker then swaps buffers. It only
// makes plain reads of a seekable input at the offsets the worker would use
// next; any other answer (an error, the end, a short read) is dropped and
// the worker reads that block itself, with every rule of dd_preadz_imp.
// A remote input keeps two blocks asked for, so its reader never waits for
// the worker's hand-off between blocks; after a read that was not whole the
// reader starts nothing more.
// Into an output with a device cipher, the reader also enciphers each block
// for the place the worker will write it to, into a buffer beside it: the
// cipher then runs beside the write of the block before. The worker writes
// that copy only when the block, its length and its place are still the
// ones it was made for; any other write is enciphered by the block layer.
// The slots form a ring of depth entries: only those have buffers.
constexpr int k_ahead_slots = 2;

struct dd_ahead_slot {
    uint8_t *buf = nullptr;
    uint8_t *enc = nullptr;  // the block enciphered for the output, or not
    int64_t off = -1;        // the block asked for
    int64_t enc_off = -1;    // the output offset enc holds it for; -1: none
    uint32_t len = 0;
    int result = 0;
    bool done = false;
};

struct dd_ahead {
    std::mutex mu;
    std::condition_variable cv;
    std::thread reader;
    bd_dev *dev = nullptr;
    bd_dev *out = nullptr;  // the output whose cipher the reader runs; null: none
    dd_ahead_slot slot[k_ahead_slots];
    // The worker's enciphered block: for cur_plain of cur_len bytes at
    // output offset cur_off of cur_out.
    uint8_t *enc_cur = nullptr;
    const uint8_t *cur_plain = nullptr;
    bd_dev *cur_out = nullptr;
    int64_t cur_off = -1;
    uint32_t cur_len = 0;
    int depth = 1;   // blocks kept asked for
    int head = 0;    // the oldest block asked for
    int count = 0;   // blocks asked for, read or not
    int next = 0;    // the next slot the reader reads into
    size_t room = 0;  // bytes of each buffer
    bool busy = false, quit = false;
};

namespace {

void dd_ahead_run(dd_ahead *a)
{
    std::unique_lock<std::mutex> l(a->mu);
    for (;;) {
        a->cv.wait(l, [a] { return a->quit || a->next != (a->head + a->count) % a->depth ||
                                   (a->count == a->depth && !a->slot[a->next].done); });
        if (a->quit)
            return;
        dd_ahead_slot *s = &a->slot[a->next];
        uint8_t *buf = s->buf, *enc = s->enc;
        uint32_t len = s->len;
        int64_t off = s->off, enc_off = s->enc_off;
        a->busy = true;
        l.unlock();
        int r = bd_pread(a->dev, buf, len, off);
        if (enc_off >= 0 && (r != (int)len || bd_encrypt_for_write(a->out, buf, enc, len, enc_off) != 0))
            enc_off = -1;
        l.lock();
        s->enc_off = enc_off;
        a->busy = false;
        s->result = r;
        s->done = true;
        a->next = (a->next + 1) % a->depth;
        if (r != (int)len) {
            // Nothing is read past a block that did not come whole.
            for (int i = 0; i < a->count; i++) {
                dd_ahead_slot *o = &a->slot[(a->head + i) % a->depth];
                if (!o->done) {
                    o->result = -1;
                    o->done = true;
                }
            }
            a->next = (a->head + a->count) % a->depth;
        }
        a->cv.notify_all();
    }
}

// Drops every block asked for once the reader has stopped touching the
// input, so the worker may read it itself.
void dd_ahead_drop(dd_ahead *a, std::unique_lock<std::mutex> &l)
{
    for (int i = 0; i < a->count; i++) {
        dd_ahead_slot *o = &a->slot[(a->head + i) % a->depth];
        if (!o->done && !(a->busy && a->next == (a->head + i) % a->depth)) {
            o->result = -1;
            o->done = true;
        }
    }
    a->cv.wait(l, [a] { return !a->busy; });
    a->count = 0;
    a->next = a->head;
}

// Waits for the oldest block asked for, if any; true when it is the one at
// off of len bytes, read whole: its data is then in *buf (buffers swapped).
bool dd_ahead_take(dd_ahead *a, int64_t off, uint32_t len, uint8_t **buf)
{
    std::unique_lock<std::mutex> l(a->mu);
    if (a->count == 0)
        return false;
    dd_ahead_slot *s = &a->slot[a->head];
    a->cv.wait(l, [s] { return s->done; });
    bool good = s->off == off && s->len == len && s->result == (int)len;
    if (!good) {
        dd_ahead_drop(a, l);
        return false;
    }
    std::swap(*buf, s->buf);
    std::swap(a->enc_cur, s->enc);
    a->cur_plain = *buf;
    a->cur_len = len;
    a->cur_off = s->enc_off;
    a->cur_out = a->out;
    s->done = false;
    a->head = (a->head + 1) % a->depth;
    a->count--;
    a->cv.notify_all();
    return true;
}

// Asks for the block at off unless it already is: blocks are asked for in
// the order the worker reads them. out_off: where the worker will write it,
// when the reader enciphers it for the output (-1: not).
void dd_ahead_ask(dd_ahead *a, int64_t off, uint32_t len, int64_t out_off)
{
    std::lock_guard<std::mutex> l(a->mu);
    for (int i = 0; i < a->count; i++) {
        const dd_ahead_slot &o = a->slot[(a->head + i) % a->depth];
        if (o.off == off)
            return;
    }
    if (a->count >= a->depth)
        return;
    dd_ahead_slot *s = &a->slot[(a->head + a->count) % a->depth];
    s->off = off;
    s->len = len;
    s->enc_off = a->out != nullptr && s->enc != nullptr ? out_off : -1;
    s->done = false;
    a->count++;
    a->cv.notify_all();
}

// The length of the read at off after *records blocks, as dd_read_len
// gives it then: never more than the worker would read itself (count, the
// input's end). The records are moved past it.
uint32_t dd_ahead_len_at(const dd_ctx *ctx, int64_t off, int64_t *records)
{
    int64_t n = ctx->rd_unit ? ctx->rd_unit : ctx->bs;
    if (ctx->in_end >= 0)
        n = std::min<int64_t>(n, ctx->in_end - off);
    if (ctx->count_limit != -1) {
        int64_t left = ctx->count_limit - *records;
        if (left < n / ctx->bs + (n % ctx->bs ? 1 : 0))
            n = std::min<int64_t>(n, left * (int64_t)ctx->bs);
    }
    if (n <= 0)
        return 0;
    *records += n / ctx->bs + (n % ctx->bs ? 1 : 0);
    return (uint32_t)n;
}

// Asks for the next blocks the worker will read, as deep as the input
// allows, only from an input that is read at offsets. out_next: where the
// output goes on after the block in hand (each block read is written whole
// where the one before ended).
void dd_ahead_plan(dd_ctx *ctx, int64_t out_next)
{
    dd_ahead *a = ctx->ahead;
    int64_t off = ctx->in_off;
    int64_t records = ctx->records_in_full + ctx->records_in_partial;
    for (int i = 0; i < a->depth; i++) {
        uint32_t len = dd_ahead_len_at(ctx, off, &records);
        if (len == 0)
            return;
        dd_ahead_ask(a, off, len, out_next + (off - ctx->in_off));
        off += len;
    }
}

// Whether the reader may encipher for the output: each block is written as
// it was read (no data cipher, padding, swapping or re-blocking), into an
// output with a device cipher, through plain writes.
bool dd_ahead_enciphers(const dd_ctx *ctx)
{
    return ctx->out_dev != NULL && ctx->out_dev->cipher != NULL && ctx->cipher == NULL &&
           !(ctx->flags & (DD_F_SYNC | DD_F_SWAB | DD_F_OBUF));
}

}  // namespace

// A plain copy from a local or remote file or disk, or from an image whose
// driver reads ahead, of known size: nothing reads through the
// damaged-sector rules, nothing depends on where one read ends. A remote
// read or an image read gives whole blocks up to the end like a local one.
static bool dd_copy_plain_input(const dd_ctx *ctx)
{
    int type = ctx->in_dev != NULL ? bd_dev_drv_type(ctx->in_dev) : -1;
    bool ahead = type == BD_DRV_FILE || type == BD_DRV_VZSD || (bd_dev_drv_caps(ctx->in_dev) & BD_DRV_CAP_READ_AHEAD);
    return ctx->mode == DD_MODE_COPY && !ctx->pack.on && ahead &&
           ctx->in_size > 0 && ctx->in_end >= 0 &&
           ctx->in_size_kind != BLOCK_SIZE_UNLIMITED && !(ctx->flags & (DD_F_BAD_READ | DD_F_NOERROR));
}

int dd_copy_plan(dd_ctx *ctx)
{
    ctx->rd_unit = ctx->bs;
    if (!dd_copy_plain_input(ctx))
        return 0;
    // Small blocks go in batches of whole blocks where every block is
    // read, written and counted as on its own: a regular file gives whole
    // blocks up to its end, and no padding, swapping, re-blocking or sync
    // per block is asked for.
    // The data cipher numbers its units from where each block was read: a
    // batch would number them otherwise.
    if (ctx->bs < DD_BATCH_BYTES && !(ctx->flags & (DD_F_SYNC | DD_F_SWAB | DD_F_FSYNC | DD_F_OBUF)) &&
        ctx->cipher == NULL)
        ctx->rd_unit = DD_BATCH_BYTES / ctx->bs * ctx->bs;
    // Small reads cost more to hand over than to make.
    if (ctx->rd_unit >= DD_BATCH_BYTES)
        dd_ahead_start(ctx);
    return 0;
}

// The buffers of the enciphered blocks, made the first time a pass needs
// them; false without them (the block layer then enciphers every write).
static bool dd_ahead_enc_room(dd_ahead *a, bool want)
{
    if (!want)
        return false;
    if (a->enc_cur == NULL)
        a->enc_cur = static_cast<uint8_t *>(os_malloc_align(a->room + 4096, 4096));
    for (int i = 0; i < a->depth; i++)
        if (a->slot[i].enc == NULL)
            a->slot[i].enc = static_cast<uint8_t *>(os_malloc_align(a->room + 4096, 4096));
    bool ok = a->enc_cur != NULL;
    for (int i = 0; i < a->depth; i++)
        ok = ok && a->slot[i].enc != NULL;
    return ok;
}

const void *dd_ahead_enciphered(dd_ctx *ctx, const void *buf, uint32_t len)
{
    dd_ahead *a = ctx->ahead;
    if (a == NULL || a->cur_off < 0 || a->cur_plain != buf || a->cur_len != len || a->cur_off != ctx->out_off ||
        a->cur_out != ctx->out_dev || ctx->out_dev == NULL)
        return NULL;
    return a->enc_cur;
}

int dd_ahead_start(dd_ctx *ctx)
{
    if (ctx->ahead == NULL) {
        auto *a = new (std::nothrow) dd_ahead();
        if (a == NULL)
            return 0;
        size_t room = ctx->bs < DD_BATCH_BYTES ? DD_BATCH_BYTES : ctx->bs;
        // The network and unpacking of a remote read take longer than the
        // hand-off between blocks.
        a->depth = bd_dev_drv_type(ctx->in_dev) == BD_DRV_VZSD ? k_ahead_slots : 1;
        for (int i = 0; i < a->depth; i++) {
            a->slot[i].buf = static_cast<uint8_t *>(os_malloc_align(room + 4096, 4096));
            if (a->slot[i].buf == NULL) {
                for (int j = 0; j < i; j++)
                    os_free_align(a->slot[j].buf);
                delete a;
                return 0;
            }
        }
        a->room = room;
        ctx->ahead = a;
    }
    dd_ahead *a = ctx->ahead;
    a->dev = ctx->in_dev;
    a->out = dd_ahead_enc_room(a, dd_ahead_enciphers(ctx)) ? ctx->out_dev : NULL;
    a->cur_off = -1;
    a->quit = a->busy = false;
    a->head = a->count = a->next = 0;
    try {
        a->reader = std::thread(dd_ahead_run, a);
    } catch (...) {
        return 0;  // reads stay in the worker
    }
    return 0;
}

void dd_ahead_stop(dd_ctx *ctx)
{
    dd_ahead *a = ctx->ahead;
    if (a == NULL || !a->reader.joinable())
        return;
    {
        std::lock_guard<std::mutex> l(a->mu);
        a->quit = true;
        a->cv.notify_all();
    }
    a->reader.join();
    a->head = a->count = a->next = 0;
    a->dev = a->out = a->cur_out = NULL;
    a->cur_off = -1;
}

void dd_ahead_free(dd_ctx *ctx)
{
    dd_ahead_stop(ctx);
    if (ctx->ahead) {
        for (dd_ahead_slot &s : ctx->ahead->slot) {
            os_free_align(s.buf);
            os_free_align(s.enc);
        }
        os_free_align(ctx->ahead->enc_cur);
        delete ctx->ahead;
        ctx->ahead = NULL;
    }
}

int dd_read_block(dd_ctx *ctx, int32_t *packed_len)
{
    uint32_t n = dd_read_len(ctx);
    if (n == 0)
        return 0;
    dd_ahead *a = ctx->ahead;
    if (a && a->reader.joinable() && dd_ahead_take(a, ctx->in_off, n, &ctx->in_buf)) {
        if (!(ctx->flags & DD_F_OBUF))
            ctx->out_buf = ctx->in_buf;
        return (int)n;
    }
    // What the worker reads itself is enciphered by the block layer.
    if (a)
        a->cur_off = -1;
    if (n > ctx->bs) {
        // A batch: any answer but data (an error, the end) goes back to the
        // first block alone, read with every rule, so a damaged block is
        // filled as on its own.
        int r = bd_pread(ctx->in_dev, ctx->in_buf, n, ctx->in_off);
        if (r > 0 && r <= (int)n)
            return r;
        n = ctx->bs;
    }
    dd_side in;
    dd_side_info(ctx, 1, &in);
    return dd_preadz_imp(ctx, &in, ctx->in_buf, n, ctx->in_off, packed_len);
}

int dd_copy_step(dd_ctx *ctx)
{
    int r = dd_flush_pending(ctx);
    if (r < 0)
        return r;
    int n = dd_read_block(ctx, &ctx->packed_len);
    if (n <= 0)
        return n;
    uint32_t wlen = (uint32_t)n;
    bool packed = ctx->packed_len != 0;
    if (dd_crypt_data(ctx, ctx->in_off, ctx->in_buf, wlen) != 0)
        return DD_ERR_GENERAL;
    if (!packed && wlen < ctx->bs && (ctx->flags & DD_F_SYNC)) {
        memset(ctx->in_buf + wlen, 0, ctx->bs - wlen);
        wlen = ctx->bs;
    }
    if (!packed && (ctx->flags & DD_F_SWAB))
        wlen = dd_swab(ctx->in_buf, wlen, &ctx->swab_carry);
    // The block has left the input: a failed write keeps its rest pending.
    ctx->in_off += n;
    // A batch counts its blocks as if read one by one.
    ctx->records_in_full += (uint32_t)n / ctx->bs;
    if ((uint32_t)n % ctx->bs)
        ctx->records_in_partial++;
    // The next blocks are read while this one is written.
    if (ctx->ahead && ctx->ahead->reader.joinable())
        dd_ahead_plan(ctx, ctx->out_off + wlen);
    r = dd_emit(ctx, 0, wlen, ctx->packed_len);
    return r < 0 ? r : n;
}

static bool dd_input_complete(const dd_ctx *ctx)
{
    return ctx->in_size == 0 || ctx->in_end < 0 || ctx->in_off >= ctx->in_end || (ctx->in_soft_end && ctx->in_eof);
}

// End of the copy: what is pending, the odd byte of conv=swab, the partly
// filled output block; then the target is finished.
int dd_copy_end(dd_ctx *ctx, int ret)
{
    int r = dd_flush_pending(ctx);
    if (r < 0)
        return r;
    if (ctx->swab_carry >= 0) {
        // Kept in in_buf's spare byte past the block, so a failed write
        // leaves it pending like any other.
        ctx->in_buf[ctx->bs] = (uint8_t)ctx->swab_carry;
        ctx->swab_carry = -1;
        r = dd_emit(ctx, ctx->bs, 1, 0);
        if (r < 0)
            return r;
    }
    if (ctx->out_fill != 0) {
        // Kept on failure: a retried pass writes it again.
        r = dd_write_block(ctx, ctx->out_buf, ctx->out_fill, 0);
        if (r < 0)
            return r;
        ctx->out_fill = 0;
    }
    if (ret != 0 || !dd_input_complete(ctx))
        return ret;
    char show[URL_BUF_SIZE];
    dd_show_path(ctx->out_file, show, sizeof show);
    if (bd_dev_drv_type(ctx->out_dev) == BD_DRV_FILE) {
        // A plain file ends where the copy ends, unless the user asked to
        // keep the tail (notrunc); devices and pipes have no end to set.
        if ((ctx->flags & DD_F_NOTRUNC) || ctx->out_size_kind != BLOCK_SIZE_EXTENSIBLE)
            return ret;
        if (bd_truncate(ctx->out_dev, ctx->out_off) < 0) {
            os_color_fprintf(stderr, 8, "truncate [%s] error: %s\n", show, bd_last_error(ctx->out_dev));
            return DD_ERR_WRITE;
        }
        return ret;
    }
    // A driver with nothing to finish does not know the code.
    if (bd_ioctl(ctx->out_dev, BLOCK_SET_END, NULL, 0) < 0 && bd_last_errno(ctx->out_dev) != VERR_NOT_SUPPORTED) {
        os_color_fprintf(stderr, 8, "end of copy [%s] eno=%d error: %s\n", show, bd_last_errno(ctx->out_dev),
                         bd_last_error(ctx->out_dev));
        return dd_write_errno(bd_last_errno(ctx->out_dev), ctx->out_url_kind);
    }
    return ret;
}
