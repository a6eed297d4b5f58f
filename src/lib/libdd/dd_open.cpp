// Opening the ends: flags, the first pass's offsets, sizes and counts, and
// the reopening of a later pass at the same offsets.
#include "libdd/dd_open.h"

#include <stdio.h>
#include <sys/stat.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "libdd/dd_opt.h"
#include "libdd/dd_hash.h"
#include "libdd/dd_loop.h"
#include "libdd/dd_show.h"
#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_color.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_size.h"

int dd_open_errno(const errp_rec *errp)
{
    int code = errp ? errp->code : 0;
    log_verb(DD_TAG, "ioerr=%d\n", code);
    return code == VERR_PATH_NOT_FOUND || code == VERR_FILE_NOT_FOUND ? DD_ERR_GENERAL : DD_ERR_OPEN;
}

uint32_t dd_in_open_flags(const dd_ctx *ctx)
{
    uint32_t f = OS_O_RDONLY | BD_O_INPUT;
    if (ctx->flags & DD_F_IDIRECT)
        f |= OS_O_DIRECT;
    if (ctx->flags & DD_F_IPROBE)
        f |= BD_O_PROBE;
    if (ctx->flags & DD_F_IVSS)
        f |= OS_O_VSS;
    return f;
}

uint32_t dd_out_open_flags(dd_ctx *ctx)
{
    if (ctx->flags & DD_F_RESUME)
        ctx->flags |= DD_F_NOTRUNC;
    uint32_t f = ctx->step ? ctx->step->out_open : 0;
    if (f == 0) {
        f = OS_O_RDWR | OS_O_CREAT;
        // Positional writes: never append. Only a copy from the output's
        // start may drop its old contents at open; a seek keeps the blocks
        // before it and cuts the file there instead.
        if (!(ctx->flags & DD_F_NOTRUNC) && ctx->seek == 0)
            f |= OS_O_TRUNC;
    }
    if (ctx->flags & DD_F_ODIRECT)
        f |= OS_O_DIRECT;
    if (ctx->flags & DD_F_OPROBE)
        f |= BD_O_PROBE;
    return f;
}

static int dd_show(const char *path, char *buf)
{
    dd_show_path(path, buf, URL_BUF_SIZE);
    return 0;
}

// A device key of fewer than 64 hex digits is padded with zeros: legal, and
// read back the same way, but most likely not what the user meant.
static void dd_warn_short_key(const bd_dev *dev, const char *file)
{
    if (dev == NULL || !dev->cipher_key_short)
        return;
    char show[URL_BUF_SIZE];
    dd_show(file, show);
    os_color_fprintf(stderr, 8,
                     "warning: [%s]: the encryption key has fewer than 64 hex digits; the rest of its 256-bit key "
                     "is zeros\n",
                     show);
}

int dd_init_in(dd_ctx *ctx)
{
    if (!ctx->has_input) {
        ctx->in_size_kind = BLOCK_SIZE_UNLIMITED;
        return 0;
    }
    errp_rec err = {};
    ctx->in_dev = bd_open2s(ctx->in_path, dd_in_open_flags(ctx), &ctx->in_abort, &err);
    if (ctx->in_dev == NULL) {
        url_buf show;
        dd_show(ctx->in_file, show);
        os_color_fprintf(stderr, 8, "open [%s] error: %s\n", show.get(), errp_msg(&err));
        return dd_open_errno(&err);
    }
    dd_warn_short_key(ctx->in_dev, ctx->in_file);
    return 0;
}

// conv=resume with a digest reads back what the output already holds; diff
// and sync compare it.
static bool dd_reads_output(const dd_ctx *ctx)
{
    if (ctx->step && ctx->step->out_open != 0 && ctx->step->has_input)
        return true;
    return (ctx->flags & DD_F_RESUME) && (ctx->flags & (DD_F_ST_MD5 | DD_F_ST_SHA1));
}

