// VHD images: the footer and dynamic header are checked (checksums, block
// size, table against the file) before anything is allocated; a block the
// table places over the image's own tables, or data the file does not hold,
// is an error, never zeros.
#include "libvhd/libvhd.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"

// Turns byte ranges of a virtual disk into reads of an image file. vhd_open parses the footer and,
// where the type calls for it, the dynamic header into one vhd_head_info, and later reads rely on
// the bounds proved there. vhd_pread reads a fixed image at the same offset in the file, or walks
// a dynamic one block by block: table entry, sector bitmap, data. Table pages and the last bitmap
// are cached in the handle as reads need them, so calls on one handle must not run at the same
// time. Failures go to the errp_rec given at open, which must stay valid as long as the handle is
// read.
#define VHD_TAG "vhd"

namespace {

constexpr uint32_t VHD_SECTOR = 512;
// The block table is loaded in pages of 1024 entries, 4096 bytes, so opening a large image reads
// none of it; with 2 MiB blocks one page maps 2 GiB of disk.
constexpr uint32_t VHD_PAGE_ENTRIES = 1024;
constexpr uint32_t VHD_PAGE_BYTES = VHD_PAGE_ENTRIES * 4;
// Marks the bitmap cache as empty. No block index can equal it: the table has at most 0xffffffff
// entries, so the highest index is one less.
constexpr uint32_t VHD_NO_BLOCK = 0xffffffffu;

}  // namespace

struct vhd_handle {
    vhd_head_info hi;
    os_file *file;
    // Rounded up to whole pages; an entry has a meaning only once its page's bit is set in
    // tableBits.
    uint32_t *table;     // host-order entries
    uint8_t *tableBits;  // table pages loaded
    uint8_t *bitmap;     // sector bitmap of block bitmapBlock
    // VHD_NO_BLOCK while the buffer holds nothing usable; bitmapFull counts only when this names a
    // block.
    uint32_t bitmapBlock;
    bool bitmapFull;     // every sector of that block is present
    errp_rec *errp;
};

namespace {

void vhd_sys_err(errp_rec *errp, int eno, const char *what)
{
    errp_set_errno(errp, eno, VERR_GENERAL_FAILURE, what, "failed");
}

// Quiet: the driver's probe checks heads too; the open logs the reason.
int vhd_bad_head(errp_rec *errp, const char *what)
{
    ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: %s", what);
    return -1;
}

// Whether [off, off + len) lies inside [0, size).
bool vhd_within(uint64_t off, uint64_t len, uint64_t size) { return off <= size && len <= size - off; }

// Whether [a, a + alen) and [b, b + blen) share a byte.
bool vhd_overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen) { return a < b + blen && b < a + alen; }

// Low bit first, for the handle's own page flags; the image's sector bitmaps run the other way and
// go through vhd_sector_present.
bool bit_get(const uint8_t *m, uint32_t i) { return (m[i / 8] >> (i % 8)) & 1; }
void bit_set(uint8_t *m, uint32_t i) { m[i / 8] = (uint8_t)(m[i / 8] | (1u << (i % 8))); }

// Sector bitmaps hold sector 0 in the high bit of their first byte.
bool vhd_sector_present(const uint8_t *bitmap, uint32_t sector)
{
    // Sector 10 is in byte 1 at shift 7 - 2 = 5, the mask 0x20.
    return (bitmap[sector / 8] >> (7 - sector % 8)) & 1;
}

// Reads the footer at off into foot and checks it.
int vhd_footer_at(os_file *f, int64_t off, uint8_t foot[VHD_FOOTER_SIZE], vhd_head_info *out, errp_rec *errp)
{
    errno = 0;
    ssize_t n = os_file_pread_full(f, foot, VHD_FOOTER_SIZE, off);
    if (n < 0) {
        vhd_sys_err(errp, errno, "read footer");
        return -1;
    }
    if (n != VHD_FOOTER_SIZE)
        return vhd_bad_head(errp, "footer beyond the file");
    return vhd_footer_parse(foot, out, errp);
}

