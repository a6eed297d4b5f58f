#pragma once
// Pieces shared by the log's own modules and the crash handler.
#include <stddef.h>
#include <stdint.h>

struct log2_ctx;

uint32_t log2_tid(void);
// The default context, or null; never makes one (safe in a signal handler).
struct log2_ctx *log2_get_ctx_nocreate(void);
void log2_debug_set(int on);
// Keeps the n newest regular files matching dir/pattern (by name order).
int log_keep_newest(const char *dir, const char *pattern, int n);

#include <stdio.h>
// Keeps the newer half of a file that reached max_size, cut at a line start;
// the stream is reopened (null when that fails).
int log_keep_tail(FILE **stream, const char *path, int64_t max_size);
