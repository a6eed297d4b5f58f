// VDI images: the head is checked against its file before anything is
// allocated, every block index is bounded by the map, and a map page or a
// data range the file does not hold in full is an error, never zeros.
#include "libvdi/libvdi.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"

#define VDI_TAG "vdi"

namespace {

constexpr uint32_t VDI_PAGE_BYTES = VDI_PAGE_ENTRIES * 4;
// Keeps vdi_offset_of within int64_t: a 32-bit entry times 2^30 stays below 2^62.
constexpr uint32_t VDI_MAX_BLOCK = 1u << 30;

}  // namespace

// One open image. Map pages are read from the file on first use; new blocks change the map and the
// head in memory only, and vdi_close writes both back.
struct vdi_handle {
    // Kept raw so that rewriting the head returns the fields not parsed here unchanged.
    uint8_t header[VDI_HEAD_SIZE];
    vdi_head_info hi;
    os_file *file;
    uint64_t file_size;
    uint64_t position;
    uint32_t *pageMap;     // host-order entries
    uint8_t *pageBitmap;   // map pages loaded
    uint8_t *dirtyBitmap;  // map pages changed by writes
    // The caller's record, held by pointer, so it must outlive the handle.
    errp_rec *errp;
};

namespace {

void vdi_sys_err(errp_rec *errp, int eno, const char *what)
{
    errp_set_errno(errp, eno, VERR_GENERAL_FAILURE, what, "failed");
}

uint32_t vdi_pages(uint32_t count) { return (count + VDI_PAGE_ENTRIES - 1) / VDI_PAGE_ENTRIES; }

bool bit_get(const uint8_t *m, uint32_t i) { return (m[i / 8] >> (i % 8)) & 1; }
void bit_set(uint8_t *m, uint32_t i) { m[i / 8] = (uint8_t)(m[i / 8] | (1u << (i % 8))); }

// Bytes in use in a map page: full except perhaps for the last, which has the remaining entries.
// With VDI_PAGE_ENTRIES + 3 blocks, page 1 is 12 bytes long. The page must exist, or left would
// wrap.
uint32_t vdi_page_len(const vdi_handle *h, uint32_t page)
{
    uint64_t left = (uint64_t)h->hi.block_count - (uint64_t)page * VDI_PAGE_ENTRIES;
    return (uint32_t)std::min<uint64_t>(left * 4, VDI_PAGE_BYTES);
}

// Loads map page p; a page the file holds only in part is an error.
int vdi_load_page(vdi_handle *h, uint32_t page)
{
    // A loaded page is not read again: the copy in memory may hold entries for new blocks that the
    // file does not have yet.
    if (bit_get(h->pageBitmap, page))
        return 0;
    uint32_t len = vdi_page_len(h, page);
    uint8_t raw[VDI_PAGE_BYTES];
    int64_t at = (int64_t)h->hi.map_offset + (int64_t)page * VDI_PAGE_BYTES;
    errno = 0;
    ssize_t n = os_file_pread(h->file, raw, len, at);
    if (n != (ssize_t)len) {
        if (n < 0)
            vdi_sys_err(h->errp, errno, "read block map");
        else
            ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "block map page %u: %zd of %u bytes in the file", page, n, len);
        return -1;
    }
    uint32_t *dst = h->pageMap + (size_t)page * VDI_PAGE_ENTRIES;
    for (uint32_t i = 0; i < len / 4; i++)
        dst[i] = mem_get_u32(MEM_LE, raw, (int32_t)(i * 4));
    // Set only once the whole page is in, so a failed load is tried again at the next use.
    bit_set(h->pageBitmap, page);
    return 0;
}

// The map entry of block idx, or -1.
int64_t vdi_entry(vdi_handle *h, uint32_t idx)
{
    if (idx >= h->hi.block_count || vdi_load_page(h, idx / VDI_PAGE_ENTRIES) != 0)
        return -1;
    return h->pageMap[idx];
}

bool vdi_entry_has_data(uint32_t e) { return e != VDI_BLOCK_FREE && e != VDI_BLOCK_ZERO; }