// The footer at the end; when that one is damaged, the copy at the start
// that dynamic images keep (a truncated image still reads up to its end).
int vhd_footer_find(os_file *f, uint64_t file_size, vhd_head_info *out, errp_rec *errp)
{
    if (file_size < VHD_FOOTER_SIZE)
        return vhd_bad_head(errp, "file too small for a VHD footer");
    uint8_t foot[VHD_FOOTER_SIZE];
    if (vhd_footer_at(f, (int64_t)(file_size - VHD_FOOTER_SIZE), foot, out, errp) == 0) {
        out->footer_at_end = true;
        return 0;
    }
    // When both footers fail, the caller gets the reason of the one at the end, so it is kept
    // while the copy is tried.
    errp_rec end_err = *errp;
    errp_rec copy_err = {};
    vhd_head_info copy = {};
    // Below 1024 bytes the two places would share bytes. A fixed type at offset 0 is not accepted:
    // in such an image those bytes are the disk's own first sector, not a copy of the footer.
    if (file_size >= 2 * VHD_FOOTER_SIZE && vhd_footer_at(f, 0, foot, &copy, &copy_err) == 0 &&
        copy.disk_type != VHD_TYPE_FIXED) {
        log_warn(VHD_TAG, "the footer at the end of the image is damaged or missing: the copy at its start is "
                 "used\n");
        *out = copy;
        out->footer_at_end = false;
        return 0;
    }
    *errp = end_err;
    return -1;
}

// Bounds the header by the file before reading it, since dyn_offset comes straight from the
// footer, then lets vhd_dyn_parse complete io. A short read counts as a bad head, a failed one as
// a system error.
int vhd_dyn_read(os_file *f, uint64_t file_size, vhd_head_info *io, errp_rec *errp)
{
    if (!vhd_within(io->dyn_offset, VHD_DYN_HEAD_SIZE, file_size))
        return vhd_bad_head(errp, "dynamic header beyond the file");
    uint8_t dyn[VHD_DYN_HEAD_SIZE];
    errno = 0;
    ssize_t n = os_file_pread_full(f, dyn, sizeof dyn, (int64_t)io->dyn_offset);
    if (n != (ssize_t)sizeof dyn) {
        if (n < 0) {
            vhd_sys_err(errp, errno, "read dynamic header");
            return -1;
        }
        return vhd_bad_head(errp, "dynamic header beyond the file");
    }
    return vhd_dyn_parse(dyn, file_size, io, errp);
}

int vhd_head_read(os_file *f, uint64_t file_size, vhd_head_info *out, errp_rec *errp)
{
    // Filled locally and copied to out only at the end, so a failure leaves out as it was.
    vhd_head_info hi = {};
    if (vhd_footer_find(f, file_size, &hi, errp) != 0)
        return -1;
    // A footer at the end is not disk data and is left out; when the copy at 0 was used, blocks
    // may run to the last byte. A file of 10000 bytes gives 9488 or 10000.
    hi.data_end = hi.footer_at_end ? file_size - VHD_FOOTER_SIZE : file_size;
    if (hi.disk_type == VHD_TYPE_FIXED) {
        if (hi.disk_size > hi.data_end)
            return vhd_bad_head(errp, "disk size beyond the file");
    } else if (vhd_dyn_read(f, file_size, &hi, errp) != 0) {
        return -1;
    }
    *out = hi;
    return 0;
}

// Takes a handle at any stage of vhd_open: the struct starts zeroed, so whatever was not yet
// opened or allocated is still NULL.
void vhd_free(vhd_handle *h)
{
    if (h->file)
        os_file_close(h->file);
    os_free(h->table);
    os_free(h->tableBits);
    os_free(h->bitmap);
    os_free(h);
}

