// The hash mode and the digests of the data a copy writes.
#include "libdd/dd_hash.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_env.h"
#include "libpal/string/str_enc.h"
#include "libpal/tframe/file_hash.h"

namespace {

// Hashes a job's input one step at a time, keeps the running state, then fetches and prints the
// selected digests; a second, separate part hashes what a copy writes. dd_hash_setup fixes the
// step size and builds the record, dd_hash_open hands it to the device, dd_hash_step advances
// state and offset together, and dd_hash_end fetches digests after a loop that ended without
// error. Printing relies on have_digests, set once the selected fetches have all worked. The
// dd_wdigest functions share one object in ctx->wdigest: opened, fed written blocks in stream
// order, asked for digests, closed.
struct dd_digest_place {
    uint32_t bit;
    const char *label;
    uint32_t off, size;
};

// In the order they are printed; the offsets are those of the area.
constexpr dd_digest_place k_places[] = {
    {HASH_MD5, "MD5", 0, 16},          {HASH_PMD5, "PMD5", 16, 16},       {HASH_XXH3, "XXH3", 200, 16},
    {HASH_PXXH3, "PXXH3", 216, 16},    {HASH_SHA1, "SHA1", 32, 20},       {HASH_PSHA1, "PSHA1", 52, 20},
    {HASH_SHA256, "SHA256", 72, 32},   {HASH_PSHA256, "PSHA256", 104, 32}, {HASH_SM3, "SM3", 136, 32},
    {HASH_PSM3, "PSM3", 168, 32},      {HASH_SHA512, "SHA512", 232, 64},  {HASH_PSHA512, "PSHA512", 296, 64},
};

// The order the digests are fetched in.
constexpr uint32_t k_fetch_order[] = {HASH_MD5,  HASH_SHA1,  HASH_SHA256,  HASH_SHA512,  HASH_SM3,  HASH_XXH3,
                                      HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSHA512, HASH_PSM3, HASH_PXXH3};

}  // namespace

// HASH_SHA256 gives 72 and size 32, that is bytes 72 to 103 of the area. A value that matches no
// entry gives -1 and leaves *size alone.
int dd_hash_digest_place(uint32_t bit, uint32_t *size)
{
    for (const auto &p : k_places)
        if (p.bit == bit) {
            if (size)
                *size = p.size;
            return (int)p.off;
        }
    return -1;
}

// Returns 1 on a refusal, with the reason already on stderr. The record comes zeroed, so
// have_digests is 0 and the state text is empty until a step succeeds; ctx->hash_rec owns it until
// dd_hash_free.
int dd_hash_setup(dd_ctx *ctx, const dd_opt *opt)
{
    if (opt->hash_mode == 0 || (opt->hash_mode & ~HASH_ALL)) {
        os_color_fprintf(stderr, 8, "error: hash_mode=0x%x names no digest\n", opt->hash_mode);
        return 1;
    }
    int32_t per;
    uint32_t step;
    if (dd_step_size(ctx, opt, "step", &per, &step) != 0)
        return 1;
    auto *rec = static_cast<dd_hash_rec *>(os_zalloc(sizeof(dd_hash_rec)));
    if (rec == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)sizeof(dd_hash_rec));
        return 1;
    }
    rec->req.mode = opt->hash_mode;
    rec->req.block_size = (uint32_t)ctx->ibs;
    rec->req.use_pool = (ctx->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
    rec->req.local = (ctx->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
    rec->bs_count = per;
    ctx->hash_rec = rec;
    // A step covers ibs * bs_count bytes while the hashing block stays ibs: 65536 and 16 make
    // steps of 1048576 bytes. dd_step_size caps the product at 0x7fffffff, so the cast for obs
    // cannot turn negative.
    ctx->bs = step;
    ctx->obs = (int32_t)step;
    return 0;
}

void dd_hash_show(dd_ctx *ctx)
{
    const dd_hash_rec *rec = ctx->hash_rec;
    dd_info_line(ctx, "hash_mode=[%s]\n", file_hash_flag2str(rec->req.mode));
    dd_info_line(ctx, "hash_bs_count=[%d]\n", rec->bs_count);
    char show[URL_BUF_SIZE];
    log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] hash_mode=[%s] hash_bs_count=[%d]\n",
            dd_show_path(ctx->in_file, show, sizeof show), file_hash_flag2str(rec->req.mode), rec->bs_count);
}

// Runs once per pass, so again after each reopening. A failure is DD_ERR_GENERAL, which
// dd_work_imp does not retry.
int dd_hash_open(dd_ctx *ctx)
{
    dd_hash_rec *rec = ctx->hash_rec;
    log_dbg(DD_TAG, "hash_mode=[%s]\n", file_hash_flag2str(rec->req.mode));
    log_dbg(DD_TAG, "bs_count=[%d]\n", rec->bs_count);
    log_dbg(DD_TAG, "use_thread_pool=[%d]\n", rec->req.use_pool);
    // The record carries the state of the last good step: a reopened input
    // goes on with the same digests.
    if (bd_hash_init(ctx->in_dev, &rec->req) != 0) {
        char show[URL_BUF_SIZE];
        os_color_fprintf(stderr, 8, "bd_hash_init [%s] error: %s\n", dd_show_path(ctx->in_file, show, sizeof show),
                         bd_last_error(ctx->in_dev));
        return DD_ERR_GENERAL;
    }
    return 0;
}

