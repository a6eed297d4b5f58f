#pragma once
// What the user sees of a job: the progress line, the summary, results.
#include <stdio.h>

#include "libdd/dd.h"

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_off, int rest_s);
void dd_print_result(dd_ctx *ctx, int result);
// The progress line's total for the current job.
int64_t dd_progress_total(const dd_ctx *ctx);
// The stream that results (digests) go to.
FILE *dd_result_stream(const dd_ctx *ctx);
// Prints the summary when one was asked for from signal context.
void dd_poll_print(dd_ctx *ctx);
