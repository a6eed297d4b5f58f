// The remote block driver over the disk server's client.
#include "libblock/bd_vzsd.h"

#include <string.h>

#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"
#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cli_io.h"
#include "libvzsd/sd_client.h"

// Turns the calls of the block layer into requests to a remote disk server. Open connects, opens
// the remote path and asks for the device's description, undoing the earlier steps when a later
// one fails; the state then owns the connection and the file until close. Transfers, size and
// control calls take the state's lock first, because they share the one connection. The control
// call checks the caller's buffer against the record a code needs before it reads or fills it.
#define BD_TAG "block"

namespace {

// The mutex makes this more than plain data: it must be constructed after the memory is allocated
// and destroyed before it is freed, as open and close do.
struct vzsd_dev {
    vzsd_cli_ctx *ctx;
    cli_file_ctx *file;
    os_file_info info;  // as the server described the device at open
    // One exchange at a time on the connection: the copy engine's diff
    // reads one device from several pool threads at once, and replies are
    // told apart only by their order.
    std::mutex mu;
};

using dev_lock = std::lock_guard<std::mutex>;

// The capability member at the end is left out and is therefore zero, so neither read-ahead nor a
// local image is claimed.
bd_drv g_vzsd_drv = {
    BD_DRV_VZSD,     nullptr,         "vzsd",           nullptr,           0,
    bdrv_vzsd_probe, bdrv_vzsd_open,  bdrv_vzsd_close,  bdrv_vzsd_read,    bdrv_vzsd_readz,
    bdrv_vzsd_write, bdrv_vzsd_writez, bdrv_vzsd_size,  bdrv_vzsd_ioctl,
};

// The log lines of this driver print a location only through this function, not as the caller gave
// it.
const char *shown(const char *url, char *buf, size_t size) { return url_safe_hide_fmt(url, buf, size); }

// A control code's record must be as large as the code reads.
bool arg_ok(bd_dev *dev, const void *buf, uint32_t len, size_t need, int cmd)
{
    // A larger buffer passes as well. For BLOCK_SET_OFFSET, which needs 8 bytes, a len of 4 fails
    // while 8 or 16 is accepted; a null buffer fails whatever its len.
    if (buf != nullptr && len >= need)
        return true;
    ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "cmd=%d buffer of %u bytes, need %zu", cmd, len, need);
    return false;
}

// A text field of a caller's record that must end inside it.
bool text_ok(bd_dev *dev, const char *text, size_t size)
{
    // strnlen gives back size itself when it finds no zero byte. In a field of 16 bytes, 15
    // characters and a zero pass, while 16 characters without one fail.
    if (strnlen(text, size) < size)
        return true;
    ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "state text not terminated");
    return false;
}

// Position and size are asked for now, while kind, sector size and name come from the description
// taken at open. The caller already holds the lock, which is not recursive, so this must call the
// client directly and not bdrv_vzsd_size.
int drv_info(bd_dev *dev, vzsd_dev *st, struct bd_drv_info *di)
{
    (void)dev;
    di->kind = st->info.type;
    int64_t pos = vzsd_cli_get_offset(st->file);
    // Tested before the cast, since a negative value stored as uint64_t would look like a huge
    // position. The record is then left partly filled.
    if (pos < 0)
        return -1;
    di->pos = (uint64_t)pos;
    int64_t size = vzsd_cli_get_size(st->file);
    if (size < 0)
        return -1;
    di->size = (uint64_t)size;
    di->sector_size = st->info.sector_size;
    str_safecopy_trunc(di->text, sizeof di->text, st->info.name);
    return 0;
}

}  // namespace

bd_drv *bdrv_vzsd_get(void)
{
    // Runs at every request for the driver, so the client is set up before an open goes through
    // the table; bdrv_vzsd_exit is the counterpart.
    vzsd_cli_init();
    return &g_vzsd_drv;
}

void bdrv_vzsd_exit(void) { vzsd_cli_env_exit(); }

int bdrv_vzsd_probe(const char *url, uint32_t, void *)
{
    if (url == nullptr)
        return -1;
    return strncmp(url, "vzp://", 6) == 0 || strncmp(url, "vzps://", 7) == 0 ? 0 : -1;
}