int dd_hash_step(dd_ctx *ctx)
{
    uint32_t n = dd_read_len(ctx);
    if (n == 0)
        return 0;
    dd_hash_rec *rec = ctx->hash_rec;
    // Into a text of its own: a failed step must leave the state of the
    // last good one, from which the retry resumes.
    char state[DD_HASH_STATE_SIZE];
    state[0] = '\0';
    if (bd_hash_cal(ctx->in_dev, ctx->in_off, n, state, sizeof state) != 0)
        return dd_cal_failed(ctx, "bd_hash_cal", bd_hash_last_len(ctx->in_dev));
    // Copied before dd_cal_done moves in_off, with nothing in between that can fail, so state and
    // offset describe the same point of the input when a retry starts.
    memcpy(rec->req.state, state, strnlen(state, sizeof state - 1) + 1);
    return dd_cal_done(ctx, bd_hash_last_len(ctx->in_dev), n);
}

// Puts each selected digest straight into its place, which keeps the fetch order independent of
// the print order. A failure part way leaves have_digests unset, and dd_hash_report then prints
// none of them.
int dd_hash_result_get(dd_ctx *ctx)
{
    dd_hash_rec *rec = ctx->hash_rec;
    for (uint32_t bit : k_fetch_order) {
        if (!(rec->req.mode & bit))
            continue;
        uint32_t size = 0;
        int off = dd_hash_digest_place(bit, &size);
        if (bd_hash_get_digest(ctx->in_dev, bit, rec->digests + off, size) != 0) {
            char show[URL_BUF_SIZE];
            os_color_fprintf(stderr, 8, "bd_hash_get_digest [%s] %s error: %s\n",
                             dd_show_path(ctx->in_file, show, sizeof show), file_hash_flag2str(bit),
                             bd_last_error(ctx->in_dev));
            return dd_cal_errno(bd_last_errno(ctx->in_dev));
        }
    }
    rec->have_digests = 1;
    return 0;
}

int dd_hash_end(dd_ctx *ctx, int ret)
{
    // A stop arrives here as a nonzero ret and is passed on, so a partly read input gets no
    // digests.
    if (ret != 0)
        return ret;
    return dd_hash_result_get(ctx);
}

int dd_hash_report_line(const char *sha256_hex, char *out, size_t size)
{
    // An unset variable takes the default; one set to empty text asks for no line.
    const char *env = os_getenv(DD_HASH_REPORT_ENV);
    std::string tmpl = env ? env : DD_HASH_REPORT_DEF;
    if (tmpl.empty())
        return 1;
    // The text is outside input: it is never a format, only a place for
    // the digest.
    size_t at = tmpl.find("%s");
    // The one percent sign allowed is that of the placeholder: "x/%s" passes, "%d/%s" fails
    // because its first percent sign is at 0 and not at 3, "%s/%s" because a second one follows.
    // Line breaks and the escape character are refused, so the setting cannot add lines or
    // terminal sequences to the result.
    bool plain = at != std::string::npos && tmpl.find('%', at + 2) == std::string::npos &&
                 tmpl.find('%') == at && tmpl.find_first_of("\r\n\x1b") == std::string::npos;
    if (!plain) {
        os_color_fprintf(stderr, 8, "%s: not a template with one %%s: the default is used\n", DD_HASH_REPORT_ENV);
        tmpl = DD_HASH_REPORT_DEF;
        at = tmpl.find("%s");
    }
    std::string line = tmpl.substr(0, at) + sha256_hex + tmpl.substr(at + 2);
    // A line longer than the buffer is cut to size - 1 characters and still returns 0.
    snprintf(out, size, "%s", line.c_str());
    return 0;
}

void dd_hash_result_print(dd_ctx *ctx)
{
    const dd_hash_rec *rec = ctx->hash_rec;
    FILE *res = dd_result_stream(ctx);
    // Room for the longest digest: 64 bytes give 128 hexadecimal characters, plus the terminator.
    char hex[129];
    for (const auto &p : k_places) {
        if (!(rec->req.mode & p.bit))
            continue;
        str_bin_encode_hex(rec->digests + p.off, p.size, hex, sizeof hex);
        os_color_fprintf(res, 2, "%s: %s\n", p.label, hex);
    }
    if (rec->req.mode & HASH_SHA256) {
        uint32_t size = 0;
        int off = dd_hash_digest_place(HASH_SHA256, &size);
        str_bin_encode_hex(rec->digests + off, size, hex, sizeof hex);
        char line[URL_BUF_SIZE];
        if (dd_hash_report_line(hex, line, sizeof line) == 0)
            os_color_fprintf(res, 2, "%s\n", line);
    }
    fflush(res);
}

void dd_hash_report(dd_ctx *ctx, int result, bool final)
{
    // Only the digests of a whole input: never those of part of it.
    if (final && result == DD_OK && ctx->hash_rec->have_digests)
        dd_hash_result_print(ctx);
}

