// File and disk requests.
#include "libvzsd/sd_file.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_proto.h"

// Builds file, disk and control requests as named fields in ctx->msg, sends them, and turns the
// replies into statuses and caller values. The usual path is cli_msg_start, the field puts, then
// cli_exchange with a policy table, after which the reply is read from tb by index. Reads can also
// be split into cli_read_send and cli_read_take, and their data may land in the caller's buffer
// through ctx->rx_dst without passing through the unpacking step. ctx->codec is shared by reads,
// writes and extended attributes and is replaced by cli_file_ioctl, so both ends must change it
// together. ctx->cap.ns_times selects between the old and the long forms of the stat and time
// requests.
#define TAG "sdcli"

namespace {

// Works on true arrays, not on pointers. The same count sizes tb and is passed to the parser, so a
// table can grow without the two drifting apart.
#define POLICY_COUNT(p) ((int)(sizeof(p) / sizeof((p)[0])))

// VZSD_REPLY_HEAD fills the first two slots of a table, so a reply's own fields start at tb[2].
// The indexes are written by hand below: a row inserted in the middle of a table shifts every
// later one.
constexpr bmsg_policy k_head_only[] = {VZSD_REPLY_HEAD};
constexpr bmsg_policy k_fd_reply[] = {VZSD_REPLY_HEAD, {"fd", BMSG_TYPE_INT64}};
constexpr bmsg_policy k_len_reply[] = {VZSD_REPLY_HEAD, {"len", BMSG_TYPE_INT32}};
constexpr bmsg_policy k_offset_reply[] = {VZSD_REPLY_HEAD, {"offset", BMSG_TYPE_INT64}};
// Here len is the size of the plain data, while the length of the data field itself is the size as
// sent, which may be packed.
constexpr bmsg_policy k_read_reply[] = {
    VZSD_REPLY_HEAD, {"len", BMSG_TYPE_INT32}, {"flags", BMSG_TYPE_INT32}, {"data", BMSG_TYPE_BINARY}};
constexpr bmsg_policy k_data_reply[] = {VZSD_REPLY_HEAD, {"data", BMSG_TYPE_BINARY}};
constexpr bmsg_policy k_lsblk_reply[] = {VZSD_REPLY_HEAD, {"lsblk", BMSG_TYPE_STRING}};
constexpr bmsg_policy k_statfs_reply[] = {
    VZSD_REPLY_HEAD,
    {"flags", BMSG_TYPE_INT32},
    {"name_len", BMSG_TYPE_INT32},
    {"avail_bytes", BMSG_TYPE_INT64},
    {"free_bytes", BMSG_TYPE_INT64},
    {"total_bytes", BMSG_TYPE_INT64},
    {"fs_name", BMSG_TYPE_STRING},
    {"vol_name", BMSG_TYPE_STRING},
};
constexpr bmsg_policy k_disk_info_reply[] = {
    VZSD_REPLY_HEAD,
    {"type", BMSG_TYPE_INT32},
    {"len", BMSG_TYPE_INT64},
    {"offset", BMSG_TYPE_INT64},
    {"sector_bytes", BMSG_TYPE_INT32},
    {"info", BMSG_TYPE_STRING},
};
// The short set is the first eight stat fields.
constexpr int k_stat_short = 8;
// Row order is part of the contract with cli_stat_get: old servers are parsed with just the head
// and the first eight rows, so a new field may be added at the end but not among those.
constexpr bmsg_policy k_stat_reply[] = {
    VZSD_REPLY_HEAD,
    {"type", BMSG_TYPE_INT32},
    {"attrib_mode", BMSG_TYPE_INT32},
    {"uid", BMSG_TYPE_INT32},
    {"gid", BMSG_TYPE_INT32},
    {"len", BMSG_TYPE_INT64},
    {"time_access", BMSG_TYPE_INT64},
    {"time_write", BMSG_TYPE_INT64},
    {"time_create", BMSG_TYPE_INT64},
    {"time_access_ns", BMSG_TYPE_INT32},
    {"time_write_ns", BMSG_TYPE_INT32},
    {"time_create_ns", BMSG_TYPE_INT32},
    {"st_nlink", BMSG_TYPE_INT64},
    {"st_dev", BMSG_TYPE_INT64},
    {"st_rdev", BMSG_TYPE_INT64},
    {"st_ino", BMSG_TYPE_INT64},
    {"st_blksize", BMSG_TYPE_INT64},
    {"st_blocks", BMSG_TYPE_INT64},
};

// Texts copied into fixed fields: one that does not fit leaves it empty.
void copy_field(char *out, size_t size, const bmsg_attr *a)
{
    const char *s = bmsg_get_str(a);
    size_t n = strlen(s);
    // The strict comparison keeps room for the NUL: a 16-byte field takes 15 characters, and a
    // text of 16 leaves it empty instead of cut short. The size must be at least 1, since the
    // other branch writes out[0].
    if (n < size)
        memcpy(out, s, n + 1);
    else
        out[0] = '\0';
}

// For requests that carry just a handle and whose answer is just a status.
int fd_only(vzsd_cli_ctx *ctx, int cmd, uint64_t fd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    return cli_exchange(ctx, cmd, k_head_only, POLICY_COUNT(k_head_only), tb);
}

// Expects ctx->msg to be filled already. The handle is stored on success alone, so on failure the
// caller's variable keeps its old value.
int open_reply(vzsd_cli_ctx *ctx, int cmd, uint64_t *fd)
{
    const bmsg_attr *tb[POLICY_COUNT(k_fd_reply)];
    int r = cli_exchange(ctx, cmd, k_fd_reply, POLICY_COUNT(k_fd_reply), tb);
    if (r == VZSD_ST_NET_DATA)
        log_err(TAG, "parse data error\n");
    if (r == VZSD_ST_OK && fd)
        *fd = bmsg_get_u64(tb[2]);
    return r;
}

// Texts of the data field: -1 means a text with its NUL.
int32_t data_len(const void *data, int32_t len)
{
    // "abc" with -1 gives 4, and a null pointer with -1 gives 0. Other negative lengths come back
    // unchanged, for the callers to refuse.
    if (len == -1)
        return data ? (int32_t)strlen(static_cast<const char *>(data)) + 1 : 0;
    return len;
}

// With a short reply the slots 10 to 12 were not parsed, so the nanoseconds are set to zero and
// not read from tb.
void stat_times(os_file_stat *st, const bmsg_attr *const *tb, bool full)
{
    st->atime.tv_sec = bmsg_get_i64(tb[7]);
    st->mtime.tv_sec = bmsg_get_i64(tb[8]);
    st->ctime.tv_sec = bmsg_get_i64(tb[9]);
    st->atime.tv_nsec = full ? bmsg_get_u32(tb[10]) : 0;
    st->mtime.tv_nsec = full ? bmsg_get_u32(tb[11]) : 0;
    st->ctime.tv_nsec = full ? bmsg_get_u32(tb[12]) : 0;
}

// A non-null fd decides: the handle is sent and path is not looked at. Otherwise the request goes
// by path.
int stat_request(vzsd_cli_ctx *ctx, int cmd, const char *path, const uint64_t *fd, os_file_stat *st)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    r = fd ? bmsg_put_u64(&ctx->msg, "fd", *fd) : bmsg_put_str(&ctx->msg, "path", path);
    if (r != 0)
        return VZSD_ST_MEM;
    // The reply stays in ctx after this call and cli_stat_get parses it from there, so nothing may
    // use ctx for another request in between.
    r = cli_request(ctx, cmd);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "client_recv_response ret=%d\n", r);
        return r;
    }
    return cli_stat_get(ctx, st);
}

}  // namespace