void *bdrv_vzsd_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    url_buf show;
    vzsd_cli_ctx *ctx = vzsd_cli_connect(url, args->abort, &dev->last_err);
    if (ctx == nullptr) {
        log_dbg(BD_TAG, "vzsd_cli_connect [%s] failed\n", shown(url, show, show.size));
        return nullptr;
    }
    char path[4096];
    if (url_get_path(url, path, sizeof path) != 0) {
        log_dbg(BD_TAG, "url_get_path [%s] failed\n", shown(url, show, show.size));
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "no path in the location");
        vzsd_cli_exit(ctx);
        return nullptr;
    }
    // Changes the caller's argument record, not a copy, so the flag is still set there after the
    // return.
    args->flags |= OS_O_SPARSE;
    cli_file_ctx *file = vzsd_cli_open(ctx, path, (int32_t)args->flags);
    if (file == nullptr) {
        log_dbg(BD_TAG, "vzsd_cli_open [%s] oflag=0x%x error: %s\n", shown(url, show, show.size), args->flags,
                vzsd_cli_last_error_str(ctx));
        // No remote file exists yet, so only the connection has to be given up.
        vzsd_cli_exit(ctx);
        return nullptr;
    }
    os_file_info info = {};
    if (vzsd_cli_ioctl(file, VZSD_CTL_DISK_INFO, &info, (int32_t)sizeof info) != 0) {
        log_dbg(BD_TAG, "vzsd_cli_ioctl get_info error: %s\n", vzsd_cli_last_error_str(ctx));
        // The reason outlives the requests that close the file.
        errp_rec why;
        errp_assign(&why, &dev->last_err);
        vzsd_cli_close(file);
        vzsd_cli_exit(ctx);
        errp_assign(&dev->last_err, &why);
        return nullptr;
    }
    // Placement new starts the life of the mutex in memory from the program's own allocator;
    // bdrv_vzsd_close has to end it by hand for the same reason.
    auto *st = new (safe_malloc(sizeof(vzsd_dev))) vzsd_dev;
    st->ctx = ctx;
    st->file = file;
    st->info = info;
    // A sector size the caller already chose is kept; only 0 takes the server's value.
    if (dev->sector_size == 0)
        dev->sector_size = (int32_t)info.sector_size;
    dev->size = (int64_t)info.size;
    // Goes with BLOCK_SET_OFFSET below, which moves the position of the remote file itself.
    dev->own_pos = 1;
    return st;
}

int bdrv_vzsd_close(void *state)
{
    auto *st = static_cast<vzsd_dev *>(state);
    if (st == nullptr)
        return 0;
    // The file was opened on this connection, so it is closed while the connection still stands.
    // The lock is not taken here: no other call may be running on the device or start after this.
    vzsd_cli_close(st->file);
    vzsd_cli_exit(st->ctx);
    st->~vzsd_dev();
    os_free(st);
    return 0;
}

int bdrv_vzsd_read(bd_dev *, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<vzsd_dev *>(state);
    // Held until the client returns, so a request and its reply stay together before another
    // thread can send.
    dev_lock g(st->mu);
    return vzsd_cli_pread(st->file, buf, len, off);
}

int bdrv_vzsd_readz(bd_dev *, void *state, int64_t off, void *buf, uint32_t len, int32_t *packed_len)
{
    auto *st = static_cast<vzsd_dev *>(state);
    // The same lock as for plain reads, so that packed and plain transfers cannot mix on the
    // connection.
    dev_lock g(st->mu);
    return vzsd_cli_preadz(st->file, buf, len, packed_len, off);
}

int bdrv_vzsd_write(bd_dev *, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<vzsd_dev *>(state);
    dev_lock g(st->mu);
    return vzsd_cli_pwrite(st->file, buf, len, off);
}

int bdrv_vzsd_writez(bd_dev *, void *state, int64_t off, const void *buf, uint32_t len, int32_t packed_len)
{
    auto *st = static_cast<vzsd_dev *>(state);
    dev_lock g(st->mu);
    return vzsd_cli_pwritez(st->file, buf, len, packed_len, off);
}

int64_t bdrv_vzsd_size(bd_dev *, void *state)
{
    auto *st = static_cast<vzsd_dev *>(state);
    dev_lock g(st->mu);
    // Asks the client and does not use dev->size, which keeps the value from open and is not
    // updated by BLOCK_SET_SIZE below.
    return vzsd_cli_get_size(st->file);
}

