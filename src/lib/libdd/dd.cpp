// Run control: set-up of a job, its worker thread, stop requests, the exit
// status and the release of a context.
#include "libdd/dd.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "libdd/dd_opt.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"

namespace {

std::atomic<int> g_dd_inited{0};

// Modes whose engines are not part of this build.
const char *dd_mode_missing(int mode)
{
    switch (mode) {
    case DD_MODE_CLEAR:
        return "clear_mode (wipe)";
    case DD_MODE_HASH:
        return "hash_mode";
    case DD_MODE_BCOUNT:
        return "bcount_mode";
    case DD_MODE_DIFF_AUTO:
    case DD_MODE_DIFF_BS:
    case DD_MODE_DIFF_BIN:
        return "diff_mode";
    case DD_MODE_SYNC:
        return "sync_mode";
    default:
        return NULL;
    }
}

bool dd_is_stdout(const char *path)
{
    return strcmp(path, "/dev/stdout") == 0 || strcmp(path, "/dev/fd/1") == 0 ||
           strcmp(path, "/proc/self/fd/1") == 0 || strcmp(path, "-") == 0;
}

}  // namespace

int dd_global_init(void)
{
    int expected = 0;
    if (!g_dd_inited.compare_exchange_strong(expected, 1))
        return 0;
    bd_init();
    return 0;
}

int dd_global_init0(void) { return dd_global_init(); }

int dd_global_exit(void)
{
    bd_exit();
    g_dd_inited.store(0);
    return 0;
}

const char *dd_show_path(const char *path, char *buf, size_t size)
{
    if (path == NULL)
        return "";
    // Local paths carry options too: "key" must never reach the console.
    return url_safe_hide_fmt(path, buf, size);
}

dd_ctx *dd_open(void)
{
    void *mem = os_zalloc(sizeof(dd_ctx));
    if (mem == NULL)
        return NULL;
    return new (mem) dd_ctx();
}

int dd_url_add_proxy(const char *path, const dd_opt *opt, char *out)
{
    if (str_safecopy(out, URL_BUF_SIZE, path) != 0)
        return -1;
    if (url_get_type(path) == URL_TYPE_FILE)
        return 0;
    if (opt->proxy && opt->proxy[0])
        return url_set_query_str(out, "proxy", opt->proxy);
    if (opt->proxy_url && opt->proxy_url[0]) {
        char b64[URL_BUF_SIZE];
        // The terminating zero goes in too: the block layer decodes a C text.
        if (str_base64_encode_url(opt->proxy_url, strlen(opt->proxy_url) + 1, b64, sizeof b64) < 0)
            return -1;
        return url_set_query_str(out, "proxy_url", b64);
    }
    return 0;
}

static int dd_set_end(dd_ctx *ctx, const char *given, const char *def, const dd_opt *opt,
                      char **file, char *path)
{
    *file = os_strdup(given ? given : def);
    if (*file == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)strlen(given ? given : def));
        return 1;
    }
    if (dd_url_add_proxy(*file, opt, path) != 0) {
        char show[URL_BUF_SIZE];
        log_err(DD_TAG, "path [%s] too long\n", dd_show_path(*file, show, sizeof show));
        return 1;
    }
    (void)ctx;
    return 0;
}

