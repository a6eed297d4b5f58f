// The diff and sync engine: steps of both ends hashed or read side by side
// on the pool, per-block digest lists compared, differing blocks read again
// (diff by byte), recorded (diff by block) or written (sync).
#include "libdd/dd_diff.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libdd/dd_loop.h"
#include "libdd/dd_opt.h"
#include "libdd/dd_show.h"
#include "libdd/dd_sync.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_color.h"
#include "libpal/string/str_size.h"
#include "libpal/tframe/file_hash.h"
#include "libpal/tframe/thread_pool.h"

namespace {

// The value is good for equality tests and nothing else. dd_diff_open keeps the opening thread's
// value in worker_id, and dd_chain_progress prints when the calling thread's value equals it, so
// callbacks that run on other threads print no progress line.
uintptr_t dd_thread_id() { return (uintptr_t)std::hash<std::thread::id>{}(std::this_thread::get_id()); }

bool dd_is_sync(const dd_ctx *ctx) { return ctx->mode == DD_MODE_SYNC; }

// A device other than in_dev is taken for the output, so dev has to be one of the job's two ends.
// The path is built in the caller's buffer, which keeps the error paths of concurrent tasks apart.
const char *dd_path_of(dd_ctx *ctx, bd_dev *dev, char *buf, size_t size)
{
    return dd_show_path(dev == ctx->in_dev ? ctx->in_file : ctx->out_file, buf, size);
}

// ---- the chain's device operations and callbacks ----

int dd_chain_rd(void *dev, void *buf, uint32_t len, int64_t off)
{
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, off);
}

int dd_chain_wr(void *dev, const void *buf, uint32_t len, int64_t off)
{
    // bd_pwrite hands a cipher its own copy: buf stays as it is.
    return bd_pwrite(static_cast<bd_dev *>(dev), const_cast<void *>(buf), len, off);
}

int dd_chain_crd(void *dev, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    return bd_chain_pread(static_cast<bd_dev *>(dev), req, req_len, reply, reply_size);
}

int dd_chain_cwr(void *dev, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    return bd_chain_pwrite(static_cast<bd_dev *>(dev), req, req_len, reply, reply_size);
}

}  // namespace

// Sync counts what the chain wrote; the worker shows the progress line.
static int dd_chain_progress(file_chain_ctx *chain, file_chain_state *st)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    dd_diff_rec *rec = ctx->diff_rec;
    if (dd_is_sync(ctx)) {
        // The chain's count is moved into sync_bytes and set back to 0, so that the next call adds
        // what was written since this one and counts nothing twice.
        rec->sync_bytes += (int64_t)st->wbytes;
        st->wbytes = 0;
    }
    if (dd_thread_id() == rec->worker_id && !(ctx->flags & DD_F_ST_NONE))
        dd_print_progress(ctx, dd_progress_total(ctx), -1, -1);
    // err_code is set along with the non-zero return, so that the interrupted chain is recorded as
    // a stop rather than as an I/O error.
    if (ctx->flags & DD_F_STOP) {
        st->err_code = DD_ERR_STOP;
        return 1;
    }
    return 0;
}

static int dd_chain_error(file_chain_ctx *chain, file_chain_state *st)
{
    auto *ctx = static_cast<dd_ctx *>(chain->user);
    auto *dev = static_cast<bd_dev *>(st->dev);
    // A fail_code below -1 is specific enough to be used as it is. With 0, -1 or a positive value
    // the reason is taken from the device's last error instead.
    int code = st->fail_code < -1 ? st->fail_code : bd_last_errno(dev);
    char show[URL_BUF_SIZE];
    os_color_fprintf(stderr, 8, "%s [%s] offset=%lli errno=%d error: %s\n", st->fail_op ? st->fail_op : "chain",
                     dd_path_of(ctx, dev, show, sizeof show), (long long)st->fail_off, code,
                     code == VERR_EOF ? verr2str(code) : bd_last_error(dev));
    // Never 0: a range that was not read or written is no difference and
    // no copy.
    if (ctx->flags & DD_F_STOP)
        st->err_code = DD_ERR_STOP;
    else if (st->fail_read)
        st->err_code = dd_cal_errno(code);
    else
        st->err_code = dd_write_errno(code, ctx->out_url_kind);
    // The outcome travels in err_code, set above; the return value does not carry the failure.
    return 0;
}

// ---- hash choice ----

uint32_t dd_diff_hash_per_block(uint32_t mode)
{
    // Each row pairs a hash with its per-block form, and asking for either one yields the second
    // column. HASH_MD5 | HASH_PXXH3 gives HASH_PMD5 | HASH_PXXH3. Bits found in no row are
    // dropped, so the result can be 0, and dd_diff_hash_step then compares bytes.
    static const uint32_t pairs[][2] = {{HASH_MD5, HASH_PMD5},       {HASH_SHA1, HASH_PSHA1},
                                        {HASH_SHA256, HASH_PSHA256}, {HASH_SHA512, HASH_PSHA512},
                                        {HASH_SM3, HASH_PSM3},       {HASH_XXH3, HASH_PXXH3}};
    uint32_t out = 0;
    for (const auto &p : pairs)
        if (mode & (p[0] | p[1]))
            out |= p[1];
    return out;
}

uint32_t dd_diff_hash_choose(uint64_t in_mask, uint64_t out_mask)
{
    // The fastest first: on a remote end only digests cross the network.
    static const uint32_t order[] = {HASH_PXXH3, HASH_PMD5, HASH_PSHA1, HASH_PSHA256, HASH_PSM3, HASH_PSHA512};
    // The order of the table decides, not the value of the bits: the first entry set in both masks
    // wins. A result of 0 means the ends share no per-block hash and leads to a comparison of the
    // bytes.
    for (uint32_t bit : order)
        if ((in_mask & bit) && (out_mask & bit))
            return bit;
    return 0;
}

// ---- digest lists ----

namespace {

// One line of a digest list. The views point into the text that was parsed, so a parsed list is
// valid only while that buffer stands unchanged.
struct dd_list_line {
    std::string_view word;
    std::vector<std::string_view> digests;
};

// Splits lines of the form "word digest|digest|...", one digest for each block: "x ab|cd" gives
// the word x and the digests ab and cd. A newline at the very end adds no line, but an empty line,
// a missing space, an empty digest or a character outside lowercase hex fails the whole parse.
// Empty text fails too, which is how a list that dd_diff_hash_one left empty turns into a byte
// comparison. On failure out may hold the lines parsed so far.
bool dd_list_parse(const char *text, std::vector<dd_list_line> *out)
{
    std::string_view all(text);
    while (!all.empty()) {
        size_t nl = all.find('\n');
        std::string_view line = all.substr(0, nl);
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
        size_t sp = line.find(' ');
        if (sp == std::string_view::npos || sp == 0)
            return false;
        dd_list_line l;
        l.word = line.substr(0, sp);
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty()) {
            size_t bar = rest.find('|');
            std::string_view d = rest.substr(0, bar);
            if (d.empty() || d.find_first_not_of("0123456789abcdef") != std::string_view::npos)
                return false;
            l.digests.push_back(d);
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
            if (bar != std::string_view::npos && rest.empty())
                return false;  // a trailing bar: a digest missing
        }
        out->push_back(std::move(l));
    }
    return !out->empty();
}

}  // namespace