int bdrv_vzsd_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len)
{
    auto *st = static_cast<vzsd_dev *>(state);
    // Covers the whole switch, so nothing called from it may take this lock again.
    dev_lock g(st->mu);
    cli_file_ctx *f = st->file;
    switch (cmd) {
    case BLOCK_SYNC:
        return vzsd_cli_flush(f);
    case BLOCK_SET_OFFSET:
        if (!arg_ok(dev, buf, len, sizeof(int64_t), cmd))
            return -1;
        // A seek result of zero or more becomes 0; otherwise a position such as 4096 would reach
        // the caller as a status.
        return vzsd_cli_seek(f, *static_cast<int64_t *>(buf), 0) < 0 ? -1 : 0;
    case BLOCK_SET_SIZE:
        if (!arg_ok(dev, buf, len, sizeof(int64_t), cmd))
            return -1;
        return vzsd_cli_set_size(f, *static_cast<int64_t *>(buf));
    // Succeeds without a request to the server and without looking at the buffer.
    case BLOCK_SET_END:
        return 0;
    case BLOCK_GET_PACK_TYPE:
        if (!arg_ok(dev, buf, len, sizeof(uint32_t), cmd))
            return -1;
        *static_cast<uint32_t *>(buf) = (uint32_t)vzsd_cli_pack_id(f);
        return 0;
    case BLOCK_IS_FILE:
        if (!arg_ok(dev, buf, len, sizeof(uint32_t), cmd))
            return -1;
        *static_cast<uint32_t *>(buf) = (uint32_t)vzsd_cli_can_chain(f);
        return 0;
    case BLOCK_CHAIN_PREAD:
    case BLOCK_CHAIN_PWRITE: {
        if (!arg_ok(dev, buf, len, sizeof(bd_chain_arg), cmd))
            return -1;
        auto *a = static_cast<bd_chain_arg *>(buf);
        // Both directions use the same record, so the one size check above serves the two codes
        // and only the code selects the request.
        return cmd == BLOCK_CHAIN_PREAD ? vzsd_cli_chain_read(f, a->req, a->req_len, a->reply, a->reply_size)
                                        : vzsd_cli_chain_write(f, a->req, a->req_len, a->reply, a->reply_size);
    }
    case BLOCK_PWRITEX: {
        if (!arg_ok(dev, buf, len, sizeof(bd_pwritex_arg), cmd))
            return -1;
        auto *a = static_cast<bd_pwritex_arg *>(buf);
        return vzsd_cli_pwritex(f, a->fill, a->len, a->off);
    }
    case BLOCK_PWRITEX_INIT: {
        if (!arg_ok(dev, buf, len, sizeof(bd_pwritex_init_arg), cmd))
            return -1;
        auto *a = static_cast<bd_pwritex_init_arg *>(buf);
        return vzsd_cli_pwritex_init(f, a->fill, a->buf_size);
    }
    case BLOCK_HASH_INIT: {
        if (!arg_ok(dev, buf, len, sizeof(bd_hash_req), cmd))
            return -1;
        auto *r = static_cast<bd_hash_req *>(buf);
        // The client gets the text without its size, so a missing end must be caught before the
        // call.
        if (!text_ok(dev, r->state, sizeof r->state))
            return -1;
        return vzsd_cli_hash_init(f, r->mode, r->block_size, r->use_pool, r->state);
    }
    case BLOCK_HASH_CAL:
    case BLOCK_BCOUNT_CAL: {
        if (!arg_ok(dev, buf, len, sizeof(bd_cal_arg), cmd))
            return -1;
        auto *a = static_cast<bd_cal_arg *>(buf);
        return cmd == BLOCK_HASH_CAL ? vzsd_cli_hash_cal(f, a->off, a->len, a->out, a->size)
                                     : vzsd_cli_bcount_cal(f, a->off, a->len, a->out, a->size);
    }
    case BLOCK_HASH_GET: {
        if (!arg_ok(dev, buf, len, sizeof(bd_hash_get_arg), cmd))
            return -1;
        auto *a = static_cast<bd_hash_get_arg *>(buf);
        return vzsd_cli_hash_get(f, a->algo, a->out, a->size);
    }
    case BLOCK_HASH_BS_GET: {
        if (!arg_ok(dev, buf, len, sizeof(bd_hash_bs_arg), cmd))
            return -1;
        auto *a = static_cast<bd_hash_bs_arg *>(buf);
        return vzsd_cli_hash_get2(f, a->out, a->size);
    }
    case BLOCK_BCOUNT_INIT: {
        if (!arg_ok(dev, buf, len, sizeof(bd_count_req), cmd))
            return -1;
        auto *r = static_cast<bd_count_req *>(buf);
        // As with the hash state, the counter text is passed on without a length.
        if (!text_ok(dev, r->counters, sizeof r->counters))
            return -1;
        return vzsd_cli_bcount_init(f, (int32_t)r->opt, r->block_size, r->use_pool, r->counters);
    }
    case BLOCK_GET_HASH_ALGO:
        if (!arg_ok(dev, buf, len, sizeof(uint64_t), cmd))
            return -1;
        return vzsd_cli_hash_algo(f, static_cast<uint64_t *>(buf));
    case BLOCK_GET_DRV_INFO:
        if (!arg_ok(dev, buf, len, sizeof(struct bd_drv_info), cmd))
            return -1;
        return drv_info(dev, st, static_cast<struct bd_drv_info *>(buf));
    // An unknown code is refused here and sends nothing to the server, so the connection stays in
    // step.
    default:
        log_err(BD_TAG, "invliad cmd_code=%d\n", cmd);
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}
