// Progress line, summary and results of a job.
#include "libdd/dd_show.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "libdd/dd_hash.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_color.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_size.h"
#include "libpal/tframe/file_hash.h"

namespace {
// Turns a job's counters into text: a progress line rewritten in place on standard error, and a
// summary with digests and totals. The worker counts in plain fields of the context and dd_publish
// copies them under pub_mu; dd_print_snapshot takes its counters from that copy, dd_print_result
// from the live fields. Both end in dd_summary, which takes no lock itself and needs g_show_mu
// held. The length kept here lets a short progress line blank out the tail of a longer one.
std::atomic<int> g_progress_len{0};
// The progress line (the worker's) and a summary asked for meanwhile (by
// the thread that took the signal) go out one after the other, never into
// each other; it also guards progress_shown.
std::mutex g_show_mu;
}  // namespace

FILE *dd_result_stream(const dd_ctx *ctx) { return ctx->result_to_stderr ? stderr : stdout; }

int64_t dd_progress_total(const dd_ctx *ctx)
{
    // A resumed job is measured against the whole job, which is why dd_print_progress then adds
    // off_count to the records done.
    if ((ctx->flags & DD_F_RESUME) && ctx->all_count > 0)
        return ctx->all_count;
    return ctx->count;
}

void dd_print_progress(dd_ctx *ctx, int64_t total, int64_t bad_off, int rest_s)
{
    if (ctx->flags & DD_F_ST_NOXFER)
        return;
    uint64_t now = os_monotonic_ms();
    // The first call only sets the baseline, since a rate needs two samples; a line appears at the
    // earliest 1000 ms later.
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
    // The rate covers the last interval, not the whole job: 300000000 more bytes in 1500 ms give
    // 200000000 per second. Both baselines move together, so that the next interval counts only
    // its own bytes.
    double rate = (double)(ctx->bytes_done - ctx->progress_last_bytes) / interval;
    ctx->progress_ms = now;
    ctx->progress_last_bytes = ctx->bytes_done;

    char line[128], sz[64], rt[64], left[128];
    str_fmt_size_buf((uint64_t)ctx->bytes_done, 0, sz, sizeof sz);
    long long done = ctx->bytes_done;
    // A negative rest_s or bad_off means that it does not apply; zero is a real value for both. A
    // rest wins over a bad offset, and the total is looked at last: without a positive one there
    // is no percentage, which also keeps the division below from zero.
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
        // Partial records count as full ones here, so the time left is an estimate. With 250 of
        // 1000 records done, bs 2097152 and 104857600 bytes per second, it is 750 * 2097152 /
        // 104857600 = 15 seconds, at 25%.
        double secs = rate > 0 ? (double)(total - records) * (double)ctx->bs / rate : 0;
        if (secs < 0)
            secs = 0;
        int pct = (int)(records * 100 / total);
        char note[96] = "";
        if (ctx->step && ctx->step->progress_note)
            ctx->step->progress_note(ctx, note, sizeof note);
        // A line longer than its room is cut: it is only shown.
        int n = snprintf(line, sizeof line, "%s%lli bytes (%s), %s, %s, %d%%%s", "\r", done, sz,
                         str_fmt_rate(rate, rt, sizeof rt), str_fmt_duration(secs, left, sizeof left), pct, note);
        if (n < 0)
            line[0] = '\0';
    }
    int len = (int)strlen(line);
    std::lock_guard<std::mutex> l(g_show_mu);
    int prev = g_progress_len.load();
    // The line begins with a carriage return and has no newline, so it overwrites the one before.
    // After a line of 60 characters, one of 52 gets 8 spaces to wipe the old tail; a longer one
    // gets none.
    fprintf(stderr, "%s%*s", line, prev > len ? prev - len : 0, "");
    fflush(stderr);
    g_progress_len.store(len);
    ctx->progress_shown = 1;
}

