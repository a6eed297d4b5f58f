// The worker's passes over the two ends: read, re-block, write, count,
// show progress, rest; retry a failed pass at the same offsets.
#include "libdd/dd_loop.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "libdd/dd_opt.h"
#include "libdd/dd_bcount.h"
#include "libdd/dd_clear.h"
#include "libdd/dd_copy.h"
#include "libdd/dd_diff.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_open.h"
#include "libdd/dd_show.h"
#include "libdd/dd_sync.h"
#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_file.h"

// ---- error classes ----

static bool dd_is_missing(int code) { return code == VERR_IO_NO_DEVICE || code == VERR_FILE_NOT_FOUND; }
// Faults of the medium are kept apart because they are handled differently: a plain read can fill
// the block and go on, while a digest or count ends without a retry.
static bool dd_is_media(int code) { return code == VERR_IO_CRC || code == VERR_DEV_IO_ERROR; }
// A request the device refuses as invalid fails the same way every time:
// it ends the job at once instead of being retried for minutes.
static bool dd_is_final(int code) { return dd_is_missing(code) || code == VERR_INVALID_PARAMETER; }

// Sorts a failed read three ways: DD_ERR_GENERAL ends the job, DD_ERR_IO may be retried by
// dd_work_imp, and 0 tells dd_preadz_imp that the block may be filled instead.
int dd_read_errno(int code)
{
    if (dd_is_final(code))
        return DD_ERR_GENERAL;
    if (dd_is_media(code))
        return 0;
    return DD_ERR_IO;
}

// The classes under DD_F_NOERROR. Unlike dd_read_errno it has no 0, so a medium fault is returned
// as an error there and the block is not filled.
int dd_noerror_errno(int code, int url_kind)
{
    if (url_kind == URL_TYPE_FILE || code == VERR_NOT_IMPLEMENTED || dd_is_final(code))
        return DD_ERR_GENERAL;
    return DD_ERR_IO;
}

// Failures of a regular file, a full disk or lack of memory end the job at once. The rest become
// DD_ERR_WRITE, which dd_work_imp may retry at the same output offset.
int dd_write_errno(int code, int url_kind)
{
    if (url_kind == URL_TYPE_FILE || code == VERR_NOT_IMPLEMENTED || code == VERR_NO_MEMORY ||
        code == VERR_DISK_FULL || dd_is_final(code))
        return DD_ERR_GENERAL;
    return DD_ERR_WRITE;
}

// A medium that cannot be read is a read error of the job (retried as
// one): a digest or count cannot pass over what it did not see.
int dd_cal_errno(int code)
{
    if (dd_is_final(code))
        return DD_ERR_GENERAL;
    // dd_cal_failed has already turned the end of an input of unknown or extensible size into a
    // normal end, so from there this means that data ran out before a fixed size was reached.
    if (code == VERR_EOF)
        return DD_ERR_NO_DATA;
    return DD_ERR_IO;
}

// ---- helpers ----

int dd_step_size(const dd_ctx *ctx, const dd_opt *opt, const char *what, int32_t *per, uint32_t *step)
{
    *per = opt->bs_count > 0 ? opt->bs_count : 1;
    // Multiplied in 64 bits so that the check sees the true product: ibs 1048576 with bs_count
    // 2048 is 2147483648, one above the limit, and is refused. The limit matters because steps
    // report their byte count as an int.
    uint64_t n = (uint64_t)ctx->ibs * (uint64_t)*per;
    if (n > 0x7fffffffu) {
        os_color_fprintf(stderr, 8, "ibs=%d bs_count=%d error: a %s of %llu bytes is too large\n", ctx->ibs, *per,
                         what, (unsigned long long)n);
        return 1;
    }
    *step = (uint32_t)n;
    return 0;
}

// The first piece of step bytes in [from, end) whose read fails, or end.
static int64_t dd_first_bad_piece(const dd_ctx *ctx, bd_dev *dev, uint8_t *buf, int64_t from, int64_t end,
                                  uint32_t step)
{
    // A stop ends the search as if nothing had failed; dd_find_bad then falls back to the start of
    // the range or to the piece it had found.
    for (int64_t at = from; at < end && !(ctx->flags & DD_F_STOP); at += step) {
        int r = bd_pread(dev, buf, (uint32_t)std::min<int64_t>(step, end - at), at);
        if (r < 0)
            return at;
        if (r == 0)
            break;
    }
    return end;
}

