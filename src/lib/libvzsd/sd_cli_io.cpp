// Remote files and directories on a client connection.
#include "libvzsd/sd_cli_io.h"

#include <stdlib.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_proto.h"

// Opens files and directories on a client connection and turns calls on their handles into
// requests to the server. Open handles are kept in the context's files and dirs lists until a
// close takes them out and frees them. Reads and writes share a path: a pending time-out is set,
// the offset is settled, then pieces go out and h->pos and ra_next are updated. Positional reads
// may send further requests before the first reply is taken; the queue in the context mirrors the
// order in which those replies must be taken. Directory listings arrive as blocks of lines that
// are handed out one entry per call.
#define TAG "sdcli"

namespace {

// The open flags that need a newer server.
constexpr int32_t k_open_flag_182 = 0x100000;

// Falls back to 65536 bytes when the connection has no positive block size, so the loops below
// cannot cut pieces of zero length out of a non-empty request.
int32_t piece_size(const vzsd_cli_ctx *ctx)
{
    return ctx->block_size > 0 ? ctx->block_size : 0x10000;
}

// The time-outs a Windows server wants per handle, before the first read
// and the first write.
int read_timeout_first(cli_file_ctx *h)
{
    if (!h->pending_read_timeout)
        return 0;
    // The flag is cleared after this succeeds, so a failed attempt fails the read and is tried
    // again by the next one.
    if (vzsd_cli_set_fd_read_timeout(h, h->ctx->read_timeout - 1000) != 0)
        return -1;
    h->pending_read_timeout = 0;
    return 0;
}

void write_timeout_first(cli_file_ctx *h)
{
    if (!h->pending_write_timeout)
        return;
    // Cleared before the request and the result is ignored: unlike the read time-out, this one is
    // tried once per handle and cannot fail the write.
    h->pending_write_timeout = 0;
    vzsd_cli_set_fd_write_timeout(h, h->ctx->write_timeout);
}

// A server without offsets in its reads and writes is moved there first.
// The packed forms keep the handle's position (move false).
int seek_for(cli_file_ctx *h, int64_t off, bool move = true)
{
    if (off == -1)
        return 0;
    // The seek stores the server's position in h->pos by itself, so "move" makes a difference just
    // where the server takes offsets and no seek is sent.
    if (!h->ctx->cap.pos_io && vzsd_cli_seek(h, off, 0) < 0)
        return -1;
    if (move)
        h->pos = off;
    return 0;
}

// ---- reading ahead ----

// The queue's head is the reply the next read takes.
bool ra_head_is(const vzsd_cli_ctx *ctx, uint64_t fd, int64_t off, int32_t len)
{
    // Offset and length must both agree. A reply for the same offset but another length would not
    // fill the caller's piece as asked, so it counts as a mismatch and is drained.
    const vzsd_cli_ra &q = ctx->ra_q[0];
    return ctx->ra_count > 0 && q.fd == fd && q.off == off && q.len == len;
}

// Queues the request after it went out, so ra_q lists what the server still owes, oldest first.
// There is no bound check here: top_up keeps the count within 1 + ra_depth.
int ra_send(vzsd_cli_ctx *ctx, uint64_t fd, int64_t off, int32_t len)
{
    int r = cli_read_send(ctx, fd, len, off);
    if (r != VZSD_ST_OK) {
        // What went out before this cannot be told from what did not.
        ctx->out_of_step = 1;
        // The first reason is kept; a later failure on the same connection must not hide what
        // started it.
        if (ctx->fail_why[0] == '\0') {
            // A pipe the server broke is told as its close, whichever way
            // the drop was seen first.
            int code = ctx->conn.errp.code;
            snprintf(ctx->fail_why, sizeof ctx->fail_why, "%sa read sent ahead could not go out (%s)",
                     vzsd_code_is_closed(code) ? "connection closed by the server: " : "",
                     code ? errp_msg(&ctx->conn.errp) : vzsd_status_str(r));
        }
        // With the stream out of step the outstanding replies can no longer be matched to their
        // requests, so the queue is forgotten rather than drained.
        ctx->ra_count = 0;
        return r;
    }
    ctx->ra_q[ctx->ra_count++] = {fd, off, len};
    return VZSD_ST_OK;
}

// One read of a call that may send the next requests first. The call's
// pieces repeat at every len bytes: the next call of a sequential stream
// reads the same pieces one len further on.
struct ra_read {
    cli_file_ctx *h;
    int64_t off;     // the call's offset
    uint32_t len;    // the call's length
    int32_t bs;
    bool ahead;      // the stream goes on where it stopped: read the next call early
    bool ended;      // a piece came back short: nothing lies beyond it
    bool packed;     // the reply's data is kept packed (one piece of len)