// Sets differs[i] to 1 for the blocks whose digests disagree and returns 0, or returns -1 when the
// lists cannot be compared. Lines are matched by position and must carry the same word, exactly
// nblocks digests and one digest width. All of this is checked before differs is touched, so a -1
// leaves the array as it was; on success the array must have room for nblocks bytes.
int dd_diff_lists_cmp(const char *in, const char *out, uint32_t nblocks, uint8_t *differs)
{
    if (in == NULL || out == NULL)
        return -1;
    std::vector<dd_list_line> a, b;
    if (!dd_list_parse(in, &a) || !dd_list_parse(out, &b) || a.size() != b.size())
        return -1;
    for (size_t k = 0; k < a.size(); k++) {
        if (a[k].word != b[k].word || a[k].digests.size() != nblocks || b[k].digests.size() != nblocks)
            return -1;
        size_t width = a[k].digests.empty() ? 0 : a[k].digests[0].size();
        for (uint32_t i = 0; i < nblocks; i++)
            if (a[k].digests[i].size() != width || b[k].digests[i].size() != width)
                return -1;
    }
    memset(differs, 0, nblocks);
    // A block counts as different as soon as one line says so. With two lines over three blocks,
    // where the first line disagrees at block 1 and the second at block 2, differs becomes 0, 1,
    // 1.
    for (size_t k = 0; k < a.size(); k++)
        for (uint32_t i = 0; i < nblocks; i++)
            if (a[k].digests[i] != b[k].digests[i])
                differs[i] = 1;
    return 0;
}

// ---- set-up ----

static int dd_diff_buffers(dd_ctx *ctx, dd_diff_rec *rec, bool both)
{
    size_t n = (size_t)rec->chunk;
    // Diff bin asks for buf_b alone, because its input bytes go to ctx->in_buf; the hash modes
    // also need buf_a for diff_byte_range. If one of the two allocations fails, the other stays in
    // rec and is released by dd_diff_free, which has to use the aligned free.
    rec->buf_b = static_cast<uint8_t *>(os_malloc_align(n, 4096));
    if (both)
        rec->buf_a = static_cast<uint8_t *>(os_malloc_align(n, 4096));
    if (rec->buf_b == NULL || (both && rec->buf_a == NULL)) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)n);
        return 1;
    }
    (void)ctx;
    return 0;
}

// Prepares diff by hash and sync. The step becomes hash_bs times bs_count and replaces ctx->bs,
// while rec->chunk stays at the input block size and remains the unit of the plain reads.
static int dd_diff_setup_hash(dd_ctx *ctx, dd_diff_rec *rec)
{
    if (ctx->hash_bs <= 0) {
        log_err(DD_TAG, "hash_bs must > 0\n");
        return 1;
    }
    // diff_byte_range reads pieces of ibs bytes and walks each one in blocks of hash_bs. Were ibs
    // no multiple of hash_bs, blocks would be cut at the end of a piece and the following ones
    // would no longer start on block boundaries.
    if (ctx->ibs % ctx->hash_bs != 0) {
        log_err(DD_TAG, "hash_bs=%d bs/hash_bs Must be a multiple\n", ctx->hash_bs);
        return 1;
    }
    // The product is taken in 64 bits and checked before it is narrowed, since obs and step_len
    // are signed 32-bit fields. A hash_bs of 1 MiB with a bs_count of 2048 gives 2147483648, one
    // above the limit, and is refused; 2047 passes.
    uint64_t step = (uint64_t)ctx->hash_bs * (uint64_t)rec->bs_count;
    if (step > 0x7fffffffu) {
        os_color_fprintf(stderr, 8, "mbs=%d bs_count=%d error: a step of %llu bytes is too large\n", ctx->hash_bs,
                         rec->bs_count, (unsigned long long)step);
        return 1;
    }
    ctx->bs = (uint32_t)step;
    ctx->obs = (int32_t)step;
    if (dd_diff_buffers(ctx, rec, true) != 0)
        return 1;
    // Every per-block algorithm at once, its widest digests.
    rec->list_size = 6u * (16u + (uint32_t)rec->bs_count * 130u);
    // The size leaves 130 characters for a digest: a 512-bit one takes 128 hex digits and its bar
    // makes 129. With a bs_count of 8 the list is 6 * (16 + 8 * 130) = 6336 bytes.
    rec->list_in = static_cast<char *>(os_malloc(rec->list_size));
    rec->list_out = static_cast<char *>(os_malloc(rec->list_size));
    if (rec->list_in == NULL || rec->list_out == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", rec->list_size);
        return 1;
    }
    file_chain_ctx *c = &rec->chain;
    // Diff by hash reads the differing ranges from both ends, so the chain has to hold two sets of
    // data. Sync reads from the input and writes those same bytes out, and one set is enough.
    c->two_dev = ctx->mode == DD_MODE_DIFF_BS ? 1 : 0;
    c->pread = dd_chain_rd;
    c->pwrite = dd_chain_wr;
    c->cpread = dd_chain_crd;
    c->cpwrite = dd_chain_cwr;
    c->progress = dd_chain_progress;
    c->on_error = dd_chain_error;
    c->user = ctx;
    c->max_req = (uint32_t)ctx->ibs;
    if (file_chain_init(c) != 0) {
        os_color_fprintf(stderr, 8, "file_chain_init failed\n");
        return 1;
    }
    // Set only once file_chain_init has succeeded, so that dd_diff_free never calls
    // file_chain_exit on a chain that was not set up.
    rec->chain_on = 1;
    return 0;
}