int dd_work(dd_ctx *ctx, const dd_opt *opt)
{
    if (ctx == NULL || opt == NULL)
        return 1;
    if (opt->ibs < 1) {
        log_err(DD_TAG, "ibs=%lli error range: [1-%lli]\n", (long long)opt->ibs, 2147483647LL);
        return 1;
    }
    if (opt->obs < 1) {
        log_err(DD_TAG, "obs=%lli error range: [1-%lli]\n", (long long)opt->obs, 2147483647LL);
        return 1;
    }
    if (dd_set_end(ctx, opt->in_file, "/dev/stdin", opt, &ctx->in_file, ctx->in_path) != 0 ||
        dd_set_end(ctx, opt->out_file, "/dev/stdout", opt, &ctx->out_file, ctx->out_path) != 0)
        return 1;
    ctx->in_url_kind = url_get_type(ctx->in_path);
    ctx->out_url_kind = url_get_type(ctx->out_path);

    ctx->mode = opt->mode;
    ctx->flags = opt->flags & ~(DD_F_OBUF | DD_F_STOP);
    ctx->count = opt->count;
    ctx->bs = (uint32_t)opt->ibs;
    ctx->ibs = opt->ibs;
    ctx->obs = opt->obs;
    ctx->hash_bs = opt->mbs;
    ctx->seek = opt->seek;
    ctx->skip = opt->skip;
    ctx->retry_kind = opt->retry_kind;
    ctx->disable_os_hibernate = opt->disable_os_hibernate;
    ctx->disable_pack_transport = opt->disable_pack_transport;
    ctx->cool_down_work_ms = opt->cool_down_work_ms;
    ctx->cool_down_rest_ms = opt->cool_down_rest_ms;
    ctx->start_ms = os_monotonic_ms();
    ctx->in_end = -1;
    ctx->in_want = -1;
    ctx->count_limit = -1;
    ctx->need_bytes = -1;
    if (!(ctx->flags & DD_F_COUNT))
        ctx->count = -1;
    if (ctx->count < -1 || ctx->seek < -1 || ctx->skip < -1) {
        log_err(DD_TAG, "count=%lld seek=%lld skip=%lld error: negative\n", (long long)ctx->count,
                (long long)ctx->seek, (long long)ctx->skip);
        return 1;
    }

    if (ctx->flags & DD_F_OFF_BLOCKS)
        ctx->flags &= ~(DD_F_SKIP_BYTES | DD_F_SEEK_BYTES);
    if (ctx->mode == DD_MODE_DIFF_AUTO)
        ctx->mode = DD_MODE_DIFF_BS;

    const char *missing = dd_mode_missing(ctx->mode);
    if (missing) {
        os_color_fprintf(stderr, 8, "error: %s is not supported in this build\n", missing);
        return 1;
    }
    if (ctx->mode != DD_MODE_COPY) {
        os_color_fprintf(stderr, 8, "error: mode=%d unknown\n", ctx->mode);
        return 1;
    }
    // The sector cipher is not part of this build: never copy clear data that
    // the user asked to encipher or decipher.
    if (os_getenv("VZ_CRYPT_NAME") || os_getenv("VZ_CRYPT_KEY")) {
        os_color_fprintf(stderr, 8, "error: VZ_CRYPT_NAME/VZ_CRYPT_KEY: encryption is not supported in this build\n");
        return 1;
    }
    ctx->has_input = 1;
    ctx->has_output = 1;
    ctx->result_to_stderr = dd_is_stdout(ctx->out_path) ? 1 : 0;

    char ishow[URL_BUF_SIZE], oshow[URL_BUF_SIZE];
    dd_show_path(ctx->in_file, ishow, sizeof ishow);
    dd_show_path(ctx->out_file, oshow, sizeof oshow);
    const char *idrv = bd_drv_name(ctx->in_path);
    const char *odrv = bd_drv_name(ctx->out_path);
    os_color_fprintf(stderr, 0, "in_file=[%s] dtype=[%s]\n", ishow, idrv ? idrv : "");
    os_color_fprintf(stderr, 0, "out_file=[%s] dtype=[%s]\n", oshow, odrv ? odrv : "");
    os_color_fprintf(stderr, 0, "block_size=[%d]\n", ctx->ibs);
    os_color_fprintf(stderr, 0, "is_contiue=[%d]\n", (ctx->flags & DD_F_RESUME) ? 1 : 0);
    log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", ishow,
            oshow, ctx->ibs, (ctx->flags & DD_F_RESUME) ? 1 : 0);

    if (ctx->flags & DD_F_BAD_READ) {
        ctx->bad_retry_count = opt->bad_retry_count > 0 ? opt->bad_retry_count : 1;
        ctx->bad_skip_sectors = opt->bad_skip_sectors > 0 ? opt->bad_skip_sectors : 128;
        memset(ctx->bad_fill_str, 0, sizeof ctx->bad_fill_str);
        memcpy(ctx->bad_fill_str, opt->bad_fill_str, strnlen(opt->bad_fill_str, 32));
        log_verb(DD_TAG, "ctx->bad_skip_sectors=%d ctx->bad_fill_str=[%s]\n", ctx->bad_skip_sectors,
                 ctx->bad_fill_str);
    }

    if (ctx->retry_kind == 1) {
        int64_t minutes = opt->retry_timeout_minutes;
        ctx->retry_time_ms = minutes * 60000;
        if (ctx->retry_time_ms <= 0) {
            minutes = 1;
            ctx->retry_time_ms = 60000;
        }
        int64_t delay = opt->retry_delay_seconds > 0 ? opt->retry_delay_seconds : 5;
        if (delay > minutes * 60)
            delay = minutes * 60;
        ctx->retry_delay_s = (int32_t)delay;
    } else if (ctx->retry_kind == 2) {
        ctx->retry_count = opt->retry_open > 0 ? opt->retry_open : 1;
        ctx->retry_delay_s = opt->retry_delay_seconds > 0 ? opt->retry_delay_seconds : 1;
    }

    ctx->in_buf = static_cast<uint8_t *>(os_malloc_align(ctx->bs, 4096));
    if (ctx->in_buf == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", ctx->bs);
        return 1;
    }
    ctx->out_buf = ctx->in_buf;
    if ((uint32_t)ctx->obs != ctx->bs) {
        ctx->flags |= DD_F_OBUF;
        ctx->out_buf = static_cast<uint8_t *>(os_malloc_align((size_t)ctx->obs, 4096));
        if (ctx->out_buf == NULL) {
            os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)ctx->obs);
            return 1;
        }
    }
    if (ctx->bs >= 0x20000000u)
        os_color_fprintf(stderr, 8, "warn: bs=%u is too large, timeout error may occur\n", ctx->bs);

    if (ctx->flags & DD_F_ST_MD5)
        pl_md5_init(&ctx->md5);
    if (ctx->flags & DD_F_ST_SHA1)
        pl_sha1_init(&ctx->sha1);

    ctx->running = 1;
    ctx->worker = os_thread_init2("dd_work", dd_work_thread, ctx, 0, opt->thread_attr);
    if (ctx->worker == NULL) {
        ctx->running = 0;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, DD_TAG, "os_thread_init error: ");
        return 1;
    }
    return 0;
}