// Narrows a failure down to a sector for the error message. With from 0, len 200000, 512-byte
// sectors and a fault at byte 70000, the piece at 65536 fails first, then the sector at 69632,
// which is returned. Without a buffer, or when nothing fails on the second try, the answer is
// from.
int64_t dd_find_bad(dd_ctx *ctx, bd_dev *dev, int64_t from, int64_t len)
{
    const uint32_t piece_max = 65536;
    uint32_t ss = ctx->in_sector_size >= 512 && ctx->in_sector_size <= piece_max ? ctx->in_sector_size : 512;
    auto *buf = static_cast<uint8_t *>(os_malloc_align(piece_max, 4096));
    if (buf == NULL)
        return from;
    // Pieces first, then the sectors of the piece that fails.
    const int64_t end = from + len;
    int64_t at = from;
    int64_t piece = dd_first_bad_piece(ctx, dev, buf, from, end, piece_max);
    if (piece < end) {
        const int64_t piece_end = std::min<int64_t>(end, piece + piece_max);
        int64_t sector = ss < piece_max ? dd_first_bad_piece(ctx, dev, buf, piece, piece_end, ss) : piece_end;
        // If the sectors read well one by one although their piece failed, the piece's start is
        // the best answer left.
        at = sector < piece_end ? sector : piece;
    }
    os_free_align(buf);
    return at;
}

// Makes dd_work_imp give up without a retry. The reset after a good step in dd_loop does not clear
// this mark, unlike fail_lasting.
void dd_fail_mark(dd_ctx *ctx, int code)
{
    if (dd_is_media(code))
        ctx->fail_final = 1;
}

// Turns a failed hash or count step into the step's result. done is how far the step got before
// the failure; a negative value counts as 0.
int dd_cal_failed(dd_ctx *ctx, const char *what, int64_t done)
{
    if (ctx->flags & DD_F_STOP)
        return DD_ERR_STOP;
    // Taken before dd_find_bad, whose own reads go through the same device and can replace its
    // last error.
    int code = bd_last_errno(ctx->in_dev);
    // Of unknown size, or a regular file (whose size can be more than it
    // holds): the end comes before the size says.
    if (code == VERR_EOF && (ctx->in_size == 0 || ctx->in_size_kind == BLOCK_SIZE_EXTENSIBLE)) {
        ctx->in_eof = 1;
        // 0 is the loop's normal end, so the mode's end function still runs and can fetch its
        // results.
        return 0;
    }
    char show[URL_BUF_SIZE];
    // Where the read failed, not where the step began.
    int64_t at = ctx->in_off + (done > 0 ? done : 0);
    if (dd_is_media(code))
        at = dd_find_bad(ctx, ctx->in_dev, at, ctx->ibs);
    os_color_fprintf(stderr, 8, "%s [%s] offset=%lld error: %s\n", what, dd_show_path(ctx->in_file, show, sizeof show),
                     (long long)at, bd_last_error(ctx->in_dev));
    dd_fail_mark(ctx, code);
    ctx->fail_lasting = (uint8_t)bd_last_error_lasting(ctx->in_dev);
    return dd_cal_errno(code);
}

// Books a good step and returns its length. With n 4 MiB and got 1 MiB, in_eof is set, in_off
// grows by 1 MiB and 1048576 is returned. A length outside 0 to n is taken as n.
int dd_cal_done(dd_ctx *ctx, int64_t got, uint32_t n)
{
    if (got < 0 || got > (int64_t)n)
        got = n;
    if (got < (int64_t)n)
        ctx->in_eof = 1;
    if (got == 0)
        return 0;
    ctx->in_off += got;
    // Measured against bs and not n: a last step shortened by the input's end is a partial record
    // even when all of it was handled.
    if ((uint32_t)got == ctx->bs)
        ctx->records_in_full++;
    else
        ctx->records_in_partial++;
    ctx->bytes_done += got;
    return (int)got;
}

// The device pointer is borrowed and goes stale when dd_close_ends runs, so a side must be filled
// again after a reopening. The read functions compare it with ctx->in_dev to tell input from
// output.
void dd_side_info(dd_ctx *ctx, int is_input, dd_side *side)
{
    side->dev = is_input ? ctx->in_dev : ctx->out_dev;
    side->sector_size = is_input ? ctx->in_sector_size : ctx->out_sector_size;
    side->url_kind = is_input ? ctx->in_url_kind : ctx->out_url_kind;
    side->path = is_input ? ctx->in_file : ctx->out_file;
}