int dd_init_out(dd_ctx *ctx)
{
    url_buf show;
    dd_show(ctx->out_file, show);
    ctx->out_open_flags = (int32_t)dd_out_open_flags(ctx);
    // Image writers read these; a "?" starts the options of every location,
    // local paths included. Only a target the job makes.
    if (ctx->step == NULL || ctx->step->out_open == 0) {
        char ver[256];
        snprintf(ver, sizeof ver, "%s %s", g_app.app_name ? g_app.app_name : "vzdd",
                 g_app.app_ver ? g_app.app_ver : "");
        // The user's own values stand (an EWF of 4096-byte sectors).
        if (url_set_query_i64_mode(ctx->out_path, "fsize", ctx->in_size, STR_SET_NOT_EXIST) != 0 ||
            url_set_query_int_mode(ctx->out_path, "sector_size", (int)ctx->in_sector_size, STR_SET_NOT_EXIST) != 0 ||
            url_set_query_str_mode(ctx->out_path, "acquiry_soft_ver", ver, STR_SET_NOT_EXIST) != 0) {
            os_color_fprintf(stderr, 8, "open [%s] error: %s\n", show.get(), "location too long");
            return DD_ERR_GENERAL;
        }
    }
    errp_rec err = {};
    // No second try with truncation: under resume that would destroy the
    // partial output the user asked to continue.
    ctx->out_dev = bd_open2s(ctx->out_path, (uint32_t)ctx->out_open_flags, &ctx->out_abort, &err);
    if (ctx->out_dev == NULL && err.code == VERR_ACCESS_DENIED && !dd_reads_output(ctx)) {
        // A write-only target (mode 0200): nothing here reads it back.
        uint32_t wo = ((uint32_t)ctx->out_open_flags & ~(uint32_t)OS_O_RDWR) | OS_O_WRONLY;
        errp_rec err2 = {};
        ctx->out_dev = bd_open2s(ctx->out_path, wo, &ctx->out_abort, &err2);
        if (ctx->out_dev != NULL)
            ctx->out_open_flags = (int32_t)wo;
    }
    if (ctx->out_dev == NULL) {
        os_color_fprintf(stderr, 8, "open [%s] error: %s\n", show.get(), errp_msg(&err));
        return DD_ERR_GENERAL;
    }
    dd_warn_short_key(ctx->out_dev, ctx->out_file);
    if (bd_ioctl(ctx->out_dev, BLOCK_GET_DEV_INFO, &ctx->out_info, sizeof ctx->out_info) < 0) {
        os_color_fprintf(stderr, 8, "bd_info [%s] error: %s\n", show.get(), bd_last_error(ctx->out_dev));
        return DD_ERR_GENERAL;
    }
    ctx->out_size_kind = (int32_t)ctx->out_info.size_type;
    ctx->out_sector_size = ctx->out_info.sector_size;
    ctx->out_size = (int64_t)ctx->out_info.size;

    if (ctx->confirm_text_hook) {
        std::vector<char> text(URL_BUF_SIZE + 512);
        char sz[64];
        snprintf(text.data(), text.size(), "%s [%s] [%s]", show.get(), ctx->out_info.dev_text,
                 str_fmt_size_buf((uint64_t)ctx->out_size, 0, sz, sizeof sz));
        if (ctx->confirm_text_hook(ctx->hook_arg, text.data()) != 0)
            return DD_ERR_REFUSED;
    } else if (ctx->confirm_rec_hook) {
        dd_confirm_rec rec = {ctx->in_file, ctx->out_file, ctx->in_size, ctx->out_size};
        if (ctx->confirm_rec_hook(ctx->hook_arg, &rec) != 0)
            return DD_ERR_REFUSED;
    }
    return 0;
}

// A packed read hands out one whole block of a vzz image: the copy must
// start on a block and end on one, or at the image's end. Any other window
// (skip inside a block, count or a partition ending inside one) is read
// unpacked.
static bool dd_pack_window_fits(const dd_ctx *ctx)
{
    bd_pack_info ii = {};
    if (bd_dev_drv_type(ctx->in_dev) != BD_DRV_VZZ || bd_get_pack_info(ctx->in_dev, &ii) < 0 || ii.block_len == 0)
        return true;
    const uint64_t bl = ii.block_len, base = ctx->in_dev->vol_start;
    uint64_t end = ctx->in_size > 0 ? (uint64_t)ctx->in_size : 0;
    if ((ctx->flags & DD_F_COUNT) && ctx->count >= 0 && ctx->count <= (INT64_MAX - ctx->in_off) / (int64_t)ctx->bs &&
        (uint64_t)(ctx->in_off + ctx->count * (int64_t)ctx->bs) < end)
        end = (uint64_t)(ctx->in_off + ctx->count * (int64_t)ctx->bs);
    uint64_t abs_end = base + end;
    bool fits = (base + (uint64_t)ctx->in_off) % bl == 0 &&
                (abs_end % bl == 0 || (int64_t)abs_end == ctx->in_dev->size);
    if (!fits)
        log_dbg(DD_TAG, "window %llu+%lld..%llu is not on blocks of %llu: unpacked\n", (unsigned long long)base,
                (long long)ctx->in_off, (unsigned long long)abs_end, (unsigned long long)bl);
    return fits;
}

