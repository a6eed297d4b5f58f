// Progress line, summary and results of a job.
#include "libdd/dd_show.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "libdd/dd_opt.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_color.h"
#include "libpal/string/str_size.h"

namespace {
std::atomic<int> g_progress_len{0};

void dd_hex(const uint8_t *d, size_t n, char *out)
{
    static const char k[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = k[d[i] >> 4];
        out[2 * i + 1] = k[d[i] & 15];
    }
    out[2 * n] = '\0';
}
}  // namespace

FILE *dd_result_stream(const dd_ctx *ctx) { return ctx->result_to_stderr ? stderr : stdout; }

int64_t dd_progress_total(const dd_ctx *ctx)
{
    if ((ctx->flags & DD_F_RESUME) && ctx->all_count > 0)
        return ctx->all_count;
    return ctx->count;
}

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_off, int rest_s)
{
    if (ctx->flags & DD_F_ST_NOXFER)
        return;
    uint64_t now = os_monotonic_ms();
    if (ctx->progress_ms == 0) {
        ctx->progress_ms = now;
        ctx->progress_last_bytes = ctx->bytes_done;
        return;
    }
    if (now - ctx->progress_ms < 1000)
        return;
    double interval = (double)(now - ctx->progress_ms) / 1000.0;
    if (interval <= 0)
        interval = 0.001;
    double rate = (double)(ctx->bytes_done - ctx->progress_last_bytes) / interval;
    ctx->progress_ms = now;
    ctx->progress_last_bytes = ctx->bytes_done;

    char line[128], sz[64], rt[64], left[128];
    str_fmt_size_buf((uint64_t)ctx->bytes_done, 0, sz, sizeof sz);
    long long done = ctx->bytes_done;
    if (rest_s >= 0) {
        snprintf(line, sizeof line, "%s%lli bytes (%s), SLEEP %dS", "\r", done, sz, rest_s);
    } else if (bad_off >= 0) {
        snprintf(line, sizeof line, "%s%lli bytes (%s), bad_sector_offset=%lli", "\r", done, sz,
                 (long long)bad_off);
    } else if (total <= 0) {
        snprintf(line, sizeof line, "%s%lli bytes (%s), %s", "\r", done, sz, str_fmt_rate(rate, rt, sizeof rt));
    } else {
        int64_t records = ctx->records_in_full + ctx->records_in_partial;
        if ((ctx->flags & DD_F_RESUME) && ctx->all_count > 0)
            records += ctx->off_count;
        double secs = rate > 0 ? (double)(total - records) * (double)ctx->bs / rate : 0;
        if (secs < 0)
            secs = 0;
        int pct = (int)(records * 100 / total);
        snprintf(line, sizeof line, "%s%lli bytes (%s), %s, %s, %d%%", "\r", done, sz,
                 str_fmt_rate(rate, rt, sizeof rt), str_fmt_duration(secs, left, sizeof left), pct);
    }
    int len = (int)strlen(line);
    int prev = g_progress_len.load();
    fprintf(stderr, "%s%*s", line, prev > len ? prev - len : 0, "");
    fflush(stderr);
    g_progress_len.store(len);
    ctx->progress_shown = 1;
}

void dd_print_result(dd_ctx *ctx, int result)
{
    if (result != 0 && result != DD_ERR_DIFF && result != DD_ERR_NO_DATA && ctx->bytes_done == 0)
        return;
    if (ctx->progress_shown) {
        fprintf(stderr, "\n");
        ctx->progress_shown = 0;
        g_progress_len.store(0);
    }
    FILE *res = dd_result_stream(ctx);
    char hex[129];
    if (ctx->flags & DD_F_ST_MD5) {
        // From a copy: a summary during the job leaves the running state alone.
        pl_md5_ctx c = ctx->md5;
        uint8_t d[16];
        pl_md5_final(&c, d);
        dd_hex(d, sizeof d, hex);
        os_color_fprintf(res, 2, "MD5: %s\n", hex);
    }
    if (ctx->flags & DD_F_ST_SHA1) {
        pl_sha1_ctx c = ctx->sha1;
        uint8_t d[20];
        pl_sha1_final(&c, d);
        dd_hex(d, sizeof d, hex);
        os_color_fprintf(res, 2, "SHA1: %s\n", hex);
    }
    os_color_fprintf(stderr, 0, "%lli+%lli records in\n%lli+%lli records out\n", (long long)ctx->records_in_full,
                     (long long)ctx->records_in_partial, (long long)ctx->records_out_full,
                     (long long)ctx->records_out_partial);

    uint64_t now = os_monotonic_ms();
    double elapsed = (double)(now - ctx->start_ms) / 1000.0;
    if (elapsed <= 0)
        elapsed = 0.001;
    double rate = (double)ctx->bytes_done / elapsed;
    char dur[128], rt[64], sz[64], bsz[64], bad[160] = "";
    str_fmt_duration(elapsed, dur, sizeof dur);
    str_fmt_rate(rate, rt, sizeof rt);
    bool show_bad = (ctx->flags & DD_F_BAD_READ) || ctx->bad_bytes != 0;
    if (show_bad)
        snprintf(bad, sizeof bad, "bad_bytes: %lli (%s), ", (long long)ctx->bad_bytes,
                 str_fmt_size_buf((uint64_t)ctx->bad_bytes, 0, bsz, sizeof bsz));

    int64_t read = ctx->in_off - ctx->in_start;
    if (ctx->job_done && ctx->in_want >= 0 && read < ctx->in_want && (result == 0 || result == DD_ERR_GENERAL))
        os_color_fprintf(stderr, 8, "need_bytes=%llu error: Unread completed\n",
                         (unsigned long long)(ctx->in_want - read));
    if (ctx->bad_bytes != 0 && !(ctx->flags & DD_F_BAD_READ))
        os_color_fprintf(stderr, 8, "error: %lli bytes could not be read and were written as zeros\n",
                         (long long)ctx->bad_bytes);
    str_fmt_size_buf((uint64_t)ctx->bytes_done, 0, sz, sizeof sz);
    os_color_fprintf(stderr, ctx->bad_bytes != 0 ? 8 : 0, "%llu bytes (%s) %s, %s[%s], %s\n",
                     (unsigned long long)ctx->bytes_done, sz, "copied", bad, dur, rt);
}

void dd_poll_print(dd_ctx *ctx)
{
    if (ctx->req_print.load() && ctx->req_print.exchange(0))
        dd_print_result(ctx, 0);
}
