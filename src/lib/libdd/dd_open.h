#pragma once
// Opening the two ends of a job, once per pass.
#include "libdd/dd.h"

int dd_init_in_out(dd_ctx *ctx);
int dd_init_in(dd_ctx *ctx);
int dd_init_out(dd_ctx *ctx);
int dd_reopen_in_out(dd_ctx *ctx);
int dd_pack_mode(dd_ctx *ctx, int first);
int dd_open_errno(const errp_rec *errp);
// Open flags of the input and of the output.
uint32_t dd_in_open_flags(const dd_ctx *ctx);
uint32_t dd_out_open_flags(dd_ctx *ctx);
