// The in-memory offset cache.
#include "libvzz/off_cache.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"

// Keeps, for each stride of data, the file position of the record that starts it, in an array that
// off_cache_init sizes once and zeroes. Positions come in one at a time through off_cache_set or
// as a whole table through off_cache_set_buf, and filled marks how far they reach. off_cache_get
// turns a data offset into the nearest known entry at or before it.
#define VZZ_TAG "vzz"

uint64_t off_cache_stride(uint32_t off_blksize, uint32_t block_len)
{
    if (block_len == 0)
        return 0;
    // The division drops the part block: 10 MiB with 4 MiB blocks gives 2 x 4 = 8 MiB.
    return (uint64_t)(off_blksize / block_len) * block_len;
}

int off_cache_init(off_cache *c, int64_t file_len, uint32_t off_blksize, uint32_t block_len)
{
    memset(c, 0, sizeof *c);
    uint64_t stride = off_cache_stride(off_blksize, block_len);
    if (stride == 0 || file_len < 0)
        return -1;
    // One entry per stride point the data reaches: counting by off_blksize
    // instead would miss the last points whenever the stride is shorter.
    uint64_t count = (uint64_t)file_len / stride + 1;
    if (count > SIZE_MAX / sizeof(off_cache_entry))
        return -1;
    c->entries = static_cast<off_cache_entry *>(os_calloc((size_t)count, sizeof(off_cache_entry)));
    if (c->entries == NULL)
        return -1;
    c->count = (int64_t)count;
    c->stride = stride;
    for (uint64_t i = 0; i < count; i++)
        c->entries[i].off = i * stride;
    // Entry 0 counts as settled with foff 0, so learning starts at entry 1.
    c->filled = 1;
    return 0;
}

int off_cache_free(off_cache *c)
{
    os_free(c->entries);
    c->entries = NULL;
    c->count = c->filled = 0;
    return 0;
}

// Takes only the position of the next unsettled entry; any other offset is ignored with 0, so the
// settled entries have no gap.
int off_cache_set(off_cache *c, uint64_t off, uint64_t foff)
{
    if (c->count == 0 || off == 0 || c->filled >= c->count)
        return 0;
    off_cache_entry *e = &c->entries[c->filled];
    if (e->off == off) {
        e->foff = foff;
        c->filled++;
    }
    return 0;
}

int off_cache_get(const off_cache *c, uint64_t off, off_cache_entry *out)
{
    out->off = out->foff = 0;
    if (c->count == 0 || off == 0 || c->stride == 0)
        return 0;
    uint64_t idx = off / c->stride;
    if (idx == 0)
        return 0;
    if (idx > (uint64_t)c->filled)
        idx = (uint64_t)c->filled;
    if (idx > (uint64_t)c->count - 1)
        idx = (uint64_t)c->count - 1;
    // Steps back over entries still 0; when none is known, out stays 0/0.
    for (uint64_t i = idx + 1; i-- > 0;) {
        if (c->entries[i].foff != 0) {
            *out = c->entries[i];
            return 0;
        }
    }
    return 0;
}

int off_cache_set_buf(off_cache *c, int mode, int32_t order, void *table, uint32_t len)
{
    if (c->count == 0)
        return 0;
    uint64_t n = len / 8;
    if (n + 1 > (uint64_t)c->count) {
        log_dbg(VZZ_TAG, "last_idx=%d max_idx=%d\n", (int)(n + 1), (int)c->count);
        return -2;
    }
    auto *t = static_cast<uint8_t *>(table);
    for (uint64_t j = 0; j < n; j++) {
        off_cache_entry *e = &c->entries[j + 1];
        int32_t at = (int32_t)(j * 8);
        switch (mode) {
        case OFF_CACHE_LOAD:
            e->foff = mem_get_u64(order, t, at);
            break;
        case OFF_CACHE_COMPARE: {
            uint64_t foff = mem_get_u64(order, t, at);
            if (foff != e->foff) {
                log_dbg(VZZ_TAG, "foff=%llx != eoff=%llx error\n", (unsigned long long)foff,
                        (unsigned long long)e->foff);
                return -2;
            }
            break;
        }
        case OFF_CACHE_STORE:
            mem_set_u64(order, t, at, e->foff);
            break;
        default:
            return -2;
        }
    }
    // A full pass settles entries 0 to n in each of the modes; a mismatch or unknown mode returns
    // before this.
    c->filled = (int64_t)n + 1;
    return 0;
}