// Returns 0, or 1 with the reason already printed. A failure part of the way releases nothing
// here: what was allocated hangs on ctx and is left to dd_diff_free. The record has to start
// zeroed, because null pointers, chain_on, sized and hash_mode at 0 all mean "not done yet".
int dd_diff_setup(dd_ctx *ctx, const dd_opt *opt)
{
    auto *rec = static_cast<dd_diff_rec *>(os_zalloc(sizeof(dd_diff_rec)));
    if (rec == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)sizeof(dd_diff_rec));
        return 1;
    }
    // Attached before anything else is allocated, so that the error returns below leave the record
    // where dd_diff_free finds it.
    ctx->diff_rec = rec;
    // Values out of range fall back instead of being refused: an unknown unit means bytes, a
    // negative maximum becomes 0 and a missing block count becomes 1.
    rec->unit = opt->diff_unit == DD_DIFF_UNIT_BLOCK ? DD_DIFF_UNIT_BLOCK : DD_DIFF_UNIT_BYTE;
    rec->max = opt->diff_max_count > 0 ? opt->diff_max_count : 0;
    rec->bs_count = opt->bs_count > 0 ? opt->bs_count : 1;
    rec->chunk = ctx->ibs;
    rec->hash_asked = opt->hash_mode;
    // The ends are compared, and the target written, in place.
    ctx->flags |= DD_F_NOTRUNC;
    int r = ctx->mode == DD_MODE_DIFF_BIN ? dd_diff_buffers(ctx, rec, false) : dd_diff_setup_hash(ctx, rec);
    if (r != 0)
        return 1;
    // Sync has no difference record, so rec->md stays NULL in that mode. Code that reads rec->md
    // has to rule out DD_MODE_SYNC first, as dd_diff_verdict and dd_diff_report do.
    if (ctx->mode != DD_MODE_SYNC) {
        uint32_t flag = rec->unit == DD_DIFF_UNIT_BLOCK ? MDIFF_BS_MODE : 0;
        rec->md = mem_diff_new(flag, rec->max);
        if (rec->md == NULL) {
            os_color_fprintf(stderr, 8, "malloc [%u] fail\n", (unsigned)sizeof(mem_diff));
            return 1;
        }
    }
    thread_pool_param p = {0, "dd_thread_pool", opt->thread_attr};
    ctx->pool = thread_pool_init(&p);
    if (ctx->pool == NULL) {
        log_err(DD_TAG, "thread_pool_init failed\n");
        return 1;
    }
    return 0;
}

// Prints the settings as they were asked for. The hash is shown as "auto" when none was named,
// because the ends are not queried until dd_diff_choose, which prints the real one.
void dd_diff_show(dd_ctx *ctx)
{
    const dd_diff_rec *rec = ctx->diff_rec;
    const char *hm = rec->hash_asked ? file_hash_flag2str(rec->hash_asked) : "auto";
    char ishow[URL_BUF_SIZE], oshow[URL_BUF_SIZE];
    dd_show_path(ctx->in_file, ishow, sizeof ishow);
    dd_show_path(ctx->out_file, oshow, sizeof oshow);
    if (ctx->mode == DD_MODE_SYNC) {
        dd_info_line(ctx, "sync_hash_mode=[%s]\n", hm);
        dd_info_line(ctx, "sync_hash_bs_count=[%d]\n", rec->bs_count);
        dd_info_line(ctx, "sync_hash_bs=[%d]\n", ctx->hash_bs);
        log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] out=[%s] sync_mode\n", ishow, oshow);
        // Sync ends here: the lines below describe the search for differences and its maximum,
        // which sync does not have.
        return;
    }
    if (ctx->mode == DD_MODE_DIFF_BS) {
        dd_info_line(ctx, "diff_mode=[auto]\n");
        dd_info_line(ctx, "diff_real_mode=[hash]\n");
        dd_info_line(ctx, "diff_hash_mode=[%s]\n", hm);
        dd_info_line(ctx, "diff_hash_bs_count=[%d]\n", rec->bs_count);
        dd_info_line(ctx, "diff_hash_bs=[%d]\n", ctx->hash_bs);
    } else {
        dd_info_line(ctx, "diff_real_mode=[bin]\n");
    }
    dd_info_line(ctx, "diff_max=%u\n", (unsigned)rec->max);
    log_lvl(LOG_L_INFO | LOG_F_BSV_ONLY, DD_TAG, "in=[%s] out=[%s] diff_mode=[%s] diff_max=%u\n", ishow, oshow,
            ctx->mode == DD_MODE_DIFF_BS ? "hash" : "bin", (unsigned)rec->max);
}

// ---- opening ----

// The stretch both ends are compared over, fixed on the first pass: the
// shorter rest of the two (diff), or the source's rest (sync, whose part
// beyond the target's end is copied plainly).
static int dd_diff_size(dd_ctx *ctx, dd_diff_rec *rec, int64_t *common_end)
{
    char show[URL_BUF_SIZE];
    if (ctx->in_size_kind == BLOCK_SIZE_UNLIMITED || ctx->out_size_kind == BLOCK_SIZE_UNLIMITED) {
        os_color_fprintf(stderr, 8, "error: %s needs two ends of known size (not a stream)\n",
                         ctx->mode == DD_MODE_SYNC ? "sync" : "diff");
        return DD_ERR_GENERAL;
    }
    // An offset beyond the end leaves nothing rather than a negative length: a size of 100 with an
    // offset of 120 gives 0.
    int64_t in_rest = std::max<int64_t>(0, ctx->in_size - ctx->in_off);
    int64_t out_rest = std::max<int64_t>(0, ctx->out_size - ctx->out_off);
    int64_t common = std::min(in_rest, out_rest);
    int64_t need = common;
    if (ctx->mode == DD_MODE_SYNC) {
        // A target of fixed size cannot take the part of the source beyond its end, so the job is
        // refused here, before a byte is written. For the other known sizes the excess becomes the
        // tail that diff_sync copies.
        if (ctx->out_size_kind == BLOCK_SIZE_FIXED && out_rest < in_rest) {
            os_color_fprintf(stderr, 8, "out [%s] size=%lli error: %lli bytes of the input do not fit\n",
                             dd_show_path(ctx->out_file, show, sizeof show), (long long)ctx->out_size,
                             (long long)(in_rest - out_rest));
            return DD_ERR_GENERAL;
        }
        need = in_rest;
    } else if (in_rest != out_rest) {
        // Noted before any data is read. The common stretch is still compared afterwards.
        mem_diff_set_ret(rec->md, MDIFF_RET_UNEQUAL);
    }
    // The division guards the multiplication against overflow. A count too large to multiply could
    // not shorten the stretch anyway, so leaving it out changes nothing; a negative count sets no
    // limit.
    if ((ctx->flags & DD_F_COUNT) && ctx->count >= 0 && ctx->count <= INT64_MAX / (int64_t)ctx->bs)
        need = std::min<int64_t>(need, ctx->count * (int64_t)ctx->bs);
    // For a sync with 100 bytes left in the input and 60 in the target, need is 100 and common_end
    // lies 60 bytes after in_off: the first 60 bytes are compared and the last 40 copied.
    ctx->need_bytes = need;
    ctx->in_end = ctx->in_off + need;
    *common_end = ctx->in_off + std::min(common, need);
    // The count is rounded up so that a partial last step has its own record: 10 bytes in steps of
    // 4 make 3.
    ctx->count = need / ctx->bs + (need % ctx->bs ? 1 : 0);
    return 0;
}