int dd_pack_mode(dd_ctx *ctx, int first)
{
    // Packed blocks pass through unread: a digest or a swab of the data
    // needs the data itself (never a digest silently left out), and packed
    // data cannot go through the data cipher.
    if (ctx->disable_pack_transport || ctx->cipher || (ctx->flags & (DD_F_ST_MD5 | DD_F_ST_SHA1 | DD_F_SWAB)) ||
        !dd_pack_window_fits(ctx)) {
        bd_clear_pack_mode(ctx->in_dev, ctx->out_dev);
        return 0;
    }
    ctx->pack.sector_size = ctx->in_sector_size;
    // A new image's blocks are what the output writes: obs, not ibs.
    ctx->pack.block_len = (uint32_t)(ctx->obs > 0 ? ctx->obs : ctx->ibs);
    if (bd_set_best_pack_mode(ctx->in_dev, ctx->out_dev, &ctx->pack) == -1) {
        os_color_fprintf(stderr, 8, "bd_set_best_pack_mode failed\n");
        return DD_ERR_GENERAL;
    }
    if (ctx->pack.on != 1 || !first)
        return 0;
    log_dbg(DD_TAG, "pack mode start...\n");
    uint32_t blen = ctx->pack.block_len;
    if (blen == 0 || blen > 0x40000000u) {
        os_color_fprintf(stderr, 8, "bd_set_best_pack_mode failed\n");
        return DD_ERR_GENERAL;
    }
    auto *buf = static_cast<uint8_t *>(os_malloc_align((size_t)blen * 2, 4096));
    if (buf == NULL) {
        os_color_fprintf(stderr, 8, "malloc [%u] fail\n", blen * 2);
        return DD_ERR_GENERAL;
    }
    if (ctx->out_buf && ctx->out_buf != ctx->in_buf)
        os_free_align(ctx->out_buf);
    os_free_align(ctx->in_buf);
    ctx->flags &= ~DD_F_OBUF;
    ctx->in_buf = ctx->out_buf = buf;
    ctx->out_fill = 0;
    // count= was given in blocks of bs; the window fits whole image
    // blocks, so the same bytes are a whole count of them (the last one
    // may end at the image's end).
    if ((ctx->flags & DD_F_COUNT) && ctx->count > 0 && blen != ctx->bs) {
        int64_t bytes = ctx->count <= INT64_MAX / (int64_t)ctx->bs ? ctx->count * (int64_t)ctx->bs : INT64_MAX;
        ctx->count = bytes / blen + (bytes % blen ? 1 : 0);
    }
    ctx->bs = blen;
    ctx->obs = (int32_t)blen;
    return 0;
}

int dd_reopen_in_out(dd_ctx *ctx)
{
    if (ctx->has_input)
        log_dbg(DD_TAG, "i_offset=%lli\n", (long long)ctx->in_off);
    if (!ctx->has_output)
        return 0;
    ctx->out_open_flags &= ~OS_O_TRUNC;
    char err[ERRP_MSG_SIZE] = "";
    ctx->out_dev = bd_open2(ctx->out_path, (uint32_t)ctx->out_open_flags, &ctx->out_abort, err);
    if (ctx->out_dev == NULL) {
        char show[URL_BUF_SIZE];
        dd_show(ctx->out_file, show);
        os_color_fprintf(stderr, 8, "open [%s] error: %s\n", show, err);
        return DD_ERR_OPEN;
    }
    log_dbg(DD_TAG, "o_offset=%lli\n", (long long)ctx->out_off);
    return ctx->mode == DD_MODE_COPY ? dd_pack_mode(ctx, 0) : 0;
}

// Blocks of bs needed for bytes, rounded up.
static int64_t dd_blocks(int64_t bytes, uint32_t bs) { return bytes / bs + (bytes % bs ? 1 : 0); }

// offset = n x unit, refused when it does not fit 64 bits.
static int dd_offset(int64_t n, int64_t unit, int64_t *out)
{
    if (n < 0 || (unit > 0 && n > INT64_MAX / unit))
        return -1;
    *out = n * unit;
    return 0;
}

