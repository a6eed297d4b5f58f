#pragma once
// The copy mode's step and end: read a block, pad, swap, re-block, write.
#include "libdd/dd.h"

int dd_copy_step(dd_ctx *ctx);
int dd_copy_end(dd_ctx *ctx, int ret);
// Reads the next block of the input at in_off; bytes read, 0 at the end, or
// a negative result.
int dd_read_block(dd_ctx *ctx, int32_t *packed_len);
// The read unit of a pass (batches of small blocks where nothing depends on
// one read) and its reader thread.
int dd_copy_plan(dd_ctx *ctx);
// The reader thread of a pass (none where reads must stay in the worker);
// stopped and joined before the ends close; freed with the context.
int dd_ahead_start(dd_ctx *ctx);
void dd_ahead_stop(dd_ctx *ctx);
void dd_ahead_free(dd_ctx *ctx);
// The block at buf of len bytes already enciphered for the output at
// out_off, when the reader made it for exactly that write; else null.
const void *dd_ahead_enciphered(dd_ctx *ctx, const void *buf, uint32_t len);