// Packs straight into the message being built, which saves a second buffer: the worst-case size is
// reserved first and the field is cut to the real size afterwards. Call it after cli_msg_start.
int cli_put_packed(vzsd_cli_ctx *ctx, const void *data, int32_t len)
{
    int32_t bound = zcomp_bound(len);
    if (len < 0 || bound <= 0)
        return VZSD_ST_UNPACK;
    void *dst = nullptr;
    bmsg_attr *a = bmsg_put_bin_begin(&ctx->msg, "data", bound, &dst);
    if (a == nullptr)
        return VZSD_ST_MEM;
    // A packed size of zero is accepted for empty input alone; for real input it counts as a
    // failure, because the server could not restore the data from it.
    int32_t n = sdcomp_pack(&ctx->codec, data, len, dst, bound);
    if (n < 0 || (n == 0 && len > 0)) {
        log_dbg(TAG, "sdcomp_pack len=%d ret=%d\n", len, n);
        return VZSD_ST_UNPACK;
    }
    // Without this the field would keep the reserved worst-case length, and the bytes after the n
    // packed ones would be sent as data.
    bmsg_put_bin_end(&ctx->msg, a, n);
    return VZSD_ST_OK;
}

// ---- write ----

// An exchange whose reply says how many of len bytes were done: a server
// that claims more than it was asked for is not believed.
static int cli_len_exchange(vzsd_cli_ctx *ctx, int cmd, int32_t len, const char *what, int32_t *done)
{
    const bmsg_attr *tb[POLICY_COUNT(k_len_reply)];
    int r = cli_exchange(ctx, cmd, k_len_reply, POLICY_COUNT(k_len_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    int32_t n = bmsg_get_i32(tb[2]);
    // With len 4096, replies of 0 and 4096 are both accepted and 5000 is refused. A short count is
    // therefore a success, and callers must compare it with what they asked for.
    if (n < 0 || n > len) {
        log_err(TAG, "%s reply len=%d of %d\n", what, n, len);
        return VZSD_ST_NET_DATA;
    }
    if (done)
        *done = n;
    return VZSD_ST_OK;
}

// All four write calls end here. len is the size of the plain data even when data is already
// packed; packed_len then gives the bytes actually present. An offset of -1 selects the write at
// the current position, so -1 cannot serve as a position.
int cli_write_imp(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written,
                  int32_t packed_len, bool already_packed, int64_t offset)
{
    // packed_len is checked just for packed input; the plain callers pass 0 and it is not used.
    if (len < 0 || (already_packed && packed_len < 0))
        return VZSD_ST_PARAM;
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    int cmd = offset == -1 ? VZSD_CMD_WRITE : VZSD_CMD_PWRITE;
    // The offset field is present just for the positioned command, matching the choice of cmd
    // above.
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0 || bmsg_put_i32(&ctx->msg, "flags", 0) != 0 ||
        bmsg_put_i32(&ctx->msg, "len", len) != 0 ||
        (offset != -1 && bmsg_put_i64(&ctx->msg, "offset", offset) != 0))
        return VZSD_ST_MEM;
    if (already_packed) {
        void *dst = nullptr;
        bmsg_attr *a = bmsg_put_bin_begin(&ctx->msg, "data", packed_len, &dst);
        if (a == nullptr)
            return VZSD_ST_MEM;
        // An empty write may come with a null pointer, which must not reach memcpy even for zero
        // bytes.
        if (packed_len > 0)
            memcpy(dst, data, (size_t)packed_len);
    } else {
        r = cli_put_packed(ctx, data, len);
        if (r != VZSD_ST_OK)
            return r;
    }
    // The reply is measured against the plain length, so written counts plain bytes for packed
    // writes too.
    return cli_len_exchange(ctx, cmd, len, "write", written);
}

int cli_write(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written)
{
    return cli_write_imp(ctx, fd, data, len, written, 0, false, -1);
}

int cli_pwrite(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written, int64_t offset)
{
    return cli_write_imp(ctx, fd, data, len, written, 0, false, offset);
}

int cli_writez(vzsd_cli_ctx *ctx, uint64_t fd, const void *packed, int32_t packed_len, int32_t len,
               int32_t *written)
{
    return cli_write_imp(ctx, fd, packed, len, written, packed_len, true, -1);
}

int cli_pwritez(vzsd_cli_ctx *ctx, uint64_t fd, const void *packed, int32_t packed_len, int32_t len,
                int32_t *written, int64_t offset)
{
    return cli_write_imp(ctx, fd, packed, len, written, packed_len, true, offset);
}

// ---- read ----

namespace {

// Only fills the message. Sending is left to the caller, because cli_read_send does not wait for
// the answer while cli_read_imp does.
int read_msg(vzsd_cli_ctx *ctx, uint64_t fd, int32_t len, int64_t offset)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0 || bmsg_put_i32(&ctx->msg, "len", len) != 0 ||
        (offset != -1 && bmsg_put_i64(&ctx->msg, "offset", offset) != 0))
        return VZSD_ST_MEM;
    return VZSD_ST_OK;
}

}  // namespace