// Sizes the caches from the checked head; a fixed image needs none. On failure the buffers already
// allocated stay in the handle for vhd_free.
int vhd_alloc_tables(vhd_handle *h)
{
    if (h->hi.disk_type == VHD_TYPE_FIXED)
        return 0;
    uint64_t pages = ((uint64_t)h->hi.table_entries + VHD_PAGE_ENTRIES - 1) / VHD_PAGE_ENTRIES;
    // 1500 entries take 2 pages, 8192 bytes. The minimum of 4 here and of 1 below keeps a disk of
    // size 0 from asking for zero bytes, where a NULL answer would look like a lack of memory.
    uint64_t table_bytes = std::max<uint64_t>(4, pages * VHD_PAGE_BYTES);
    // On a 32-bit host a large table does not fit the address space at all.
    h->table = table_bytes <= SIZE_MAX ? static_cast<uint32_t *>(os_malloc((size_t)table_bytes)) : NULL;
    h->tableBits = static_cast<uint8_t *>(os_zalloc((size_t)std::max<uint64_t>(1, (pages + 7) / 8)));
    h->bitmap = static_cast<uint8_t *>(os_malloc(h->hi.bitmap_size));
    if (h->table == NULL || h->tableBits == NULL || h->bitmap == NULL) {
        log_err(VHD_TAG, "Error allocating the block table of %u entries.\n", h->hi.table_entries);
        ERRP_SET(h->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    h->bitmapBlock = VHD_NO_BLOCK;
    return 0;
}

// Loads the table page holding entry idx; a page the file holds only in
// part cannot happen (the head check bounds the table by the file).
int vhd_load_page(vhd_handle *h, uint32_t page)
{
    if (bit_get(h->tableBits, page))
        return 0;
    uint64_t first = (uint64_t)page * VHD_PAGE_ENTRIES;
    // The last page may be short: with 1500 entries, page 1 starts at entry 1024 and has 476 left,
    // 1904 bytes. The subtraction needs first below table_entries, which holds because vhd_pread
    // refuses positions outside the disk.
    uint32_t len = (uint32_t)std::min<uint64_t>((h->hi.table_entries - first) * 4, VHD_PAGE_BYTES);
    uint8_t raw[VHD_PAGE_BYTES];
    errno = 0;
    ssize_t n = os_file_pread_full(h->file, raw, len, (int64_t)(h->hi.table_offset + first * 4));
    if (n != (ssize_t)len) {
        if (n < 0)
            vhd_sys_err(h->errp, errno, "read block table");
        else
            ERRP_SET(h->errp, VERR_READ_ERROR, "block table page %u: %zd of %u bytes in the file", page, n, len);
        return -1;
    }
    uint32_t *dst = h->table + first;
    for (uint32_t i = 0; i < len / 4; i++)
        dst[i] = mem_get_u32(MEM_BE, raw, (int32_t)(i * 4));
    // Set only once the entries are converted, so a page whose read failed is tried again by the
    // next call.
    bit_set(h->tableBits, page);
    return 0;
}

// The file offset of block idx (its bitmap first), 0 for a free block, or
// -1 with the reason.
int64_t vhd_block_at(vhd_handle *h, uint32_t idx)
{
    if (vhd_load_page(h, idx / VHD_PAGE_ENTRIES) != 0)
        return -1;
    uint32_t e = h->table[idx];
    if (e == VHD_BLOCK_FREE)
        return 0;
    const vhd_head_info &hi = h->hi;
    // Entries count sectors, and 32 bits times 512 need 64-bit arithmetic: entry 0x01000000 lies
    // at 8 GiB.
    uint64_t at = (uint64_t)e * VHD_SECTOR, len = (uint64_t)hi.bitmap_size + hi.block_size;
    // Entry 0 gives at = 0, which overlaps the first 512 bytes and is refused here. That is why
    // the 0 returned for a free block cannot be mistaken for a real offset.
    if (vhd_overlap(at, len, 0, VHD_FOOTER_SIZE) || vhd_overlap(at, len, hi.dyn_offset, VHD_DYN_HEAD_SIZE) ||
        vhd_overlap(at, len, hi.table_offset, (uint64_t)hi.table_entries * 4)) {
        ERRP_SET(h->errp, VERR_INVALID_FILE_HEAD, "block %u at %llu lies over the image's own tables", idx,
                 (unsigned long long)at);
        return -1;
    }
    // A block the file holds only in part is damaged as a whole: even its
    // absent sectors would be read from a bitmap that may not be one.
    if (!vhd_within(at, len, hi.data_end)) {
        ERRP_SET(h->errp, VERR_READ_ERROR, "block %u at %llu: the image's data ends at %llu, inside or before it", idx,
                 (unsigned long long)at, (unsigned long long)hi.data_end);
        return -1;
    }
    return (int64_t)at;
}

// Reads [off, off + len) of the file, all of it before the image's data end.
int vhd_read_file(vhd_handle *h, uint8_t *buf, uint64_t len, uint64_t off)
{
    // The file can go on past data_end with its footer, so waiting for a short read would let
    // footer bytes through as disk data.
    if (!vhd_within(off, len, h->hi.data_end)) {
        ERRP_SET(h->errp, VERR_READ_ERROR,
                 "%llu bytes at %llu in the file: beyond the image's data, which ends at %llu",
                 (unsigned long long)len, (unsigned long long)off, (unsigned long long)h->hi.data_end);
        return -1;
    }
    errno = 0;
    ssize_t n = os_file_pread_full(h->file, buf, (size_t)len, (int64_t)off);
    if (n == (ssize_t)len)
        return 0;
    if (n < 0)
        vhd_sys_err(h->errp, errno, "read");
    else
        ERRP_SET(h->errp, VERR_READ_ERROR, "%zd of %llu bytes at %llu in the file", n, (unsigned long long)len,
                 (unsigned long long)off);
    return -1;
}

// Keeps the bitmap of one block, so consecutive reads inside that block load it once.
int vhd_load_bitmap(vhd_handle *h, uint32_t idx, uint64_t block_at)
{
    if (h->bitmapBlock == idx)
        return 0;
    // Dropped before the read, which may overwrite part of the buffer and then fail; the old index
    // would then vouch for a mixed bitmap.
    h->bitmapBlock = VHD_NO_BLOCK;
    if (vhd_read_file(h, h->bitmap, h->hi.bitmap_size, block_at) != 0)
        return -1;
    // Whole bytes are compared first, leftover sectors one by one. Blocks under 4096 bytes have
    // only leftovers: 2048 bytes are 4 sectors, whole is 0, and just the top 4 bits of the first
    // byte count.
    uint32_t sectors = h->hi.block_size / VHD_SECTOR, whole = sectors / 8;
    h->bitmapFull = std::all_of(h->bitmap, h->bitmap + whole, [](uint8_t b) { return b == 0xff; });
    for (uint32_t s = whole * 8; h->bitmapFull && s < sectors; s++)
        h->bitmapFull = vhd_sector_present(h->bitmap, s);
    h->bitmapBlock = idx;
    return 0;
}

// Reads len bytes at in_block of an allocated block: runs of present
// sectors from the file, runs of absent ones as zeros.
int vhd_read_in_block(vhd_handle *h, uint32_t idx, uint64_t block_at, uint8_t *out, uint32_t in_block, uint32_t len)
{
    if (vhd_load_bitmap(h, idx, block_at) != 0)
        return -1;
    uint64_t data_at = block_at + h->hi.bitmap_size;
    // With every sector present the range is contiguous in the file and takes one read instead of
    // a walk over the runs.
    if (h->bitmapFull)
        return vhd_read_file(h, out, len, data_at + in_block);
    uint32_t pos = in_block, end = in_block + len;
    while (pos < end) {
        bool present = vhd_sector_present(h->bitmap, pos / VHD_SECTOR);
        // For in_block 700 and len 1000 the walk starts in sector 1 with run_end 1024. If sectors
        // 2 and 3 are in the same state it grows to 2048 and is then cut back to the end, 1700.
        uint32_t run_end = (pos / VHD_SECTOR + 1) * VHD_SECTOR;
        while (run_end < end && vhd_sector_present(h->bitmap, run_end / VHD_SECTOR) == present)
            run_end += VHD_SECTOR;
        run_end = std::min(run_end, end);
        if (!present)
            memset(out + (pos - in_block), 0, run_end - pos);
        else if (vhd_read_file(h, out + (pos - in_block), run_end - pos, data_at + pos) != 0)
            return -1;
        pos = run_end;
    }
    return 0;
}

int vhd_read_dynamic(vhd_handle *h, uint8_t *out, uint64_t len, uint64_t off)
{
    const uint32_t bs = h->hi.block_size;
    for (uint64_t done = 0; done < len;) {
        uint64_t pos = off + done;
        auto idx = (uint32_t)(pos / bs);
        auto in_block = (uint32_t)(pos % bs);
        // A piece stops at the block's border: with 2 MiB blocks, a read at 3 MiB gives idx 1 and
        // in_block 1 MiB, so at most 1 MiB is taken before the next table lookup.
        auto piece = (uint32_t)std::min<uint64_t>(len - done, bs - in_block);
        int64_t at = vhd_block_at(h, idx);
        if (at < 0)
            return -1;
        if (at == 0)
            memset(out + done, 0, piece);
        else if (vhd_read_in_block(h, idx, (uint64_t)at, out + done, in_block, piece) != 0)
            return -1;
        done += piece;
    }
    return 0;
}

}  // namespace

uint32_t vhd_checksum(const uint8_t *buf, uint32_t len, uint32_t off)
{
    // The stored checksum is skipped, so the result is the same whether or not the field is filled
    // in yet.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < len; i++)
        sum += i >= off && i < off + 4 ? 0 : buf[i];
    return ~sum;
}

int vhd_footer_parse(const uint8_t foot[VHD_FOOTER_SIZE], vhd_head_info *out, errp_rec *errp)
{
    if (memcmp(foot, "conectix", 8) != 0)
        return vhd_bad_head(errp, "no VHD footer");
    if (mem_get_u32(MEM_BE, foot, 64) != vhd_checksum(foot, VHD_FOOTER_SIZE, 64))
        return vhd_bad_head(errp, "footer checksum");
    vhd_head_info hi = {};
    hi.disk_type = mem_get_u32(MEM_BE, foot, 60);
    hi.disk_size = mem_get_u64(MEM_BE, foot, 48);
    if (hi.disk_type != VHD_TYPE_FIXED && hi.disk_type != VHD_TYPE_DYNAMIC && hi.disk_type != VHD_TYPE_DIFF)
        return vhd_bad_head(errp, "disk type");
    // vhd_get_size hands the size out as int64_t, where a larger value would turn negative.
    if (hi.disk_size > (uint64_t)INT64_MAX)
        return vhd_bad_head(errp, "disk size");
    if (hi.disk_type != VHD_TYPE_FIXED)
        hi.dyn_offset = mem_get_u64(MEM_BE, foot, 16);
    *out = hi;
    return 0;
}

int vhd_dyn_parse(const uint8_t dyn[VHD_DYN_HEAD_SIZE], uint64_t file_size, vhd_head_info *io, errp_rec *errp)
{
    if (memcmp(dyn, "cxsparse", 8) != 0)
        return vhd_bad_head(errp, "no dynamic header");
    if (mem_get_u32(MEM_BE, dyn, 36) != vhd_checksum(dyn, VHD_DYN_HEAD_SIZE, 36))
        return vhd_bad_head(errp, "dynamic header checksum");
    // A copy, so io keeps the footer's values when a check fails.
    vhd_head_info hi = *io;
    hi.table_offset = mem_get_u64(MEM_BE, dyn, 16);
    uint32_t max_entries = mem_get_u32(MEM_BE, dyn, 28);
    hi.block_size = mem_get_u32(MEM_BE, dyn, 32);
    // Other sizes are not VHD; a huge one would only cost memory and time.
    if (hi.block_size < VHD_SECTOR || hi.block_size > VHD_MAX_BLOCK || (hi.block_size & (hi.block_size - 1)) != 0) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: block size %u (a power of two from 512 to %u)",
                 hi.block_size, VHD_MAX_BLOCK);
        return -1;
    }
    // Rounds up: a 5 MiB disk in 2 MiB blocks needs 3 entries. The header may announce more; those
    // are not loaded.
    uint64_t blocks = hi.disk_size / hi.block_size + (hi.disk_size % hi.block_size != 0);
    if (blocks > max_entries)
        return vhd_bad_head(errp, "block table too small for the disk");
    hi.table_entries = (uint32_t)blocks;
    if (hi.table_offset < VHD_FOOTER_SIZE || !vhd_within(hi.table_offset, blocks * 4, file_size))
        return vhd_bad_head(errp, "block table outside the file");
    // vhd_dyn_read tested only the upper bound. The lower one keeps the header off the footer copy
    // in the first 512 bytes.
    if (hi.dyn_offset < VHD_FOOTER_SIZE || !vhd_within(hi.dyn_offset, VHD_DYN_HEAD_SIZE, file_size))
        return vhd_bad_head(errp, "dynamic header outside the file");
    // One bit per sector, padded to whole sectors: a 2 MiB block has 4096 sectors and so 512
    // bytes. A 512-byte block has a single bit, which divides to 0 bytes; the minimum of 1 still
    // gives it a full sector.
    uint32_t bitmap_bytes = hi.block_size / VHD_SECTOR / 8;
    hi.bitmap_size = (std::max<uint32_t>(bitmap_bytes, 1) + VHD_SECTOR - 1) / VHD_SECTOR * VHD_SECTOR;
    *io = hi;
    return 0;
}

