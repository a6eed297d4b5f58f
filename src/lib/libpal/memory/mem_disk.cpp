/*
 * Serves reads and writes at byte offsets of a nominal disk while holding memory just for the
 * pages written. An offset splits into a page index and a position in the page, and the index
 * splits again into a leaf table and a slot. Reads and writes share mem_disk_span, which cuts the
 * length at the disk's end, and mem_disk_walk, which breaks the span at page borders. Nothing here
 * is locked, so callers must keep a write apart from other calls on the same disk.
 */
#include "libpal/memory/mem_disk.h"

#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

namespace {

// Together these cap a disk at 2^58 bytes and its top table at 65536 leaf pointers.
constexpr int64_t MEM_DISK_MAX_PAGES = int64_t(1) << 28;
constexpr int64_t MEM_DISK_MAX_PAGE_SIZE = int64_t(1) << 30;

int64_t mem_disk_start_page_size(int64_t size)
{
    if (size < (int64_t(1) << 30))
        return 64 * 1024;
    if (size < (int64_t(1) << 40))
        return 256 * 1024;
    if (size < (int64_t(1) << 50))
        return 1024 * 1024;
    return 16 * 1024 * 1024;
}

// The last leaf may be short: 5000 pages make leaves of 4096 and 904. Allocating and freeing both
// size a leaf through here and must agree, or freeing would run past the table.
int64_t mem_disk_leaf_len(const mem_disk *d, int64_t leaf)
{
    int64_t rest = d->page_count - leaf * MEM_DISK_LEAF_PAGES;
    return rest < MEM_DISK_LEAF_PAGES ? rest : MEM_DISK_LEAF_PAGES;
}

uint8_t *mem_disk_page(const mem_disk *d, int64_t idx)
{
    uint8_t **leaf = d->leaves[idx / MEM_DISK_LEAF_PAGES];
    return leaf == NULL ? NULL : leaf[idx % MEM_DISK_LEAF_PAGES];
}

// Both levels are allocated cleared, because a NULL slot means untouched and the bytes around a
// partial write must read as zero. A leaf whose first page fails stays in place, empty, until
// mem_disk_free releases it.
uint8_t *mem_disk_page_get(mem_disk *d, int64_t idx)
{
    int64_t li = idx / MEM_DISK_LEAF_PAGES;
    uint8_t **leaf = d->leaves[li];
    if (leaf == NULL) {
        leaf = static_cast<uint8_t **>(
            os_calloc(static_cast<size_t>(mem_disk_leaf_len(d, li)), sizeof(uint8_t *)));
        if (leaf == NULL)
            return NULL;
        d->leaves[li] = leaf;
    }
    // A reference into the leaf, so assigning to it below installs the new page.
    uint8_t *&page = leaf[idx % MEM_DISK_LEAF_PAGES];
    if (page == NULL) {
        page = static_cast<uint8_t *>(os_calloc(1, static_cast<size_t>(d->page_size)));
        if (page == NULL)
            return NULL;
        d->pages_used++;
    }
    return page;
}

// Bytes of the walk from offset, or -1 when the offset lies outside the disk.
int64_t mem_disk_span(const mem_disk *d, size_t length, int64_t offset)
{
    // An offset equal to the size is already outside. On a disk of 100000 bytes, offset 99990 and
    // length 50 give 10.
    if (offset < 0 || offset >= d->size)
        return -1;
    uint64_t rest = static_cast<uint64_t>(d->size - offset);
    return static_cast<int64_t>(length < rest ? length : rest);
}

// Calls piece(page index, offset in the page, bytes done, piece length) for
// each page the span from offset touches; false from it stops the walk.
template <typename Piece>
bool mem_disk_walk(const mem_disk *d, int64_t offset, int64_t span, Piece piece)
{
    int64_t done = 0;
    // With 64 KiB pages, 1000 bytes at offset 65000 become 536 bytes in page 0 and 464 at the
    // start of page 1.
    while (done < span) {
        int64_t pos = offset + done;
        int64_t in_page = pos % d->page_size;
        int64_t n = d->page_size - in_page;
        if (n > span - done)
            n = span - done;
        if (!piece(pos / d->page_size, in_page, done, static_cast<size_t>(n)))
            return false;
        done += n;
    }
    return true;
}

}  // namespace