    // Gives the piece length at an offset, also beyond the call's end, by repeating the call's
    // pattern. With off 0, len 150000 and bs 65536, offset 131072 gives 18928, and 150000 starts
    // over with 65536.
    int32_t piece_at(int64_t at) const
    {
        // Guards the modulo below; an empty call has pieces of length 0.
        if (len == 0)
            return 0;
        uint64_t r = (uint64_t)(at - off) % len;
        uint64_t left = len - r;
        return (int32_t)(left < (uint64_t)bs ? left : (uint64_t)bs);
    }
    // Sends what may go before the reply of the piece at "at" is read.
    int top_up(int64_t at)
    {
        vzsd_cli_ctx *ctx = h->ctx;
        // One request for the reply wanted now, plus ra_depth more. With a depth of 2 and the
        // 150000-byte call at 0 above, 0, 65536 and 131072 go out at once. If the next call starts
        // at 150000 it counts as ahead, and after its first reply is taken the request for 300000
        // goes out too.
        int max = 1 + ctx->ra_depth;
        while (ctx->ra_count < max) {
            int64_t next = at;
            int32_t n = piece_at(at);
            if (ctx->ra_count > 0) {
                const vzsd_cli_ra &t = ctx->ra_q[ctx->ra_count - 1];
                // New requests join on after the queue's tail, not after "at", so requests already
                // sent are not repeated.
                next = t.off + t.len;
                n = piece_at(next);
                bool mine = next < off + (int64_t)len;
                // Pieces of this call may go out early in any case; pieces of the next call need a
                // sequential stream that has not met its end. The n <= 0 test stops an empty call
                // after its single request.
                if (n <= 0 || (!mine && (!ahead || ended)))
                    return VZSD_ST_OK;
            }
            int r = ra_send(ctx, h->fd, next, n);
            if (r != VZSD_ST_OK)
                return r;
        }
        return VZSD_ST_OK;
    }
    // Reads one piece through the queue: drop what does not fit, send ahead, then take the oldest
    // reply. "n" must equal piece_at(at), since top_up sends that length when the queue is empty.
    int piece(void *dst, int64_t at, int32_t n, int32_t *got, int32_t *packed_len = nullptr)
    {
        vzsd_cli_ctx *ctx = h->ctx;
        // Replies are taken in the order of the requests, so leftovers from another handle, offset
        // or length must be read off before this piece can get its own.
        if (ctx->ra_count > 0 && !ra_head_is(ctx, h->fd, at, n)) {
            int d = cli_ra_drain(ctx);
            if (d != VZSD_ST_OK)
                return d;
        }
        int r = top_up(at);
        if (r != VZSD_ST_OK)
            return r;
        r = cli_read_take(ctx, dst, n, got, packed_len, packed);
        // An OK status is turned into a time-out here, so the caller does not go on with a
        // connection whose replies no longer line up.
        if (ctx->out_of_step) {
            ctx->ra_count = 0;
            return r != VZSD_ST_OK ? r : VZSD_ST_TIMEOUT;
        }
        // The head's reply has been consumed even when its status is an error, so its entry leaves
        // the queue in both cases. top_up guarantees at least one entry at this point.
        memmove(ctx->ra_q, ctx->ra_q + 1, sizeof ctx->ra_q[0] * (size_t)(ctx->ra_count - 1));
        ctx->ra_count--;
        return r;
    }
};

bool ra_allowed(const vzsd_cli_ctx *ctx, int64_t off)
{
    // Requests sent early must name their offsets, which rules out current-position reads and
    // servers without pos_io. When this is false, the reads go one request and one reply at a
    // time.
    return off != -1 && ctx->ra_depth > 0 && ctx->cap.pos_io && !ctx->reconnect_armed && ctx->sim_state == 0;
}

}  // namespace

