// SGI volume header: block 0 with its magic, a word sum of 0 and sixteen
// partition slots; slot 10 is the whole volume.
#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpart/part_ctx.h"

#define DVH_MAGIC 0x0BE5A941u
#define DVH_PT_OFF 312
#define DVH_PT_COUNT 16
#define DVH_VOLUME_SLOT 10

int dvh_get_parts(part_ctx *ctx)
{
    uint8_t b[512];
    int r = part_read(ctx, 0, b, sizeof b);
    if (r != 0)
        return r;
    if (mem_get_u32(MEM_BE, b, 0) != DVH_MAGIC)
        return PART_NONE;
    uint32_t sum = 0;
    for (int i = 0; i < 128; i++)
        sum += mem_get_u32(MEM_BE, b, i * 4);
    if (sum != 0) {
        log_dbg(PART_TAG, "dvh checksum 0x%x != 0\n", sum);
        return PART_NONE;
    }
    for (int i = 0; i < DVH_PT_COUNT; i++) {
        int at = DVH_PT_OFF + i * 12;
        uint32_t blocks = mem_get_u32(MEM_BE, b, at);
        uint32_t first = mem_get_u32(MEM_BE, b, at + 4);
        if (i == DVH_VOLUME_SLOT || blocks == 0)
            continue;
        if (part_add(ctx, first, blocks, "") != 0)
            break;
    }
    return PART_FOUND;
}