// First half of a split read: it returns once the request is sent. The answer has to be collected
// with cli_read_take, using the same len, since the reply is checked against it.
int cli_read_send(vzsd_cli_ctx *ctx, uint64_t fd, int32_t len, int64_t offset)
{
    if (len < 0)
        return VZSD_ST_PARAM;
    int r = read_msg(ctx, fd, len, offset);
    if (r != VZSD_ST_OK)
        return r;
    return vzsd_send_request(ctx, offset == -1 ? VZSD_CMD_READ : VZSD_CMD_PREAD, bmsg_msg(&ctx->msg),
                             (int32_t)bmsg_msg_len(&ctx->msg));
}

namespace {

// Data that needs no unpacking goes from the socket straight to the
// caller. Not while a repair may run: its own exchanges use the buffer.
void rx_direct(vzsd_cli_ctx *ctx, void *buf, int32_t len, bool keep_packed)
{
    // -1 means that nothing was placed directly. It is reset before each read, as a count left
    // from an earlier one would make cli_read_reply treat buf as already filled.
    ctx->rx_got = -1;
    // Unless the caller wants packed bytes, data of a real codec must first be unpacked, so it
    // cannot go to buf as it arrives.
    if (buf == nullptr || ctx->reconnect_armed || (!keep_packed && ctx->codec.id != ZCOMP_ID_NONE))
        return;
    ctx->rx_dst = buf;
    // Packed data may take up to twice the plain size: len 4096 allows 8192 bytes. The product is
    // formed in 64 bits and capped, so len 1500000000 gives INT32_MAX and not a negative number. A
    // buffer for packed reads must therefore hold twice len.
    ctx->rx_cap = keep_packed ? (int32_t)((int64_t)len * 2 > INT32_MAX ? INT32_MAX : (int64_t)len * 2) : len;
}

}  // namespace