// Repeats a 32-byte unit, zero-padded after a shorter pattern and cut for a longer one. "BAD"
// gives three letters and 29 zero bytes; a len of 40 takes one unit and the first 8 bytes of the
// next.
void dd_fill_pattern(uint8_t *buf, uint32_t len, const char *pattern)
{
    uint8_t unit[32] = {};
    memcpy(unit, pattern, strnlen(pattern, sizeof unit));
    for (uint32_t pos = 0; pos < len; pos += sizeof unit)
        memcpy(buf + pos, unit, std::min<uint32_t>(sizeof unit, len - pos));
}

// Sleeps in slices of at most 100 ms, so a stop is noticed soon: 250 ms goes as about 100, 100 and
// 50. Returns 0 when the time is up, DD_ERR_STOP otherwise.
int dd_sleep_ms(dd_ctx *ctx, int64_t ms)
{
    uint64_t start = os_monotonic_ms();
    for (;;) {
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        uint64_t now = os_monotonic_ms();
        if ((int64_t)(now - start) >= ms)
            return 0;
        os_msleep(std::min<int64_t>(100, ms - (int64_t)(now - start)));
    }
}

// ---- reading ----

// Reads a block in chunks; failing chunks get the fill pattern.
static int dd_read_damaged(dd_ctx *ctx, const dd_side *side, uint8_t *buf, uint32_t len, int64_t off)
{
    bool is_input = side->dev == ctx->in_dev;
    // Without bad_chunk the whole block is one chunk, and a single fault gives up everything after
    // the bytes already read.
    uint32_t chunk_max = ctx->bad_chunk > 0 ? (uint32_t)ctx->bad_chunk : len;
    uint32_t done = 0;
    while (done < len) {
        uint32_t c = std::min(len - done, chunk_max);
        uint32_t got = 0;
        bool eof = false;
        while (got < c) {
            int r = bd_pread(side->dev, buf + done + got, c - got, off + done + got);
            // Checked before got grows: a count beyond the request would carry the next read and
            // the fill past the chunk.
            if (r > (int)(c - got)) {
                log_err(DD_TAG, "%s req_len=%d ret=%d ret>reqlen\n", "bd_pread", (int)(c - got), r);
                return DD_ERR_GENERAL;
            }
            if (r > 0) {
                got += (uint32_t)r;
                continue;
            }
            if (r == 0) {
                eof = true;
                break;
            }
            int code = bd_last_errno(side->dev);
            if (!dd_is_media(code))
                return side->url_kind == URL_TYPE_FILE ? DD_ERR_GENERAL : DD_ERR_IO;
            // Bytes read before the fault are kept. In a 65536-byte chunk that fails after 4096,
            // the remaining 61440 are filled and, for the input, counted as bad; the next chunk is
            // then tried.
            dd_fill_pattern(buf + done + got, c - got, ctx->bad_fill_str);
            if (is_input)
                ctx->bad_bytes += c - got;
            got = c;
        }
        done += got;
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        if (!(ctx->flags & DD_F_ST_NONE))
            dd_print_progress(ctx, dd_progress_total(ctx), off + done, -1);
        if (eof)
            break;
    }
    return (int)done;
}

