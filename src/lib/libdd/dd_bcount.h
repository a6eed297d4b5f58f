#pragma once
// The byte-count mode: how often each of the 256 byte values occurs in the
// input, counted where the input is (on the server for a remote device)
// through the block layer, step by step; the counters travel as text, so a
// reopened input goes on with the same count. Printed as a 256-row table.
#include "libdd/dd.h"

typedef struct dd_bcount_rec {
    bd_count_req req;  // option word, block size, use-pool, force-local, counter text
    int32_t bs_count;
} dd_bcount_rec;

int dd_bcount_setup(dd_ctx *ctx, const struct dd_opt *opt);
void dd_bcount_show(dd_ctx *ctx);
int dd_bcount_open(dd_ctx *ctx);
int dd_bcount_step(dd_ctx *ctx);
void dd_bcount_report(dd_ctx *ctx, int result, bool final);
void dd_bcount_free(dd_ctx *ctx);