// Second half of a split read. keep_packed decides both where the bytes land and how the reply is
// checked, so the same value goes to rx_direct and to cli_read_reply.
int cli_read_take(vzsd_cli_ctx *ctx, void *buf, int32_t len, int32_t *count, int32_t *packed_len, bool keep_packed)
{
    rx_direct(ctx, buf, len, keep_packed);
    int r = client_recv_response(ctx);
    // Cleared before the status is looked at, so that after a failure too no later reply is
    // steered into a buffer the caller may have released. rx_got stays, as cli_read_reply needs
    // it.
    ctx->rx_dst = nullptr;
    if (r != VZSD_ST_OK)
        return r;
    return cli_read_reply(ctx, buf, len, count, packed_len, keep_packed);
}

int cli_read_imp(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len,
                 bool keep_packed, int64_t offset)
{
    if (len < 0 || (buf == nullptr && len > 0))
        return VZSD_ST_PARAM;
    // Has to succeed before read_msg starts a message in ctx; on failure the read request is not
    // sent.
    int r = cli_ra_drain(ctx);
    if (r != VZSD_ST_OK)
        return r;
    r = read_msg(ctx, fd, len, offset);
    if (r != VZSD_ST_OK)
        return r;
    // Set up directly before the request and taken down directly after it, so the redirection
    // covers this one exchange.
    rx_direct(ctx, buf, len, keep_packed);
    r = cli_request(ctx, offset == -1 ? VZSD_CMD_READ : VZSD_CMD_PREAD);
    ctx->rx_dst = nullptr;
    if (r != VZSD_ST_OK)
        return r;
    return cli_read_reply(ctx, buf, len, count, packed_len, keep_packed);
}

// Parses a reply already held in ctx and finishes in one of three ways: the data is in buf
// already, it is copied still packed, or it is unpacked into buf.
int cli_read_reply(vzsd_cli_ctx *ctx, void *buf, int32_t len, int32_t *count, int32_t *packed_len, bool keep_packed)
{
    if (len < 0 || (buf == nullptr && len > 0))
        return VZSD_ST_PARAM;
    const bmsg_attr *tb[POLICY_COUNT(k_read_reply)];
    int r = cli_reply(ctx, k_read_reply, POLICY_COUNT(k_read_reply), tb);
    if (r == VZSD_ST_NET_DATA)
        log_err(TAG, "parse data error\n");
    if (r != VZSD_ST_OK)
        return r;
    int32_t claimed = bmsg_get_i32(tb[2]);
    const void *pdata = bmsg_data(tb[4]);
    int32_t plen = bmsg_data_len(tb[4]);
    // The claimed plain size is bounded before any data is used. Zero passes, so a read that
    // returns nothing is a success with count 0.
    if (claimed < 0 || claimed > len) {
        log_dbg(TAG, "reply len=%d > len=%d\n", claimed, len);
        return VZSD_ST_UNPACK;
    }
    // The received byte count must match the field's length, so a partial arrival is refused: 60
    // bytes of a 100-byte field fail. For plain data the field must also be exactly as long as
    // claimed; for packed data the two sizes naturally differ.
    if (ctx->rx_got >= 0) {
        // Already in place: packed as it came, or plain data of the "none" codec.
        if (ctx->rx_got != plen || (!keep_packed && plen != claimed)) {
            log_dbg(TAG, "data len=%d of %d, claimed %d\n", ctx->rx_got, plen, claimed);
            return VZSD_ST_UNPACK;
        }
        if (count)
            *count = claimed;
        if (packed_len)
            *packed_len = plen;
        return VZSD_ST_OK;
    }
    if (keep_packed) {
        // The same limit as the direct path uses: len 100 accepts up to 200 packed bytes. The
        // 64-bit product cannot overflow.
        if ((int64_t)plen > 2 * (int64_t)len) {
            log_dbg(TAG, "pack_len=%u > 2*len=%u\n", (unsigned)plen, (unsigned)(2 * (int64_t)len));
            return VZSD_ST_UNPACK;
        }
        if (plen > 0)
            memcpy(buf, pdata, (size_t)plen);
        // count is the plain size, packed_len the number of bytes now in buf. A caller that
        // unpacks later needs both.
        if (count)
            *count = claimed;
        if (packed_len)
            *packed_len = plen;
        return VZSD_ST_OK;
    }
    // Unpacking is limited to len bytes and must give exactly the claimed size. On a mismatch buf
    // may already have been written, so its contents mean nothing after a failure.
    int32_t n = sdcomp_unpack(&ctx->codec, pdata, plen, buf, len);
    if (n < 0 || n != claimed) {
        log_dbg(TAG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", plen, len, n);
        return VZSD_ST_UNPACK;
    }
    if (count)
        *count = n;
    if (packed_len)
        *packed_len = plen;
    return VZSD_ST_OK;
}

int cli_read(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count)
{
    return cli_read_imp(ctx, fd, buf, len, count, nullptr, false, -1);
}

int cli_pread(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int64_t offset)
{
    return cli_read_imp(ctx, fd, buf, len, count, nullptr, false, offset);
}

// buf receives packed bytes and must have room for twice len, although len itself names the plain
// size.
int cli_readz(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len)
{
    return cli_read_imp(ctx, fd, buf, len, count, packed_len, true, -1);
}

int cli_preadz(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len,
               int64_t offset)
{
    return cli_read_imp(ctx, fd, buf, len, count, packed_len, true, offset);
}

// ---- position and size ----

int cli_seek(vzsd_cli_ctx *ctx, uint64_t fd, int64_t offset, int mode, int64_t *pos)
{
    log_verb(TAG, "offset=%llu mode=%d\n", (unsigned long long)offset, mode);
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0 || bmsg_put_i64(&ctx->msg, "offset", offset) != 0 ||
        bmsg_put_i64(&ctx->msg, "mode", (int64_t)mode) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_offset_reply)];
    r = cli_exchange(ctx, VZSD_CMD_SEEK, k_offset_reply, POLICY_COUNT(k_offset_reply), tb);
    // The position reported by the server is stored on success alone; pos may be null when just
    // the move matters.
    if (r == VZSD_ST_OK && pos)
        *pos = bmsg_get_i64(tb[2]);
    return r;
}

