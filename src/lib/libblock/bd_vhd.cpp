// VHD images as read-only block devices.
#include "libblock/bd_vhd.h"

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libvhd/libvhd.h"

namespace {

// Serves local .vhd files to the block layer through the VHD library, for reading only. The probe
// may look into the file's head so that a differencing image can fall to another driver, while
// open checks the mode and the path and hands over to the library. Open stores the size in the
// device; reads are bounded by it and carry their own offset, so this driver keeps no position
// between calls.
struct bdrv_vhd_state {
    vhd_handle *h;
};

bd_drv g_vhd_drv = {
    BD_DRV_VHD, NULL, "vhd", NULL, 0, bdrv_vhd_probe, bdrv_vhd_open, bdrv_vhd_close,
    bdrv_vhd_read, NULL, bdrv_vhd_write, NULL, bdrv_vhd_size, bdrv_vhd_ioctl,
    BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE,
};

// Shared by probe and open, so that both work on the same normalised path. The path buffer is only
// meaningful when this returns true.
bool vhd_url_path(const char *url, char *path, size_t size)
{
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, size) != 0)
        return false;
    path_normalize(path);
    return true;
}

}  // namespace

bd_drv *bdrv_vhd_get(void) { return &g_vhd_drv; }

void bdrv_vhd_exit(void) {}

int bdrv_vhd_probe(const char *url, uint32_t flags, void *)
{
    char path[URL_BUF_SIZE];
    if (!vhd_url_path(url, path, sizeof path) || !str_iends_with(path, ".vhd"))
        return -1;
    // An open for writing is claimed by name alone, without touching the file; bdrv_vhd_open then
    // refuses it with its own message.
    if ((flags & 7) != OS_O_RDONLY)
        return 0;
    // A differencing image goes to libvhdi, but only once its dynamic
    // header passed the checks here: an absurd block size there would cost
    // the library gigabytes. Every other image, readable or not, is ours.
    vhd_head_info hi;
    // This error record is dropped. When the head does not load, the answer is 0 and the trouble
    // shows up in open instead.
    errp_rec e = {};
    return vhd_head_load(path, &hi, &e) == 0 && hi.disk_type == VHD_TYPE_DIFF ? -1 : 0;
}

void *bdrv_vhd_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if ((args->flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    char path[URL_BUF_SIZE];
    if (!vhd_url_path(url, path, sizeof path)) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "not a local path: %s", url);
        return NULL;
    }
    auto *st = static_cast<bdrv_vhd_state *>(os_zalloc(sizeof(bdrv_vhd_state)));
    if (st == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    // Gets the plain read-only mode, not args->flags, so other flag bits of the caller do not
    // reach the library.
    st->h = vhd_open(path, OS_O_RDONLY, &dev->last_err);
    if (st->h == NULL) {
        os_free(st);
        return NULL;
    }
    dev->size = vhd_get_size(st->h);
    // Set to 512 whatever the caller asked for, unlike the vzz driver, which keeps a sector size
    // already given.
    dev->sector_size = 512;
    return st;
}

int bdrv_vhd_close(void *state)
{
    auto *st = static_cast<bdrv_vhd_state *>(state);
    if (st == NULL)
        return 0;
    vhd_close(st->h);
    os_free(st);
    return 0;
}

int bdrv_vhd_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_vhd_state *>(state);
    if (off < 0 || off >= dev->size)
        return 0;
    uint64_t left = (uint64_t)(dev->size - off);
    // The shortened length is also the result on success, as the library's answer is tested only
    // for its sign. With 1048576 bytes in all, 4096 bytes from offset 1048064 become 512.
    if (left < len)
        len = (uint32_t)left;
    // A block the file holds only in part, or over the image's own tables.
    return vhd_pread(st->h, buf, len, (uint64_t)off) < 0 ? bd_dev_read_damaged(dev) : (int)len;
}

int bdrv_vhd_write(bd_dev *dev, void *, int64_t, const void *, uint32_t)
{
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

int64_t bdrv_vhd_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_vhd_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=vhd");
}
