// qcow and qcow2 images as read-only block devices.
#include "libblock/bd_qcow.h"

#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libqcowr/libqcowr.h"

namespace {

// Serves qcow images to the block layer through a table of callbacks, for reading only. Probe
// accepts a file URL by its extension, and open turns it into a reader handle, which the block
// layer passes back as the state of the later calls. Open also stores the image size in the
// device; read, size and ioctl rely on that value instead of asking the reader again.
bd_drv g_qcow_drv = {
    BD_DRV_QCOW, NULL, "qcow", NULL, 0, bdrv_qcow_probe, bdrv_qcow_open, bdrv_qcow_close,
    bdrv_qcow_read, NULL, bdrv_qcow_write, NULL, bdrv_qcow_size, bdrv_qcow_ioctl,
    BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE,
};

constexpr const char *QCOW_EXTS[] = {".qcow", ".qcow2", ".qcow3"};

}  // namespace

bd_drv *bdrv_qcow_get(void) { return &g_qcow_drv; }

void bdrv_qcow_exit(void) {}

// Judges by name alone, in any letter case, and never looks into the file; whether the content is
// a qcow image shows only in qcowr_open.
int bdrv_qcow_probe(const char *url, uint32_t, void *)
{
    char path[URL_BUF_SIZE];
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0)
        return -1;
    for (const char *ext : QCOW_EXTS)
        if (str_iends_with(path, ext))
            return 0;
    return -1;
}

void *bdrv_qcow_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if ((args->flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0)
        return NULL;
    path_normalize(path);
    qcowr_handle *h = qcowr_open(path, &dev->last_err);
    if (h == NULL)
        return NULL;
    dev->size = qcowr_get_size(h);
    return h;
}

// Ends the life of the handle that open returned, so state must not be used afterwards.
int bdrv_qcow_close(void *state)
{
    qcowr_close(static_cast<qcowr_handle *>(state));
    return 0;
}

int bdrv_qcow_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    if (off < 0 || off >= dev->size)
        return 0;
    // The test above keeps off within 0 and size - 1, so the difference is positive. With size
    // 1000, off 900 and len 512, left is 100 and the read is cut to 100 bytes.
    uint64_t left = (uint64_t)(dev->size - off);
    if (left < len)
        len = (uint32_t)left;
    int64_t n = qcowr_pread(static_cast<qcowr_handle *>(state), buf, len, (uint64_t)off);
    return n >= 0 ? (int)n : bd_dev_read_damaged(dev);
}

int bdrv_qcow_write(bd_dev *dev, void *, int64_t, const void *, uint32_t)
{
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

int64_t bdrv_qcow_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_qcow_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=qcow");
}
