// Run control: set-up of a job, its worker thread, stop requests, the exit
// status and the release of a context.
#include "libdd/dd.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <new>

#include "libblock/bd_opts.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_open.h"
#include "libdd/dd_copy.h"
#include "libdd/dd_crypt.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_priv.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"

namespace {

std::atomic<int> g_dd_inited{0};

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
    // Local paths too: their "?" options may carry a key or a password.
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
    const char *text = given ? given : def;
    if (strnlen(text, URL_BUF_SIZE) >= URL_BUF_SIZE) {
        os_color_fprintf(stderr, 8, "error: location of %zu bytes is too long (at most %d)\n", strlen(text),
                         URL_BUF_SIZE - 1);
        return 1;
    }
    // A location that does not parse (a malformed port, an ambiguous
    // password) is refused before anything connects or opens.
    char why[1024];
    if (url_check(text, why, sizeof why) != 0) {
        os_color_fprintf(stderr, 8, "error: %s\n", why);
        return 1;
    }
    if (opt->proxy_url && opt->proxy_url[0] && url_get_type(text) != URL_TYPE_FILE &&
        url_check(opt->proxy_url, why, sizeof why) != 0) {
        os_color_fprintf(stderr, 8, "error: proxy_url: %s\n", why);
        return 1;
    }
    *file = os_strdup(text);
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

// The options into the context.
static int dd_work_opts(dd_ctx *ctx, const dd_opt *opt)
{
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
    ctx->need_bytes = -1;
    ctx->count_limit = -1;
    ctx->swab_carry = -1;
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
    return 0;
}

// The mode's step record; modes without one are refused.
static int dd_work_mode(dd_ctx *ctx)
{
    const dd_mode_step *m = dd_mode_find(ctx->mode);
    if (m == NULL) {
        os_color_fprintf(stderr, 8, "error: mode=%d unknown\n", ctx->mode);
        return 1;
    }
    if (m->step == NULL) {
        os_color_fprintf(stderr, 8, "error: %s is not supported in this build\n", m->word);
        return 1;
    }
    ctx->step = m;
    ctx->has_input = m->has_input;
    ctx->has_output = m->has_output;
    ctx->result_to_stderr = ctx->has_output && dd_is_stdout(ctx->out_path) ? 1 : 0;
    return 0;
}

// Every option of the two locations means something to its driver, with a
// value of its form: refused before anything is opened.
static int dd_work_check_opts(dd_ctx *ctx)
{
    struct {
        bool used;
        const char *file;
        uint32_t flags;
    } ends[] = {{ctx->has_input != 0, ctx->in_file, dd_in_open_flags(ctx)},
                {ctx->has_output != 0, ctx->out_file, dd_out_open_flags(ctx)}};
    for (const auto &e : ends) {
        errp_rec err = {};
        if (!e.used || bd_opts_check(e.file, e.flags, &err) == 0)
            continue;
        char show[URL_BUF_SIZE];
        os_color_fprintf(stderr, 8, "error: location [%s]: %s\n", dd_show_path(e.file, show, sizeof show),
                         errp_msg(&err));
        return 1;
    }
    return 0;
}

static void dd_work_show(dd_ctx *ctx)
{
    char ishow[URL_BUF_SIZE], oshow[URL_BUF_SIZE];
    dd_show_path(ctx->in_file, ishow, sizeof ishow);
    dd_show_path(ctx->out_file, oshow, sizeof oshow);
    if (ctx->has_input)
        dd_info_line(ctx, "in_file=[%s] dtype=[%s]\n", ishow, bd_drv_name(ctx->in_path));
    if (ctx->has_output)
        dd_info_line(ctx, "out_file=[%s] dtype=[%s]\n", oshow, bd_drv_name(ctx->out_path));
    if (ctx->step->show)
        ctx->step->show(ctx);
    dd_info_line(ctx, "block_size=[%d]\n", ctx->ibs);
    if (ctx->step->show == NULL) {
        dd_info_line(ctx, "is_contiue=[%d]\n", (ctx->flags & DD_F_RESUME) ? 1 : 0);
        log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] out=[%s] bsize=[%d] is_contiue=[%d]\n", ishow, oshow,
                ctx->ibs, (ctx->flags & DD_F_RESUME) ? 1 : 0);
    }
}

