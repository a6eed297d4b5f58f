#pragma once
// The worker's passes: the block loop, reads with the damaged-sector rules,
// writes with re-blocking, cool-down and retries.
#include "libdd/dd.h"

typedef struct dd_side {
    bd_dev *dev;
    uint32_t sector_size;
    int32_t url_kind;
    const char *path;
} dd_side;

// One pass; its result.
int dd_work_pass(dd_ctx *ctx);
// Passes until one ends the job; the job's result before the end checks.
int dd_work_imp(dd_ctx *ctx);
int dd_read_block(dd_ctx *ctx, int32_t *packed_len);
int dd_preadz_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off,
                  int32_t *packed_len);
int dd_pread_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off);
int dd_write_block(dd_ctx *ctx, void *buf, uint32_t len, int32_t packed_len);
int dd_cool_down(dd_ctx *ctx);
void dd_side_info(dd_ctx *ctx, int is_input, dd_side *side);

int dd_read_errno(int code);
int dd_noerror_errno(int code, int url_kind);
int dd_write_errno(int code, int url_kind);
int dd_cal_errno(int code);

// Fills len bytes with the 32-byte unit of a zero-padded pattern, the tail
// with the unit's head.
void dd_fill_pattern(uint8_t *buf, uint32_t len, const char *pattern);
// Sleeps ms in short steps; -8 as soon as a stop is asked, else 0.
int dd_sleep_ms(dd_ctx *ctx, int64_t ms);