// ---- file handles ----

cli_file_ctx *cli_file_ctx_new(vzsd_cli_ctx *ctx, const char *path, int32_t flags)
{
    auto *h = static_cast<cli_file_ctx *>(os_zalloc(sizeof(cli_file_ctx)));
    if (h == nullptr)
        return nullptr;
    h->path = os_strdup(path ? path : "");
    if (h->path == nullptr) {
        os_free(h);
        return nullptr;
    }
    h->kind = VZSD_KIND_FILE;
    h->ctx = ctx;
    h->flags = flags;
    h->pending_read_timeout = ctx->cap.windows;
    h->pending_write_timeout = ctx->cap.windows;
    // Matches no real offset, so the first positional read is not taken for the continuation of a
    // stream.
    h->ra_next = -1;
    return h;
}

// On failure the handle still belongs to the caller, which must close and free it as open_done
// does.
int cli_file_ctx_add(vzsd_cli_ctx *ctx, cli_file_ctx *h) { return pl_vector_push_back(&ctx->files, h) < 0 ? -1 : 0; }

// Releases memory only. The server's handle must be closed and the entry in ctx->files removed by
// the caller, or the list keeps a dangling pointer.
void cli_free_file_ctx(cli_file_ctx *h)
{
    if (h == nullptr)
        return;
    os_free(h->path);
    os_free(h);
}

namespace {

cli_file_ctx *open_done(vzsd_cli_ctx *ctx, cli_file_ctx *h, int st)
{
    if (vzsd_cli_result(ctx, st) != 0 || cli_file_ctx_add(ctx, h) != 0) {
        // The server did open the file and just the local list failed, so the remote handle is
        // closed again. The memory error is recorded after that close so that it is the status
        // left behind.
        if (st == VZSD_ST_OK) {
            cli_close(ctx, h->fd);
            vzsd_cli_set_last_error(ctx, VZSD_ST_MEM);
        }
        cli_free_file_ctx(h);
        return nullptr;
    }
    return h;
}

cli_file_ctx *new_or_fail(vzsd_cli_ctx *ctx, const char *path, int32_t flags)
{
    cli_file_ctx *h = cli_file_ctx_new(ctx, path, flags);
    if (h == nullptr)
        vzsd_cli_set_last_error(ctx, VZSD_ST_MEM);
    return h;
}

}  // namespace

cli_file_ctx *vzsd_cli_open(vzsd_cli_ctx *ctx, const char *path, int32_t flags)
{
    if (ctx == nullptr)
        return nullptr;
    // The version checks run before a handle is allocated or an open is sent, so a refused flag
    // leaves nothing to undo.
    if ((flags & OS_O_VSS) && !vzsd_cli_gate(ctx, VZSD_VER_VSS))
        return nullptr;
    if ((flags & k_open_flag_182) && !vzsd_cli_gate(ctx, VZSD_VER_CHAIN))
        return nullptr;
    cli_file_ctx *h = new_or_fail(ctx, path, flags);
    if (h == nullptr)
        return nullptr;
    return open_done(ctx, h, cli_open(ctx, path, flags, &h->fd));
}

cli_file_ctx *vzsd_cli_open2(vzsd_cli_ctx *ctx, const char *path, int32_t flag, int32_t mode)
{
    if (ctx == nullptr)
        return nullptr;
    cli_file_ctx *h = new_or_fail(ctx, path, mode);
    if (h == nullptr)
        return nullptr;
    return open_done(ctx, h, cli_open2(ctx, path, flag, mode, &h->fd));
}

cli_file_ctx *vzsd_cli_wopen(vzsd_cli_ctx *ctx, const char *path, int32_t desire_access, int32_t share_mode,
                             int32_t creat_disp, int32_t flag_attrib, uint32_t temp_handle)
{
    if (ctx == nullptr)
        return nullptr;
    cli_file_ctx *h = new_or_fail(ctx, path, 0);
    if (h == nullptr)
        return nullptr;
    return open_done(ctx, h,
                     cli_wopen(ctx, path, desire_access, share_mode, creat_disp, flag_attrib, temp_handle, &h->fd));
}