// An input of unknown size may be a pipe, which serves reads only in order:
// the skipped bytes are read and dropped.
static int dd_skip_stream(dd_ctx *ctx, const char *ishow)
{
    int64_t pos = 0;
    // Modes that read no data into the engine's buffer skip through one of
    // their own.
    uint8_t *buf = ctx->in_buf;
    uint32_t cap = ctx->bs;
    std::unique_ptr<uint8_t, void (*)(void *)> own(nullptr, os_free);
    if (buf == NULL) {
        cap = std::min<uint32_t>(ctx->bs, 1u << 20);
        own.reset(static_cast<uint8_t *>(os_malloc(cap)));
        if ((buf = own.get()) == NULL)
            return DD_ERR_GENERAL;
    }
    while (pos < ctx->in_off) {
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        uint32_t n = (uint32_t)std::min<int64_t>(cap, ctx->in_off - pos);
        int r = bd_pread(ctx->in_dev, buf, n, pos);
        if (r < 0) {
            int code = bd_last_errno(ctx->in_dev);
            os_color_fprintf(stderr, 8, "read [%s] offset=%lli bs=%d errno=%d error: %s\n", ishow, (long long)pos,
                             (int)n, code, bd_last_error(ctx->in_dev));
            int c = dd_read_errno(code);
            return c != 0 ? c : DD_ERR_IO;
        }
        if (r == 0 || r > (int)n) {
            os_color_fprintf(stderr, 8, "file [%s] skip=%lli size=%lli error: offset is larger than file size\n",
                             ishow, (long long)ctx->in_off, (long long)pos);
            return r == 0 ? DD_ERR_NO_DATA : DD_ERR_GENERAL;
        }
        pos += r;
    }
    return 0;
}

// The file a standard end or a local path names, if it can be told.
static bool dd_stat_end(const char *path, const char *std_name, int std_fd, struct stat *st)
{
    if (strcmp(path, std_name) == 0)
        return fstat(std_fd, st) == 0;
    if (url_get_type(path) != URL_TYPE_FILE)
        return false;
    char local[URL_BUF_SIZE];
    return url_get_path(path, local, sizeof local) == 0 && stat(local, st) == 0;
}

// A regular file read whole by the file driver, without a window.
static bool dd_in_plain_file(const dd_ctx *ctx, struct stat *st)
{
    if (bd_dev_drv_type(ctx->in_dev) != BD_DRV_FILE || url_has_query(ctx->in_path, "vol_idx") ||
        url_has_query(ctx->in_path, "sector_off"))
        return false;
    return dd_stat_end(ctx->in_path, "/dev/stdin", 0, st) && S_ISREG(st->st_mode);
}

// Kernel files (/proc) say they hold nothing and give what they give:
// their size is unknown and they are read like a stream. Any regular
// file ends only where a read gives nothing, whatever size it reported
// (sysfs says 4096, a growing file says less than it gives).
static int dd_init_pseudo_file(dd_ctx *ctx, const char *ishow)
{
    struct stat st;
    if (!dd_in_plain_file(ctx, &st))
        return 0;
    ctx->in_soft_end = 1;
    // An empty file is empty; one that says so and gives bytes is not.
    uint8_t one = 0;
    if (st.st_size != 0 || bd_pread(ctx->in_dev, &one, 1, 0) <= 0)
        return 0;
    // The digest and count engines read by offset within the size the
    // device reports, which such a file does not have: a result of part of
    // it would lie.
    if (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT) {
        os_color_fprintf(stderr, 8,
                         "in [%s] error: a file that reports no size is read only as a stream: "
                         "vzdd if=FILE of=/dev/stdout | vzdd %s\n",
                         ishow, ctx->mode == DD_MODE_HASH ? "hash_mode=..." : "bcount_mode=u8");
        return DD_ERR_GENERAL;
    }
    ctx->in_size = 0;
    ctx->in_size_kind = BLOCK_SIZE_UNLIMITED;
    return 0;
}

// The input's description.
static int dd_init_describe_in(dd_ctx *ctx, const char *ishow)
{
    if (bd_ioctl(ctx->in_dev, BLOCK_GET_DEV_INFO, &ctx->in_info, sizeof ctx->in_info) < 0) {
        os_color_fprintf(stderr, 8, "bd_info [%s] error: %s\n", ishow, bd_last_error(ctx->in_dev));
        return DD_ERR_GENERAL;
    }
    ctx->in_size_kind = (int32_t)ctx->in_info.size_type;
    ctx->in_sector_size = ctx->in_info.sector_size;
    ctx->in_size = (int64_t)ctx->in_info.size;
    if (dd_init_pseudo_file(ctx, ishow) != 0)
        return DD_ERR_GENERAL;
    char sz[64];
    log_dbg(DD_TAG, "itype: %d [%s] sector_size=%d info=[%s]\n", ctx->in_size_kind,
            ctx->in_info.size_type_name ? ctx->in_info.size_type_name : "", (int)ctx->in_sector_size,
            ctx->in_info.dev_text);
    log_dbg(DD_TAG, "%s [%s] vol_offset=%lld %lld [%s]\n", ishow, ctx->in_info.dev_text,
            (long long)ctx->in_info.vol_start, (long long)ctx->in_size,
            str_fmt_size_buf((uint64_t)ctx->in_size, 0, sz, sizeof sz));
    return 0;
}

