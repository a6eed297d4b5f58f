#pragma once
// The wipe: the output is overwritten with one byte value or with random
// bytes, blocks per write at a time, through the block layer's pattern
// writer (on the server for a remote disk). A zero wipe writes its zeros:
// it never leaves holes where the old data was.
#include "libdd/dd.h"

#define DD_CLEAR_RANDOM 256

typedef struct dd_clear_rec {
    int32_t value;       // 0-255, 256 random
    int32_t block_size;  // ibs: the pattern writer's piece
    int32_t bs_count;    // blocks per write
} dd_clear_rec;

int dd_clear_setup(dd_ctx *ctx, const struct dd_opt *opt);
void dd_clear_show(dd_ctx *ctx);
int dd_clear_open(dd_ctx *ctx);
int dd_clear_step(dd_ctx *ctx);
void dd_clear_free(dd_ctx *ctx);