// Reads one block: the bytes placed in buf, 0 at the end, or an error class. A packed_len pointer
// selects bd_preadz, NULL the plain read. Medium faults are the one kind that can still yield a
// full block, through a fill.
int dd_preadz_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off, int32_t *packed_len)
{
    const char *name = packed_len ? "bd_preadz" : "bd_pread";
    int r = packed_len ? bd_preadz(side->dev, buf, len, packed_len, off) : bd_pread(side->dev, buf, len, off);
    // in_eof is set when the input gives 0 without an error code; dd_read_len needs it to stop
    // asking beyond a soft end.
    if (r == 0) {
        int code = bd_last_errno(side->dev);
        if (code != 0)
            log_warn(DD_TAG, "%s rlen=%u ret=0 ioerr=%d error\n", name, len, code);
        else if (side->dev == ctx->in_dev)
            ctx->in_eof = 1;
        return 0;
    }
    if (r > (int)len) {
        log_err(DD_TAG, "%s req_len=%d ret=%d ret>reqlen\n", name, (int)len, r);
        return DD_ERR_GENERAL;
    }
    if (r > 0)
        return r;
    // Looked at before the error is printed, so a read broken off by a stop is not reported as a
    // fault.
    if (ctx->flags & DD_F_STOP)
        return DD_ERR_STOP;
    int code = bd_last_errno(side->dev);
    char show[URL_BUF_SIZE];
    os_color_fprintf(stderr, 8, "read [%s] offset=%lli bs=%d errno=%d error: %s\n",
                     dd_show_path(side->path, show, sizeof show), (long long)off, (int)len, code,
                     bd_last_error(side->dev));
    if (ctx->flags & DD_F_NOERROR)
        return dd_noerror_errno(code, side->url_kind);
    int c = dd_read_errno(code);
    if (c != 0) {
        ctx->fail_lasting = (uint8_t)bd_last_error_lasting(side->dev);
        return c;
    }
    auto *p = static_cast<uint8_t *>(buf);
    if (ctx->flags & DD_F_BAD_READ) {
        // A failed block is read again by the retry: count its fills once.
        int64_t bad0 = ctx->bad_bytes;
        r = dd_read_damaged(ctx, side, p, len, off);
        if (r < 0) {
            ctx->bad_bytes = bad0;
            return r;
        }
    } else {
        // Nothing is replaced unreported: the filled bytes are counted and
        // the job cannot end with success.
        memset(p, 0, len);
        if (side->dev == ctx->in_dev)
            ctx->bad_bytes += len;
        os_color_fprintf(stderr, 8, "read [%s] offset=%lli len=%u error: filled with zeros\n", show,
                         (long long)off, len);
        r = (int)len;
    }
    // The buffer now holds bytes filled in here, so a packed length left by the failed bd_preadz
    // must not travel on with them to the write.
    if (ctx->pack.on == 1 && packed_len)
        *packed_len = 0;
    return r;
}

int dd_pread_imp(dd_ctx *ctx, const dd_side *side, void *buf, uint32_t len, int64_t off)
{
    return dd_preadz_imp(ctx, side, buf, len, off, NULL);
}

// ---- writing ----

void dd_account_out(dd_ctx *ctx, uint32_t count)
{
    ctx->out_off += count;
    // A batch of blocks counts its blocks.
    ctx->records_out_full += count / (uint32_t)ctx->obs;
    // With obs 4096, a count of 10000 adds two full records and one partial.
    if (count % (uint32_t)ctx->obs)
        ctx->records_out_partial++;
    ctx->bytes_done += count;
}

// Does nothing without DD_F_FSYNC or an output. dd_write_block calls it after each block, before
// the block is hashed or counted, so a failed sync makes a retry write that block again.
int dd_fsync_out(dd_ctx *ctx)
{
    if (!(ctx->flags & DD_F_FSYNC) || ctx->out_dev == NULL)
        return 0;
    if (bd_sync(ctx->out_dev) < 0) {
        char show[URL_BUF_SIZE];
        int code = bd_last_errno(ctx->out_dev);
        os_color_fprintf(stderr, 8, "sync [%s] error: %s\n", dd_show_path(ctx->out_file, show, sizeof show),
                         bd_last_error(ctx->out_dev));
        return dd_write_errno(code, ctx->out_url_kind);
    }
    return 0;
}

// Writes one block at out_off, in a fixed order: write, sync, digest, accounting. out_off moves
// last, so after a failure in the write or the sync the next pass writes the same block at the
// same place.
int dd_write_block(dd_ctx *ctx, void *buf, uint32_t len, int32_t packed_len)
{
    // The shown form only when it is shown: it is dear per block.
    char show[URL_BUF_SIZE];
    auto shown = [&] { return dd_show_path(ctx->out_file, show, sizeof show); };
    // When an enciphered form of the block is at hand, that is written instead; the digest below
    // is still fed from buf.
    const void *enc = dd_ahead_enciphered(ctx, buf, len);
    int r = enc ? bd_pwrite_enciphered(ctx->out_dev, enc, len, ctx->out_off)
                : bd_pwritez(ctx->out_dev, buf, len, packed_len, ctx->out_off);
    if (r < 0 && (ctx->flags & DD_F_STOP))
        return DD_ERR_STOP;
    if (r < 0) {
        int code = bd_last_errno(ctx->out_dev);
        os_color_fprintf(stderr, 8, "writing '%s' offset=%lli len=%d eno=%d error: %s\n", shown(),
                         (long long)ctx->out_off, (int)len, code, bd_last_error(ctx->out_dev));
        return dd_write_errno(code, ctx->out_url_kind);
    }
    // A short write is a failure of the whole block: out_off has not moved, so a retry starts
    // again from its first byte.
    if ((uint32_t)r != len) {
        os_color_fprintf(stderr, 8, "writing '%s' offset=%lli len=%d rlen=%d len!=rlen error\n", shown(),
                         (long long)ctx->out_off, (int)len, r);
        return DD_ERR_WRITE;
    }
    r = dd_fsync_out(ctx);
    if (r < 0)
        return r;
    // Digests of what was written, once: a failed write is written again
    // and only then hashed.
    if (dd_wdigest_feed(ctx, buf, len) != 0)
        return DD_ERR_GENERAL;
    dd_account_out(ctx, len);
    return 0;
}