// conv=bad_read: the damaged-area chunk, in whole sectors.
static int dd_init_bad_read(dd_ctx *ctx)
{
    if (!(ctx->flags & DD_F_BAD_READ))
        return 0;
    uint32_t ss = ctx->in_sector_size ? ctx->in_sector_size : 512;
    uint64_t chunk = (uint64_t)ss * (uint64_t)ctx->bad_skip_sectors;
    ctx->bad_chunk = (int32_t)(chunk < ctx->bs ? chunk : ctx->bs);
    if (ctx->bs % ss != 0) {
        os_color_fprintf(stderr, 8, "ibs=%d ibs must be sector_size (%d) aligned\n", (int)ctx->bs, (int)ss);
        return DD_ERR_GENERAL;
    }
    return 0;
}

// skip and seek into byte offsets, checked before anything is opened for
// writing: a refused offset leaves no new file behind.
static int dd_init_base_offsets(dd_ctx *ctx)
{
    int64_t iunit = (ctx->flags & DD_F_SKIP_BYTES) ? 1 : (int64_t)ctx->bs;
    int64_t ounit = (ctx->flags & DD_F_SEEK_BYTES) ? 1 : (int64_t)ctx->obs;
    int64_t in_off = 0, out_off = 0;
    if (dd_offset(ctx->skip, iunit, &in_off) != 0 || dd_offset(ctx->seek, ounit, &out_off) != 0) {
        os_color_fprintf(stderr, 8, "skip=%lli seek=%lli error: offset out of range\n", (long long)ctx->skip,
                         (long long)ctx->seek);
        return DD_ERR_GENERAL;
    }
    if (ctx->has_input)
        ctx->in_off = in_off;
    if (ctx->has_output)
        ctx->out_off = out_off;
    return 0;
}

// A copy onto its own input destroys it (truncation, or blocks written
// ahead of the reads), unless nothing moves: notrunc at equal offsets.
static int dd_init_same_file(dd_ctx *ctx, const char *oshow)
{
    if (!ctx->has_input || !ctx->has_output)
        return 0;
    struct stat si, so;
    if (!dd_stat_end(ctx->in_path, "/dev/stdin", 0, &si) || !dd_stat_end(ctx->out_path, "/dev/stdout", 1, &so))
        return 0;
    if (!(S_ISREG(si.st_mode) || S_ISBLK(si.st_mode)))
        return 0;
    bool same = S_ISBLK(si.st_mode) ? si.st_rdev == so.st_rdev : (si.st_dev == so.st_dev && si.st_ino == so.st_ino);
    if (!same || (S_ISBLK(si.st_mode) != S_ISBLK(so.st_mode)))
        return 0;
    if ((ctx->flags & DD_F_NOTRUNC) && !(ctx->flags & DD_F_RESUME) && ctx->in_off == ctx->out_off)
        return 0;
    os_color_fprintf(stderr, 8, "out [%s] error: input and output are the same file\n", oshow);
    return DD_ERR_GENERAL;
}

// conv=resume: the output's length beyond the seek offset is what was
// copied; the input goes on at skip plus the same length. A fixed-size
// output's size says nothing about how much was written.
static int dd_init_resume(dd_ctx *ctx, const char *oshow)
{
    if (!(ctx->flags & DD_F_RESUME) || !ctx->has_output)
        return 0;
    if (ctx->out_size_kind == BLOCK_SIZE_FIXED) {
        if (ctx->seek == 0) {
            os_color_fprintf(stderr, 8,
                             "out [%s] error: conv=resume on a fixed-size output needs seek= to say where to go on\n",
                             oshow);
            return DD_ERR_GENERAL;
        }
        return 0;
    }
    if (ctx->out_size_kind != BLOCK_SIZE_EXTENSIBLE)
        return 0;
    int64_t done = ctx->out_size > ctx->out_off ? ctx->out_size - ctx->out_off : 0;
    ctx->resume_from = ctx->out_off;
    ctx->resume_bytes = done;
    ctx->out_off += done;
    if (ctx->has_input)
        ctx->in_off += done;
    return 0;
}

// skip beyond the input's end: nothing to copy.
static int dd_init_skip_check(dd_ctx *ctx, const char *ishow)
{
    if (ctx->has_input && ctx->in_off > ctx->in_size && ctx->in_size_kind != BLOCK_SIZE_UNLIMITED) {
        os_color_fprintf(stderr, 8, "file [%s] skip=%lli size=%lli error: offset is larger than file size\n", ishow,
                         (long long)ctx->in_off, (long long)ctx->in_size);
        return DD_ERR_NO_DATA;
    }
    return 0;
}