int cli_flush(vzsd_cli_ctx *ctx, uint64_t fd) { return fd_only(ctx, VZSD_CMD_FLUSH, fd); }

int cli_set_size(vzsd_cli_ctx *ctx, uint64_t fd, int64_t size)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0 || bmsg_put_i64(&ctx->msg, "len", size) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    return cli_exchange(ctx, VZSD_CMD_SET_SIZE, k_head_only, POLICY_COUNT(k_head_only), tb);
}

// ---- open and close ----

int cli_open(vzsd_cli_ctx *ctx, const char *path, int32_t mode, uint64_t *fd)
{
    if (path == nullptr)
        return VZSD_ST_PARAM;
    // With OS_O_SUBSTREAM path is a list of names and not a single text, so a placeholder is
    // logged in its place.
    log_verb(TAG, "%s mode=%d\n", (mode & OS_O_SUBSTREAM) ? "(name list)" : path, mode);
    char list[4096];
    const char *sent = path;
    // The list is rewritten as one escaped text, because the path field is a string and would end
    // at the first NUL between the names.
    if (mode & OS_O_SUBSTREAM) {
        str_escape_tab_zz_buf(path, 0, list, sizeof list);
        // The literal is four characters, a backslash and a 0 twice over, not two NUL bytes. That
        // text or an empty one is refused before a message is begun.
        if (list[0] == '\0' || strcmp(list, "\\0\\0") == 0)
            return VZSD_ST_PARAM;
        sent = list;
    }
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "path", sent) != 0 || bmsg_put_i64(&ctx->msg, "mode", (int64_t)mode) != 0)
        return VZSD_ST_MEM;
    return open_reply(ctx, VZSD_CMD_OPEN, fd);
}

// Unlike cli_open, this sends path as given, with no name-list handling, and mode as a 32-bit
// field beside a separate flag.
int cli_open2(vzsd_cli_ctx *ctx, const char *path, int32_t flag, int32_t mode, uint64_t *fd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "path", path) != 0 || bmsg_put_i32(&ctx->msg, "flag", flag) != 0 ||
        bmsg_put_i32(&ctx->msg, "mode", mode) != 0)
        return VZSD_ST_MEM;
    return open_reply(ctx, VZSD_CMD_OPEN2, fd);
}

int cli_wopen(vzsd_cli_ctx *ctx, const char *path, int32_t desire_access, int32_t share_mode, int32_t creat_disp,
              int32_t flag_attrib, uint32_t temp_handle, uint64_t *fd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    // sec_attrib is always the empty text, as the call has no parameter for it. temp_handle is
    // widened as unsigned, so 0x80000000 stays 2147483648 and does not turn into a large
    // sign-extended value.
    if (bmsg_put_str(m, "path", path) != 0 || bmsg_put_i32(m, "desire_access", desire_access) != 0 ||
        bmsg_put_i32(m, "share_mode", share_mode) != 0 || bmsg_put_str(m, "sec_attrib", "") != 0 ||
        bmsg_put_i32(m, "creat_disp", creat_disp) != 0 || bmsg_put_i32(m, "flag_attrib", flag_attrib) != 0 ||
        bmsg_put_u64(m, "temp_handle", (uint64_t)temp_handle) != 0)
        return VZSD_ST_MEM;
    return open_reply(ctx, VZSD_CMD_WOPEN, fd);
}

