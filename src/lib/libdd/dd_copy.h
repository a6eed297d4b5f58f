#pragma once
// The copy mode's step and end: read a block, pad, swap, re-block, write.
#include "libdd/dd.h"

int dd_copy_step(dd_ctx *ctx);
int dd_copy_end(dd_ctx *ctx, int ret);
// Reads the next block of the input at in_off; bytes read, 0 at the end, or
// a negative result.
int dd_read_block(dd_ctx *ctx, int32_t *packed_len);
