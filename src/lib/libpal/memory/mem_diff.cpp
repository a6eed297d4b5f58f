/*
 * Compares byte ranges piece by piece and lists where they differ, one entry per block or per byte
 * as the flag chose at creation. Both compare calls go through mem_diff_record, which hands a
 * differing block to mem_diff_add_bs or scans it with mem_diff_bytes. The context carries state
 * between calls: count goes on rising after the list is full, and ret remembers the outcome, where
 * a failed allocation outranks a difference or the limit.
 */
#include "libpal/memory/mem_diff.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// Index of the first differing byte at or after i, or n when none.
size_t mem_diff_next(const uint8_t *a, const uint8_t *b, size_t i, size_t n)
{
    // Skips equal stretches eight bytes at a time; memcpy allows unaligned addresses. If byte 13
    // is the first to differ, the word at 0 passes, the word at 8 stops the loop, and the byte
    // loop walks from 8 to 13.
    while (i + 8 <= n) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            break;
        i += 8;
    }
    while (i < n && a[i] == b[i])
        i++;
    return i;
}

// An entry could not be kept: the list is incomplete, which later
// differences must not hide.
void mem_diff_set_found(mem_diff *ctx)
{
    if (ctx->ret != MDIFF_RET_NOMEM)
        ctx->ret = MDIFF_RET_DIFF;
}

// Called after an entry was kept; -4 when the limit stops the job.
int mem_diff_check_limit(mem_diff *ctx)
{
    // The entry just kept is already in count, so limit 3 fills the list at the third difference,
    // and limit 0 still keeps one entry.
    if (static_cast<int64_t>(ctx->count) >= ctx->limit) {
        ctx->full = 1;
        if (ctx->flag & MDIFF_STOP_AT_LIMIT) {
            if (ctx->ret != MDIFF_RET_NOMEM)
                ctx->ret = MDIFF_RET_LIMIT;
            return MDIFF_RET_LIMIT;
        }
    }
    return 0;
}

int mem_diff_bytes(mem_diff *ctx, uint64_t offset, const uint8_t *a, const uint8_t *b,
                   size_t n)
{
    for (size_t i = mem_diff_next(a, b, 0, n); i < n; i = mem_diff_next(a, b, i + 1, n)) {
        ctx->count++;
        // A full list ends the storing, not the counting, so the scan goes on to the end of the
        // range.
        if (ctx->full)
            continue;
        auto *it = static_cast<mem_diff_byte_item *>(lbuf_slab_malloc0(ctx->items));
        if (it == NULL) {
            ctx->ret = MDIFF_RET_NOMEM;
            return MDIFF_RET_NOMEM;
        }
        it->offset = offset + i;
        it->a = a[i];
        it->b = b[i];
        mem_diff_set_found(ctx);
        if (mem_diff_check_limit(ctx) != 0)
            return MDIFF_RET_LIMIT;
    }
    return 0;
}

// Unequal lengths give -2 before anything is compared or counted. known spares byte mode the
// memcmp, as its scan finds nothing in equal ranges anyway; block mode compares regardless,
// because it has no scan to catch an equal block.
int mem_diff_record(mem_diff *ctx, uint64_t offset, const void *a, size_t a_len,
                    const void *b, size_t b_len, bool known)
{
    PL_CHK_ASSERT(ctx != NULL, MDIFF_RET_NOMEM);
    if (a_len != b_len) {
        ctx->ret = MDIFF_RET_UNEQUAL;
        return MDIFF_RET_UNEQUAL;
    }
    PL_CHK_ASSERT((a != NULL && b != NULL) || a_len == 0, MDIFF_RET_NOMEM);
    const auto *pa = static_cast<const uint8_t *>(a);
    const auto *pb = static_cast<const uint8_t *>(b);
    if (ctx->flag & MDIFF_BS_MODE) {
        if (a_len > 0 && memcmp(pa, pb, a_len) != 0)
            return mem_diff_add_bs(ctx, offset, a_len);
    } else if (a_len > 0 && (known || memcmp(pa, pb, a_len) != 0)) {
        int rc = mem_diff_bytes(ctx, offset, pa, pb, a_len);
        if (rc != 0)
            return rc;
    }
    // Not reached when the byte scan stops early, so end_offset then still marks the previous
    // range; block mode moves it in mem_diff_add_bs, ahead of the limit check.
    ctx->end_offset = offset + a_len;
    return 0;
}

}  // namespace