// Chained requests only where the device serves them itself; through a
// device cipher the plain positional I/O of the block layer applies it.
static bool dd_chain_capable(bd_dev *dev) { return bd_is_file(dev) && dev->cipher == NULL; }

// Settles rec->hash_mode. A hash found on an earlier pass is kept, so that a reopened job goes on
// with the same one. A hash named by the user is turned into its per-block form without querying
// the ends; otherwise both report what they support and the first common choice is taken. 0 is a
// valid outcome and means bytes.
static int dd_diff_choose(dd_ctx *ctx, dd_diff_rec *rec)
{
    if (rec->hash_mode != 0 || ctx->mode == DD_MODE_DIFF_BIN)
        return 0;
    if (rec->hash_asked) {
        rec->hash_mode = dd_diff_hash_per_block(rec->hash_asked);
        return 0;
    }
    uint64_t masks[2] = {0, 0};
    bd_dev *ends[2] = {ctx->in_dev, ctx->out_dev};
    for (int i = 0; i < 2; i++) {
        if (bd_ioctl(ends[i], BLOCK_GET_HASH_ALGO, &masks[i], sizeof masks[i]) < 0) {
            char show[URL_BUF_SIZE];
            os_color_fprintf(stderr, 8, "bd_ioctl BLOCK_GET_HASH_ALGO [%s] error: %s\n",
                             dd_path_of(ctx, ends[i], show, sizeof show), bd_last_error(ends[i]));
            return DD_ERR_GENERAL;
        }
    }
    rec->hash_mode = dd_diff_hash_choose(masks[0], masks[1]);
    if (rec->hash_mode == HASH_PXXH3)
        dd_info_line(ctx, "real_hash_mode=xxh3_128\n");
    else if (rec->hash_mode != 0)
        dd_info_line(ctx, "real_hash_mode=%s\n", file_hash_flag2str(rec->hash_mode));
    else
        dd_info_line(ctx, "real_hash_mode=none: the bytes are compared\n");
    return 0;
}

// Runs at each open that uses a hash, because the hash state belongs to the devices just opened.
// Both ends get the same mode and block size; otherwise their lists would not line up in
// dd_diff_lists_cmp.
static int dd_diff_hash_init(dd_ctx *ctx, dd_diff_rec *rec)
{
    bd_hash_req *reqs[2] = {&rec->in_hash, &rec->out_hash};
    bd_dev *ends[2] = {ctx->in_dev, ctx->out_dev};
    for (int i = 0; i < 2; i++) {
        reqs[i]->mode = rec->hash_mode;
        reqs[i]->block_size = (uint32_t)ctx->hash_bs;
        // XXH3 hashes a block faster than a pool hands it over: one hashing
        // thread, fed as the blocks are read, keeps up with any read.
        reqs[i]->use_pool = (ctx->flags & DD_F_CAL_ONE_TASK) || rec->hash_mode == HASH_PXXH3 ? 0 : 1;
        reqs[i]->local = (ctx->flags & DD_F_CAL_FORCE_LOCAL) ? 1 : 0;
        if (bd_hash_init(ends[i], reqs[i]) != 0) {
            char show[URL_BUF_SIZE];
            os_color_fprintf(stderr, 8, "bd_hash_init [%s] error: %s\n", dd_path_of(ctx, ends[i], show, sizeof show),
                             bd_last_error(ends[i]));
            return DD_ERR_GENERAL;
        }
        // A failure is reported but not returned. A step whose list cannot be had is still
        // compared, through its bytes.
        if (bd_hash_bs_get(ends[i], NULL, 0) != 0) {
            char show[URL_BUF_SIZE];
            os_color_fprintf(stderr, 8, "bd_hash_bs_get [%s] error: %s\n",
                             dd_path_of(ctx, ends[i], show, sizeof show), bd_last_error(ends[i]));
        }
    }
    return 0;
}

// Called on the worker's thread, which it records for the progress line, and possibly more than
// once in a job. Returns 0 or a result of the job.
int dd_diff_open(dd_ctx *ctx)
{
    dd_diff_rec *rec = ctx->diff_rec;
    rec->worker_id = dd_thread_id();
    // The stretch is measured once. By a later pass in_off has moved on and a sync may have
    // lengthened its target, so measuring again would shift common_end and the record count.
    if (!rec->sized) {
        int r = dd_diff_size(ctx, rec, &rec->common_end);
        if (r != 0)
            return r;
        rec->sized = 1;
    }
    if (ctx->mode == DD_MODE_DIFF_BIN) {
        log_dbg(DD_TAG, "diff_mode=[bin]\n");
        log_dbg(DD_TAG, "max_diff=[%d]\n", rec->max);
        return 0;
    }
    // Sync reads from the input alone, so only that end has to serve chained reads. Diff reads
    // both ends through one chain and needs both to be capable.
    rec->chain.chain_read = dd_chain_capable(ctx->in_dev) && (dd_is_sync(ctx) || dd_chain_capable(ctx->out_dev));
    rec->chain.chain_write = dd_chain_capable(ctx->out_dev);
    int r = dd_diff_choose(ctx, rec);
    if (r != 0)
        return r;
    log_dbg(DD_TAG, "diff_mode=[%s]\n", rec->hash_mode ? file_hash_flag2str(rec->hash_mode) : "bytes");
    log_dbg(DD_TAG, "max_diff=[%d]\n", rec->max);
    log_dbg(DD_TAG, "bs_count=[%d]\n", rec->bs_count);
    log_dbg(DD_TAG, "use_thread_pool=[%d]\n", (ctx->flags & DD_F_CAL_ONE_TASK) ? 0 : 1);
    return rec->hash_mode ? dd_diff_hash_init(ctx, rec) : 0;
}

// ---- reading ----

// len bytes at off, read on through short reads: the bytes read (fewer
// only at the device's end), or -1.
static int dd_read_full(bd_dev *dev, uint8_t *buf, uint32_t len, int64_t off)
{
    // A count larger than what was asked for is treated as a failure, since adding it to got would
    // carry the next read past the buffer. A read of 0 bytes is the end of the device and returns
    // what has been collected.
    uint32_t got = 0;
    while (got < len) {
        int n = bd_pread(dev, buf + got, len - got, off + got);
        if (n < 0 || n > (int)(len - got))
            return -1;
        if (n == 0)
            break;
        got += (uint32_t)n;
    }
    return (int)got;
}