mem_disk *mem_disk_alloc(int64_t size)
{
    PL_CHK_ASSERT(size > 0, NULL);
    mem_disk *d = static_cast<mem_disk *>(os_zalloc(sizeof(mem_disk)));
    if (d == NULL)
        return NULL;
    int64_t page_size = mem_disk_start_page_size(size);
    int64_t count = size / page_size + (size % page_size != 0);
    // A 512 TiB disk starts with 1 MiB pages, 2^29 of them, and one doubling brings the count down
    // to 2^28.
    while (count > MEM_DISK_MAX_PAGES) {
        if (page_size >= MEM_DISK_MAX_PAGE_SIZE) {
            log_dbg("pal", "size=%lld page_size overflow", static_cast<long long>(size));
            os_free(d);
            return NULL;
        }
        page_size *= 2;
        count = size / page_size + (size % page_size != 0);
    }
    d->page_size = static_cast<int32_t>(page_size);
    d->page_count = count;
    log_dbg("pal", "size=%lld disk->page_size=%d", static_cast<long long>(size), d->page_size);
    d->leaf_count = (count + MEM_DISK_LEAF_PAGES - 1) / MEM_DISK_LEAF_PAGES;
    d->leaves = static_cast<uint8_t ***>(
        os_calloc(static_cast<size_t>(d->leaf_count), sizeof(uint8_t **)));
    if (d->leaves == NULL) {
        os_free(d);
        return NULL;
    }
    d->size = size;
    return d;
}

// When a page cannot be allocated the result is -1, yet the pieces before it stay written.
ssize_t mem_disk_write(mem_disk *disk, const void *data, size_t length, int64_t offset)
{
    PL_CHK_ASSERT(disk != NULL, -1);
    int64_t span = mem_disk_span(disk, length, offset);
    if (span < 0)
        return -1;
    PL_CHK_ASSERT(data != NULL || span == 0, -1);
    const auto *src = static_cast<const uint8_t *>(data);
    bool ok = mem_disk_walk(disk, offset, span, [&](int64_t idx, int64_t in_page, int64_t done, size_t n) {
        uint8_t *page = mem_disk_page_get(disk, idx);
        if (page == NULL)
            return false;
        memcpy(page + in_page, src + done, n);
        return true;
    });
    return ok ? static_cast<ssize_t>(span) : -1;
}

ssize_t mem_disk_read(mem_disk *disk, void *buf, size_t length, int64_t offset)
{
    PL_CHK_ASSERT(disk != NULL, -1);
    int64_t span = mem_disk_span(disk, length, offset);
    if (span < 0)
        return -1;
    PL_CHK_ASSERT(buf != NULL || span == 0, -1);
    auto *dst = static_cast<uint8_t *>(buf);
    // The callback always returns true, so the walk's result needs no check; reading allocates no
    // page.
    mem_disk_walk(disk, offset, span, [&](int64_t idx, int64_t in_page, int64_t done, size_t n) {
        const uint8_t *page = mem_disk_page(disk, idx);
        if (page == NULL)
            memset(dst + done, 0, n);
        else
            memcpy(dst + done, page + in_page, n);
        return true;
    });
    return static_cast<ssize_t>(span);
}

void mem_disk_free(mem_disk *disk)
{
    if (disk == NULL)
        return;
    for (int64_t li = 0; li < disk->leaf_count; li++) {
        uint8_t **leaf = disk->leaves[li];
        if (leaf == NULL)
            continue;
        int64_t n = mem_disk_leaf_len(disk, li);
        for (int64_t i = 0; i < n; i++)
            os_free(leaf[i]);
        os_free(leaf);
    }
    os_free(disk->leaves);
    os_free(disk);
}
