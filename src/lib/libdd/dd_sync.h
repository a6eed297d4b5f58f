#pragma once
// The sync mode's own part of the diff engine: what lies beyond the
// target's end is copied as it is, the target is cut where the source
// ends, and the summary tells the bytes checked and the bytes written.
#include "libdd/dd.h"

// Copies len bytes from the input at in_off to the output at out_off,
// piece by piece; 0 or a result.
int sync_copy_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len);
// Writes len bytes of buf at out_off, counted as synced; 0 or a result.
int dd_sync_write(dd_ctx *ctx, const uint8_t *buf, uint32_t len, int64_t out_off);
int dd_sync_end(dd_ctx *ctx, int ret);
bool dd_sync_last_line(dd_ctx *ctx, int64_t bytes, const char *bad_text, const char *dur, const char *rate);