// Damaged-sector and retry settings.
static void dd_work_retry(dd_ctx *ctx, const dd_opt *opt)
{
    if (ctx->flags & DD_F_BAD_READ) {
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
}

static int dd_work_buffers(dd_ctx *ctx)
{
    if (ctx->bs >= 0x20000000u)
        os_color_fprintf(stderr, 8, "warn: bs=%u is too large, timeout error may occur\n", ctx->bs);
    if (!ctx->step->data_buf)
        return 0;
    // Room past the block: conv=swab's carried byte.
    // Room for a batch of small blocks read as one (dd_copy_plan).
    size_t room = ctx->bs < DD_BATCH_BYTES ? DD_BATCH_BYTES : ctx->bs;
    ctx->in_buf = static_cast<uint8_t *>(os_malloc_align(room + 4096, 4096));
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
    if (dd_work_opts(ctx, opt) != 0 || dd_work_mode(ctx) != 0 || dd_work_check_opts(ctx) != 0)
        return 1;
    if (ctx->step->setup && ctx->step->setup(ctx, opt) != 0)
        return 1;
    dd_work_show(ctx);
    dd_work_retry(ctx, opt);
    if (dd_work_buffers(ctx) != 0)
        return 1;
    // Only a copy holds the data written.
    if (ctx->mode == DD_MODE_COPY && dd_wdigest_open(ctx) != 0)
        return 1;
    // Only a copy transforms the data it reads; the other modes never see
    // the cipher's environment.
    if (ctx->mode == DD_MODE_COPY && dd_crypt_init(ctx) != 0)
        return 1;

    ctx->running = 1;
    ctx->worker = os_thread_init2("dd_work", dd_work_thread, ctx, 0, opt->thread_attr);
    if (ctx->worker == NULL) {
        ctx->running = 0;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, DD_TAG, "os_thread_init error: ");
        return 1;
    }
    return 0;
}

int dd_job_result(dd_ctx *ctx, int ret)
{
    ctx->unread_bytes = 0;
    ctx->data_complete = 0;
    if (ret != DD_OK)
        return ret;
    // Only what the input had to give counts: a disk larger than the image
    // is a complete copy once every input byte is written; an input of
    // unknown size is complete when it ends.
    int64_t read = ctx->in_off - ctx->in_start;
    // A regular file ends where a read gives nothing, whatever size it
    // reported (/proc and /sys files report more than they hold).
    bool file_ended = ctx->in_eof && ctx->in_size_kind == BLOCK_SIZE_EXTENSIBLE;
    if (ctx->has_input && !file_ended && ctx->need_bytes >= 0 && read < ctx->need_bytes) {
        ctx->unread_bytes = ctx->need_bytes - read;
        return DD_ERR_GENERAL;
    }
    ctx->data_complete = 1;
    // Bytes that stand for sectors that could not be read make the run a
    // failure, also where the user asked to pass over them (bad_read): the
    // data is not the medium's.
    if (ctx->bad_bytes > 0)
        return DD_ERR_IO;
    return DD_OK;
}

int32_t dd_work_thread(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    log_dbg(DD_TAG, "==>\n");
    if (ctx->disable_os_hibernate)
        os_hibernate_disable();
    ctx->running = 1;
    int ret = dd_job_result(ctx, dd_work_imp(ctx));
    if (ctx->step->verdict)
        ret = ctx->step->verdict(ctx, ret);
    dd_publish(ctx);
    // With status=none only what was asked for (digests) and errors.
    dd_print_result(ctx, ret, true);
    log_dbg(DD_TAG, "ret=%d <==\n", ret);
    if (ctx->disable_os_hibernate)
        os_hibernate_enable();
    ctx->running = 0;
    {
        std::lock_guard<std::mutex> l(ctx->end_mu);
        ctx->ended = true;
    }
    ctx->end_cv.notify_all();
    return ret;
}