int32_t dd_work_thread(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    log_dbg(DD_TAG, "==>\n");
    ctx->running = 1;
    int ret = dd_work_imp(ctx);

    if (ret == DD_OK && ctx->mode == DD_MODE_COPY) {
        int64_t read = ctx->in_off - ctx->in_start;
        // Only what the input had to give counts: a disk larger than the
        // image is a complete copy once every input byte is written; an input
        // of unknown size is complete when it ends.
        if (ctx->in_want >= 0 && read < ctx->in_want)
            ret = DD_ERR_GENERAL;
        else if (ctx->bad_bytes > 0 && !(ctx->flags & DD_F_BAD_READ))
            ret = DD_ERR_IO;
    }
    ctx->job_done = 1;
    if (!(ctx->flags & DD_F_ST_NONE))
        dd_print_result(ctx, ret);
    dd_close_now(ctx);
    log_dbg(DD_TAG, "ret=%d <==\n", ret);
    ctx->running = 0;
    return ret;
}

int dd_stop(dd_ctx *ctx)
{
    if (ctx)
        ctx->flags.fetch_or(DD_F_STOP);
    return 0;
}

int dd_req_print(dd_ctx *ctx)
{
    if (ctx)
        ctx->req_print.store(1);
    return 0;
}

int dd_is_running(dd_ctx *ctx) { return ctx ? ctx->running.load() : 0; }

