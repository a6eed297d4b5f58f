// VDI images as read-only block devices.
#include "libblock/bd_vdi.h"

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"
#include "libvdi/libvdi.h"

namespace {

// Serves local .vdi files to the block layer through the VDI library, for reading only. The probe
// picks files by the ending of their path, open wraps the library's handle in a small state block
// and stores the disk size in the device, and reads, size and control calls work from that stored
// size. A read is a seek followed by a read on the one handle, so two reads of the same device
// must not overlap.
struct bdrv_vdi_state {
    vdi_handle *h;
};

// The entries go by position. The NULLs after read and write stand where the vzz driver puts its
// packed transfers, which are not offered here.
bd_drv g_vdi_drv = {
    BD_DRV_VDI, NULL, "vdi", NULL, 0, bdrv_vdi_probe, bdrv_vdi_open, bdrv_vdi_close,
    bdrv_vdi_read, NULL, bdrv_vdi_write, NULL, bdrv_vdi_size, bdrv_vdi_ioctl,
    BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE,
};

}  // namespace

bd_drv *bdrv_vdi_get(void) { return &g_vdi_drv; }

void bdrv_vdi_exit(void) {}

int bdrv_vdi_probe(const char *url, uint32_t, void *)
{
    char path[URL_BUF_SIZE];
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0)
        return -1;
    return str_iends_with(path, ".vdi") ? 0 : -1;
}

void *bdrv_vdi_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    // Only the low three bits decide the access mode, so higher flag bits do not turn a read-only
    // open away.
    if ((args->flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "oflag=0x%x Only read-only open files are supported",
                 args->flags);
        return NULL;
    }
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0)
        return NULL;
    path_normalize(path);
    auto *st = static_cast<bdrv_vdi_state *>(os_zalloc(sizeof(bdrv_vdi_state)));
    if (st == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    st->h = vdi_open(path, args->flags, &dev->last_err);
    if (st->h == NULL) {
        os_free(st);
        return NULL;
    }
    int64_t size = vdi_get_size(st->h);
    if (size < 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "failed to get VDI file size");
        // Frees the handle together with the state; os_free alone would leave the image open.
        bdrv_vdi_close(st);
        return NULL;
    }
    dev->size = size;
    return st;
}

int bdrv_vdi_close(void *state)
{
    auto *st = static_cast<bdrv_vdi_state *>(state);
    if (st == NULL)
        return 0;
    if (st->h)
        vdi_close(st->h);
    os_free(st);
    return 0;
}

int bdrv_vdi_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_vdi_state *>(state);
    // An offset at or past the end gives 0 bytes, not an error, and the subtraction below stays
    // positive.
    if (off < 0 || off >= dev->size)
        return 0;
    uint64_t left = (uint64_t)(dev->size - off);
    // A read across the end is cut: size 1000, offset 900 and len 200 leave 100 bytes to read. The
    // cast cannot lose bits, because left is below a 32-bit value here.
    if (left < len)
        len = (uint32_t)left;
    if (vdi_seek(st->h, off, 0) < 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "offset=%lld outside the disk", (long long)off);
        return -1;
    }
    int64_t n = vdi_read(st->h, buf, len);
    // A map page or a block that the file does not hold is damage.
    return n >= 0 ? (int)n : bd_dev_read_damaged(dev);
}

int bdrv_vdi_write(bd_dev *dev, void *, int64_t, const void *, uint32_t)
{
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

int64_t bdrv_vdi_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_vdi_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=vdi");
}
