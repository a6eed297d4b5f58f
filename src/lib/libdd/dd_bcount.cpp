// The byte-count mode.
#include "libdd/dd_bcount.h"

#include <stdio.h>
#include <string.h>

#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_color.h"
#include "libpal/tframe/file_bcount.h"

// Builds a table of 256 counters over the input, with the counting itself done by the block
// layer's bd_count calls. Setup allocates the record that the other functions share through
// ctx->bcount_rec, so it has to come first. Opening hands the record's request to the input
// device, each step replaces the counter text kept there, and the report turns the last text into
// a table.
int dd_bcount_setup(dd_ctx *ctx, const dd_opt *opt)
{
    int32_t per;
    uint32_t step;
    // Sized before the record is allocated, so a refused step leaves nothing to free.
    if (dd_step_size(ctx, opt, "step", &per, &step) != 0)
        return 1;
    auto *rec = static_cast<dd_bcount_rec *>(os_zalloc(sizeof(dd_bcount_rec)));
    if (rec == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)sizeof(dd_bcount_rec));
        return 1;
    }
    rec->req.opt = opt->bcount_option;
    rec->req.block_size = (uint32_t)ctx->ibs;
    rec->req.use_pool = (ctx->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
    rec->req.local = (ctx->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
    rec->bs_count = per;
    ctx->bcount_rec = rec;
    // The step replaces bs while ibs keeps the block size. With obs equal to bs, dd_work_buffers,
    // which runs after setup, allocates no separate output buffer.
    ctx->bs = step;
    ctx->obs = (int32_t)step;
    return 0;
}

void dd_bcount_show(dd_ctx *ctx)
{
    const dd_bcount_rec *rec = ctx->bcount_rec;
    dd_info_line(ctx, "bcount_mode=u8\n");
    dd_info_line(ctx, "bcount_bs_count=[%d]\n", rec->bs_count);
    char show[URL_BUF_SIZE];
    log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] bcount_mode=[u8] bcount_bs_count=[%d]\n",
            dd_show_path(ctx->in_file, show, sizeof show), rec->bs_count);
}

int dd_bcount_open(dd_ctx *ctx)
{
    dd_bcount_rec *rec = ctx->bcount_rec;
    log_dbg(DD_TAG, "bcount_mode=[byte]\n");
    log_dbg(DD_TAG, "bs_count=[%d]\n", rec->bs_count);
    log_dbg(DD_TAG, "use_thread_pool=[%d]\n", rec->req.use_pool);
    // The record carries the count of the last good step.
    if (bd_count_init(ctx->in_dev, &rec->req) != 0) {
        char show[URL_BUF_SIZE];
        os_color_fprintf(stderr, 8, "bd_count_init [%s] error: %s\n", dd_show_path(ctx->in_file, show, sizeof show),
                         bd_last_error(ctx->in_dev));
        return DD_ERR_GENERAL;
    }
    return 0;
}

int dd_bcount_step(dd_ctx *ctx)
{
    uint32_t n = dd_read_len(ctx);
    if (n == 0)
        return 0;
    dd_bcount_rec *rec = ctx->bcount_rec;
    char text[FILE_BCOUNT_TEXT_MAX + 1];
    text[0] = '\0';
    // The result lands in a local text first: a failed call leaves the record with the counters of
    // the last good step.
    if (bd_count_cal(ctx->in_dev, ctx->in_off, n, text, sizeof text) != 0)
        return dd_cal_failed(ctx, "bd_count_cal", bd_count_last_len(ctx->in_dev));
    size_t tl = strnlen(text, sizeof text);
    // A text as long as the field is refused too, as its terminating zero needs the last byte; the
    // copy below takes tl + 1 bytes.
    if (tl >= sizeof rec->req.counters) {
        os_color_fprintf(stderr, 8, "bd_count_cal error: a counter text of %zu bytes does not fit\n", tl);
        return DD_ERR_GENERAL;
    }
    memcpy(rec->req.counters, text, tl + 1);
    return dd_cal_done(ctx, bd_count_last_len(ctx->in_dev), n);
}

void dd_bcount_report(dd_ctx *ctx, int result, bool final)
{
    // The count of a whole input only.
    if (!final || result != DD_OK)
        return;
    const dd_bcount_rec *rec = ctx->bcount_rec;
    // No step ran (an empty input): every counter is 0.
    char zeros[FILE_BCOUNT_TEXT_MAX + 1];
    const char *text = rec->req.counters;
    if (text[0] == '\0') {
        size_t at = 0;
        // Writes "0" once and ",0" 255 times: 1 + 2 * 255 = 511 characters before the terminating
        // zero.
        for (int i = 0; i < 256; i++)
            at += (size_t)snprintf(zeros + at, sizeof zeros - at, i ? ",0" : "0");
        text = zeros;
    }
    // The table is allocated for this call and released below once printed.
    char *table = file_bcount_print(text);
    if (table == NULL) {
        os_color_fprintf(stderr, 8, "bcount error: the counter text cannot be read\n");
        return;
    }
    FILE *res = dd_result_stream(ctx);
    os_color_fprintf(res, 2, "%s\n", table);
    fflush(res);
    os_free(table);
}

void dd_bcount_free(dd_ctx *ctx)
{
    // The pointer is still null when setup failed before storing a record.
    os_free(ctx->bcount_rec);
    ctx->bcount_rec = NULL;
}
