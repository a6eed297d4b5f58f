// The memory disk over the platform's paged mem_disk.
#include "libblock/bdrv_mem.h"

#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_disk.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/string/url_parser.h"

namespace {

// Owns the paged disk from open to close. The size is not kept here: the transfers clamp against
// dev->size.
struct bdrv_mem_state {
    mem_disk *disk;
};

bd_drv g_mem_drv = {
    BD_DRV_MEM, NULL, "mem", NULL, 0, bdrv_mem_probe, bdrv_mem_open, bdrv_mem_close,
    bdrv_mem_read, NULL, bdrv_mem_write, NULL, bdrv_mem_size, bdrv_mem_ioctl,
};

}  // namespace

bd_drv *bdrv_mem_get(void) { return &g_mem_drv; }

void bdrv_mem_exit(void) {}

int bdrv_mem_probe(const char *url, uint32_t, void *)
{
    char host[URL_FIELD_SIZE];
    // A NULL url is tested first, since the url helpers are called on it next.
    if (url == NULL || url_get_type(url) != URL_TYPE_DEV || url_get_host(url, host, sizeof host) != 0)
        return -1;
    return strcasecmp(host, "umem_disk") == 0 ? 0 : -1;
}

// Returns 0 for a negative offset and for one at or past the end. On a disk of 1000 bytes, 200
// bytes at 900 become 100, and at 1000 they become 0. The remainder is compared in 64 bits and
// narrowed only once it is known to be below len.
uint32_t bdrv_mem_clamp(int64_t off, uint32_t len, int64_t size)
{
    if (off < 0 || off >= size)
        return 0;
    uint64_t left = (uint64_t)(size - off);
    return left < len ? (uint32_t)left : len;
}

void *bdrv_mem_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    uint64_t size = url_get_query_size(url, "size", 0);
    if (size == 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "failed to get mem disk size");
        return NULL;
    }
    // With 1050 bytes available, size=50 gives 10 * 50 = 500 from the whole hundreds plus 50 * 50
    // / 100 = 25 from the rest, 525 in all.
    if (size < 100) {
        uint64_t avail = os_mem_available();
        // Split so the product stays in 64 bits.
        size = avail / 100 * size + avail % 100 * size / 100;
        // Reached when the available memory is reported as 0 or is so small that the share rounds
        // down to nothing.
        if (size == 0) {
            ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "failed to get kmem disk size");
            return NULL;
        }
    }
    // The allocator and dev->size both take the size as a signed 64-bit number, so a larger one
    // would turn negative.
    if (size > (uint64_t)INT64_MAX) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "size=%llu too large", (unsigned long long)size);
        return NULL;
    }
    // The disk's pages are taken as they are written: a disk larger than the
    // memory there is would run the machine out of it halfway through.
    uint64_t avail = os_mem_available();
    // An unknown amount (0) does not stop a size given in bytes; a percentage has already failed
    // above in that case.
    if (avail > 0 && size > avail) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, "mem disk size=%llu is more than the memory available (%llu)",
                 (unsigned long long)size, (unsigned long long)avail);
        return NULL;
    }
    auto *st = static_cast<bdrv_mem_state *>(os_zalloc(sizeof(bdrv_mem_state)));
    if (st)
        st->disk = mem_disk_alloc((int64_t)size);
    // One exit for both allocations: if the record was made but the disk was not, the record is
    // freed here and dev->size stays untouched.
    if (st == NULL || st->disk == NULL) {
        os_free(st);
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    dev->size = (int64_t)size;
    return st;
}

int bdrv_mem_close(void *state)
{
    auto *st = static_cast<bdrv_mem_state *>(state);
    if (st) {
        // The disk goes first, because the record holds the pointer to it.
        mem_disk_free(st->disk);
        os_free(st);
    }
    return 0;
}

int bdrv_mem_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_mem_state *>(state);
    uint32_t n = bdrv_mem_clamp(off, len, dev->size);
    // Nothing to move is the end of the disk, not an error: 0 is returned and last_err is left
    // alone.
    if (n == 0)
        return 0;
    if (mem_disk_read(st->disk, buf, n, off) < 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "mem disk read offset=%lld len=%u failed",
                 (long long)off, n);
        return -1;
    }
    return (int)n;
}

int bdrv_mem_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_mem_state *>(state);
    // A write across the end is cut short and reports the smaller count, so the caller has to
    // compare it with len.
    uint32_t n = bdrv_mem_clamp(off, len, dev->size);
    if (n == 0)
        return 0;
    if (mem_disk_write(st->disk, buf, n, off) < 0) {
        // Writing may need new pages, so a failure is reported as lack of memory, where a failed
        // read is a general failure.
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return (int)n;
}

int64_t bdrv_mem_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_mem_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=mem");
}