// A copy reads its local input once before the output is opened (and so
// truncated): an input that cannot be read at all (a folder, a device that
// fails every read) leaves the output as it was. Unreadable sectors are
// the copy's to fill; streams are never read ahead of the copy.
static int dd_init_first_read(dd_ctx *ctx, const char *ishow)
{
    struct stat st;
    if (ctx->has_input && dd_stat_end(ctx->in_path, "/dev/stdin", 0, &st) && S_ISDIR(st.st_mode)) {
        os_color_fprintf(stderr, 8, "open [%s] error: Is a directory\n", ishow);
        return DD_ERR_GENERAL;
    }
    if (ctx->mode != DD_MODE_COPY || ctx->in_buf == NULL || ctx->in_size <= 0 ||
        ctx->in_size_kind == BLOCK_SIZE_UNLIMITED || ctx->in_off >= ctx->in_size ||
        (ctx->in_url_kind != URL_TYPE_FILE && ctx->in_url_kind != URL_TYPE_DEV) ||
        bd_dev_drv_type(ctx->in_dev) == BD_DRV_VZI)  // a read there fills a read cache
        return 0;
    uint32_t n = ctx->in_sector_size ? ctx->in_sector_size : 512;
    n = (uint32_t)std::min<int64_t>({(int64_t)n, (int64_t)ctx->bs, ctx->in_size - ctx->in_off});
    if (bd_pread(ctx->in_dev, ctx->in_buf, n, ctx->in_off) >= 0)
        return 0;
    int code = bd_last_errno(ctx->in_dev);
    if (code == VERR_IO_CRC || code == VERR_DEV_IO_ERROR)
        return 0;
    os_color_fprintf(stderr, 8, "read [%s] offset=%lli bs=%d errno=%d error: %s\n", ishow, (long long)ctx->in_off,
                     (int)n, code, bd_last_error(ctx->in_dev));
    return DD_ERR_GENERAL;
}

// An output written through the device cipher takes whole 512-byte units
// only: a copy whose length is known and is not whole units would fail at
// its tail, after writing the rest. Refused before anything is written.
static int dd_init_cipher_units(dd_ctx *ctx, const char *oshow)
{
    if (ctx->mode != DD_MODE_COPY || !url_has_query(ctx->out_path, "alg") || ctx->in_size <= 0 ||
        ctx->in_size_kind == BLOCK_SIZE_UNLIMITED)
        return 0;
    int64_t bytes = ctx->in_size > ctx->in_off ? ctx->in_size - ctx->in_off : 0;
    if ((ctx->flags & DD_F_COUNT) && ctx->count <= INT64_MAX / (int64_t)ctx->bs && ctx->count * (int64_t)ctx->bs < bytes)
        bytes = ctx->count * (int64_t)ctx->bs;
    if (ctx->flags & DD_F_SYNC)
        bytes = dd_blocks(bytes, ctx->bs) * (int64_t)ctx->bs;
    if (bytes % 512 == 0 && ctx->out_off % 512 == 0)
        return 0;
    os_color_fprintf(stderr, 8,
                     "out [%s] error: the device cipher writes whole 512-byte units: %lli bytes at offset %lli are not\n",
                     oshow, (long long)bytes, (long long)ctx->out_off);
    return DD_ERR_GENERAL;
}

// The input's checks, and the truncation of a growable output at the seek
// offset.
static int dd_init_offsets(dd_ctx *ctx, const char *ishow, const char *oshow)
{
    int64_t in_off = ctx->in_off, out_off = ctx->out_off;
    if (ctx->has_input && (ctx->flags & DD_F_RESUME) && ctx->in_size > 0 && in_off == ctx->in_size) {
        os_color_fprintf(stderr, 8, "file [%s] skip=%lli size=%lli error: no data to copy\n", oshow,
                         (long long)in_off, (long long)ctx->in_size);
        return DD_ERR_NO_DATA;
    }
    int r = dd_init_skip_check(ctx, ishow);
    if (r != 0)
        return r;
    if (ctx->has_output && out_off != 0 && bd_dev_drv_type(ctx->out_dev) == BD_DRV_FILE) {
        // A stream is written in order: it cannot start past its beginning.
        uint8_t none = 0;
        if (bd_pwrite(ctx->out_dev, &none, 0, out_off) < 0) {
            os_color_fprintf(stderr, 8, "out [%s] seek=%lli error: cannot seek: %s\n", oshow, (long long)ctx->seek,
                             bd_last_error(ctx->out_dev));
            return DD_ERR_GENERAL;
        }
    }
    if (ctx->has_output && out_off != 0 && !(ctx->flags & DD_F_NOTRUNC) &&
        ctx->out_size_kind == BLOCK_SIZE_EXTENSIBLE) {
        if (bd_truncate(ctx->out_dev, out_off) < 0) {
            os_color_fprintf(stderr, 8, "truncate [%s] error: %s\n", oshow, bd_last_error(ctx->out_dev));
            return DD_ERR_GENERAL;
        }
    }
    if (in_off != 0)
        log_verb(DD_TAG, "ctx->skip: %lli offset=%lli\n", (long long)ctx->skip, (long long)in_off);
    if (out_off != 0)
        log_verb(DD_TAG, "ctx->seek: %lli offset=%lli\n", (long long)ctx->seek, (long long)out_off);
    return 0;
}