// Frees the handle whatever the server answers, so it must not be used again even after a -1.
// "remove" 0 leaves the entry in ctx->files for a caller that deals with the list itself; "notify"
// 0 sends nothing.
int vzsd_cli_close_imp(cli_file_ctx *h, const vzsd_rdir_rec *rec, int remove, int notify)
{
    if (h == nullptr)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    int r = 0;
    // With the connection already gone there is nobody to tell; the close is then local and
    // returns 0.
    if (notify && ctx->conn.handle.ptr != nullptr) {
        int st = rec ? cli_rdir_rec(ctx, h->fd, VZSD_IOCTL_CLOSE_REC, nullptr, rec) : cli_close(ctx, h->fd);
        r = vzsd_cli_result(ctx, st);
    }
    if (remove)
        pl_vector_remove(&ctx->files, h);
    cli_free_file_ctx(h);
    return r;
}

int vzsd_cli_close(cli_file_ctx *h) { return vzsd_cli_close_imp(h, nullptr, 1, 1); }

int vzsd_cli_close_info(cli_file_ctx *h, const vzsd_rdir_rec *rec) { return vzsd_cli_close_imp(h, rec, 1, 1); }

// ---- reads and writes ----

int vzsd_cli_pread(cli_file_ctx *h, void *buf, uint32_t len, int64_t off)
{
    // The length is limited because the byte count is returned as an int, where negative values
    // mean failure.
    if (h == nullptr || (buf == nullptr && len > 0) || len > (uint32_t)INT32_MAX)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    if (read_timeout_first(h) != 0 || seek_for(h, off) != 0)
        return -1;
    bool positional = off != -1 && ctx->cap.pos_io;
    // "ahead" compares with ra_next as the previous read left it, so this must be built before
    // ra_next is updated below.
    ra_read ra = {h, off, len, piece_size(ctx), off == h->ra_next, false, false};
    bool use_ra = ra_allowed(ctx, off);
    auto *out = static_cast<uint8_t *>(buf);
    uint32_t done = 0, remaining = len;
    int st = VZSD_ST_OK;
    // The body runs at least once, so a read of 0 bytes still sends one request and reports its
    // status.
    for (;;) {
        int32_t piece = (int32_t)(remaining < (uint32_t)ra.bs ? remaining : (uint32_t)ra.bs);
        int32_t got = 0;
        if (use_ra)
            st = ra.piece(out + done, h->pos, piece, &got);
        else if (positional)
            st = cli_pread(ctx, h->fd, out + done, piece, &got, h->pos);
        else
            st = cli_read(ctx, h->fd, out + done, piece, &got);
        if (st != VZSD_ST_OK)
            break;
        // h->pos is also the offset of the next piece. For 100000 bytes at 0 with 65536-byte
        // blocks from a 70000-byte file, the pieces ask for 65536 and 34464, get 65536 and 4464,
        // and the call returns 70000.
        h->pos += got;
        done += (uint32_t)got;
        remaining -= (uint32_t)piece;
        if (got < piece)
            ra.ended = true;
        if (remaining == 0 || got < piece)
            break;
    }
    // A short or failed read ends the stream, so a following call does not request blocks beyond
    // it early.
    if (positional)
        h->ra_next = st == VZSD_ST_OK && !ra.ended ? off + (int64_t)done : -1;
    vzsd_cli_set_last_error(ctx, st);
    if (st == VZSD_ST_OK)
        return (int)done;
    // The pieces that arrived are good: the caller goes on from there.
    return done > 0 ? (int)done : -1;
}