uint32_t dd_read_len(const dd_ctx *ctx)
{
    int64_t n = ctx->rd_unit ? ctx->rd_unit : ctx->bs;
    // At a regular file's reported end one more read (of one input block:
    // what a digest engine sized for the file takes) looks for more, until
    // a read gives nothing.
    if (ctx->in_end >= 0 && ctx->in_soft_end && ctx->in_off >= ctx->in_end) {
        if (ctx->in_eof)
            return 0;
        n = std::min<int64_t>(ctx->bs, ctx->ibs > 0 ? ctx->ibs : ctx->bs);
    } else if (ctx->in_end >= 0) {
        n = std::min<int64_t>(n, ctx->in_end - ctx->in_off);
    }
    // count= is in blocks of bs while one read may span several. With a limit of 10, 8 records
    // done, bs 1 MiB and n 4 MiB, the 2 left are fewer than 4 and n becomes 2 MiB. A part block
    // counts as one.
    if (ctx->count_limit != -1) {
        int64_t left = ctx->count_limit - ctx->records_in_full - ctx->records_in_partial;
        if (left < n / ctx->bs + (n % ctx->bs ? 1 : 0))
            n = std::min<int64_t>(n, left * (int64_t)ctx->bs);
    }
    // An offset beyond the end, or a count already passed, makes n negative; both mean there is
    // nothing more to read.
    return n > 0 ? (uint32_t)n : 0;
}

// ---- cool-down ----

int dd_cool_down(dd_ctx *ctx)
{
    // Returns at once until cool_down_work_ms have passed since the last rest, then sleeps second
    // by second so that the progress line can count down.
    uint64_t now = os_monotonic_ms();
    if ((int64_t)(now - ctx->cool_start_ms) < ctx->cool_down_work_ms)
        return 0;
    int left = (int)(ctx->cool_down_rest_ms / 1000);
    int mark = left - 30;
    uint64_t rest_start = now;
    while ((int64_t)(os_monotonic_ms() - rest_start) < ctx->cool_down_rest_ms) {
        if (dd_sleep_ms(ctx, 1000) != 0)
            return DD_ERR_STOP;
        if (!(ctx->flags & DD_F_ST_NONE))
            dd_print_progress(ctx, dd_progress_total(ctx), -1, left);
        left--;
        // True about every 30 seconds: a rest of 90000 ms starts with left 90 and mark 60, and the
        // first check of the ends comes when left reaches 60. A rest shorter than 30 seconds has
        // none.
        if (left <= mark) {
            mark -= 30;
            // Keeps remote connections alive while the device rests.
            bd_dev *ends[2] = {ctx->in_url_kind == URL_TYPE_VZP ? ctx->in_dev : NULL,
                               ctx->out_url_kind == URL_TYPE_VZP ? ctx->out_dev : NULL};
            for (bd_dev *d : ends)
                if (d && bd_size(d) < 0)
                    return DD_ERR_IO;
        }
    }
    // The clock restarts after the rest, so resting time does not count as work.
    ctx->cool_start_ms = os_monotonic_ms();
    return 0;
}

// ---- modes ----