// conv=resume with status=md5/sha1: what the output already holds goes
// through the digests first, so they are of the whole output.
static int dd_init_resume_digest(dd_ctx *ctx, const char *oshow)
{
    if (ctx->resume_bytes <= 0 || !(ctx->flags & (DD_F_ST_MD5 | DD_F_ST_SHA1)))
        return 0;
    int64_t pos = ctx->resume_from, end = ctx->resume_from + ctx->resume_bytes;
    while (pos < end) {
        if (ctx->flags & DD_F_STOP)
            return DD_ERR_STOP;
        uint32_t n = (uint32_t)std::min<int64_t>(ctx->bs, end - pos);
        int r = bd_pread(ctx->out_dev, ctx->in_buf, n, pos);
        if (r <= 0) {
            os_color_fprintf(stderr, 8, "read back [%s] offset=%lli error: %s\n", oshow, (long long)pos,
                             r < 0 ? bd_last_error(ctx->out_dev) : "end of output");
            return DD_ERR_GENERAL;
        }
        if (dd_wdigest_feed(ctx, ctx->in_buf, (uint32_t)r) != 0)
            return DD_ERR_GENERAL;
        pos += r;
    }
    snprintf(ctx->digest_note, sizeof ctx->digest_note,
             "the digest covers the whole output from offset %lli: %lli bytes read back, then the bytes copied",
             (long long)ctx->resume_from, (long long)ctx->resume_bytes);
    return 0;
}

// The first pass: descriptions, the output, offsets, packed transfer.
static int dd_init_first(dd_ctx *ctx, const char *ishow, const char *oshow)
{
    int r = ctx->has_input ? dd_init_describe_in(ctx, ishow) : 0;
    if (r == 0)
        r = dd_init_bad_read(ctx);
    if (r == 0)
        r = dd_init_base_offsets(ctx);
    if (r == 0)
        r = dd_init_same_file(ctx, oshow);
    if (r == 0 && !(ctx->flags & DD_F_RESUME))
        r = dd_init_skip_check(ctx, ishow);
    if (r == 0)
        r = dd_init_first_read(ctx, ishow);
    if (r == 0)
        r = dd_init_cipher_units(ctx, oshow);
    if (r == 0 && ctx->has_output)
        r = dd_init_out(ctx);
    if (r == 0)
        r = dd_init_resume(ctx, oshow);
    if (r == 0)
        r = dd_init_offsets(ctx, ishow, oshow);
    if (r == 0 && ctx->has_input && ctx->in_off != 0 && ctx->in_size == 0)
        r = dd_skip_stream(ctx, ishow);
    if (r != 0)
        return r;
    ctx->in_start = ctx->in_off;
    r = ctx->mode == DD_MODE_COPY ? dd_pack_mode(ctx, 1) : 0;
    return r == 0 ? dd_init_resume_digest(ctx, oshow) : r;
}

static int dd_init_out_size(dd_ctx *ctx, const char *oshow)
{
    if (!ctx->has_output)
        return 0;
    int64_t sz = bd_size(ctx->out_dev);
    if (sz < 0) {
        os_color_fprintf(stderr, 8, "size [%s] error: %s\n", oshow, bd_last_error(ctx->out_dev));
        return DD_ERR_GENERAL;
    }
    ctx->out_size = sz;
    return 0;
}

// A partition that runs past its disk's end is said at once: a copy of
// it cannot be whole.
static void dd_warn_cut_window(const char *path, const bd_dev *dev)
{
    if (dev == NULL || dev->vol_held == 0 || dev->vol_held >= dev->vol_size)
        return;
    char show[URL_BUF_SIZE];
    os_color_fprintf(stderr, 8,
                     "warning: [%s] the partition ends at byte %llu, past the disk's end at byte %llu: its last %llu "
                     "bytes are not there\n",
                     dd_show_path(path, show, sizeof show), (unsigned long long)(dev->vol_start + dev->vol_size),
                     (unsigned long long)(dev->vol_start + dev->vol_held),
                     (unsigned long long)(dev->vol_size - dev->vol_held));
}

