#pragma once
// mem_diff: records where two byte ranges differ, per block or per byte,
// keeping entries up to a limit while counting every difference.

#include <stddef.h>
#include <stdint.h>

#include "libpal/memory/lbuf.h"

#define MDIFF_STOP_AT_LIMIT 0x1  // the call that reaches the limit returns -4
#define MDIFF_BS_MODE       0x4  // one entry per differing block

// Result codes.
#define MDIFF_RET_NOMEM    (-1)
#define MDIFF_RET_UNEQUAL  (-2)
#define MDIFF_RET_DIFF     (-3)
#define MDIFF_RET_LIMIT    (-4)

typedef struct mem_diff_bs_item {
    uint64_t offset;
} mem_diff_bs_item;

typedef struct mem_diff_byte_item {
    uint64_t offset;
    uint8_t a;  // byte of the first range
    uint8_t b;  // byte of the second range
} mem_diff_byte_item;

typedef struct mem_diff {
    uint32_t flag;
    int64_t limit;
    uint8_t full;
    uint64_t count;       // every difference seen, also past the limit
    int32_t ret;
    uint64_t end_offset;  // just past the last range compared
    lbuf *items;
} mem_diff;

mem_diff *mem_diff_new(uint32_t flag, int32_t limit);
int mem_diff_free(mem_diff *ctx);
// Block mode only: one differing block. 0, -1 or -4.
int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, size_t length);
// 0, -1, -2 or -4.
int mem_diff_cmp_buf(mem_diff *ctx, uint64_t offset, const void *a, size_t a_len,
                     const void *b, size_t b_len);
// For ranges already known to differ: byte mode skips the whole-range check.
int mem_diff_add_buf(mem_diff *ctx, uint64_t offset, const void *a, size_t a_len,
                     const void *b, size_t b_len);
int mem_diff_set_ret(mem_diff *ctx, int32_t code);
int32_t mem_diff_get_ret(const mem_diff *ctx);
// Entries in order of discovery, for lbuf_iter_init / lbuf_iter_next.
lbuf *mem_diff_get_lbuf(const mem_diff *ctx);
int32_t mem_diff_get_item_count(const mem_diff *ctx);
uint64_t mem_diff_get_count(const mem_diff *ctx);
uint64_t mem_diff_get_end_offset(const mem_diff *ctx);