// The line the summary ends a failed comparison with: the first failure.
static void dd_diff_fail_note(dd_ctx *ctx, const char *show, int64_t off, const char *why)
{
    // The tasks of both ends, and the slices of diff bin, can fail at the same moment. The lock
    // makes the test and the write one action, so the first note stands and later ones are
    // dropped.
    std::lock_guard<std::mutex> l(ctx->pub_mu);
    if (ctx->fail_note[0] == '\0')
        snprintf(ctx->fail_note, sizeof ctx->fail_note, "error: the comparison failed at offset %lli of [%s]: %s",
                 (long long)off, show, why);
}

// A failed read of a compared end, classed: unreadable media are a read
// error of the job, never a difference nor an equality.
static int dd_diff_read_fail(dd_ctx *ctx, bd_dev *dev, int64_t off, uint32_t len)
{
    // Tested before the device error is looked at, because a stop makes pending reads fail too and
    // must not be reported as bad media.
    if (ctx->flags & DD_F_STOP)
        return DD_ERR_STOP;
    int code = bd_last_errno(dev);
    char show[URL_BUF_SIZE];
    // The code and the text are copied before dd_find_bad, which works on the same device and may
    // replace its last error.
    std::string why = bd_last_error(dev);
    if (code == VERR_IO_CRC || code == VERR_DEV_IO_ERROR) {
        // The report is narrowed to the place that cannot be read. For a read of 65536 bytes at
        // 4096 with the bad spot at 12288, len drops by 8192 to 57344 and off becomes 12288.
        int64_t at = dd_find_bad(ctx, dev, off, len);
        len -= (uint32_t)(at - off);
        off = at;
    }
    os_color_fprintf(stderr, 8, "pread [%s] offset=%lli bs=%d errno=%d error: %s\n",
                     dd_path_of(ctx, dev, show, sizeof show), (long long)off, (int)len, code, why.c_str());
    dd_diff_fail_note(ctx, show, off, why.c_str());
    dd_fail_mark(ctx, code);
    // With DD_F_NOERROR set the result also depends on the kind of the end that failed, so the
    // kind is picked by device.
    if (ctx->flags & DD_F_NOERROR)
        return dd_noerror_errno(code, dev == ctx->in_dev ? ctx->in_url_kind : ctx->out_url_kind);
    return dd_cal_errno(code);
}

// ---- the step's tasks ----

static void dd_diff_hash_one(dd_ctx *ctx, bool in)
{
    // in selects the device, offset, request, list and error field of one end. The two tasks of a
    // step therefore write to separate fields and need no lock between them.
    dd_diff_rec *rec = ctx->diff_rec;
    bd_dev *dev = in ? ctx->in_dev : ctx->out_dev;
    int64_t off = in ? ctx->in_off : ctx->out_off;
    bd_hash_req *req = in ? &rec->in_hash : &rec->out_hash;
    char *list = in ? rec->list_in : rec->list_out;
    int32_t *err = in ? &rec->in_err : &rec->out_err;
    char state[sizeof req->state];
    // Emptied first, so that a failure below cannot leave the previous step's digests to be
    // compared as if they belonged to this one.
    list[0] = '\0';
    if (bd_hash_cal(dev, off, (uint32_t)rec->step_len, state, sizeof state) != 0) {
        char show[URL_BUF_SIZE];
        int code = bd_last_errno(dev);
        // The bytes hashed before the failure were readable, so the search for the bad spot starts
        // after them. With 262144 of 1048576 bytes done it covers the remaining 786432. A negative
        // count is taken as 0.
        int64_t done = bd_hash_last_len(dev);
        int64_t at = off + (done > 0 ? done : 0);
        std::string why = bd_last_error(dev);
        if (code == VERR_IO_CRC || code == VERR_DEV_IO_ERROR)
            at = dd_find_bad(ctx, dev, at, off + rec->step_len - at);
        os_color_fprintf(stderr, 8, "bd_hash_cal [%s] offset=%lld error: %s\n", dd_path_of(ctx, dev, show, sizeof show),
                         (long long)at, why.c_str());
        dd_diff_fail_note(ctx, show, at, why.c_str());
        dd_fail_mark(ctx, code);
        *err = (ctx->flags & DD_F_STOP) ? DD_ERR_STOP : dd_cal_errno(code);
        return;
    }
    // The state is built in a local buffer and copied on success only, so a failed step leaves the
    // request's earlier state intact.
    memcpy(req->state, state, strnlen(state, sizeof state - 1) + 1);
    // A list that cannot be had leaves the step to its bytes.
    if (bd_hash_bs_get(dev, list, rec->list_size) != 0)
        list[0] = '\0';
}

static int32_t diff_hash_in_task(void *arg)
{
    dd_diff_hash_one(static_cast<dd_ctx *>(arg), true);
    return 0;
}

static int32_t diff_hash_out_task(void *arg)
{
    dd_diff_hash_one(static_cast<dd_ctx *>(arg), false);
    return 0;
}

// Diff bin reads a step in slices, both ends of each slice by one task, in
// pieces compared as soon as they are read, while they are still in the
// processor's cache; the recorder then goes over the slices that differ.
static int32_t diff_bin_slice_task(void *arg)
{
    auto *sl = static_cast<dd_bin_slice *>(arg);
    dd_ctx *ctx = sl->ctx;
    dd_diff_rec *rec = ctx->diff_rec;
    const uint32_t piece_max = 65536;
    // The slice records are reused from step to step, so the old counts and flags have to be
    // cleared before any return.
    sl->a_got = sl->b_got = 0;
    sl->err = 0;
    sl->differs = 0;
    for (uint32_t pos = 0; pos < sl->len;) {
        uint32_t piece = std::min(sl->len - pos, piece_max);
        // One offset serves both buffers and both ends, which keeps equal positions of the two
        // sides together. Slices do not overlap, so their tasks can fill the shared buffers
        // without a lock.
        uint32_t at = sl->off + pos;
        int a = dd_read_full(ctx->in_dev, ctx->in_buf + at, piece, ctx->in_off + at);
        if (a < 0) {
            sl->err = dd_diff_read_fail(ctx, ctx->in_dev, ctx->in_off + at, piece);
            return 0;
        }
        int b = dd_read_full(ctx->out_dev, rec->buf_b + at, piece, ctx->out_off + at);
        if (b < 0) {
            sl->err = dd_diff_read_fail(ctx, ctx->out_dev, ctx->out_off + at, piece);
            return 0;
        }
        sl->a_got += a;
        sl->b_got += b;
        // memcmp runs only when both ends gave the same number of bytes. Here the difference is
        // merely flagged; dd_diff_bin_step records it later, so that the offsets come out in
        // order.
        if (a != b || memcmp(ctx->in_buf + at, rec->buf_b + at, (size_t)a) != 0)
            sl->differs = 1;
        // A short end is not an error: a_got and b_got show it to dd_diff_bin_step. After a stop
        // the counts are short as well, but the wait then returns DD_ERR_STOP before they are
        // looked at.
        if ((uint32_t)a < piece || (uint32_t)b < piece || (ctx->flags & DD_F_STOP))
            return 0;
        pos += piece;
    }
    return 0;
}