void dd_publish(dd_ctx *ctx)
{
    // Copied as one group under the lock, so that a snapshot cannot mix the counters of two
    // moments.
    std::lock_guard<std::mutex> l(ctx->pub_mu);
    ctx->pub.bytes_done = ctx->bytes_done;
    ctx->pub.bad_bytes = ctx->bad_bytes;
    ctx->pub.records_in_full = ctx->records_in_full;
    ctx->pub.records_in_partial = ctx->records_in_partial;
    ctx->pub.records_out_full = ctx->records_out_full;
    ctx->pub.records_out_partial = ctx->records_out_partial;
}

void dd_info_line(const dd_ctx *ctx, const char *fmt, ...)
{
    if (ctx->flags & DD_F_ST_NONE)
        return;
    char buf[URL_BUF_SIZE + 512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    os_color_fputs(stderr, 0, buf);
}

namespace {

// The summary from a set of counters: the worker's own at the end, the
// published ones for a summary asked for while it runs.
void dd_summary(dd_ctx *ctx, int64_t bytes, int64_t bad, const int64_t rec[4], int result, bool final)
{
    bool quiet = (ctx->flags & DD_F_ST_NONE) != 0;
    // Ends the open progress line, so that the results start on a fresh one, and forgets its
    // length, as nothing is left to blank out.
    if (final && ctx->progress_shown) {
        fprintf(stderr, "\n");
        ctx->progress_shown = 0;
        g_progress_len.store(0);
    }
    FILE *res = dd_result_stream(ctx);
    char hex[129];
    // Digests only of a whole job: a running state is the worker's alone.
    static const struct {
        uint32_t flag, bit, size;
        const char *label;
    } k_wd[] = {{DD_F_ST_MD5, HASH_MD5, 16, "MD5"}, {DD_F_ST_SHA1, HASH_SHA1, 20, "SHA1"}};
    for (const auto &w : k_wd) {
        // A copy with filled sectors still has the digest of what it wrote,
        // and says how many of those bytes are fill.
        bool whole = result == DD_OK || (result == DD_ERR_IO && ctx->data_complete);
        if (!final || !whole || !(ctx->flags & w.flag))
            continue;
        // Sized for the longer digest, the 20 bytes of SHA-1, whose hex text is 40 characters.
        uint8_t d[20];
        if (dd_wdigest_final(ctx, w.bit, d, w.size) != 0) {
            os_color_fprintf(stderr, 8, "%s: error: the digest could not be had\n", w.label);
            continue;
        }
        str_bin_encode_hex(d, w.size, hex, sizeof hex);
        if (bad != 0)
            os_color_fprintf(res, 2, "%s: %s (covers %lli filled bytes)\n", w.label, hex, (long long)bad);
        else
            os_color_fprintf(res, 2, "%s: %s\n", w.label, hex);
    }
    // Digests may go to standard output while the notes below go to standard error; the flush
    // keeps them in order when both reach the same terminal.
    fflush(res);
    if (final && ctx->digest_note[0])
        os_color_fprintf(stderr, 0, "%s\n", ctx->digest_note);
    if (final && ctx->unread_bytes > 0)
        os_color_fprintf(stderr, 8, "need_bytes=%llu error: Unread completed\n",
                         (unsigned long long)ctx->unread_bytes);
    if (final && bad != 0)
        os_color_fprintf(stderr, 8, "error: %lli bytes could not be read and were written as %s\n", (long long)bad,
                         (ctx->flags & DD_F_BAD_READ) ? "the fill pattern" : "zeros");
    // The results the job was run for come also with status=none.
    if (ctx->step && ctx->step->report)
        ctx->step->report(ctx, result, final);
    if (quiet)
        return;
    if (ctx->mode == DD_MODE_COPY)
        os_color_fprintf(stderr, 0, "%lli+%lli records in\n%lli+%lli records out\n", (long long)rec[0],
                         (long long)rec[1], (long long)rec[2], (long long)rec[3]);
    const char *word = ctx->step ? ctx->step->done_word : "copied";
    char sz[64], bsz[64], bad_text[160] = "";
    str_fmt_size_buf((uint64_t)bytes, 0, sz, sizeof sz);
    // With DD_F_BAD_READ the count is shown even when it is zero. The text brings its own trailing
    // comma and space, so the timed line below can put it straight before the duration.
    if ((ctx->flags & DD_F_BAD_READ) || bad != 0)
        snprintf(bad_text, sizeof bad_text, "bad_bytes: %lli (%s), ", (long long)bad,
                 str_fmt_size_buf((uint64_t)bad, 0, bsz, sizeof bsz));
    int colour = bad != 0 ? 8 : 0;
    if (ctx->flags & DD_F_ST_NOXFER) {
        // A last_line that returns true has printed the closing line itself. The null duration and
        // rate tell it to leave both out.
        if (ctx->step && ctx->step->last_line && ctx->step->last_line(ctx, bytes, bad_text, NULL, NULL))
            return;
        os_color_fprintf(stderr, colour, "%llu bytes (%s) %s%s%s\n", (unsigned long long)bytes, sz, word,
                         bad_text[0] ? ", " : "", bad_text);
        return;
    }
    uint64_t now = os_monotonic_ms();
    double elapsed = (double)(now - ctx->start_ms) / 1000.0;
    // Keeps the rate's division from zero when the job ended within one millisecond.
    if (elapsed <= 0)
        elapsed = 0.001;
    char dur[128], rt[64];
    str_fmt_duration(elapsed, dur, sizeof dur);
    str_fmt_rate((double)bytes / elapsed, rt, sizeof rt);
    if (ctx->step && ctx->step->last_line && ctx->step->last_line(ctx, bytes, bad_text, dur, rt))
        return;
    os_color_fprintf(stderr, colour, "%llu bytes (%s) %s, %s[%s], %s\n", (unsigned long long)bytes, sz, word,
                     bad_text, dur, rt);
}

}  // namespace

void dd_print_result(dd_ctx *ctx, int result, bool final)
{
    // Also when nothing was compared yet: where and why it failed.
    if (final && ctx->fail_note[0] && result != DD_OK && result != DD_ERR_STOP)
        os_color_fprintf(stderr, 8, "%s\n", ctx->fail_note);
    // A failure before the first byte has no summary. The results listed here are exempt, as they
    // can be the outcome of a job with zero bytes done.
    if (result != 0 && result != DD_ERR_DIFF && result != DD_ERR_DIFF_LEN && result != DD_ERR_NO_DATA &&
        ctx->bytes_done == 0)
        return;
    int64_t rec[4] = {ctx->records_in_full, ctx->records_in_partial, ctx->records_out_full,
                      ctx->records_out_partial};
    std::lock_guard<std::mutex> l(g_show_mu);
    dd_summary(ctx, ctx->bytes_done, ctx->bad_bytes, rec, result, final);
}

void dd_print_snapshot(dd_ctx *ctx)
{
    int64_t bytes, bad, rec[4];
    {
        // Held only for the copying and released before g_show_mu is taken, so the worker can go
        // on publishing while the summary is printed.
        std::lock_guard<std::mutex> l(ctx->pub_mu);
        bytes = ctx->pub.bytes_done;
        bad = ctx->pub.bad_bytes;
        rec[0] = ctx->pub.records_in_full;
        rec[1] = ctx->pub.records_in_partial;
        rec[2] = ctx->pub.records_out_full;
        rec[3] = ctx->pub.records_out_partial;
    }
    std::lock_guard<std::mutex> l(g_show_mu);
    // The summary starts a line of its own; the next progress line, another.
    if (ctx->progress_shown) {
        fprintf(stderr, "\n");
        ctx->progress_shown = 0;
        g_progress_len.store(0);
    }
    // There is no result yet, so DD_OK is passed; with final false the digests, the notes and the
    // shortfall are left out.
    dd_summary(ctx, bytes, bad, rec, DD_OK, false);
}
