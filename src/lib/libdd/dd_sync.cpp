// The sync mode's own part: plain range copies, the target's new end and
// the summary line.
#include "libdd/dd_sync.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libdd/dd_diff.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/os/os_color.h"
#include "libpal/string/str_size.h"

// Copies byte ranges from the input to the output, sets the target's new end and prints the sync
// summary. sync_copy_range fills buf_a one piece at a time and hands each to dd_sync_write, which
// adds to sync_bytes only after a full write; a short one is an error and is not counted.
// dd_sync_last_line reports that total. dd_sync_end belongs after the copying, because it takes
// in_off and out_off as the final positions.
int dd_sync_write(dd_ctx *ctx, const uint8_t *buf, uint32_t len, int64_t out_off)
{
    dd_diff_rec *rec = ctx->diff_rec;
    // bd_pwrite hands a device cipher its own copy: buf stays.
    int w = bd_pwrite(ctx->out_dev, const_cast<uint8_t *>(buf), len, out_off);
    if (w < 0 && (ctx->flags & DD_F_STOP))
        return DD_ERR_STOP;
    if (w < 0 || (uint32_t)w != len) {
        char show[URL_BUF_SIZE];
        int code = w < 0 ? bd_last_errno(ctx->out_dev) : 0;
        os_color_fprintf(stderr, 8, "pwrite [%s] offset=%lli bs=%d errno=%d error: %s\n",
                         dd_show_path(ctx->out_file, show, sizeof show), (long long)out_off, (int)len, code,
                         w < 0 ? bd_last_error(ctx->out_dev) : "written short");
        return w < 0 ? dd_write_errno(code, ctx->out_url_kind) : DD_ERR_WRITE;
    }
    rec->sync_bytes += len;
    return dd_fsync_out(ctx);
}

// Stops at the first failure and leaves the pieces already written in the target. A len of zero or
// less copies nothing and returns 0.
int sync_copy_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t len)
{
    dd_diff_rec *rec = ctx->diff_rec;
    char show[URL_BUF_SIZE];
    for (int64_t pos = 0; pos < len;) {
        // No piece is larger than chunk: with a chunk of 1048576, a len of 2500000 goes as
        // 1048576, 1048576 and 402848 bytes.
        uint32_t piece = (uint32_t)std::min<int64_t>(len - pos, rec->chunk);
        uint32_t got = 0;
        // A read may bring less than asked, so it is repeated until the piece is full;
        // dd_sync_write then writes all of it.
        while (got < piece) {
            int n = bd_pread(ctx->in_dev, rec->buf_a + got, piece - got, in_off + pos + got);
            if (n <= 0 || n > (int)(piece - got)) {
                // A read that fails once a stop was asked for counts as the stop and prints no
                // error.
                if (ctx->flags & DD_F_STOP)
                    return DD_ERR_STOP;
                int code = n < 0 ? bd_last_errno(ctx->in_dev) : VERR_EOF;
                os_color_fprintf(stderr, 8, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n",
                                 dd_show_path(ctx->in_file, show, sizeof show), (long long)(in_off + pos), (int)piece,
                                 code, n < 0 ? bd_last_error(ctx->in_dev) : verr2str(code));
                // Never a fill: the target takes only the source's bytes.
                return n == 0 ? DD_ERR_NO_DATA : dd_noerror_errno(code, ctx->in_url_kind);
            }
            got += (uint32_t)n;
        }
        int r = dd_sync_write(ctx, rec->buf_a, piece, out_off + pos);
        if (r != 0)
            return r;
        pos += piece;
        // Stop and progress are looked at only between pieces: after the last one the range is
        // complete, and 0 is returned even if a stop came meanwhile.
        if (pos < len) {
            if (ctx->flags & DD_F_STOP)
                return DD_ERR_STOP;
            if (!(ctx->flags & DD_F_ST_NONE))
                dd_print_progress(ctx, dd_progress_total(ctx), -1, -1);
        }
    }
    return 0;
}

int dd_sync_end(dd_ctx *ctx, int ret)
{
    if (ret != 0)
        return ret;
    // The whole source synced onto a file: the target ends where the
    // source does. A count that stopped early leaves the rest alone.
    if (ctx->in_off < ctx->in_size || ctx->out_size_kind != BLOCK_SIZE_EXTENSIBLE)
        return ret;
    // With out_off 4096, a target of 5000 bytes is cut to 4096 and one of 4000 is left alone. An
    // unknown, negative size does not skip the cut: it is tried, and its own failure is reported.
    int64_t size = bd_size(ctx->out_dev);
    if (size >= 0 && size <= ctx->out_off)
        return ret;
    if (bd_truncate(ctx->out_dev, ctx->out_off) < 0) {
        char show[URL_BUF_SIZE];
        os_color_fprintf(stderr, 8, "truncate [%s] error: %s\n", dd_show_path(ctx->out_file, show, sizeof show),
                         bd_last_error(ctx->out_dev));
        return dd_write_errno(bd_last_errno(ctx->out_dev), ctx->out_url_kind);
    }
    return ret;
}

// The result is true in both forms, so dd_summary adds no line of its own. bad_text is empty or
// ends in a comma and a space; with no duration to follow, the last two characters are cut, so 20
// characters print as 18.
bool dd_sync_last_line(dd_ctx *ctx, int64_t bytes, const char *bad_text, const char *dur, const char *rate)
{
    int64_t synced = ctx->diff_rec ? ctx->diff_rec->sync_bytes : 0;
    char a[64], b[64];
    str_fmt_size_buf((uint64_t)bytes, 0, a, sizeof a);
    str_fmt_size_buf((uint64_t)synced, 0, b, sizeof b);
    // status=noxfer: no time and no rate.
    if (dur == NULL || rate == NULL)
        os_color_fprintf(stderr, 0, "Check %llu (%s) Sync %llu (%s) Bytes%s%.*s\n", (unsigned long long)bytes, a,
                         (unsigned long long)synced, b, bad_text[0] ? ", " : "",
                         (int)(strlen(bad_text) > 2 ? strlen(bad_text) - 2 : 0), bad_text);
    else
        os_color_fprintf(stderr, 0, "Check %llu (%s) Sync %llu (%s) Bytes, %s[%s], %s\n", (unsigned long long)bytes,
                         a, (unsigned long long)synced, b, bad_text, dur, rate);
    return true;
}