static int32_t diff_chain_pread_in_task(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    dd_diff_rec *rec = ctx->diff_rec;
    rec->in_err = file_chain_pread(ctx->in_dev, &rec->chain, ctx->in_off, NULL);
    return 0;
}

// Fills the chain's second set of data, which exists because two_dev was set for diff by hash. The
// input's task reads the same list of ranges, so the list must not change until both are done.
static int32_t diff_chain_pread_out_task(void *arg)
{
    auto *ctx = static_cast<dd_ctx *>(arg);
    dd_diff_rec *rec = ctx->diff_rec;
    rec->out_err = file_chain_pread2(ctx->out_dev, &rec->chain, ctx->out_off, NULL);
    return 0;
}

// Queues the two tasks of a step and waits for both.
static int dd_diff_run2(dd_ctx *ctx, thread_task_fn in_task, thread_task_fn out_task)
{
    dd_diff_rec *rec = ctx->diff_rec;
    // Cleared before the first task is queued; a reset after that could wipe out an error a fast
    // task has already stored.
    rec->in_err = rec->out_err = 0;
    rec->in_rlen = rec->out_rlen = 0;
    // A task the pool does not take runs right here on the calling thread. The step then goes
    // slower but still gets done.
    if (thead_ctx_create(ctx->pool, in_task, ctx) != 0) {
        in_task(ctx);
    }
    if (thead_ctx_create(ctx->pool, out_task, ctx) != 0)
        out_task(ctx);
    return diff_thread_pool_wait_check(ctx);
}

int diff_thread_pool_wait_check(dd_ctx *ctx)
{
    dd_diff_rec *rec = ctx->diff_rec;
    // The tasks work in the job's buffers and on its devices: they are
    // waited for, however long (a stop reaches their reads through the
    // ends' abort records; a job that never ends is left behind whole).
    bool stopped = false;
    // A stop does not end this loop, it is only remembered. The error line is logged once, when
    // tries reaches DD_DIFF_WAIT_TRIES, and the waiting goes on.
    for (uint64_t tries = 0;; tries++) {
        if (thread_pool_wait_idle(ctx->pool, 1) == 0)
            break;
        if (ctx->flags & DD_F_STOP)
            stopped = true;
        if (tries == DD_DIFF_WAIT_TRIES)
            log_err(DD_TAG, "thread_pool_wait_idle timeout\n");
    }
    // A stop outranks the errors of the tasks, which may be no more than its consequence. After
    // that the input's error comes before the output's.
    if (stopped || (ctx->flags & DD_F_STOP))
        return DD_ERR_STOP;
    if (rec->in_err != 0)
        return rec->in_err;
    return rec->out_err;
}

// ---- comparing ----

int diff_byte_range(dd_ctx *ctx, int64_t in_off, int64_t out_off, uint32_t len)
{
    dd_diff_rec *rec = ctx->diff_rec;
    const uint32_t hbs = ctx->mode == DD_MODE_DIFF_BIN ? (uint32_t)rec->chunk : (uint32_t)ctx->hash_bs;
    for (uint32_t pos = 0; pos < len;) {
        uint32_t piece = std::min<uint32_t>(len - pos, (uint32_t)rec->chunk);
        int a = dd_read_full(ctx->in_dev, rec->buf_a, piece, in_off + pos);
        if (a < 0)
            return dd_diff_read_fail(ctx, ctx->in_dev, in_off + pos, piece);
        int b = dd_read_full(ctx->out_dev, rec->buf_b, piece, out_off + pos);
        if (b < 0)
            return dd_diff_read_fail(ctx, ctx->out_dev, out_off + pos, piece);
        // The range lies within the sizes measured at the start, so a short read means an end has
        // changed since. That is a failure of the job, not a difference in length.
        if ((uint32_t)a != piece || (uint32_t)b != piece) {
            char show[URL_BUF_SIZE];
            bd_dev *dev = (uint32_t)a != piece ? ctx->in_dev : ctx->out_dev;
            os_color_fprintf(stderr, 8, "pread [%s] offset=%lli bs=%d error: the end came before its size\n",
                             dd_path_of(ctx, dev, show, sizeof show),
                             (long long)((dev == ctx->in_dev ? in_off : out_off) + pos), (int)piece);
            return DD_ERR_NO_DATA;
        }
        // For the byte unit the whole piece goes to the record, which finds the differing bytes
        // itself. Sync and the block unit need whole blocks and take the other branch.
        if (ctx->mode == DD_MODE_DIFF_BS && rec->unit == DD_DIFF_UNIT_BYTE) {
            mem_diff_cmp_buf(rec->md, (uint64_t)(in_off + pos), rec->buf_a, piece, rec->buf_b, piece);
        } else {
            // A piece of 150000 bytes with blocks of 65536 is compared as 65536, 65536 and 18928
            // bytes. Differences are recorded at the input's offset, while sync writes at the
            // matching offset of the output.
            for (uint32_t j = 0; j < piece; j += hbs) {
                uint32_t l = std::min(hbs, piece - j);
                if (memcmp(rec->buf_a + j, rec->buf_b + j, l) == 0)
                    continue;
                if (dd_is_sync(ctx)) {
                    int r = dd_sync_write(ctx, rec->buf_a + j, l, out_off + pos + j);
                    if (r != 0)
                        return r;
                } else {
                    mem_diff_add_bs(rec->md, (uint64_t)(in_off + pos + j), l);
                }
            }
        }
        pos += piece;
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        if (pos < len && !(ctx->flags & DD_F_ST_NONE))
            dd_print_progress(ctx, dd_progress_total(ctx), -1, -1);
    }
    return 0;
}

