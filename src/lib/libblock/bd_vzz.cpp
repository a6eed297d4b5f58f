// The vzz driver over the vzz library.
#include "libblock/bd_vzz.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libvzz/libvzz.h"
#include "libvzz/vzz_inter.h"

// Serves local .vzz files to the block layer, with plain and packed transfers in both directions
// through the vzz library. Open keeps the library's file in a small state block, from which the
// later calls fetch it. The file has a position of its own: BLOCK_SET_OFFSET moves it, and an
// offset of -1 in a transfer means that position. Several control codes turn the library's
// differing success values into 0 or -1.
#define BD_TAG "block2"

namespace {

struct bdrv_vzz_state {
    vzz_file *f;
};

bd_drv g_vzz_drv = {
    BD_DRV_VZZ,       NULL,           "vzz",           NULL,           0,
    bdrv_vzz_probe,   bdrv_vzz_open,  bdrv_vzz_close,  bdrv_vzz_pread, bdrv_vzz_readz,
    bdrv_vzz_pwrite,  bdrv_vzz_writez, bdrv_vzz_size,  bdrv_vzz_ioctl,  BD_DRV_CAP_LOCAL_IMAGE,
};

// Does not test the state, so it needs one from a successful open; only bdrv_vzz_close accepts
// null.
vzz_file *vzz_of(void *state) { return static_cast<bdrv_vzz_state *>(state)->f; }

bool vzz_arg_ok(bd_dev *dev, const void *buf, uint32_t len, size_t need)
{
    if (buf != NULL && len >= need)
        return true;
    ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "buffer of %u bytes, need %zu", len, need);
    return false;
}

int vzz_set_pack_info(bd_dev *dev, vzz_file *f, const bd_pack_info *pi)
{
    // The order matters on failure: a refused codec leaves the block length untouched, while a
    // refused block length does not take back the codec set just before.
    if (vzz_set_pack_type(f, pi->codec) != 0 || vzz_set_block_len(f, pi->block_len) != 0)
        return -1;
    vzz_set_sector_size(f, pi->sector_size);
    // Reads the value back from the file and does not trust the request. If the check refuses it,
    // the device keeps its old sector size and the call still succeeds.
    if (bd_sector_size_check((int)vzz_get_sector_size(f)))
        dev->sector_size = (int32_t)vzz_get_sector_size(f);
    return 0;
}

int vzz_drv_info(bd_dev *dev, vzz_file *f, struct bd_drv_info *di)
{
    int64_t pos = vzz_get_offset(f);
    // Tested before the record is cleared, so a failure here leaves the caller's record as it was.
    if (pos < 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)pos);
        return -1;
    }
    memset(di, 0, sizeof *di);
    di->kind = (uint32_t)vzz_get_size_type(f);
    di->size = (uint64_t)vzz_size(f);
    di->pos = (uint64_t)pos;
    // Taken from the device, not the file, so it matches the size chosen at open, including the
    // fallback of 512.
    di->sector_size = (uint32_t)dev->sector_size;
    str_safecopy(di->text, sizeof di->text, "bd_type=vzz");
    return 0;
}

}  // namespace

bd_drv *bdrv_vzz_get(void) { return &g_vzz_drv; }

void bdrv_vzz_exit(void) {}

int bdrv_vzz_probe(const char *url, uint32_t, void *)
{
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE)
        return -1;
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    return str_iends_with(path, ".vzz") ? 0 : -1;
}

void *bdrv_vzz_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    path_normalize(path);
    // The block layer's own bits are no open flags of the file.
    uint32_t flags = args->flags & ~(uint32_t)(BD_O_INPUT | BD_O_PROBE);
    vzz_file *f = vzz_open(path, flags, &dev->last_err);
    if (f == NULL)
        return NULL;
    int64_t size = vzz_size(f);
    if (size < 0) {
        log_err(BD_TAG, "vzz_size failed\n");
        // The state block does not exist yet, so the file has to be closed directly; the same
        // holds when the allocation below fails.
        vzz_close(f);
        return NULL;
    }
    auto *st = static_cast<bdrv_vzz_state *>(os_zalloc(sizeof(bdrv_vzz_state)));
    if (st == NULL) {
        vzz_close(f);
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    st->f = f;
    // The caller's own value wins. With 0, the file's sector size is used if the check accepts it,
    // and 512 otherwise.
    if (dev->sector_size == 0)
        dev->sector_size = bd_sector_size_check((int)vzz_get_sector_size(f)) ? (int32_t)vzz_get_sector_size(f) : 512;
    dev->size = size;
    dev->own_pos = 1;
    return st;
}