int64_t vdi_offset_of(const vdi_handle *h, uint32_t entry, uint64_t in_block)
{
    return (int64_t)((uint64_t)h->hi.data_offset + (uint64_t)entry * h->hi.block_size + in_block);
}

// Also clears up a half-built handle for vdi_open. Nothing is flushed here, so changed map pages
// are lost unless vdi_flush ran first.
void vdi_free(vdi_handle *h)
{
    if (h->file)
        os_file_close(h->file);
    os_free(h->pageMap);
    os_free(h->pageBitmap);
    os_free(h->dirtyBitmap);
    os_free(h);
}

int vdi_alloc_maps(vdi_handle *h)
{
    uint32_t pages = vdi_pages(h->hi.block_count);
    size_t bits = ((size_t)h->hi.block_count + 8191) / 8192;
    // Whole pages are reserved even if the last is partly used. The memory is not cleared, so an
    // entry counts only once pageBitmap marks its page. The floor of 4 keeps the request above
    // zero for an image without blocks.
    uint64_t map_bytes = std::max<uint64_t>(4, (uint64_t)pages * VDI_PAGE_BYTES);
    // On a 32-bit host a large map does not fit the address space at all.
    h->pageMap = map_bytes <= SIZE_MAX ? static_cast<uint32_t *>(os_malloc((size_t)map_bytes)) : NULL;
    if (h->pageMap == NULL) {
        log_err(VDI_TAG, "Error allocating pageMap.\n");
        ERRP_SET(h->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    h->pageBitmap = static_cast<uint8_t *>(os_zalloc(std::max<size_t>(1, bits)));
    if (h->pageBitmap == NULL) {
        log_err(VDI_TAG, "Error allocating pageBitmap.\n");
        ERRP_SET(h->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    h->dirtyBitmap = static_cast<uint8_t *>(os_zalloc(std::max<size_t>(1, bits)));
    if (h->dirtyBitmap == NULL) {
        log_err(VDI_TAG, "Error allocating dirtyBitmap.\n");
        ERRP_SET(h->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return 0;
}

// Appends a zeroed block and points the map entry of idx at it.
int vdi_alloc_block(vdi_handle *h, uint32_t idx)
{
    // Blocks are appended, so the count so far is the next slot. The map page of idx must already
    // be loaded, or a later load would overwrite the new entry; vdi_write ensures this by calling
    // vdi_block_offset first.
    uint32_t entry = h->hi.blocks_allocated;
    if (entry >= VDI_BLOCK_ZERO || entry >= h->hi.block_count) {
        ERRP_SET(h->errp, VERR_GENERAL_FAILURE, "no block left to allocate");
        return -1;
    }
    int64_t at = vdi_offset_of(h, entry, 0);
    uint8_t zero[65536] = {};
    // The whole block is zeroed because the write that needs it may cover only a part. The map
    // changes after this succeeds, so a failed fill leaves idx without a block.
    for (uint32_t done = 0; done < h->hi.block_size;) {
        uint32_t n = std::min<uint32_t>(sizeof zero, h->hi.block_size - done);
        if (os_file_pwrit(h->file, zero, n, at + done) != (ssize_t)n) {
            vdi_sys_err(h->errp, errno, "write new block");
            return -1;
        }
        done += n;
    }
    h->pageMap[idx] = entry;
    h->hi.blocks_allocated = entry + 1;
    mem_set_u32(MEM_LE, h->header, 388, h->hi.blocks_allocated);
    bit_set(h->dirtyBitmap, idx / VDI_PAGE_ENTRIES);
    return 0;
}

// Writes the changed map pages, then the head with the new block count. Writing into a block that
// already had data marks no page, so on its own it causes no map or head write.
int vdi_flush(vdi_handle *h)
{
    bool any = false;
    uint32_t pages = vdi_pages(h->hi.block_count);
    for (uint32_t p = 0; p < pages; p++) {
        if (!bit_get(h->dirtyBitmap, p))
            continue;
        uint32_t len = vdi_page_len(h, p);
        uint8_t raw[VDI_PAGE_BYTES];
        const uint32_t *src = h->pageMap + (size_t)p * VDI_PAGE_ENTRIES;
        for (uint32_t i = 0; i < len / 4; i++)
            mem_set_u32(MEM_LE, raw, (int32_t)(i * 4), src[i]);
        int64_t at = (int64_t)h->hi.map_offset + (int64_t)p * VDI_PAGE_BYTES;
        if (os_file_pwrit(h->file, raw, len, at) != (ssize_t)len)
            return -1;
        any = true;
    }
    if (any && os_file_pwrit(h->file, h->header, VDI_HEAD_SIZE, 0) != VDI_HEAD_SIZE)
        return -1;
    return 0;
}

}  // namespace

int vdi_head_parse(const uint8_t head[VDI_HEAD_SIZE], uint64_t file_size, vdi_head_info *out, errp_rec *errp)
{
    if (mem_get_u32(MEM_LE, head, 64) != VDI_SIGNATURE) {
        log_err(VDI_TAG, "Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, NULL);
        return -1;
    }
    vdi_head_info hi;
    hi.map_offset = mem_get_u32(MEM_LE, head, 340);
    hi.data_offset = mem_get_u32(MEM_LE, head, 344);
    hi.disk_size = mem_get_u64(MEM_LE, head, 368);
    hi.block_size = mem_get_u32(MEM_LE, head, 376);
    hi.block_count = mem_get_u32(MEM_LE, head, 384);
    hi.blocks_allocated = mem_get_u32(MEM_LE, head, 388);
    const char *bad = NULL;
    // The disk size test makes position / block_size a valid map index anywhere inside the disk:
    // 10 MiB in 1 MiB blocks needs a block_count of at least 10. Products and sums are taken in 64
    // bits so that large counts cannot wrap. The data offset test also keeps the offset of a
    // stored block from being 0, which vdi_block_offset uses for no data.
    if (hi.block_size < 512 || hi.block_size > VDI_MAX_BLOCK || hi.block_size % 512 != 0)
        bad = "block size";
    else if (hi.disk_size > (uint64_t)INT64_MAX || hi.disk_size > (uint64_t)hi.block_count * hi.block_size)
        bad = "disk size beyond the blocks of the map";
    else if (hi.map_offset < VDI_HEAD_SIZE || (uint64_t)hi.map_offset + (uint64_t)hi.block_count * 4 > file_size)
        bad = "block map outside the file";
    else if (hi.data_offset < VDI_HEAD_SIZE)
        bad = "data offset";
    if (bad) {
        log_err(VDI_TAG, "bad head: %s (block_size=%u block_count=%u disk_size=%llu)\n", bad, hi.block_size,
                hi.block_count, (unsigned long long)hi.disk_size);
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: %s", bad);
        return -1;
    }
    *out = hi;
    return 0;
}

vdi_handle *vdi_open(const char *path, uint32_t flags, errp_rec *errp)
{
    // Zeroed, so that vdi_free can tell after an early failure that no file is open.
    auto *h = static_cast<vdi_handle *>(os_zalloc(sizeof(vdi_handle)));
    if (h == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    h->errp = errp;
    errno = 0;
    h->file = os_file_open(path, flags);
    if (h->file == NULL) {
        // Saved before logging, which may change errno.
        int eno = errno;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VDI_TAG, "Error opening file.\n");
        vdi_sys_err(errp, eno, "open");
        vdi_free(h);
        return NULL;
    }
    int64_t fsize = os_file_size(h->file);
    ssize_t n = fsize >= VDI_HEAD_SIZE ? os_file_pread(h->file, h->header, VDI_HEAD_SIZE, 0) : 0;
    if (n != VDI_HEAD_SIZE) {
        log_err(VDI_TAG, "Unexpected header size or the magic number has lost its magic.\n");
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, NULL);
        vdi_free(h);
        return NULL;
    }
    h->file_size = (uint64_t)fsize;
    if (vdi_head_parse(h->header, h->file_size, &h->hi, errp) != 0 || vdi_alloc_maps(h) != 0) {
        vdi_free(h);
        return NULL;
    }
    h->position = 0;
    return h;
}

int64_t vdi_get_size(const vdi_handle *h) { return h ? (int64_t)h->hi.disk_size : -1; }

// A whence of 0 counts from the start, 1 from the position, and other values from the end. The
// target must lie inside the disk: with 1 MiB, -1 from the end gives 1048575 but 0 from the end
// fails. A failed seek leaves the position as it was.
int64_t vdi_seek(vdi_handle *h, int64_t off, int whence)
{
    int64_t base = whence == 0 ? 0 : whence == 1 ? (int64_t)h->position : (int64_t)h->hi.disk_size;
    if ((off > 0 && base > INT64_MAX - off))
        return -1;
    int64_t at = base + off;
    if (at < 0 || (uint64_t)at >= h->hi.disk_size)
        return -1;
    h->position = (uint64_t)at;
    return at;
}

// File offset of the byte at the position, loading its map page if needed. 0 means nothing is
// stored there, for a free or zero block or a position past the disk; -1 means the map entry could
// not be had.
int64_t vdi_block_offset(vdi_handle *h)
{
    if (h->position >= h->hi.disk_size)
        return 0;
    uint32_t idx = (uint32_t)(h->position / h->hi.block_size);
    int64_t e = vdi_entry(h, idx);
    if (e < 0)
        return -1;
    if (!vdi_entry_has_data((uint32_t)e))
        return 0;
    return vdi_offset_of(h, (uint32_t)e, h->position % h->hi.block_size);
}

// Reads at the position and advances it. After an error the position stays behind the pieces
// already read, so a caller that retries must seek back first.
int64_t vdi_read(vdi_handle *h, void *buf, uint64_t len)
{
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len) {
        // No piece crosses a block edge, since neighbours on the disk may lie apart in the file:
        // with 1 MiB blocks, 1000 bytes at 1048000 go as 576 and 424.
        uint64_t piece = std::min<uint64_t>(len - done, h->hi.block_size - h->position % h->hi.block_size);
        int64_t at = vdi_block_offset(h);
        if (at < 0)
            return -1;
        if (at == 0) {
            memset(out + done, 0, piece);
        } else {
            errno = 0;
            ssize_t n = os_file_pread(h->file, out + done, piece, at);
            if (n != (ssize_t)piece) {
                if (n < 0)
                    vdi_sys_err(h->errp, errno, "read");
                else
                    ERRP_SET(h->errp, VERR_EOF, "block data at %lld: %zd of %llu bytes in the file", (long long)at,
                             n, (unsigned long long)piece);
                return -1;
            }
        }
        h->position += piece;
        done += piece;
    }
    return (int64_t)done;
}

// Stops at the end of the disk, so the result can be less than len, and is 0 when the position
// starts there.
int64_t vdi_write(vdi_handle *h, const void *buf, uint64_t len)
{
    auto *in = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    while (done < len) {
        if (h->position >= h->hi.disk_size)
            break;
        uint64_t piece = std::min<uint64_t>(len - done, h->hi.block_size - h->position % h->hi.block_size);
        int64_t at = vdi_block_offset(h);
        if (at < 0)
            return -1;
        // Free and zero blocks both get a real block here; the offset is then looked up again
        // through the new map entry.
        if (at == 0) {
            if (vdi_alloc_block(h, (uint32_t)(h->position / h->hi.block_size)) != 0)
                return -1;
            at = vdi_block_offset(h);
            if (at <= 0)
                break;
        }
        if (os_file_pwrit(h->file, in + done, piece, at) != (ssize_t)piece) {
            vdi_sys_err(h->errp, errno, "write");
            return -1;
        }
        h->position += piece;
        done += piece;
    }
    return (int64_t)done;
}

// The handle is freed even when the flush fails, so it must not be used again whatever the result.
// Null gives 0.
int vdi_close(vdi_handle *h)
{
    if (h == NULL)
        return 0;
    int r = vdi_flush(h);
    vdi_free(h);
    return r;
}