int dd_stop(dd_ctx *ctx)
{
    if (ctx) {
        net_abort_raise(&ctx->in_abort);
        net_abort_raise(&ctx->out_abort);
        ctx->flags.fetch_or(DD_F_STOP);
    }
    return 0;
}

int dd_req_print(dd_ctx *ctx)
{
    if (ctx && ctx->running.load())
        dd_print_snapshot(ctx);
    return 0;
}

int dd_is_running(dd_ctx *ctx) { return ctx ? ctx->running.load() : 0; }

int dd_check_stop(dd_ctx *ctx) { return (ctx->flags & DD_F_STOP) ? DD_ERR_STOP : 0; }

int dd_wait_stop(dd_ctx *ctx) { return dd_wait_stop_req(ctx, NULL, NULL); }

int dd_wait_stop_req(dd_ctx *ctx, std::atomic<int> *stop_req, std::atomic<int> *print_req)
{
    if (ctx == NULL || ctx->worker == NULL)
        return 1;
    // The worker ends by itself after a stop: every wait of its drivers
    // consults the ends' abort records. One wait no record reaches (the
    // open of a named pipe without a peer) is left behind after a while,
    // never cancelled: the process ends around it.
    uint64_t stop_at = 0;
    for (;;) {
        if (stop_req && stop_req->exchange(0))
            dd_stop(ctx);
        if ((ctx->flags & DD_F_STOP) && stop_at == 0)
            stop_at = os_monotonic_ms();
        if (stop_at && os_monotonic_ms() - stop_at >= DD_STOP_GRACE_MS && ctx->running.load()) {
            os_color_fprintf(stderr, 8, "error: the job does not end after the stop: left behind\n");
            dd_print_snapshot(ctx);
            ctx->abandoned = 1;
            return -DD_ERR_STOP;
        }
        if (print_req && print_req->exchange(0))
            dd_req_print(ctx);
        // Woken at once when the worker ends; the signal words are looked at
        // every 50 ms (a handler cannot wake a condition).
        {
            std::unique_lock<std::mutex> l(ctx->end_mu);
            if (!ctx->ended && ctx->end_cv.wait_for(l, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
                !ctx->ended)
                continue;
        }
        int32_t res = 0;
        int r = os_thread_wait(ctx->worker, 1000, &res);
        if (r == 0) {
            log_dbg(DD_TAG, "os_thread_wait retval=%d\n", res);
            os_thread_release(ctx->worker);
            ctx->worker = NULL;
            return -res;
        }
        if (r != -2) {
            log_err(DD_TAG, "os_thread_wait ret=%d\n", r);
            return 1;
        }
    }
}

int dd_close_now(dd_ctx *ctx)
{
    if (ctx == NULL)
        return 0;
    log_verb(DD_TAG, "==>\n");
    dd_ahead_free(ctx);
    dd_close_ends(ctx);
    if (ctx->out_buf && ctx->out_buf != ctx->in_buf)
        os_free_align(ctx->out_buf);
    ctx->out_buf = NULL;
    os_free_align(ctx->in_buf);
    ctx->in_buf = NULL;
    ctx->flags &= ~DD_F_OBUF;
    if (ctx->step && ctx->step->free)
        ctx->step->free(ctx);
    dd_wdigest_close(ctx);
    dd_crypt_exit(ctx);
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
    if (ctx->abandoned)
        return 0;  // still running somewhere: its context stays
    if (ctx->worker) {
        // Never cancelled: it may hold a lock; the stop reaches every wait.
        dd_stop(ctx);
        int32_t res = 0;
        if (os_thread_wait(ctx->worker, -1, &res) != 0) {
            log_err(DD_TAG, "worker did not end: its context is left allocated\n");
            return 0;
        }
        os_thread_release(ctx->worker);
        ctx->worker = NULL;
    }
    dd_close_now(ctx);
    ctx->~dd_ctx();
    os_free(ctx);
    log_verb(DD_TAG, "<==\n");
    return 0;
}
