// The wipe mode.
#include "libdd/dd_clear.h"

#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_color.h"
#include "libpal/utils/pl_rand.h"

// Overwrites the output with one byte value or random bytes, one write of ctx->bs bytes per step.
// Setup checks the options and fills the record at ctx->clear_rec, which show, open and step read
// without a null check, so it must succeed first and free comes last. Open then hands the value
// and piece size to the block layer before the first step. Each step works out its length from the
// context's limits and counters, writes at out_off and accounts for the result, so progress lives
// in the context and not in the record.
int dd_clear_setup(dd_ctx *ctx, const dd_opt *opt)
{
    if (opt->clear_chr < 0 || opt->clear_chr > DD_CLEAR_RANDOM) {
        // The limits are printed in hex: 100 is 256, the random mode.
        os_color_fprintf(stderr, 8, "error: clear_mode=%x out of range [0-100]\n", opt->clear_chr);
        return 1;
    }
    int32_t per;
    uint32_t step;
    if (dd_step_size(ctx, opt, "write", &per, &step) != 0)
        return 1;
    // Allocated after the checks that can refuse; nothing below returns an error, so no path has
    // to free it.
    auto *rec = static_cast<dd_clear_rec *>(os_zalloc(sizeof(dd_clear_rec)));
    if (rec == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)sizeof(dd_clear_rec));
        return 1;
    }
    if (opt->clear_chr == DD_CLEAR_RANDOM) {
        // The start-up seed is the second of the clock: two wipes in the
        // same second would write the same bytes.
        uint64_t seed = 0;
        // GRND_NONBLOCK makes the call fail instead of waiting when the kernel's pool is not
        // ready; the seed is then mixed from uptime, process id and time.
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != (ssize_t)sizeof seed)
            seed = os_monotonic_ms() * 0x9e3779b97f4a7c15ull ^ (uint64_t)getpid() ^ (uint64_t)time(NULL) << 20;
        pl_rand_seed(seed);
    }
    rec->value = opt->clear_chr;
    rec->block_size = ctx->ibs;
    rec->bs_count = per;
    ctx->clear_rec = rec;
    // From here a block of the context is one whole write; the input block size lives on only in
    // rec->block_size.
    ctx->bs = step;
    ctx->obs = (int32_t)step;
    // A wipe never drops what the output holds beyond what it writes.
    ctx->flags |= DD_F_NOTRUNC;
    return 0;
}

void dd_clear_show(dd_ctx *ctx)
{
    const dd_clear_rec *rec = ctx->clear_rec;
    // Random is 256, which %02X would show as 100, so it is named instead.
    if (rec->value == DD_CLEAR_RANDOM)
        dd_info_line(ctx, "clear_chr=[RANDOM]\n");
    else
        dd_info_line(ctx, "clear_chr=[%02X]\n", rec->value);
    dd_info_line(ctx, "clear_bs_count=[%d]\n", rec->bs_count);
    char show[URL_BUF_SIZE];
    log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "out=[%s] bsize=[%d] clear_mode=%d clear_bs_count=[%d]\n",
            dd_show_path(ctx->out_file, show, sizeof show), rec->block_size, rec->value, rec->bs_count);
}

int dd_clear_open(dd_ctx *ctx)
{
    const dd_clear_rec *rec = ctx->clear_rec;
    if (rec->value == DD_CLEAR_RANDOM)
        log_dbg(DD_TAG, "clear_chr=[RANDOM]\n");
    else
        log_dbg(DD_TAG, "clear_chr=[%02X]\n", rec->value);
    log_dbg(DD_TAG, "bs_count=[%d]\n", rec->bs_count);
    if (bd_pwritex_init(ctx->out_dev, (uint32_t)rec->value, (uint32_t)rec->block_size) != 0) {
        char show[URL_BUF_SIZE];
        os_color_fprintf(stderr, 8, "bd_pwritex_init [%s] error: %s\n",
                         dd_show_path(ctx->out_file, show, sizeof show), bd_last_error(ctx->out_dev));
        return DD_ERR_GENERAL;
    }
    return 0;
}

int dd_clear_step(dd_ctx *ctx)
{
    const dd_clear_rec *rec = ctx->clear_rec;
    int64_t n = ctx->bs;
    // A negative need_bytes means no byte limit. With bs 4096, need_bytes 10000 and bytes_done
    // 8192, the last write is 1808 bytes.
    if (ctx->need_bytes >= 0)
        n = std::min<int64_t>(n, ctx->need_bytes - ctx->bytes_done);
    if (ctx->count_limit != -1) {
        int64_t left = ctx->count_limit - ctx->records_out_full - ctx->records_out_partial;
        // n is at most bs already, so one or more blocks left cut nothing; none left gives 0 and
        // the step writes nothing.
        n = std::min<int64_t>(n, left * (int64_t)ctx->bs);
    }
    if (n <= 0)
        return 0;
    int r = bd_pwritex(ctx->out_dev, (uint32_t)rec->value, (uint32_t)n, ctx->out_off);
    // Tested before the error is printed: a write that fails once a stop is asked for ends quietly
    // as a stop.
    if (r < 0 && (ctx->flags & DD_F_STOP))
        return DD_ERR_STOP;
    char show[URL_BUF_SIZE];
    if (r < 0) {
        int code = bd_last_errno(ctx->out_dev);
        os_color_fprintf(stderr, 8, "pwritex [%s] offset=%lli mode=%x eno=%d error: %s\n",
                         dd_show_path(ctx->out_file, show, sizeof show), (long long)ctx->out_off,
                         (unsigned)rec->value, code, bd_last_error(ctx->out_dev));
        return dd_write_errno(code, ctx->out_url_kind);
    }
    // What was written counts; a short write fails the step, and a retry
    // goes on from there.
    dd_account_out(ctx, (uint32_t)r);
    // A write of 0 bytes also fails here, as n is above 0; returning it would look like the end.
    if (r != (int)n) {
        os_color_fprintf(stderr, 8, "pwritex [%s] offset=%lli len=%d rlen=%d len!=rlen error\n",
                         dd_show_path(ctx->out_file, show, sizeof show), (long long)ctx->out_off, (int)n, r);
        return DD_ERR_WRITE;
    }
    r = dd_fsync_out(ctx);
    return r < 0 ? r : (int)n;
}

void dd_clear_free(dd_ctx *ctx)
{
    os_free(ctx->clear_rec);
    // Cleared so that the context keeps no pointer to the freed record.
    ctx->clear_rec = NULL;
}