namespace {
// Rows are filled by position and must follow the field order of dd_mode_step. dd_loop calls the
// step function unchecked, so a row needs one, while dd_work_pass skips an open or end that is
// NULL. The two diff modes and sync share setup, open and diff_sync.
constexpr dd_mode_step k_modes[] = {
    {DD_MODE_COPY, "copy", "copied", 1, 1, 0, 1, NULL, NULL, NULL, dd_copy_step, dd_copy_end, NULL, NULL, NULL, NULL, NULL},
    {DD_MODE_CLEAR, "clear_mode (wipe)", "clear", 0, 1, OS_O_RDWR, 0, dd_clear_setup, dd_clear_show, dd_clear_open,
     dd_clear_step, NULL, NULL, NULL, NULL, dd_clear_free, NULL},
    {DD_MODE_HASH, "hash_mode", "hash", 1, 0, 0, 0, dd_hash_setup, dd_hash_show, dd_hash_open, dd_hash_step,
     dd_hash_end, NULL, dd_hash_report, NULL, dd_hash_free, NULL},
    {DD_MODE_BCOUNT, "bcount_mode", "bcount", 1, 0, 0, 0, dd_bcount_setup, dd_bcount_show, dd_bcount_open,
     dd_bcount_step, NULL, NULL, dd_bcount_report, NULL, dd_bcount_free, NULL},
    {DD_MODE_DIFF_BS, "diff_mode", "diff_hash", 1, 1, OS_O_RDONLY, 0, dd_diff_setup, dd_diff_show, dd_diff_open,
     diff_sync, NULL, dd_diff_verdict, dd_diff_report, NULL, dd_diff_free, dd_diff_progress_note},
    {DD_MODE_DIFF_BIN, "diff_mode", "diff_bin", 1, 1, OS_O_RDONLY, 1, dd_diff_setup, dd_diff_show, dd_diff_open,
     diff_sync, NULL, dd_diff_verdict, dd_diff_report, NULL, dd_diff_free, dd_diff_progress_note},
    {DD_MODE_SYNC, "sync_mode", "copied", 1, 1, OS_O_RDWR, 0, dd_diff_setup, dd_diff_show, dd_diff_open, diff_sync,
     dd_sync_end, NULL, NULL, dd_sync_last_line, dd_diff_free, dd_diff_progress_note},
};
}  // namespace

// The result points into the constant table and needs no freeing; NULL means an unknown mode.
const dd_mode_step *dd_mode_find(int mode)
{
    for (const auto &m : k_modes)
        if (m.mode == mode)
            return &m;
    return NULL;
}

// ---- passes ----

// Steps counted against count=: reads, or writes for a mode without input.
static int64_t dd_steps_done(const dd_ctx *ctx)
{
    return ctx->has_input ? ctx->records_in_full + ctx->records_in_partial
                          : ctx->records_out_full + ctx->records_out_partial;
}

// The shared loop around the mode's step. *ended is set when the loop
// reached its end (count, stop, end of input) rather than failing a step.
static int dd_loop(dd_ctx *ctx, bool *ended)
{
    const dd_mode_step *m = ctx->step;
    for (;;) {
        *ended = true;
        // Tested before the stop flag, so a job whose count is complete ends with 0 even if a stop
        // came in during its last step.
        if (ctx->count_limit != -1 && dd_steps_done(ctx) >= ctx->count_limit)
            return 0;
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        int n = m->step(ctx);
        if (n <= 0) {
            *ended = n == 0;
            return n;
        }
        // A good step gives back the full retry allowance: the limits apply to failures in a row,
        // not to the whole job.
        ctx->retry_counter = 0;
        ctx->fail_lasting = 0;
        dd_publish(ctx);
        if (!(ctx->flags & DD_F_ST_NONE))
            dd_print_progress(ctx, dd_progress_total(ctx), -1, -1);
        if (ctx->cool_down_work_ms != 0) {
            int r = dd_cool_down(ctx);
            if (r < 0) {
                *ended = r == DD_ERR_STOP;  // a stop still finishes what was read
                return r;
            }
        }
    }
}

static void dd_log_settings(dd_ctx *ctx)
{
    log_dbg(DD_TAG, "ctx->ibs:%u ctx->obs:%u\n", ctx->bs, (unsigned)ctx->obs);
    log_dbg(DD_TAG, "ctx->count: %lli\n", (long long)ctx->count);
    log_verb(DD_TAG, "start...\n");
}

