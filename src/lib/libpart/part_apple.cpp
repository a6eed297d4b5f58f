// Apple partition map: a driver descriptor ("ER") with the map's block
// size, then one "PM" entry per block, the first giving their number.
#include <string.h>

#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpart/part_ctx.h"

#define APPLE_DDR_MAGIC 0x4552
#define APPLE_PM_MAGIC 0x504D

int apple_get_parts(part_ctx *ctx)
{
    uint8_t b[512];
    int r = part_read(ctx, 0, b, 4);
    if (r != 0)
        return r;
    uint16_t magic = mem_get_u16(MEM_BE, b, 0);
    if (magic != APPLE_DDR_MAGIC) {
        log_dbg(PART_TAG, "bad magic (found 0x%x; wanted 0x%x)\n", magic, APPLE_DDR_MAGIC);
        return PART_NONE;
    }
    uint32_t bs = mem_get_u16(MEM_BE, b, 2);
    // Map entries sit one block apart: a block size of 0 would read the
    // descriptor again and again.
    if (bs < 512 || (bs & (bs - 1)) != 0) {
        log_warn(PART_TAG, "apple map block size %u invalid: not used\n", bs);
        return PART_NONE;
    }
    log_dbg(PART_TAG, "size(grub_apple_part)=%d\n", 512);
    uint64_t blocks = ctx->size / bs;
    uint64_t count = 1;
    for (uint64_t i = 0; i < count; i++) {
        if (i + 1 >= blocks || i >= LIBPART_MAX_ENTRIES) {
            log_warn(PART_TAG, "apple map of %llu entries reaches past the disk: ends at %llu\n",
                     (unsigned long long)count, (unsigned long long)i);
            break;
        }
        r = part_read(ctx, (uint64_t)bs * (i + 1), b, sizeof b);
        if (r == PART_NONE)
            break;
        if (r != 0)
            return r;
        magic = mem_get_u16(MEM_BE, b, 0);
        if (magic != APPLE_PM_MAGIC) {
            log_dbg(PART_TAG, "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)i, magic, APPLE_PM_MAGIC);
            break;
        }
        if (i == 0)
            count = mem_get_u32(MEM_BE, b, 4);
        char name[33];
        memcpy(name, b + 16, 32);
        name[32] = '\0';
        uint64_t first = mem_get_u32(MEM_BE, b, 8);
        uint64_t len = mem_get_u32(MEM_BE, b, 12);
        if (part_add(ctx, first * bs / ctx->sector_bytes, len * bs / ctx->sector_bytes, name) != 0)
            break;
    }
    return PART_NONE;  // the entries found tell
}