int vhd_head_load(const char *path, vhd_head_info *out, errp_rec *errp)
{
    errno = 0;
    os_file *f = os_file_open(path, OS_O_RDONLY);
    if (f == NULL) {
        vhd_sys_err(errp, errno, "open");
        return -1;
    }
    int64_t size = os_file_size(f);
    int r = size < 0 ? vhd_bad_head(errp, "file size unknown") : vhd_head_read(f, (uint64_t)size, out, errp);
    os_file_close(f);
    return r;
}

vhd_handle *vhd_open(const char *path, uint32_t flags, errp_rec *errp)
{
    auto *h = static_cast<vhd_handle *>(os_zalloc(sizeof(vhd_handle)));
    if (h == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    h->errp = errp;
    errno = 0;
    h->file = os_file_open(path, flags);
    if (h->file == NULL) {
        // Saved before the logging call, which may change errno.
        int eno = errno;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VHD_TAG, "Error opening file.\n");
        vhd_sys_err(errp, eno, "open");
        vhd_free(h);
        return NULL;
    }
    int64_t size = os_file_size(h->file);
    int r = size < 0 ? vhd_bad_head(errp, "file size unknown") : vhd_head_read(h->file, (uint64_t)size, &h->hi, errp);
    // Refused only after the whole head has passed, so a damaged differencing image is reported as
    // damaged.
    if (r == 0 && h->hi.disk_type == VHD_TYPE_DIFF) {
        ERRP_SET(errp, VERR_NOT_SUPPORTED, "a differencing VHD needs its parent");
        r = -1;
    }
    if (r != 0)
        log_err(VHD_TAG, "[%s]: %s\n", path, errp_msg(errp));
    // Allocation runs only for a head that passed, as the sizes come from it, and logs its own
    // failure.
    if (r != 0 || vhd_alloc_tables(h) != 0) {
        vhd_free(h);
        return NULL;
    }
    return h;
}

int64_t vhd_get_size(const vhd_handle *h) { return h ? (int64_t)h->hi.disk_size : -1; }

// Points into the handle, so it is valid until vhd_close.
const vhd_head_info *vhd_info(const vhd_handle *h) { return &h->hi; }

int64_t vhd_pread(vhd_handle *h, void *buf, uint64_t len, uint64_t off)
{
    // An empty read at the very end of the disk passes and returns 0. A range that reaches past
    // the end is refused as a whole, not shortened.
    if (!vhd_within(off, len, h->hi.disk_size)) {
        ERRP_SET(h->errp, VERR_INVALID_PARAMETER, "%llu bytes at %llu: outside the disk of %llu bytes",
                 (unsigned long long)len, (unsigned long long)off, (unsigned long long)h->hi.disk_size);
        return -1;
    }
    auto *out = static_cast<uint8_t *>(buf);
    int r = h->hi.disk_type == VHD_TYPE_FIXED ? vhd_read_file(h, out, len, off) : vhd_read_dynamic(h, out, len, off);
    return r == 0 ? (int64_t)len : -1;
}

void vhd_close(vhd_handle *h)
{
    if (h)
        vhd_free(h);
}