int bdrv_vzz_close(void *state)
{
    auto *st = static_cast<bdrv_vzz_state *>(state);
    if (st == NULL)
        return 0;
    // Blocks still in flight that cannot be written make the close fail.
    int r = vzz_close(st->f);
    // The state is freed even when the close failed, so the caller must not try again with the
    // same pointer.
    os_free(st);
    return r;
}

int bdrv_vzz_pread(bd_dev *, void *state, int64_t off, void *buf, uint32_t len)
{
    vzz_file *f = vzz_of(state);
    // After BLOCK_SET_OFFSET with 65536, an offset of -1 reads at 65536, while an offset of 0
    // reads at the start whatever the position is.
    return vzz_pread(f, off == -1 ? vzz_get_offset(f) : off, buf, len);
}

int bdrv_vzz_readz(bd_dev *, void *state, int64_t off, void *buf, uint32_t len, int32_t *packed_len)
{
    vzz_file *f = vzz_of(state);
    return vzz_preadz(f, off == -1 ? vzz_get_offset(f) : off, buf, len, packed_len);
}

int bdrv_vzz_pwrite(bd_dev *, void *state, int64_t off, const void *buf, uint32_t len)
{
    vzz_file *f = vzz_of(state);
    // The same rule for -1 as in the reads, so a writer can set the position once and leave out
    // the offset.
    return vzz_pwrite(f, off == -1 ? vzz_get_offset(f) : off, buf, len);
}

int bdrv_vzz_writez(bd_dev *, void *state, int64_t off, const void *buf, uint32_t len, int32_t packed_len)
{
    vzz_file *f = vzz_of(state);
    return vzz_pwritez(f, off == -1 ? vzz_get_offset(f) : off, buf, len, packed_len);
}

// Comes from the file on every call, since dev->size keeps the value from open.
int64_t bdrv_vzz_size(bd_dev *, void *state) { return vzz_size(vzz_of(state)); }

int bdrv_vzz_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len)
{
    vzz_file *f = vzz_of(state);
    switch (cmd) {
    case BLOCK_SYNC:
        // vzz_sync and vzz_truncate report success as 1 and vzz_woff_cache_write_to_file as 0, so
        // each needs its own comparison; swapping them would turn success into failure.
        return vzz_sync(f) == 1 ? 0 : -1;
    case BLOCK_SET_OFFSET:
        if (!vzz_arg_ok(dev, buf, len, sizeof(int64_t)))
            return -1;
        // The library's result goes back as it is, without the mapping used for the codes around
        // it.
        return vzz_set_offset(f, *static_cast<int64_t *>(buf));
    case BLOCK_SET_SIZE:
        if (!vzz_arg_ok(dev, buf, len, sizeof(int64_t)))
            return -1;
        // Only the file changes; dev->size is not adjusted, so bdrv_vzz_size is the way to learn
        // the new size.
        return vzz_truncate(f, *static_cast<int64_t *>(buf)) == 1 ? 0 : -1;
    case BLOCK_SET_END:
        return vzz_woff_cache_write_to_file(f) == 0 ? 0 : -1;
    case BLOCK_GET_PACK_TYPE:
        if (!vzz_arg_ok(dev, buf, len, sizeof(uint32_t)))
            return -1;
        *static_cast<uint32_t *>(buf) = vzz_get_pack_type(f);
        return 0;
    case BLOCK_GET_PACK_INFO: {
        if (!vzz_arg_ok(dev, buf, len, sizeof(bd_pack_info)))
            return -1;
        auto *pi = static_cast<bd_pack_info *>(buf);
        pi->new_image = (uint32_t)vzz_is_new(f);
        pi->codec = vzz_get_pack_type(f);
        // The one field here that comes from the device; the others are asked from the file.
        pi->sector_size = (uint32_t)dev->sector_size;
        pi->block_len = vzz_get_block_len(f);
        return 0;
    }
    case BLOCK_SET_PACK_INFO:
        if (!vzz_arg_ok(dev, buf, len, sizeof(bd_pack_info)))
            return -1;
        return vzz_set_pack_info(dev, f, static_cast<const bd_pack_info *>(buf));
    case BLOCK_GET_DRV_INFO:
        if (!vzz_arg_ok(dev, buf, len, sizeof(struct bd_drv_info)))
            return -1;
        return vzz_drv_info(dev, f, static_cast<struct bd_drv_info *>(buf));
    // Other codes fail without touching the file.
    default:
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
}