int vzsd_cli_pwrite(cli_file_ctx *h, const void *buf, uint32_t len, int64_t off)
{
    if (h == nullptr || (buf == nullptr && len > 0) || len > (uint32_t)INT32_MAX)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    write_timeout_first(h);
    if (seek_for(h, off) != 0)
        return -1;
    // The next read after a write does not count as a continuation, so it asks early for nothing
    // beyond its own range.
    h->ra_next = -1;
    bool positional = off != -1 && ctx->cap.pos_io;
    int32_t bs = piece_size(ctx);
    const auto *in = static_cast<const uint8_t *>(buf);
    uint32_t done = 0, remaining = len;
    for (;;) {
        int32_t piece = (int32_t)(remaining < (uint32_t)bs ? remaining : (uint32_t)bs);
        int32_t put = 0;
        int st = positional ? cli_pwrite(ctx, h->fd, in + done, piece, &put, h->pos)
                            : cli_write(ctx, h->fd, in + done, piece, &put);
        // A failed piece fails the whole call, unlike in vzsd_cli_pread, though earlier pieces may
        // have been written; h->pos already includes them.
        if (vzsd_cli_result(ctx, st) != 0)
            return -1;
        ctx->written = 1;
        h->pos += put;
        done += (uint32_t)put;
        remaining -= (uint32_t)piece;
        if (remaining == 0 || put < piece)
            return (int)done;
    }
}

int vzsd_cli_preadz(cli_file_ctx *h, void *buf, uint32_t len, int32_t *packed_len, int64_t off)
{
    // The buffer holds 2 * len bytes, and half of INT32_MAX keeps that size within an int32_t.
    if (h == nullptr || buf == nullptr || len > (uint32_t)INT32_MAX / 2)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    if (read_timeout_first(h) != 0 || seek_for(h, off, false) != 0)
        return -1;
    int32_t got = 0, plen = 0;
    int st;
    if (ra_allowed(ctx, off) && len > 0) {
        // The whole length is one request: the pieces of the stream are calls.
        ra_read ra = {h, off, len, (int32_t)len, off == h->ra_next, false, true};
        st = ra.piece(buf, off, (int32_t)len, &got, &plen);
        // A reply shorter than len marks the end of the stream. This does the work of ra_read's
        // "ended", which stays false here because each call is a single piece.
        h->ra_next = st == VZSD_ST_OK && got == (int32_t)len ? off + (int64_t)len : -1;
    } else {
        st = off != -1 && ctx->cap.pos_io ? cli_preadz(ctx, h->fd, buf, (int32_t)len, &got, &plen, off)
                                          : cli_readz(ctx, h->fd, buf, (int32_t)len, &got, &plen);
    }
    if (vzsd_cli_result(ctx, st) != 0)
        return -1;
    if (packed_len)
        *packed_len = plen;
    return got;
}

int vzsd_cli_pwritez(cli_file_ctx *h, const void *packed, uint32_t len, int32_t packed_len, int64_t off)
{
    // "len" is the unpacked length and "packed_len" the bytes in the buffer; the count returned is
    // the one the server reports for the write.
    if (h == nullptr || (packed == nullptr && packed_len > 0) || len > (uint32_t)INT32_MAX)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    write_timeout_first(h);
    if (seek_for(h, off, false) != 0)
        return -1;
    h->ra_next = -1;
    int32_t put = 0;
    int st = off != -1 && ctx->cap.pos_io ? cli_pwritez(ctx, h->fd, packed, packed_len, (int32_t)len, &put, off)
                                          : cli_writez(ctx, h->fd, packed, packed_len, (int32_t)len, &put);
    return vzsd_cli_result(ctx, st) == 0 ? put : -1;
}

// ---- position, size and facts ----

int64_t vzsd_cli_seek(cli_file_ctx *h, int64_t off, int whence)
{
    if (h == nullptr)
        return -1;
    int64_t pos = 0;
    if (vzsd_cli_result(h->ctx, cli_seek(h->ctx, h->fd, off, whence, &pos)) != 0)
        return -1;
    // The server's answer is stored, not "off", so seeks relative to the current position or the
    // end also leave h->pos right.
    h->pos = pos;
    return pos;
}

int vzsd_cli_set_size(cli_file_ctx *h, int64_t size)
{
    if (h == nullptr)
        return -1;
    if (vzsd_cli_result(h->ctx, cli_set_size(h->ctx, h->fd, size)) != 0)
        return -1;
    // A seek by 0 from the current position changes nothing on the server but refreshes h->pos. If
    // it fails the call returns -1, although the size has been changed.
    return vzsd_cli_seek(h, 0, 1) < 0 ? -1 : 0;
}

int vzsd_cli_flush(cli_file_ctx *h)
{
    return h ? vzsd_cli_result(h->ctx, cli_flush(h->ctx, h->fd)) : -1;
}