// Compares the lists left by the two hash tasks and acts on the blocks that differ: diff by block
// records their offsets, diff by byte reads them again from both ends, and sync copies them. len
// must be the length that was hashed, because the number of blocks is derived from it: 150000
// bytes in blocks of 65536 need 3 digests.
int dd_diff_or_sync(dd_ctx *ctx, uint32_t len)
{
    dd_diff_rec *rec = ctx->diff_rec;
    const uint32_t hbs = (uint32_t)ctx->hash_bs;
    const uint32_t nblocks = len / hbs + (len % hbs ? 1 : 0);
    std::vector<uint8_t> differs(nblocks);
    if (dd_diff_lists_cmp(rec->list_in, rec->list_out, nblocks, differs.data()) != 0) {
        log_err(DD_TAG, "return hash_item error\n");
        // -100 is reserved for lists that cannot be compared. dd_diff_hash_step answers it by
        // comparing the bytes and passes any other result on.
        return -100;
    }
    // In this mode the offset and length of a block are all that is recorded, so nothing is read
    // again and the chain is not used.
    bool by_block = ctx->mode == DD_MODE_DIFF_BS && rec->unit == DD_DIFF_UNIT_BLOCK;
    int r = 0;
    if (!by_block)
        file_chain_list_init(&rec->chain);
    uint32_t ranges = 0;
    for (uint32_t i = 0; i < nblocks; i++) {
        if (ctx->flags & DD_F_STOP) {
            r = DD_ERR_STOP;
            break;
        }
        if (!differs[i])
            continue;
        // The last block may be short: for 150000 bytes and block 2 this is 150000 - 131072 =
        // 18928.
        uint32_t l = std::min(hbs, len - i * hbs);
        if (by_block)
            mem_diff_add_bs(rec->md, (uint64_t)(ctx->in_off + (int64_t)i * hbs), l);
        else
            file_chain_add(&rec->chain, (int32_t)(i * hbs), l);
        ranges++;
    }
    if (by_block)
        return r;
    // An entry of length 0 closes the list and has to be added before the chain is read or
    // written.
    file_chain_add(&rec->chain, 0, 0);
    if (r == 0 && ranges > 0) {
        if (ctx->mode == DD_MODE_DIFF_BS) {
            r = dd_diff_run2(ctx, diff_chain_pread_in_task, diff_chain_pread_out_task);
            if (r == 0)
                file_chain_diff(&rec->chain, rec->md);
        } else {
            // The write takes the bytes that the read left in the same chain, so it must come
            // second and only after a read that succeeded.
            r = file_chain_pread(ctx->in_dev, &rec->chain, ctx->in_off, NULL);
            if (r == 0)
                r = file_chain_pwrite(ctx->out_dev, &rec->chain, ctx->out_off, NULL);
        }
    }
    // Reached after a stop or a failed read as well, so the list is released on each path that set
    // it up.
    file_chain_list_free(&rec->chain);
    return r;
}

// One step of diff bin: both ends' bytes side by side, compared.
static int dd_diff_bin_step(dd_ctx *ctx, uint32_t len)
{
    dd_diff_rec *rec = ctx->diff_rec;
    // A slice is meant to hold at least 256 KiB: a step of 1 MiB asks for 4 slices as far as
    // DD_BIN_SLICES allows, and one below 512 KiB stays whole.
    uint32_t n = std::clamp<uint32_t>(len / (256u << 10), 1, DD_BIN_SLICES);
    // Slices read each end at once from several threads: only where its
    // driver allows that.
    if (!bd_dev_parallel_reads(ctx->in_dev) || !bd_dev_parallel_reads(ctx->out_dev))
        n = 1;
    uint32_t per = (len / n + 4095) / 4096 * 4096;
    // Counts the slices started in this step. The loops below go by it, because records beyond it
    // may still hold an earlier step's results.
    uint32_t used = 0;
    for (uint32_t i = 0; i < n && i * per < len; i++, used++) {
        dd_bin_slice *sl = &rec->slices[i];
        sl->ctx = ctx;
        sl->off = i * per;
        sl->len = std::min(per, len - sl->off);
        if (thead_ctx_create(ctx->pool, diff_bin_slice_task, sl) != 0)
            diff_bin_slice_task(sl);
    }
    // The slices report through their own err fields. These two are cleared because
    // diff_thread_pool_wait_check reads them and would otherwise return a stale value.
    rec->in_err = rec->out_err = 0;
    int r = diff_thread_pool_wait_check(ctx);
    if (r != 0)
        return r;
    // Errors are looked for before any difference is recorded, so a step with an unreadable slice
    // adds nothing to the record.
    for (uint32_t i = 0; i < used; i++)
        if (rec->slices[i].err != 0)
            return rec->slices[i].err;
    // The slices in order; an end that came short ends the comparison
    // there: the lengths differ, whatever the common part held.
    for (uint32_t i = 0; i < used; i++) {
        const dd_bin_slice *sl = &rec->slices[i];
        uint32_t common = (uint32_t)std::min(sl->a_got, sl->b_got);
        if (sl->differs)
            mem_diff_cmp_buf(rec->md, (uint64_t)(ctx->in_off + sl->off), ctx->in_buf + sl->off, common,
                             rec->buf_b + sl->off, common);
        if (sl->a_got != (int32_t)sl->len || sl->b_got != (int32_t)sl->len) {
            // Unequal length is set only while nothing else has been found; a difference already
            // recorded keeps its own result.
            if (mem_diff_get_ret(rec->md) == 0)
                mem_diff_set_ret(rec->md, MDIFF_RET_UNEQUAL);
            // 1 says that neither end had a byte left at the start of the step, which makes
            // diff_sync return 0. In the other short cases some data was compared and the step
            // still counts.
            return i == 0 && sl->a_got == 0 && sl->b_got == 0 ? 1 : 0;
        }
    }
    return 0;
}

// One step of diff by hash or of sync: per-block digests of both ends
// compared; where they cannot be, the bytes.
static int dd_diff_hash_step(dd_ctx *ctx, uint32_t len)
{
    dd_diff_rec *rec = ctx->diff_rec;
    int r;
    if (rec->hash_mode != 0) {
        r = dd_diff_run2(ctx, diff_hash_in_task, diff_hash_out_task);
        if (r != 0)
            return r;
        r = dd_diff_or_sync(ctx, len);
        if (ctx->mode == DD_MODE_DIFF_BS)
            log_verb(DD_TAG, "ret=%d\n", r);
        // Falls through to the bytes only when the lists were unusable. With hash_mode 0 no hash
        // is tried at all.
        if (r != -100)
            return r;
    }
    rec->byte_steps++;
    return diff_byte_range(ctx, ctx->in_off, ctx->out_off, len);
}

