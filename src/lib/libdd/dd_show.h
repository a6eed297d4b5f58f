#pragma once
// What the user sees of a job: the progress line, the summary, results.
#include <stdio.h>

#include "libdd/dd.h"

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_off, int rest_s);
// The summary of the job; final: the job has ended (digests, shortfall).
void dd_print_result(dd_ctx *ctx, int result, bool final);
// The summary so far from the published counters; any thread.
void dd_print_snapshot(dd_ctx *ctx);
// Publishes the worker's counters for dd_print_snapshot.
void dd_publish(dd_ctx *ctx);
// A line of the job's header on standard error; none with status=none.
void dd_info_line(const dd_ctx *ctx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The progress line's total for the current job.
int64_t dd_progress_total(const dd_ctx *ctx);
// The stream that results (digests) go to.
FILE *dd_result_stream(const dd_ctx *ctx);
