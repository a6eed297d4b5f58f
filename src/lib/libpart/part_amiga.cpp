// Amiga rigid disk block: "RDSK" in one of the first 15 sectors, then a
// linked list of "PART" blocks whose geometry gives each partition.
#include <string.h>

#include <set>

#include "liblog/log2.h"
#include "libpal/memory/mem_field.h"
#include "libpart/part_ctx.h"

#define AMIGA_SEARCH 15
#define AMIGA_END 0xFFFFFFFFu
#define AMIGA_LIST_OFF 28

uint32_t amiga_checksum(const uint8_t *block)
{
    uint32_t n = mem_get_u32(MEM_BE, block, 4);
    if (n > 128)
        n = 128;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i++)
        sum += mem_get_u32(MEM_BE, block, (int32_t)(i * 4));
    return sum;
}

namespace {

bool amiga_block_is(const uint8_t *b, const char *id) { return memcmp(b, id, 4) == 0 && amiga_checksum(b) == 0; }

// The first partition block of the rigid disk block, PART_NONE without one.
int amiga_find_rdsk(part_ctx *ctx, uint32_t *first)
{
    uint8_t b[512];
    for (uint64_t s = 0; s < AMIGA_SEARCH; s++) {
        int r = part_read(ctx, s * ctx->sector_bytes, b, sizeof b);
        if (r == PART_NONE)
            break;
        if (r != 0)
            return r;
        if (amiga_block_is(b, "RDSK")) {
            *first = mem_get_u32(MEM_BE, b, AMIGA_LIST_OFF);
            return *first == AMIGA_END ? PART_NONE : 0;
        }
    }
    return PART_NONE;
}

}  // namespace

int amiga_get_parts(part_ctx *ctx)
{
    log_dbg(PART_TAG, "sizeof(rdsk)=%d, sizeof(apart)=%d\n", 512, 512);
    uint32_t blk = 0;
    int r = amiga_find_rdsk(ctx, &blk);
    if (r != 0)
        return r;
    std::set<uint32_t> seen;
    uint8_t b[512];
    while (blk != AMIGA_END) {
        // A list that links back, or out of the disk, ends where it went wrong.
        if (!seen.insert(blk).second) {
            log_warn(PART_TAG, "amiga partition list links back to block %u: list ends\n", blk);
            return ctx->count ? PART_FOUND : PART_NONE;
        }
        if (blk >= ctx->sectors || seen.size() > LIBPART_MAX_ENTRIES) {
            log_warn(PART_TAG, "amiga partition block %u outside the disk: list ends\n", blk);
            return ctx->count ? PART_FOUND : PART_NONE;
        }
        r = part_read(ctx, (uint64_t)blk * ctx->sector_bytes, b, sizeof b);
        if (r == PART_NONE) {
            log_warn(PART_TAG, "amiga partition block %u outside the disk: list ends\n", blk);
            return ctx->count ? PART_FOUND : PART_NONE;
        }
        if (r != 0)
            return r;
        if (!amiga_block_is(b, "PART"))
            return PART_NONE;  // entries read so far are kept
        uint64_t surfaces = mem_get_u32(MEM_BE, b, 35 * 4);
        uint64_t per_track = mem_get_u32(MEM_BE, b, 37 * 4);
        uint64_t low = mem_get_u32(MEM_BE, b, 41 * 4);
        uint64_t high = mem_get_u32(MEM_BE, b, 42 * 4);
        if (high < low) {
            log_warn(PART_TAG, "amiga partition block %u: high cylinder %llu below low %llu: list ends\n", blk,
                     (unsigned long long)high, (unsigned long long)low);
            return ctx->count ? PART_FOUND : PART_NONE;
        }
        // 64-bit products: the on-disk words multiply past 32 bits on large
        // disks; past 64 bits the block is nonsense.
        uint64_t cyl = surfaces * per_track, start, len;
        if (__builtin_mul_overflow(cyl, low, &start) || __builtin_mul_overflow(cyl, high - low + 1, &len)) {
            log_warn(PART_TAG, "amiga partition block %u: geometry out of range: list ends\n", blk);
            return ctx->count ? PART_FOUND : PART_NONE;
        }
        if (part_add(ctx, start, len, "") != 0)
            break;
        blk = mem_get_u32(MEM_BE, b, 4 * 4);
    }
    return PART_FOUND;
}