void dd_hash_free(dd_ctx *ctx)
{
    os_free(ctx->hash_rec);
    ctx->hash_rec = NULL;
}

// ---- digests of the data written ----

// The hashing context pulls its bytes: it is handed the block just
// written, at its place in the stream of written bytes.
struct dd_wdigest {
    // Owned. It holds this object as its reader handle, so it is closed before the object is
    // deleted.
    file_hash_ctx *fh;
    errp_rec err;
    int64_t pos;  // bytes fed so far
    // Lent by dd_wdigest_feed, not owned: bytes buf_off to buf_off + buf_len of the written
    // stream.
    const uint8_t *buf;
    int64_t buf_off;
    uint32_t buf_len;
    uint32_t per_call;
    // Stays set: after one stretch is not taken in full, later feeds and dd_wdigest_final fail
    // too.
    uint8_t failed;
};

namespace {

// Serves a request from the window and clips it at the window's end. With buf_off 1000 and buf_len
// 100, 64 bytes asked at 1060 give min(64, 40) = 40, copied from buf + 60. An offset outside the
// window gives 0.
int dd_wdigest_reader(void *h, void *dst, uint32_t len, int64_t off)
{
    auto *w = static_cast<dd_wdigest *>(h);
    if (off < w->buf_off || off >= w->buf_off + w->buf_len)
        return 0;
    uint32_t n = (uint32_t)std::min<int64_t>(len, w->buf_off + w->buf_len - off);
    memcpy(dst, w->buf + (off - w->buf_off), n);
    return (int)n;
}

int dd_wdigest_error(void *h, errp_rec *errp)
{
    auto *w = static_cast<dd_wdigest *>(h);
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "written data not at hand at %lld", (long long)w->pos);
    return 0;
}

constexpr uint32_t k_wblock = 1u << 20;
constexpr uint32_t k_wblocks = 8;

}  // namespace

// With neither status flag no object is made and 0 is returned; dd_wdigest_feed then succeeds
// without doing anything.
int dd_wdigest_open(dd_ctx *ctx)
{
    uint32_t mode = ((ctx->flags & DD_F_ST_MD5) ? HASH_MD5 : 0) | ((ctx->flags & DD_F_ST_SHA1) ? HASH_SHA1 : 0);
    if (mode == 0)
        return 0;
    auto *w = new (std::nothrow) dd_wdigest();
    if (w == NULL)
        return -1;
    file_hash_param p = {};
    p.hash_mode = mode;
    p.handle = w;
    p.reader = dd_wdigest_reader;
    p.vperror = dd_wdigest_error;
    p.block_size = k_wblock;
    p.blocks_per_call = k_wblocks;
    p.rabuf_size = k_wblock;
    p.use_pool = (ctx->flags & DD_F_CAL_ONE_TASK) ? 0 : 1;
    // 8 blocks of 1 MiB, 8388608 bytes: the same product as block_size times blocks_per_call
    // above, so the two must change together.
    w->per_call = k_wblock * k_wblocks;
    w->fh = file_hash_open(&p, &w->err);
    if (w->fh == NULL) {
        os_color_fprintf(stderr, 8, "status digest error: %s\n", errp_msg(&w->err));
        delete w;
        return -1;
    }
    ctx->wdigest = w;
    return 0;
}

int dd_wdigest_feed(dd_ctx *ctx, const void *buf, uint32_t len)
{
    dd_wdigest *w = ctx->wdigest;
    if (w == NULL || len == 0)
        return 0;
    if (w->failed)
        return -1;
    auto *p = static_cast<const uint8_t *>(buf);
    uint32_t done = 0;
    // Larger buffers are split: 20 MiB goes in as 8, 8 and 4 MiB, the window moving along with
    // pos.
    while (done < len) {
        uint32_t n = std::min(len - done, w->per_call);
        w->buf = p + done;
        w->buf_off = w->pos;
        w->buf_len = n;
        // A short count is a failure as well, since the digest would then lack bytes that were
        // written.
        if (file_hash_cal(w->fh, w->pos, n) != 0 || file_hash_last_len(w->fh) != n) {
            w->failed = 1;
            os_color_fprintf(stderr, 8, "status digest error: %s\n", errp_msg(&w->err));
            return -1;
        }
        w->pos += n;
        done += n;
    }
    // The caller may reuse its buffer after the return; an empty window makes the reader answer 0
    // instead of touching it.
    w->buf = NULL;
    w->buf_len = 0;
    return 0;
}

int dd_wdigest_final(dd_ctx *ctx, uint32_t bit, uint8_t *out, uint32_t size)
{
    dd_wdigest *w = ctx->wdigest;
    if (w == NULL || w->failed)
        return -1;
    return file_hash_get_digest(w->fh, bit, out, size);
}

void dd_wdigest_close(dd_ctx *ctx)
{
    dd_wdigest *w = ctx->wdigest;
    if (w == NULL)
        return;
    file_hash_close(w->fh);
    delete w;
    ctx->wdigest = NULL;
}