int dd_check_stop(dd_ctx *ctx) { return (ctx->flags & DD_F_STOP) ? DD_ERR_STOP : 0; }

int dd_wait_stop(dd_ctx *ctx) { return dd_wait_stop_req(ctx, NULL, NULL); }

int dd_wait_stop_req(dd_ctx *ctx, std::atomic<int> *stop_req, std::atomic<int> *print_req)
{
    if (ctx == NULL || ctx->worker == NULL)
        return 1;
    uint64_t stop_seen = 0;
    for (;;) {
        if (stop_req && stop_req->exchange(0))
            dd_stop(ctx);
        if (print_req && print_req->exchange(0))
            dd_req_print(ctx);
        int32_t res = 0;
        int r = os_thread_wait(ctx->worker, 100, &res);
        if (r == 0) {
            log_dbg(DD_TAG, "os_thread_wait retval=%d\n", res);
            return -res;
        }
        if (r != -2) {
            log_err(DD_TAG, "os_thread_wait ret=%d\n", r);
            return 1;
        }
        if (!(ctx->flags & DD_F_STOP))
            continue;
        // A worker blocked in a read that no abort reaches: give it a moment
        // to notice the stop, then report the stop; dd_close cancels it.
        uint64_t now = os_monotonic_ms();
        if (stop_seen == 0)
            stop_seen = now;
        else if (now - stop_seen >= 1000) {
            log_dbg(DD_TAG, "worker does not end after stop\n");
            ctx->job_done = 1;
            if (!(ctx->flags & DD_F_ST_NONE))
                dd_print_result(ctx, DD_ERR_STOP);
            return -DD_ERR_STOP;
        }
    }
}

int dd_close_now(dd_ctx *ctx)
{
    if (ctx == NULL)
        return 0;
    log_verb(DD_TAG, "==>\n");
    if (ctx->in_dev) {
        if (bd_close(ctx->in_dev) < 0)
            os_color_fprintf(stderr, 8, "close file %s error\n", ctx->in_file);
        ctx->in_dev = NULL;
    }
    if (ctx->out_dev) {
        if (bd_close(ctx->out_dev) < 0)
            os_color_fprintf(stderr, 8, "close file %s error\n", ctx->out_file);
        ctx->out_dev = NULL;
    }
    if (ctx->out_buf && ctx->out_buf != ctx->in_buf)
        os_free_align(ctx->out_buf);
    ctx->out_buf = NULL;
    os_free_align(ctx->in_buf);
    ctx->in_buf = NULL;
    ctx->flags &= ~DD_F_OBUF;
    os_free(ctx->in_file);
    ctx->in_file = NULL;
    os_free(ctx->out_file);
    ctx->out_file = NULL;
    log_verb(DD_TAG, "<==\n");
    return 0;
}

int dd_close(dd_ctx *ctx)
{
    if (ctx == NULL)
        return 0;
    log_verb(DD_TAG, "==>\n");
    ctx->flags |= DD_F_STOP;
    if (ctx->worker) {
        log_verb(DD_TAG, "for_wait==>\n");
        for (int i = 0; i < 10 && ctx->running.load() != 0; i++)
            os_msleep(100);
        bool joined = ctx->running.load() == 0;
        if (!joined) {
            log_dbg(DD_TAG, "wait thread exit timeout\n");
            os_thread_cancel(ctx->worker);
        }
        int32_t res = 0;
        // The worker's stack must be gone before its devices are freed.
        joined = os_thread_wait(ctx->worker, 2000, &res) == 0;
        os_thread_release(ctx->worker);
        ctx->worker = NULL;
        if (!joined) {
            log_err(DD_TAG, "worker did not end: its context is left allocated\n");
            return 0;
        }
    }
    dd_close_now(ctx);
    ctx->~dd_ctx();
    os_free(ctx);
    log_verb(DD_TAG, "<==\n");
    return 0;
}