int64_t vzsd_cli_get_size(cli_file_ctx *h)
{
    os_file_info info = {};
    if (vzsd_cli_ioctl(h, VZSD_CTL_DISK_INFO, &info, sizeof info) != 0)
        return -1;
    return (int64_t)info.size;
}

// Asks the server for its own position; h->pos is neither used nor updated.
int64_t vzsd_cli_get_offset(cli_file_ctx *h)
{
    os_file_info info = {};
    if (vzsd_cli_ioctl(h, VZSD_CTL_DISK_INFO, &info, sizeof info) != 0)
        return -1;
    return (int64_t)info.offset;
}

int vzsd_cli_fstat(cli_file_ctx *h, os_file_stat *st)
{
    return vzsd_cli_ioctl(h, VZSD_CTL_FSTAT, st, st ? (int32_t)sizeof *st : 0);
}

int vzsd_cli_set_times(cli_file_ctx *h, const os_file_times *times)
{
    // The cast is needed because the same ioctl call also serves requests that fill the buffer. A
    // null record is passed with length 0.
    return vzsd_cli_ioctl(h, VZSD_CTL_SET_TIMES, const_cast<os_file_times *>(times),
                          times ? (int32_t)sizeof *times : 0);
}

int vzsd_cli_range(cli_file_ctx *h, uint32_t type, int64_t off, int64_t len)
{
    vzsd_range_rec r = {type, off, len};
    return vzsd_cli_ioctl(h, VZSD_CTL_RANGE, &r, (int32_t)sizeof r);
}

namespace {

// Shared by both chain calls. Lengths are checked before the casts to int32_t, and ra_next is
// dropped so that the next positional read starts a new stream.
int chain(cli_file_ctx *h, int code, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    if (h == nullptr || req_len > (uint32_t)INT32_MAX || reply_size > (uint32_t)INT32_MAX)
        return -1;
    h->ra_next = -1;
    int32_t n = 0;
    if (vzsd_cli_ioctl2(h, code, req, (int32_t)req_len, reply, (int32_t)reply_size, &n) != 0)
        return -1;
    return n;
}

}  // namespace

int vzsd_cli_chain_read(cli_file_ctx *h, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    return chain(h, VZSD_IOCTL2_CHAIN_READ, req, req_len, reply, reply_size);
}

int vzsd_cli_chain_write(cli_file_ctx *h, const void *req, uint32_t req_len, void *reply, uint32_t reply_size)
{
    // Set before the request, so it stays set on failure too: an error does not prove that nothing
    // was written. The null test is needed here because chain() makes its own only later.
    if (h)
        h->ctx->written = 1;
    return chain(h, VZSD_IOCTL2_CHAIN_WRITE, req, req_len, reply, reply_size);
}

int vzsd_cli_pwritex_init(cli_file_ctx *h, uint32_t fill, uint32_t buf_size)
{
    if (h == nullptr)
        return -1;
    // Older servers get the fill value with each vzsd_cli_pwritex, so there is nothing to prepare
    // and the call succeeds without a request.
    if (!vzsd_cli_srv_at_least(h->ctx, VZSD_VER_PWRITEX2))
        return 0;
    // The request is text with tabs between the fields: handle 0x1f, fill 0 and a 65536-byte
    // buffer give 1f, 0 and 65536, the handle in hex and the rest in decimal.
    char text[1024];
    str_sprintf_s(text, sizeof text, "%llx\t%u\t%u", (unsigned long long)h->fd, fill, buf_size);
    int32_t n = 0;
    return vzsd_cli_ioctl2(h, VZSD_IOCTL2_PWRITEX_INIT, text, -1, nullptr, 0, &n);
}