int cli_close(vzsd_cli_ctx *ctx, uint64_t fd) { return fd_only(ctx, VZSD_CMD_CLOSE, fd); }

// ---- stat and friends ----

int cli_stat_get(vzsd_cli_ctx *ctx, os_file_stat *st)
{
    bool full = ctx->cap.ns_times;
    // The short form parses 2 + 8 = 10 slots, the full one 19. tb is sized for the full table in
    // both cases and starts as nulls, so slots beyond count hold no stray pointers.
    int count = full ? POLICY_COUNT(k_stat_reply) : 2 + k_stat_short;
    const bmsg_attr *tb[POLICY_COUNT(k_stat_reply)] = {};
    int r = cli_reply(ctx, k_stat_reply, count, tb);
    if (r == VZSD_ST_NET_DATA)
        log_err(TAG, "cli_blobmsg_parse ret=%d\n", -1);
    if (r != VZSD_ST_OK)
        return r;
    st->type = bmsg_get_u32(tb[2]);
    st->mode = bmsg_get_u32(tb[3]);
    st->uid = bmsg_get_u32(tb[4]);
    st->gid = bmsg_get_u32(tb[5]);
    st->size = bmsg_get_u64(tb[6]);
    stat_times(st, tb, full);
    // After a short reply the fields from nlink to blocks are not written and keep what the caller
    // had in them. Clear st first if they will be read.
    if (!full)
        return VZSD_ST_OK;
    st->nlink = bmsg_get_u64(tb[13]);
    st->dev = bmsg_get_u64(tb[14]);
    st->rdev = bmsg_get_u64(tb[15]);
    st->ino = bmsg_get_u64(tb[16]);
    st->blksize = bmsg_get_i64(tb[17]);
    st->blocks = bmsg_get_u64(tb[18]);
    return VZSD_ST_OK;
}

int cli_stat(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st)
{
    // The command is chosen by the same flag that cli_stat_get uses for the reply's form. The two
    // must agree, or the wrong set of fields would be parsed.
    return stat_request(ctx, ctx->cap.ns_times ? VZSD_CMD_STAT : VZSD_CMD_STAT_OLD, path, nullptr, st);
}

int cli_stat2(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st)
{
    // One command serves both kinds of server here; the reply is still parsed as short or full by
    // ns_times.
    return stat_request(ctx, VZSD_CMD_STAT2, path, nullptr, st);
}

int cli_fstat(vzsd_cli_ctx *ctx, uint64_t fd, os_file_stat *st)
{
    return stat_request(ctx, ctx->cap.ns_times ? VZSD_CMD_FSTAT : VZSD_CMD_FSTAT_OLD, nullptr, &fd, st);
}

int cli_statfs(vzsd_cli_ctx *ctx, const char *path, os_vol_info *info)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "path", path) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_statfs_reply)];
    r = cli_exchange(ctx, VZSD_CMD_STATFS, k_statfs_reply, POLICY_COUNT(k_statfs_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    info->reserved = bmsg_get_u32(tb[2]);
    info->name_len = bmsg_get_u32(tb[3]);
    info->avail_bytes = bmsg_get_u64(tb[4]);
    info->free_bytes = bmsg_get_u64(tb[5]);
    info->total_bytes = bmsg_get_u64(tb[6]);
    // A name too long for its field comes out empty while the call still succeeds, so an empty
    // name does not prove that the server sent none.
    copy_field(info->type_name, sizeof info->type_name, tb[7]);
    copy_field(info->label, sizeof info->label, tb[8]);
    return VZSD_ST_OK;
}

int cli_disk_info(vzsd_cli_ctx *ctx, uint64_t fd, os_file_info *info)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_u64(&ctx->msg, "fd", fd) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_disk_info_reply)];
    r = cli_exchange(ctx, VZSD_CMD_DISK_INFO, k_disk_info_reply, POLICY_COUNT(k_disk_info_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    // info is filled after the status check alone, so a failed request leaves the caller's record
    // as it was.
    info->type = bmsg_get_u32(tb[2]);
    info->size = bmsg_get_u64(tb[3]);
    info->offset = bmsg_get_u64(tb[4]);
    info->sector_size = bmsg_get_u32(tb[5]);
    copy_field(info->name, sizeof info->name, tb[6]);
    return VZSD_ST_OK;
}

int cli_set_times(vzsd_cli_ctx *ctx, uint64_t fd, const os_file_times *times)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    bool ns = ctx->cap.ns_times;
    // The order in times->t is access, write, creation. The seconds go to both kinds of server.
    if (bmsg_put_u64(m, "fd", fd) != 0 || bmsg_put_i64(m, "time_access", times->t[0].tv_sec) != 0 ||
        bmsg_put_i64(m, "time_write", times->t[1].tv_sec) != 0 ||
        bmsg_put_i64(m, "time_create", times->t[2].tv_sec) != 0)
        return VZSD_ST_MEM;
    // Without ns_times the fractions are dropped and the old command is sent. The extra fields and
    // the command depend on the same flag and must change together.
    if (ns && (bmsg_put_u32(m, "time_access_ns", times->t[0].tv_nsec) != 0 ||
               bmsg_put_u32(m, "time_write_ns", times->t[1].tv_nsec) != 0 ||
               bmsg_put_u32(m, "time_create_ns", times->t[2].tv_nsec) != 0))
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    return cli_exchange(ctx, ns ? VZSD_CMD_SET_TIMES : VZSD_CMD_SET_TIMES_OLD, k_head_only,
                        POLICY_COUNT(k_head_only), tb);
}