// Does one step and returns the bytes it covered, 0 at the end of the stretch or at the count
// limit, or a negative result. The offsets move past a part only once that part has succeeded.
int diff_sync(dd_ctx *ctx)
{
    dd_diff_rec *rec = ctx->diff_rec;
    // A sync step may span the target's old end. With bs 64 KiB, 40 KiB of common data left and
    // 100 KiB of input, step is 40 KiB and tail 24 KiB; the next call has a step of 0 and a tail
    // of 36 KiB.
    int64_t step = std::min<int64_t>(ctx->bs, std::max<int64_t>(0, rec->common_end - ctx->in_off));
    int64_t tail = 0;
    if (dd_is_sync(ctx))
        tail = std::min<int64_t>(ctx->bs, ctx->in_end - ctx->in_off) - step;
    // A limit of -1 means none. Partial records count towards it just as full ones do.
    if (ctx->count_limit != -1 && ctx->records_in_full + ctx->records_in_partial >= ctx->count_limit)
        return 0;
    if (step <= 0 && tail <= 0)
        return 0;
    rec->step_len = (int32_t)step;
    log_verb(DD_TAG, "off=%lld len=%d", (long long)ctx->in_off, (int)step);
    if (step > 0) {
        int r = ctx->mode == DD_MODE_DIFF_BIN ? dd_diff_bin_step(ctx, (uint32_t)step)
                                             : dd_diff_hash_step(ctx, (uint32_t)step);
        if (r < 0)
            return r;
        if (r == 1)
            return 0;  // both ends ended
        ctx->in_off += step;
        ctx->out_off += step;
    }
    if (tail > 0) {
        int r = sync_copy_range(ctx, ctx->in_off, ctx->out_off, tail);
        if (r < 0)
            return r;
        ctx->in_off += tail;
        ctx->out_off += tail;
    }
    // Both parts make up one record, which is full only when together they reach bs.
    int64_t n = step + std::max<int64_t>(0, tail);
    if (n == (int64_t)ctx->bs)
        ctx->records_in_full++;
    else
        ctx->records_in_partial++;
    ctx->bytes_done += n;
    return (int)n;
}

// ---- results ----

int dd_diff_verdict(dd_ctx *ctx, int ret)
{
    // A failed or stopped job keeps its own result, and sync has no difference record to ask. For
    // a comparison that ran through, the differences found become the result.
    if (ret != DD_OK || ctx->mode == DD_MODE_SYNC)
        return ret;
    int32_t md = mem_diff_get_ret(ctx->diff_rec->md);
    if (md == 0)
        return DD_OK;
    return md == MDIFF_RET_UNEQUAL ? DD_ERR_DIFF_LEN : DD_ERR_DIFF;
}

int dd_diff_print_result(dd_ctx *ctx)
{
    dd_diff_rec *rec = ctx->diff_rec;
    FILE *res = dd_result_stream(ctx);
    int32_t md = mem_diff_get_ret(rec->md);
    int verdict = md == 0 ? DD_OK : md == MDIFF_RET_UNEQUAL ? DD_ERR_DIFF_LEN : DD_ERR_DIFF;
    os_color_fprintf(res, 2, "%s", verdict == DD_OK            ? "diff_same=[YES]\n"
                                   : verdict == DD_ERR_DIFF_LEN ? "diff_same=[Unequal length]\n"
                                                                : "diff_same=[NO not same!!!]\n");
    bool per_block = (rec->md->flag & MDIFF_BS_MODE) != 0;
    // kept is the number of entries listed below, while found further down is the full count of
    // differences; the last line prints both.
    int32_t kept = mem_diff_get_item_count(rec->md);
    if (kept > 0) {
        os_color_fprintf(res, 2, "Offsets:\n");
        lbuf_iter it;
        lbuf_iter_init(mem_diff_get_lbuf(rec->md), &it);
        for (void *p; (p = lbuf_iter_next(&it)) != NULL;) {
            if (per_block) {
                os_color_fprintf(res, 2, "0x%llx\n", (unsigned long long)static_cast<mem_diff_bs_item *>(p)->offset);
            } else {
                auto *b = static_cast<mem_diff_byte_item *>(p);
                os_color_fprintf(res, 2, "0x%llx:\t %02x %02x\n", (unsigned long long)b->offset, b->a, b->b);
            }
        }
    }
    // Of what was compared: bytes, or hash blocks.
    uint64_t found = mem_diff_get_count(rec->md);
    // The share is taken in the unit that was recorded. With 150000 bytes done, blocks of 65536
    // and one of them different, whole is 3 and the line shows 33.333%. When nothing was compared
    // the share is printed as 0, which avoids a division by zero.
    double whole = (double)ctx->bytes_done;
    if (per_block && ctx->hash_bs > 0)
        whole = (double)(ctx->bytes_done / ctx->hash_bs + (ctx->bytes_done % ctx->hash_bs ? 1 : 0));
    char sz[64];
    os_color_fprintf(res, 2, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n", kept, (long long)found,
                     str_fmt_size_buf(found, 0, sz, sizeof sz), whole > 0 ? (double)found * 100.0 / whole : 0.0);
    fflush(res);
    return (ctx->flags & DD_F_STOP) ? DD_ERR_STOP : verdict;
}

// DD_ERR_DIFF and DD_ERR_DIFF_LEN are outcomes of a completed comparison, so they are reported
// just as DD_OK is. Testing for sync first also keeps dd_diff_print_result away from a NULL
// difference record.
void dd_diff_report(dd_ctx *ctx, int result, bool final)
{
    // Only a comparison that went through all it had to: a failed or
    // stopped one proves neither sameness nor the list of differences.
    if (!final || ctx->mode == DD_MODE_SYNC)
        return;
    if (result == DD_OK || result == DD_ERR_DIFF || result == DD_ERR_DIFF_LEN)
        dd_diff_print_result(ctx);
}

void dd_diff_progress_note(dd_ctx *ctx, char *out, size_t size)
{
    dd_diff_rec *rec = ctx->diff_rec;
    char sz[64];
    // Sync shows the bytes written, since it has no difference record. Diff bin falls to the last
    // branch and gets an empty note.
    if (ctx->mode == DD_MODE_SYNC)
        snprintf(out, size, " sync_bytes=%lli (%s)", (long long)rec->sync_bytes,
                 str_fmt_size_buf((uint64_t)rec->sync_bytes, 0, sz, sizeof sz));
    else if (ctx->mode == DD_MODE_DIFF_BS)
        snprintf(out, size, " diff_count=%lli (%s)", (long long)mem_diff_get_count(rec->md),
                 str_fmt_size_buf(mem_diff_get_count(rec->md), 0, sz, sizeof sz));
    else
        out[0] = '\0';
}

// Also clears up after a dd_diff_setup that failed part of the way. Both pointers are set to NULL,
// so a second call does nothing.
void dd_diff_free(dd_ctx *ctx)
{
    // The pool goes first, because its tasks use the buffers, the lists and the chain released
    // below.
    if (ctx->pool) {
        thread_ctx_exit(ctx->pool);
        ctx->pool = NULL;
    }
    dd_diff_rec *rec = ctx->diff_rec;
    if (rec == NULL)
        return;
    if (rec->chain_on)
        file_chain_exit(&rec->chain);
    os_free_align(rec->buf_a);
    os_free_align(rec->buf_b);
    os_free(rec->list_in);
    os_free(rec->list_out);
    mem_diff_free(rec->md);
    os_free(rec);
    ctx->diff_rec = NULL;
}