int vzsd_cli_pwritex(cli_file_ctx *h, uint32_t fill, uint32_t len, int64_t off)
{
    if (h == nullptr || len > (uint32_t)INT32_MAX)
        return -1;
    vzsd_cli_ctx *ctx = h->ctx;
    if (!vzsd_cli_gate(ctx, VZSD_VER_PWRITEX))
        return -1;
    write_timeout_first(h);
    h->ra_next = -1;
    ctx->written = 1;
    // The two forms differ in where the fill value comes from. The older request carries it; the
    // newer text holds just offset and length, so there vzsd_cli_pwritex_init must have passed the
    // fill beforehand.
    if (!vzsd_cli_srv_at_least(ctx, VZSD_VER_PWRITEX2)) {
        int32_t filled = 0;
        int st = cli_pwritex(ctx, h->fd, (int32_t)fill, (int32_t)len, off, &filled);
        return vzsd_cli_result(ctx, st) == 0 ? filled : -1;
    }
    char text[1024], ans[512];
    str_sprintf_s(text, sizeof text, "%lld\t%u", (long long)off, len);
    int32_t n = 0;
    // One byte of the buffer is held back for the terminator written at ans[n].
    if (vzsd_cli_ioctl2(h, VZSD_IOCTL2_PWRITEX, text, -1, ans, (int32_t)sizeof ans - 1, &n) != 0)
        return -1;
    ans[n] = '\0';
    char *end = nullptr;
    // An answer without digits leaves end at ans. A number too large for strtoll is clamped to the
    // largest value and so fails the range test, as 70000 does for a length of 65536.
    long long w = strtoll(ans, &end, 10);
    // A server that claims more than the range is not believed.
    if (end == ans || w < 0 || w > (long long)len) {
        log_err(TAG, "pwritex reply [%s] of %u\n", ans, len);
        vzsd_cli_set_last_error(ctx, VZSD_ST_NET_DATA);
        return -1;
    }
    return (int)w;
}

// ---- path requests ----

int vzsd_cli_stat(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st)
{
    // A null context or record returns -1 without touching the error record.
    return ctx && st ? vzsd_cli_result(ctx, cli_stat(ctx, path, st)) : -1;
}

int vzsd_cli_stat_ex(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st)
{
    return ctx && st ? vzsd_cli_result(ctx, cli_stat2(ctx, path, st)) : -1;
}

int vzsd_cli_set_attr(vzsd_cli_ctx *ctx, const char *name, const char *path, const void *value, int32_t len,
                      int32_t flags)
{
    // The name comes before the path in this function but after it in cli_set_xattr; both are
    // plain strings, so the compiler would not notice a swap.
    return ctx ? vzsd_cli_result(ctx, cli_set_xattr(ctx, path, name, value, len, flags)) : -1;
}

// ---- directory handles ----

cli_dir_ctx *vzsd_cli_opendir_ex(vzsd_cli_ctx *ctx, const char *path, const char *pattern, int32_t flag)
{
    if (ctx == nullptr)
        return nullptr;
    // A flag the server cannot take is refused rather than dropped, since the older open request
    // has no field for it.
    if (flag != 0 && !ctx->cap.dir_flag) {
        vzsd_cli_set_last_error(ctx, VZSD_ST_NOT_SUPPORT);
        return nullptr;
    }
    auto *d = static_cast<cli_dir_ctx *>(os_zalloc(sizeof(cli_dir_ctx)));
    if (d == nullptr) {
        vzsd_cli_set_last_error(ctx, VZSD_ST_MEM);
        return nullptr;
    }
    d->kind = VZSD_KIND_DIR;
    d->ctx = ctx;
    d->cursor = -1;
    int st = ctx->cap.dir_flag ? cli_opendir2(ctx, path, pattern, flag, &d->fd) : cli_opendir(ctx, path, pattern, &d->fd);
    if (vzsd_cli_result(ctx, st) != 0 || pl_vector_push_back(&ctx->dirs, d) < 0) {
        // As in open_done, the listing is open on the server but could not be kept here, so it is
        // closed again before the memory error is recorded.
        if (st == VZSD_ST_OK) {
            cli_closedir(ctx, d->fd);
            vzsd_cli_set_last_error(ctx, VZSD_ST_MEM);
        }
        cli_free_dir_ctx(d);
        return nullptr;
    }
    return d;
}

cli_dir_ctx *vzsd_cli_opendir(vzsd_cli_ctx *ctx, const char *path) { return vzsd_cli_opendir_ex(ctx, path, nullptr, 0); }