int cli_lock(vzsd_cli_ctx *ctx, uint64_t fd, const os_file_range_lock *lock)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    if (bmsg_put_u64(m, "fd", fd) != 0 || bmsg_put_u32(m, "type", lock->type) != 0 ||
        bmsg_put_i64(m, "offset", lock->offset) != 0 || bmsg_put_i64(m, "len", lock->length) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    return cli_exchange(ctx, VZSD_CMD_LOCK, k_head_only, POLICY_COUNT(k_head_only), tb);
}

int cli_set_xattr(vzsd_cli_ctx *ctx, const char *path, const char *name, const void *data, int32_t len,
                  int32_t flags)
{
    if (len < 0 || (data == nullptr && len > 0))
        return VZSD_ST_PARAM;
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    // len is the plain size; the value itself follows packed by the connection's codec, the same
    // way as file data in a write.
    bmsg_buf *m = &ctx->msg;
    if (bmsg_put_str(m, "path", path) != 0 || bmsg_put_str(m, "name", name) != 0 ||
        bmsg_put_i32(m, "flags", flags) != 0 || bmsg_put_i32(m, "len", len) != 0)
        return VZSD_ST_MEM;
    r = cli_put_packed(ctx, data, len);
    if (r != VZSD_ST_OK)
        return r;
    const bmsg_attr *tb[POLICY_COUNT(k_len_reply)];
    return cli_exchange(ctx, VZSD_CMD_SET_XATTR, k_len_reply, POLICY_COUNT(k_len_reply), tb);
}

int cli_pwritex(vzsd_cli_ctx *ctx, uint64_t fd, int32_t mode, int32_t len, int64_t offset, int32_t *filled)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    if (bmsg_put_u64(m, "fd", fd) != 0 || bmsg_put_i32(m, "mode", mode) != 0 || bmsg_put_i32(m, "len", len) != 0 ||
        bmsg_put_i64(m, "offset", offset) != 0)
        return VZSD_ST_MEM;
    // No data field is sent, just mode, range and handle. The reply is still held to 0..len, as
    // for an ordinary write.
    return cli_len_exchange(ctx, VZSD_CMD_PWRITEX, len, "pwritex", filled);
}

// ---- control channels ----

