// The size-only disk: answers its size and one empty sector read at 0.
#include "libblock/bdrv_kmem.h"
#include "libblock/bdrv_mem.h"

#include <stdio.h>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/string/url_parser.h"

#define BD_TAG "block"

namespace {

// The record holds nothing the driver reads; it exists because open must return a non-NULL state
// to report success.
struct bdrv_kmem_state {
    uint32_t unused;
};

bd_drv g_kmem_drv = {
    BD_DRV_KMEM, NULL, "kmem", NULL, 0, bdrv_kmem_probe, bdrv_kmem_open, bdrv_kmem_close,
    bdrv_kmem_read, NULL, bdrv_kmem_write, NULL, bdrv_kmem_size, bdrv_kmem_ioctl,
};

}  // namespace

bd_drv *bdrv_kmem_get(void) { return &g_kmem_drv; }

void bdrv_kmem_exit(void) {}

int bdrv_kmem_probe(const char *url, uint32_t, void *)
{
    char host[URL_FIELD_SIZE];
    if (url == NULL || url_get_type(url) != URL_TYPE_DEV || url_get_host(url, host, sizeof host) != 0)
        return -1;
    // The host is matched without regard to case, so KMEM_DISK is taken as well; any other host is
    // left to another driver.
    return strcasecmp(host, "kmem_disk") == 0 ? 0 : -1;
}

void *bdrv_kmem_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    uint64_t size = url_get_query_size(url, "size", 0);
    if (size == 0) {
        log_err(BD_TAG, "failed to get mem disk size\n");
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "failed to get mem disk size");
        return NULL;
    }
    // Zero counts as a failed query here and stops the open, even when the size was given in
    // bytes.
    uint64_t avail = os_mem_available();
    if (avail == 0) {
        log_err(BD_TAG, "failed to get phy memory size\n");
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "failed to get phy memory size");
        return NULL;
    }
    // Sizes 1 to 99 are a percentage, 100 and up are bytes. With 1000 bytes available, size=50
    // gives 500, while size=100 gives a disk of 100 bytes. The product is taken in 128 bits so
    // that it cannot overflow before the division.
    if (size < 100) {
        log_dbg(BD_TAG, "memory Percentage mode\n");
        size = (uint64_t)((unsigned __int128)avail * size / 100);
    }
    // A percentage stays below avail, so this test matters for sizes given in bytes.
    if (size > avail) {
        log_err(BD_TAG, "size=%lld avail=%lld size need <= avail\n", (long long)size, (long long)avail);
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    auto *st = static_cast<bdrv_kmem_state *>(os_zalloc(sizeof(bdrv_kmem_state)));
    if (st == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    // The size lives in the device, not in the state: the size and ioctl slots both answer from
    // here.
    dev->size = (int64_t)size;
    return st;
}

int bdrv_kmem_close(void *state)
{
    os_free(state);
    return 0;
}

int bdrv_kmem_read(bd_dev *dev, void *, int64_t off, void *, uint32_t len)
{
    // The length must be exactly one sector. With sector_size still 0 no read matches, not even an
    // empty one.
    if (off == 0 && dev->sector_size > 0 && len == (uint32_t)dev->sector_size)
        return (int)len;
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, "kmem disk has no contents (offset=%lld len=%u)",
             (long long)off, len);
    return -1;
}

int bdrv_kmem_write(bd_dev *dev, void *, int64_t off, const void *, uint32_t len)
{
    // Writes have no exception like the one for reads: even a zero-length write at 0 is refused.
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, "kmem disk has no contents (offset=%lld len=%u)",
             (long long)off, len);
    return -1;
}

int64_t bdrv_kmem_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_kmem_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=kmem");
}