// Failing to close the input is printed but does not change the result; failing to close the
// output is returned. Each pointer is cleared before its device is closed, so no later call finds
// a closed device in ctx.
int dd_close_ends(dd_ctx *ctx)
{
    char show[URL_BUF_SIZE];
    int ret = 0;
    if (ctx->in_dev) {
        bd_dev *dev = ctx->in_dev;
        ctx->in_dev = NULL;
        if (bd_close(dev) < 0)
            os_color_fprintf(stderr, 8, "close file %s error\n", dd_show_path(ctx->in_file, show, sizeof show));
    }
    if (ctx->out_dev) {
        log_dbg(DD_TAG, "Closing file for writing, please wait...\n");
        bd_dev *dev = ctx->out_dev;
        ctx->out_dev = NULL;
        // The last truncate and sync happen here, where delayed write
        // errors show: a copy that fails them is not complete.
        errno = 0;
        if (bd_close(dev) < 0) {
            // Saved before the message is built, as the calls that print it can change errno. If
            // it is 0, the failure is classed as VERR_GENERAL_FAILURE.
            int eno = errno;
            char text[256];
            os_color_fprintf(stderr, 8, "close file %s error: %s\n", dd_show_path(ctx->out_file, show, sizeof show),
                             eno ? os_errno_str_r(eno, text, sizeof text) : "close failed");
            ret = dd_write_errno(eno ? os_verr_get(eno) : VERR_GENERAL_FAILURE, ctx->out_url_kind);
        }
    }
    return ret;
}

// One pass: open the ends, prepare the mode, loop, finish, close. The ends are closed on every
// path, also when opening or preparing failed.
int dd_work_pass(dd_ctx *ctx)
{
    ctx->packed_len = 0;
    int ret = dd_init_in_out(ctx);
    if (ret == 0 && ctx->step->open)
        ret = ctx->step->open(ctx);
    if (ret == 0) {
        dd_log_settings(ctx);
        ctx->cool_start_ms = os_monotonic_ms();
        bool ended = false;
        if (ctx->mode == DD_MODE_COPY)
            dd_copy_plan(ctx);
        ret = dd_loop(ctx, &ended);
        // The reader is done with the input before anything else happens.
        dd_ahead_stop(ctx);
        // The end function runs after a count, a stop or the end of input, and gets the loop's
        // result to pass on or replace. After a failed step it is skipped, because a retry may
        // still continue the job.
        if (ended && ctx->step->end)
            ret = ctx->step->end(ctx, ret);
    }
    log_dbg(DD_TAG, "ret=%d\n", ret);
    int c = dd_close_ends(ctx);
    // An earlier error wins over one from closing, but a failed close turns a pass that went well
    // into a failure.
    return ret == 0 ? c : ret;
}

// Repeats passes until one succeeds or its failure is not worth another try. Offsets and counters
// live in ctx and move on success, so a new pass carries on where the last one failed.
int dd_work_imp(dd_ctx *ctx)
{
    for (;;) {
        int ret = dd_work_pass(ctx);
        if (ctx->flags & DD_F_STOP)
            return ret == 0 ? 0 : DD_ERR_STOP;
        // With bytes_done 0 no step has worked yet, so the job ends at once instead of waiting on
        // a setup that does not work. DD_ERR_DIFF is a verdict and not a fault.
        if (ctx->bytes_done == 0 || ret == 0 || ret == DD_ERR_GENERAL || ret == DD_ERR_DIFF) {
            log_dbg(DD_TAG, "dd_work_imp ret=%d break\n", ret);
            return ret;
        }
        if (ctx->flags & DD_F_NOERROR)
            return ret;
        if (ctx->fail_final) {
            log_dbg(DD_TAG, "unreadable medium: no retry\n");
            return ret;
        }
        if (ctx->fail_lasting) {
            log_dbg(DD_TAG, "dd_work_imp ret=%d: damage of a local image, not retried\n", ret);
            return ret;
        }
        uint64_t now = os_monotonic_ms();
        if (ctx->retry_kind == 1) {
            // The deadline is set at the first failure after a good step: with retry_time_ms 60000
            // and a failure at 1000, failures up to 61000 are retried and one at 61001 ends the
            // job.
            if (ctx->retry_counter == 0)
                ctx->retry_deadline_ms = now + (uint64_t)ctx->retry_time_ms;
            ctx->retry_counter++;
            if (now > ctx->retry_deadline_ms)
                return ret;
        } else if (ctx->retry_kind == 2) {
            if (ctx->retry_counter++ > ctx->retry_count)
                return ret;
        } else {
            return ret;
        }
        log_dbg(DD_TAG, "retry %d in %ds after ret=%d\n", ctx->retry_counter, ctx->retry_delay_s, ret);
        if (dd_sleep_ms(ctx, (int64_t)ctx->retry_delay_s * 1000) != 0)
            return DD_ERR_STOP;
    }
}