os_dirent *vzsd_cli_readdir(cli_dir_ctx *d)
{
    if (d == nullptr)
        return nullptr;
    vzsd_cli_ctx *ctx = d->ctx;
    int32_t bs = piece_size(ctx);
    // Allocated on the first read and kept until the handle is freed; the extra byte is for the
    // terminator after a full block.
    if (d->buf == nullptr && (d->buf = static_cast<char *>(os_malloc((size_t)bs + 1))) == nullptr) {
        vzsd_cli_set_last_error(ctx, VZSD_ST_MEM);
        return nullptr;
    }
    if (d->cursor == -1) {
        int32_t n = 0;
        int st = cli_readdir(ctx, d->fd, d->buf, bs, &n);
        if (vzsd_cli_result(ctx, st) != 0) {
            // The listing cannot go on where it stopped.
            net_close(&ctx->conn);
            return nullptr;
        }
        d->buf_len = n;
        d->buf[n] = '\0';
        d->cursor = 0;
    }
    char *start = d->buf + d->cursor;
    // Lines must end within their block: an empty block or a line cut off at its end is reported
    // as bad data, not joined with the next block.
    auto *lf = static_cast<char *>(memchr(start, '\n', (size_t)(d->buf_len - d->cursor)));
    if (lf == nullptr) {
        log_err(TAG, "error: info=[%s]\n", start);
        vzsd_cli_set_last_error(ctx, VZSD_ST_NET_DATA);
        return nullptr;
    }
    // An empty line ends the listing. The cursor stays on it, so further calls report the end
    // again until vzsd_cli_seekdir resets it.
    if (lf == start) {
        vzsd_cli_set_last_error(ctx, VZSD_ST_OK);
        return nullptr;
    }
    *lf = '\0';
    memset(&d->entry, 0, sizeof d->entry);
    if (cli_dirent_parse(start, ctx->cap.ns_times, &d->entry) < 0) {
        vzsd_cli_set_last_error(ctx, VZSD_ST_NET_DATA);
        return nullptr;
    }
    int32_t next = (int32_t)(lf - d->buf) + 1;
    // Two 40-byte lines, newline included, and the empty line make 81 bytes: the cursor goes 0,
    // 40, 80 and then meets the end. Without the empty line, 80 reaches buf_len and -1 makes the
    // next call fetch another block.
    d->cursor = next >= d->buf_len ? -1 : next;
    d->count++;
    // The entry lives in the handle: the next call overwrites it and closing the directory frees
    // it.
    return &d->entry;
}

// The position is a count of entries, not a byte offset; vzsd_cli_seekdir takes the same count
// back.
uint64_t vzsd_cli_telldir(const cli_dir_ctx *d) { return d ? d->count : 0; }

int vzsd_cli_seekdir(cli_dir_ctx *d, uint64_t pos)
{
    if (d == nullptr)
        return -1;
    char text[64];
    str_sprintf_s(text, sizeof text, "%llu", (unsigned long long)pos);
    int32_t n = 0;
    if (vzsd_cli_ioctl2(d, VZSD_IOCTL2_SEEKDIR, text, -1, nullptr, 0, &n) != 0)
        return -1;
    // Local state changes after the server has agreed. Resetting the cursor discards the rest of
    // the current block, which belongs to the old position.
    d->count = pos;
    d->cursor = -1;
    return 0;
}

// Follows the rules of vzsd_cli_close_imp: the handle is freed even when the server reports an
// error, and "remove" 0 leaves ctx->dirs to the caller.
int cli_dir_ctx_close(cli_dir_ctx *d, int remove, int notify)
{
    if (d == nullptr)
        return -1;
    vzsd_cli_ctx *ctx = d->ctx;
    int r = 0;
    if (notify && ctx->conn.handle.ptr != nullptr)
        r = vzsd_cli_result(ctx, cli_closedir(ctx, d->fd));
    if (remove)
        pl_vector_remove(&ctx->dirs, d);
    cli_free_dir_ctx(d);
    return r;
}

// Frees the block buffer and the handle, with no request to the server and no change to ctx->dirs.
void cli_free_dir_ctx(cli_dir_ctx *d)
{
    if (d == nullptr)
        return;
    os_free(d->buf);
    os_free(d);
}

int vzsd_cli_closedir(cli_dir_ctx *d) { return cli_dir_ctx_close(d, 1, 1); }