static void dd_init_show_ends(dd_ctx *ctx)
{
    dd_warn_cut_window(ctx->in_file, ctx->has_input ? ctx->in_dev : NULL);
    dd_warn_cut_window(ctx->out_file, ctx->has_output ? ctx->out_dev : NULL);
    char sz[64];
    if (ctx->has_input)
        dd_info_line(ctx, "in type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", ctx->in_info.drv_type,
                     (long long)ctx->in_size, str_fmt_size_buf((uint64_t)ctx->in_size, 0, sz, sizeof sz),
                     (long long)ctx->in_off, (int)ctx->in_sector_size, ctx->in_info.dev_text);
    if (ctx->has_output)
        dd_info_line(ctx, "out type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n",
                     ctx->out_info.drv_type, (long long)ctx->out_size,
                     str_fmt_size_buf((uint64_t)ctx->out_size, 0, sz, sizeof sz), (long long)ctx->out_off,
                     (int)ctx->out_sector_size, ctx->out_info.dev_text);
}

// Bytes the input has to give: its rest, no more than a fixed-size output
// can hold, no more than count blocks.
static void dd_init_need(dd_ctx *ctx, const char *oshow)
{
    int64_t need = -1, want = -1;
    bool out_fixed = ctx->has_output && ctx->out_size_kind == BLOCK_SIZE_FIXED;
    int64_t out_room = ctx->out_size > ctx->out_off ? ctx->out_size - ctx->out_off : 0;
    if (ctx->in_size != 0) {
        need = want = ctx->in_size > ctx->in_off ? ctx->in_size - ctx->in_off : 0;
        if (out_fixed && out_room < need)
            need = out_room;
    } else if (!ctx->has_input && ctx->out_size_kind != BLOCK_SIZE_UNLIMITED) {
        // A wipe covers what the output holds; a stream gets count blocks.
        need = want = out_room;
    } else if (out_fixed) {
        need = out_room;
    }
    int64_t count = need >= 0 ? dd_blocks(need, ctx->bs) : -1;
    ctx->count_limit = (ctx->flags & DD_F_COUNT) ? ctx->count : -1;
    if (ctx->flags & DD_F_COUNT) {
        if (count == -1 || ctx->count < count)
            count = ctx->count;
        bool fits = ctx->count <= INT64_MAX / (int64_t)ctx->bs;
        if (need != -1 && fits && ctx->count * (int64_t)ctx->bs < need)
            need = ctx->count * (int64_t)ctx->bs;
        if (want != -1 && fits && ctx->count * (int64_t)ctx->bs < want)
            want = ctx->count * (int64_t)ctx->bs;
    }
    // The device gets what it holds, but the copy is not complete.
    if (want > need)
        os_color_fprintf(stderr, 8, "out [%s] size=%lli offset=%lli error: %lli bytes of the input do not fit\n",
                         oshow, (long long)ctx->out_size, (long long)ctx->out_off, (long long)(want - need));
    ctx->need_bytes = want;
    ctx->count = count;
    ctx->in_end = need >= 0 ? ctx->in_off + need : -1;
    // Only the input's own size may be read past.
    if (need != want || (ctx->flags & DD_F_COUNT) || !ctx->has_input)
        ctx->in_soft_end = 0;
    if ((ctx->flags & DD_F_RESUME) && ctx->in_size != 0) {
        ctx->off_count = dd_blocks(ctx->resume_bytes, ctx->bs);
        if (ctx->count != -1)
            ctx->all_count = ctx->count + ctx->off_count;
        log_verb(DD_TAG, "all_count=%lli off_count=%lli\n", (long long)ctx->all_count, (long long)ctx->off_count);
    }
}

int dd_init_in_out(dd_ctx *ctx)
{
    int r = dd_init_in(ctx);
    if (r != 0)
        return r;
    url_buf ishow, oshow;
    dd_show(ctx->in_file, ishow);
    dd_show(ctx->out_file, oshow);
    bool first = ctx->opened == 0;
    r = first ? dd_init_first(ctx, ishow, oshow) : dd_reopen_in_out(ctx);
    if (r == 0)
        r = dd_init_out_size(ctx, oshow);
    if (r != 0 || !first)
        return r;
    dd_init_show_ends(ctx);
    dd_init_need(ctx, oshow);
    if (ctx->retry_count == 0)
        ctx->retry_count = 1;
    ctx->opened = 1;
    return 0;
}