mem_diff *mem_diff_new(uint32_t flag, int32_t limit)
{
    mem_diff *ctx = static_cast<mem_diff *>(os_zalloc(sizeof(mem_diff)));
    if (ctx == NULL)
        return NULL;
    ctx->flag = flag;
    ctx->limit = limit;
    lbuf_param param{};
    param.name = "mem_diff";
    // The slot size follows the mode, so flag must not change while the list lives: a byte entry
    // would run past a slot sized for a block entry.
    param.item_size = (flag & MDIFF_BS_MODE) ? sizeof(mem_diff_bs_item)
                                             : sizeof(mem_diff_byte_item);
    ctx->items = lbuf_new(&param);
    if (ctx->items == NULL) {
        os_free(ctx);
        return NULL;
    }
    return ctx;
}

int mem_diff_free(mem_diff *ctx)
{
    if (ctx == NULL)
        return 0;
    lbuf_free(ctx->items);
    os_free(ctx);
    return 0;
}

int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, size_t length)
{
    PL_CHK_ASSERT(ctx != NULL, MDIFF_RET_NOMEM);
    PL_ASSERT(ctx->flag & MDIFF_BS_MODE);
    ctx->count++;
    ctx->end_offset = offset + length;
    if (ctx->full)
        return 0;
    auto *it = static_cast<mem_diff_bs_item *>(lbuf_slab_malloc0(ctx->items));
    if (it == NULL) {
        ctx->ret = MDIFF_RET_NOMEM;
        return MDIFF_RET_NOMEM;
    }
    it->offset = offset;
    if (mem_diff_check_limit(ctx) != 0)
        return MDIFF_RET_LIMIT;
    mem_diff_set_found(ctx);
    return 0;
}

int mem_diff_cmp_buf(mem_diff *ctx, uint64_t offset, const void *a, size_t a_len,
                     const void *b, size_t b_len)
{
    return mem_diff_record(ctx, offset, a, a_len, b, b_len, false);
}

int mem_diff_add_buf(mem_diff *ctx, uint64_t offset, const void *a, size_t a_len,
                     const void *b, size_t b_len)
{
    return mem_diff_record(ctx, offset, a, a_len, b, b_len, true);
}

// Overwrites even a recorded allocation failure, which mem_diff_set_found would have kept.
int mem_diff_set_ret(mem_diff *ctx, int32_t code)
{
    PL_CHK_ASSERT(ctx != NULL, -1);
    ctx->ret = code;
    return 0;
}

int32_t mem_diff_get_ret(const mem_diff *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, MDIFF_RET_NOMEM);
    return ctx->ret;
}

lbuf *mem_diff_get_lbuf(const mem_diff *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, NULL);
    return ctx->items;
}

// Entries kept, not differences seen: with limit 3, no stop flag and ten differing bytes this
// gives 3, while mem_diff_get_count gives 10.
int32_t mem_diff_get_item_count(const mem_diff *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, 0);
    return static_cast<int32_t>(lbuf_get_count(ctx->items) & 0xffffffffu);
}

uint64_t mem_diff_get_count(const mem_diff *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, 0);
    return ctx->count;
}

uint64_t mem_diff_get_end_offset(const mem_diff *ctx)
{
    PL_CHK_ASSERT(ctx != NULL, 0);
    return ctx->end_offset;
}