int cli_file_ioctl(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len)
{
    // Resolved before the checks, so they see the real length: null with -1 becomes an empty
    // request and passes, while -2 is refused.
    len = data_len(data, len);
    if (len < 0 || (data == nullptr && len > 0))
        return VZSD_ST_PARAM;
    char name[ZCOMP_NAME_SIZE];
    if (code == VZSD_IOCTL_SET_PACK) {
        // The name must be a text that fits the codec record.
        const char *s = static_cast<const char *>(data);
        // The order matters: strnlen first proves that a NUL lies within len, and only then may
        // strlen run. "abc" passes with len 4 but not with len 3, where no NUL is included.
        if (len <= 0 || strnlen(s, (size_t)len) >= (size_t)len || strlen(s) >= sizeof name)
            return VZSD_ST_PARAM;
        memcpy(name, s, strlen(s) + 1);
    }
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    if (bmsg_put_u64(m, "fd", fd) != 0 || bmsg_put_i32(m, "cmd", code) != 0 || bmsg_put_i32(m, "len", len) != 0 ||
        bmsg_put(m, BMSG_TYPE_BINARY, "data", data, len) != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    r = cli_exchange(ctx, VZSD_CMD_IOCTL, k_head_only, POLICY_COUNT(k_head_only), tb);
    // Any other code ends here. For a codec change a refusal by the server also ends here, leaving
    // the local codec as it was, still matching the other end.
    if (r != VZSD_ST_OK || code != VZSD_IOCTL_SET_PACK)
        return r;
    // Both ends switch codec together: the server took the name.
    if (strcmp(ctx->codec.name, name) != 0)
        memcpy(ctx->codec.name, name, sizeof name);
    // Runs even when the name is unchanged, so a repeated request opens the codec again.
    if (zcomp_open_ex(&ctx->codec) != 0) {
        log_dbg(TAG, "cli_ioctl_imp ret=%d\n", -1);
        return VZSD_ST_UNPACK;
    }
    return VZSD_ST_OK;
}

// Shared body of the two calls below: copy selects whether the answer goes into buf or is handed
// out through ptr.
int cli_ioctl2_imp(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, void *buf,
                   int32_t olen, int32_t *count, const void **ptr, bool copy)
{
    len = data_len(data, len);
    if (len < 0 || (data == nullptr && len > 0))
        return VZSD_ST_PARAM;
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    bmsg_buf *m = &ctx->msg;
    if (bmsg_put_u64(m, "fd", fd) != 0 || bmsg_put_i32(m, "cmd", code) != 0 ||
        bmsg_put(m, BMSG_TYPE_BINARY, "data", data, len) != 0 || bmsg_put_i32(m, "olen", olen) != 0)
        return VZSD_ST_MEM;
    // This code is sent without waiting for an answer, so buf, ptr and count stay untouched and
    // the status tells only how the sending went.
    if (code == VZSD_IOCTL2_ATTACH_CTX_REPLY)
        return vzsd_send_request(ctx, VZSD_CMD_IOCTL2, bmsg_msg(m), (int32_t)bmsg_msg_len(m));
    // The context codes never start a repair of their own.
    bool ctx_code = code >= 100 && code <= 110;
    uint8_t armed = ctx->reconnect_armed;
    if (ctx_code)
        ctx->reconnect_armed = 0;
    const bmsg_attr *tb[POLICY_COUNT(k_data_reply)];
    r = cli_exchange(ctx, VZSD_CMD_IOCTL2, k_data_reply, POLICY_COUNT(k_data_reply), tb);
    // Put back before the status is examined, so a failed exchange does not leave repairs switched
    // off for later requests.
    if (ctx_code)
        ctx->reconnect_armed = armed;
    if (r != VZSD_ST_OK)
        return r;
    uint32_t have = (uint32_t)bmsg_data_len(tb[2]);
    // The smaller of what came and what was asked: 300 bytes with olen 100 give 100. A negative
    // olen gives 0 and is tested first, as the cast would turn it into a huge limit.
    uint32_t n = olen < 0 ? 0 : (have < (uint32_t)olen ? have : (uint32_t)olen);
    if (copy && buf != nullptr && n > 0)
        memcpy(buf, bmsg_data(tb[2]), n);
    // No copy is made: the pointer is to the data of the reply held by ctx, so use it before the
    // next exchange on ctx. count is still capped by olen, even if more data came.
    if (!copy && ptr != nullptr)
        *ptr = bmsg_data(tb[2]);
    if (count)
        *count = (int32_t)n;
    return VZSD_ST_OK;
}

int cli_ioctl2(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, void *buf, int32_t olen,
               int32_t *count)
{
    return cli_ioctl2_imp(ctx, fd, code, data, len, buf, olen, count, nullptr, true);
}

// Despite the name nothing is allocated for the caller here, and ptr is not theirs to free. olen
// still matters, because count never exceeds it.
int cli_ioctl2_alloc(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, const void **ptr,
                     int32_t olen, int32_t *count)
{
    return cli_ioctl2_imp(ctx, fd, code, data, len, nullptr, olen, count, ptr, false);
}

int cli_lsblk(vzsd_cli_ctx *ctx, char *buf, size_t size)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "param", "") != 0)
        return VZSD_ST_MEM;
    const bmsg_attr *tb[POLICY_COUNT(k_lsblk_reply)];
    // Request and reply are handled separately so that each step's status can be logged.
    r = cli_request(ctx, VZSD_CMD_LSBLK);
    log_verb(TAG, "client_send_reqest ret=%d\n", r);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "client_recv_response ret=%d\n", r);
        return r;
    }
    r = cli_reply(ctx, k_lsblk_reply, POLICY_COUNT(k_lsblk_reply), tb);
    // A listing that does not fit in size bytes with its NUL leaves buf empty, and the status is
    // still VZSD_ST_OK.
    if (r == VZSD_ST_OK && buf && size > 0)
        copy_field(buf, size, tb[2]);
    return r;
}

int cli_exit(vzsd_cli_ctx *ctx)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    // Sends without waiting for an answer, so success means the request went out, not that the
    // server has acted on it.
    return vzsd_send_request(ctx, VZSD_CMD_EXIT, bmsg_msg(&ctx->msg), (int32_t)bmsg_msg_len(&ctx->msg));
}
