#pragma once
// Pieces shared by the log's own modules and the crash handler.
#include <stddef.h>
#include <stdint.h>

struct log2_ctx;

uint32_t log2_tid(void);
// The default context, or null; never makes one (safe in a signal handler).
struct log2_ctx *log2_get_ctx_nocreate(void);
void log2_debug_set(int on);
// Keeps the n newest regular files matching dir/pattern (by name order);
// links are never followed nor removed.
int log_keep_newest(const char *dir, const char *pattern, int n);

// Moves path to path.1, path.1 to path.2 ... keeping keep files in all (the
// current one included), and removes older numbered copies. Only renames:
// no content is ever rewritten, so a crash loses nothing. The caller has
// closed path. 0, or -1 when path could not be moved aside.
int log_rotate_files(const char *path, int keep);
