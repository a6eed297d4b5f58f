/*
 * Writes a fill pattern over a range through the owner's write callback, or through os_file_pwrit
 * when none is set. pwritex_init prepares the buffer, pwritex_exec repeats it over the range and
 * pwritex_exit frees it; pwritex_write1 does a single write and makes its own buffer when the
 * present one is too small. Both ways of writing end in pwritex_put and share the context's one
 * buffer.
 */
#include "libpal/tframe/pwritex.h"

#include <errno.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"

namespace {

constexpr const char *PWX_TAG = "pal";

// Any failure comes back as -1, whatever negative value the callback gave. With report false the
// error record is left alone.
int pwritex_put(pwritex_ctx *ctx, void *handle, void *buf, uint32_t n, int64_t off, bool report)
{
    if (ctx->write != NULL) {
        int r = ctx->write(handle, buf, n, off);
        if (r < 0 && report) {
            PL_ASSERT_IMP(PWX_TAG, ctx->vperror != NULL, "ctx->vperror!=NULL");
            ctx->vperror(handle, ctx->errp);
        }
        return r < 0 ? -1 : r;
    }
    errno = 0;
    ssize_t r = os_file_pwrit(static_cast<os_file *>(handle), buf, n, off);
    if (r < 0 && report && ctx->errp)
        ERRP_SET(ctx->errp, os_verr_get(errno), "%s", os_errno_str());
    return r < 0 ? -1 : int(r);
}

} // namespace

int pwritex_init(pwritex_ctx *ctx, void *handle, int32_t fill, uint32_t buf_size)
{
    // Frees whatever buf and copy point to, so a new context must be zeroed before its first init.
    pwritex_exit(ctx);
    // An empty buffer would write nothing for ever.
    if (buf_size == 0) {
        if (ctx->errp)
            ERRP_SET(ctx->errp, VERR_INVALID_PARAMETER, "buffer size 0");
        return -1;
    }
    ctx->buf = static_cast<uint8_t *>(os_malloc(buf_size));
    if (ctx->buf == NULL) {
        if (ctx->errp)
            ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    ctx->handle = handle;
    ctx->fill = fill;
    ctx->buf_size = buf_size;
    ctx->held = -1;
    if (fill >= 0 && fill < PWRITEX_RANDOM)
        memset(ctx->buf, fill, buf_size);
    return 0;
}

int64_t pwritex_exec(pwritex_ctx *ctx, uint32_t len, int64_t off)
{
    if (ctx->buf == NULL) {
        if (ctx->errp)
            ERRP_SET(ctx->errp, VERR_WRONG_ORDER, "pattern writer not set up");
        return -1;
    }
    const bool random = ctx->fill == PWRITEX_RANDOM;
    // Random bytes are made anew for each piece, so a writer that changes them spoils nothing and
    // no copy is needed.
    const bool copy = ctx->write_changes_buf && !random;
    if (copy && ctx->copy == NULL) {
        ctx->copy = static_cast<uint8_t *>(os_malloc(ctx->buf_size));
        if (ctx->copy == NULL) {
            if (ctx->errp)
                ERRP_SET(ctx->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
    }
    const int64_t end = off + int64_t(len);
    int64_t total = 0;
    for (;;) {
        uint32_t piece = end - off < int64_t(ctx->buf_size) ? uint32_t(end - off) : ctx->buf_size;
        // Every piece gets bytes of its own.
        if (random)
            memory_random(ctx->buf, piece);
        uint8_t *src = ctx->buf;
        if (copy) {
            memcpy(ctx->copy, ctx->buf, piece);
            src = ctx->copy;
        }
        int n = pwritex_put(ctx, ctx->handle, src, piece, off, true);
        if (n < 0)
            return -1;
        total += n;
        // Catches a short write and also a normal last piece: with a 4096-byte buffer, 10000 bytes
        // go out as 4096, 4096 and 1808, and the 1808 stops here. A length of 8192 ends at the
        // offset test below.
        if (uint32_t(n) < ctx->buf_size)
            return total;
        off += n;
        if (off >= end)
            return total;
    }
}

int pwritex_exit(pwritex_ctx *ctx)
{
    os_free(ctx->buf);
    os_free(ctx->copy);
    ctx->buf = NULL;
    ctx->copy = NULL;
    ctx->buf_size = 0;
    return 0;
}

int pwritex_write1(pwritex_ctx *ctx, void *handle, int32_t fill, uint32_t len, int64_t off)
{
    if (ctx->buf == NULL || ctx->buf_size < len) {
        os_free(ctx->buf);
        ctx->buf = static_cast<uint8_t *>(safe_malloc(len ? len : 1));
        memset(ctx->buf, 0, len);
        ctx->buf_size = len;
        // The new buffer is all zero, so a fill of 0 can skip the memset below.
        ctx->held = 0;
    }
    if (fill == PWRITEX_RANDOM)
        memory_random(ctx->buf, len);
    else if (fill != ctx->held || ctx->write_changes_buf)
        memset(ctx->buf, fill, len);
    ctx->held = ctx->write_changes_buf ? -1 : fill;
    return pwritex_put(ctx, handle, ctx->buf, len, off, false);
}
