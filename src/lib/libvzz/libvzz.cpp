// Opening, reading, appending and closing vzz images.
#include "libvzz/libvzz.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/uio.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/utils/pl_rand.h"
#include "libvzz/vzz_inter.h"
#include "libvzz/vzz_wpack.h"

#define VZZ_TAG "vzz"
#define VZZ_PATH_MAX 4096

// ---- helpers ----

void vzz_errp_os(errp_rec *errp, int eno, const char *what)
{
    errp_set_errno(errp, eno, VERR_DEV_IO_ERROR, what, "end of file");
}

void vzz_os_error(vzz_file *f, int eno, const char *what) { vzz_errp_os(f->errp, eno, what); }

// One bit is enough because vzz_open turns a write-only request into OS_O_RDWR, so a writable
// handle can also be read.
int vzz_is_writable(const vzz_file *f) { return (f->flags & OS_O_RDWR) != 0; }

// Size on disk of a record: a 4-byte length, the packed bytes padded to a multiple of 4, and the
// length again. For zlen 5 that is 8 + 8 = 16, and an empty record still takes 8. The sum is made
// in 64 bits so that a length near the top of the 32-bit range cannot wrap.
uint64_t vzz_rec_size(uint32_t zlen) { return (((uint64_t)zlen + 3) & ~(uint64_t)3) + 8; }

ssize_t vzz_file_pread(vzz_file *f, void *buf, size_t len, uint64_t off)
{
    return os_file_pread_full(f->file, buf, len, (int64_t)off);
}

int vzz_write_at(vzz_file *f, const void *buf, size_t len, uint64_t off)
{
    return os_file_pwrit_full(f->file, buf, len, (int64_t)off);
}

// Repeats the write until every piece is out, since one call may write only part of them. The
// caller's iov array is changed on the way, so it cannot be used again. Returns 0, or -1 with
// errno set.
static int vzz_writev_at(vzz_file *f, struct iovec *iov, int cnt, uint64_t off)
{
    while (cnt > 0) {
        ssize_t n = os_file_pwritv(f->file, iov, cnt, (int64_t)off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that moves nothing sets no errno, so one is supplied; the caller takes errno
            // as the reason and would otherwise read 0 as success.
            if (n == 0)
                errno = EIO;
            return -1;
        }
        off += (uint64_t)n;
        size_t left = (size_t)n;
        // Steps over the pieces written in full and shortens the one cut in the middle. With
        // pieces of 4, 10 and 6 bytes and 9 written, the first is passed, 5 bytes remain to
        // account for, and the second resumes 5 bytes in with 5 left.
        while (cnt > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            iov++;
            cnt--;
        }
        if (cnt > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return 0;
}

// 1 read, 0 when the file ends before the whole word, -1 on an error.
static int vzz_read_word(vzz_file *f, uint64_t pos, uint32_t *w)
{
    uint8_t b[4];
    // Cleared first so that a failure that sets no errno is not reported with a stale one.
    errno = 0;
    ssize_t n = vzz_file_pread(f, b, sizeof b, pos);
    if (n < 0) {
        vzz_os_error(f, errno, "read block length");
        return -1;
    }
    if (n < (ssize_t)sizeof b)
        return 0;
    *w = mem_get_u32(f->order, b, 0);
    return 1;
}

// A GUID names the image its side file belongs to: two images made in the
// same second must not share one.
static void vzz_new_guid(uint8_t *guid)
{
    // The random bytes are mixed into the generated GUID rather than replacing it. If the system
    // has no randomness ready, GRND_NONBLOCK makes the call fail instead of wait, and the
    // generated GUID is used alone.
    guid_get_buf(guid, 16);
    uint8_t r[16];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) == (ssize_t)sizeof r)
        for (size_t i = 0; i < sizeof r; i++)
            guid[i] ^= r[i];
}

// ---- head ----

int vzz_head_decode(const uint8_t *b, vzz_head *h, uint32_t *endian)
{
    // The magic decides the byte order of all the other fields, so it is tested first; an unknown
    // one leaves both outputs untouched. Only decoding happens here, and the values stay unchecked
    // until vzz_head_check.
    if (memcmp(b, VZZ_MAGIC_LE, 4) == 0)
        *endian = 1;
    else if (memcmp(b, VZZ_MAGIC_BE, 4) == 0)
        *endian = 0;
    else
        return VERR_INVALID_MAGIC;
    int32_t o = mem_endian_2_order(*endian);
    memcpy(h->magic, b, 4);
    h->major_ver = mem_get_u16(o, b, VZZ_H_MAJOR);
    h->minor_ver = mem_get_u16(o, b, VZZ_H_MINOR);
    h->pack_type = mem_get_u32(o, b, VZZ_H_PACK_TYPE);
    h->block_len = mem_get_u32(o, b, VZZ_H_BLOCK_LEN);
    h->sector_size = mem_get_u32(o, b, VZZ_H_SECTOR);
    h->file_len = (int64_t)mem_get_u64(o, b, VZZ_H_FILE_LEN);
    h->off_blksize = mem_get_u32(o, b, VZZ_H_OFF_BLKSIZE);
    h->off_cache = (int64_t)mem_get_u64(o, b, VZZ_H_OFF_CACHE);
    memcpy(h->guid, b + VZZ_H_GUID, 16);
    return 0;
}

// Writes the head in byte order o, the image's own. Clearing the buffer first makes the bytes that
// belong to no field zero instead of stack leftovers.
void vzz_head_encode(const vzz_head *h, int32_t o, uint8_t *b)
{
    memset(b, 0, VZZ_HEAD_SIZE);
    memcpy(b, h->magic, 4);
    mem_set_u16(o, b, VZZ_H_MAJOR, h->major_ver);
    mem_set_u16(o, b, VZZ_H_MINOR, h->minor_ver);
    mem_set_u32(o, b, VZZ_H_PACK_TYPE, h->pack_type);
    mem_set_u32(o, b, VZZ_H_BLOCK_LEN, h->block_len);
    mem_set_u32(o, b, VZZ_H_SECTOR, h->sector_size);
    mem_set_u64(o, b, VZZ_H_FILE_LEN, (uint64_t)h->file_len);
    mem_set_u32(o, b, VZZ_H_OFF_BLKSIZE, h->off_blksize);
    mem_set_u64(o, b, VZZ_H_OFF_CACHE, (uint64_t)h->off_cache);
    memcpy(b + VZZ_H_GUID, h->guid, 16);
}

// Refuses heads whose values would break later arithmetic: the block length is a divisor and sizes
// the buffers, and a negative data length would turn huge once cast to unsigned. Returns 0 or the
// error code, which is also recorded in errp.
int vzz_head_check(const vzz_head *h, errp_rec *errp)
{
    if (h->block_len == 0 || h->block_len > VZZ_BLOCK_LEN_READ_MAX) {
        log_err(VZZ_TAG, "block_len=%u error\n", h->block_len);
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "block_len=%u error", h->block_len);
        return VERR_INVALID_FILE_HEAD;
    }
    // The data length bounds every read and sizes the offset cache.
    if (h->file_len < 0) {
        log_err(VZZ_TAG, "file_len=%lld < 0 error\n", (long long)h->file_len);
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "file_len=%lld < 0 error", (long long)h->file_len);
        return VERR_INVALID_FILE_HEAD;
    }
    // Positions are kept per stride; a stride of 0 divides nothing.
    if (off_cache_stride(h->off_blksize, h->block_len) == 0) {
        log_err(VZZ_TAG, "block_len=%u > off_blksize=%u error\n", h->block_len, h->off_blksize);
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "block_len=%u > off_blksize=%u error", h->block_len, h->off_blksize);
        return VERR_INVALID_FILE_HEAD;
    }
    return 0;
}

// Puts the handle in the state of an image with nothing on disk, for an empty file at open and
// after vzz_truncate. Nothing is written here: head_pending makes the first append write the head.
static void vzz_head_new(vzz_file *f)
{
    vzz_head *h = &f->head;
    // Saved before the memset wipes them. After a truncate they are put back, so the codec and
    // buffers already set up still match the head; at a first open block_len is 0 and the defaults
    // apply.
    uint32_t pack_type = h->pack_type, block_len = h->block_len, sector = h->sector_size;
    bool keep = f->codec_ready || block_len != 0;  // a cut image keeps its choices
    memset(h, 0, sizeof *h);
    memcpy(h->magic, VZZ_MAGIC_LE, 4);
    h->major_ver = 1;
    h->minor_ver = 0;
    h->pack_type = keep ? pack_type : ZCOMP_ID_LZ4;
    h->block_len = keep ? block_len : 0;
    h->sector_size = keep ? sector : VZZ_SECTOR_DEF;
    h->off_blksize = VZZ_OFF_BLKSIZE_DEF;
    vzz_new_guid(h->guid);
    f->endian = 1;
    f->order = mem_endian_2_order(f->endian);
    f->is_new = f->head_pending = 1;
    f->read_only = f->damaged = 0;
    f->tail_fixed = 1;
    f->table_len = 0;
    f->commit_len = 0;
    f->len_dirty = 0;
    f->write_pos = VZZ_REC_START;
    f->dcursor = 0;
    f->fcursor = VZZ_REC_START;
    f->cur_off = 0;
    // The buffered block and any held tail bytes belong to the erased contents and must not be
    // served or appended later.
    f->mem_valid = 0;
    f->end_seen = 0;
    f->known_count = 0;
    f->tail_len = 0;
}

// ---- open and close ----

static void vzz_free(vzz_file *f)
{
    // Also used on a handle vzz_open has only partly built, whose remaining fields are zero. It
    // writes none of the held data; vzz_close does that before calling it. Packing is stopped
    // before the codec and buffers are released.
    vzz_wpack_stop(f);
    write_cache_info_close(&f->woff);
    if (f->cache_loaded)
        off_cache_free(&f->cache);
    zcomp_close_ex(&f->codec);
    os_free(f->block_buf);
    os_free(f->pack_buf);
    os_free(f->tail_buf);
    os_free(f->known);
    os_free(f->woff_name);
    if (f->file)
        os_file_close(f->file);
    os_free(f);
}

static void vzz_log_open(vzz_file *f)
{
    const vzz_head *h = &f->head;
    log_dbg(VZZ_TAG, "endian=%d major_ver=%u minor_ver=%u\n", (int)f->endian, h->major_ver, h->minor_ver);
    log_dbg(VZZ_TAG, "pack_type=%u block_len=%u  read_only=%u\n", h->pack_type, h->block_len, f->read_only);
    log_dbg(VZZ_TAG, "file_len=%llu sector_size=%u\n", (unsigned long long)h->file_len, h->sector_size);
    log_dbg(VZZ_TAG, "off_cache=%llu off_cache_size=%u off_blksize=%u\n", (unsigned long long)h->off_cache,
            f->table_len, h->off_blksize);
}

// Head of a non-empty image: read, decoded, checked.
static int vzz_open_head(vzz_file *f, int64_t fsize)
{
    if (fsize < VZZ_HEAD_SIZE) {
        ERRP_SET(f->errp, VERR_INVALID_FILE_HEAD, "file of %lld bytes holds no head", (long long)fsize);
        return -1;
    }
    uint8_t b[VZZ_HEAD_SIZE];
    errno = 0;
    ssize_t n = vzz_file_pread(f, b, sizeof b, 0);
    if (n < 0) {
        vzz_os_error(f, errno, "read head");
        return -1;
    }
    if (n < (ssize_t)sizeof b) {
        ERRP_SET(f->errp, VERR_INVALID_FILE_HEAD, NULL);
        return -1;
    }
    if (vzz_head_decode(b, &f->head, &f->endian) != 0) {
        ERRP_SET(f->errp, VERR_INVALID_MAGIC, NULL);
        return -1;
    }
    f->order = mem_endian_2_order(f->endian);
    // A head may leave the stride size at 0; the default has to be in place before vzz_head_check
    // derives the stride from it.
    if (f->head.off_blksize == 0)
        f->head.off_blksize = VZZ_OFF_BLKSIZE_DEF;
    if (vzz_head_check(&f->head, f->errp) != 0)
        return -1;
    // Unlike a bad data length, a bad cache offset does not refuse the image: it is logged and
    // treated as absent.
    if (f->head.off_cache < 0) {
        log_err(VZZ_TAG, "off_cache=%lld < 0 error\n", (long long)f->head.off_cache);
        f->head.off_cache = 0;
    }
    return 0;
}

// Opens or creates an image and returns its handle, or NULL with the reason in errp. The handle
// keeps errp and reports later errors there, so the record must live as long as the handle.
vzz_file *vzz_open(const char *path, uint32_t flags, errp_rec *errp)
{
    if (path == NULL || errp == NULL) {
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    // Records go at explicit positions, never appended by the system or
    // written sparse.
    flags &= ~(uint32_t)OS_O_SPARSE;
    // Write-only becomes read-write because the head and length words of an existing image have to
    // be read even when the caller only appends.
    if (flags & (OS_O_WRONLY | OS_O_RDWR))
        flags = (flags & ~(uint32_t)(OS_O_WRONLY | OS_O_APPEND | OS_O_RDONLY)) | OS_O_RDWR;
    errno = 0;
    os_file *file = os_file_open(path, flags);
    if (file == NULL) {
        // errno is copied at once, before the calls that build the message can change it.
        int eno = errno;
        int code = eno ? os_verr_get(eno) : VERR_GENERAL_FAILURE;
        char text[256];
        ERRP_SET(errp, code < 0 ? code : VERR_GENERAL_FAILURE, "open [%s]: %s", path,
                 os_errno_str_r(eno, text, sizeof text));
        return NULL;
    }
    auto *f = static_cast<vzz_file *>(os_zalloc(sizeof(vzz_file)));
    if (f == NULL) {
        os_file_close(file);
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    f->file = file;
    f->flags = flags;
    f->errp = errp;
    f->pack_threads = -1;
    char name[VZZ_PATH_MAX];
    // A side-file name that does not fit is refused, since a cut name could open some other file.
    if (snprintf(name, sizeof name, "%s_off", path) >= (int)sizeof name ||
        (f->woff_name = os_strdup(name)) == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        vzz_free(f);
        return NULL;
    }
    errno = 0;
    int64_t fsize = os_file_size(file);
    if (fsize < 0) {
        vzz_os_error(f, errno, "file size");
        vzz_free(f);
        return NULL;
    }
    // An empty file is a new image, even on a read-only handle, where reads then return 0. Its
    // block length is still 0 and must be set, or taken from the first write, before anything can
    // be appended.
    if (fsize == 0) {
        vzz_head_new(f);
        vzz_log_open(f);
        return f;
    }
    if (vzz_open_head(f, fsize) != 0 || vzz_recover(f, (uint64_t)fsize) != 0) {
        vzz_free(f);
        return NULL;
    }
    // Only the last block may be short, so a length that is not a whole number of blocks means the
    // image has ended. With blocks of 4096, a length of 10000 leaves 1808 over, and no block can
    // follow without breaking the rule that offset divided by block length gives the block.
    if ((uint64_t)f->head.file_len % f->head.block_len != 0)
        f->read_only = 1;
    if (!vzz_is_writable(f)) {
        log_dbg(VZZ_TAG, "ro flag\n");
        if (vzz_off_cache_enable(f) != 0) {
            ERRP_SET(errp, VERR_NO_MEMORY, NULL);
            vzz_free(f);
            return NULL;
        }
    }
    vzz_log_open(f);
    return f;
}

// Writes what is still held, then frees the handle, which is gone even when -1 is returned. A NULL
// handle counts as closed.
int vzz_close(vzz_file *f)
{
    if (f == NULL)
        return 0;
    log_dbg(VZZ_TAG, "h=0x%p oflag=%x\n", (void *)f, f->flags);
    int r = 0;
    if (vzz_is_writable(f)) {
        // The tail goes first because it is the newest data and becomes the last record. When it
        // is short, writing it ends the image.
        if (vzz_tail_flush(f) != 0 || vzz_wpack_flush(f) != 0)
            r = -1;
        // Blocks that failed are gone: the head gets the length on disk.
        vzz_wpack_drop(f);
        // Full blocks only mark the length as dirty, so the head is brought up to date here.
        // Passing -1 stores the length of the records written, not the length accepted from the
        // caller.
        if (f->len_dirty && !f->head_pending && vzz_update_len(f, -1) != 1)
            r = -1;
        write_cache_info_close(&f->woff);
        f->woff_open = 0;
    }
    vzz_free(f);
    return r;
}

// The length counts every byte accepted, including blocks still being packed and a tail held in
// memory; commit_len counts only what has records on disk.
int64_t vzz_size(vzz_file *f)
{
    log_dbg(VZZ_TAG, "file_len=%lld\n", (long long)f->head.file_len);
    return f->head.file_len;
}

// ---- settings ----

int vzz_set_offset(vzz_file *f, int64_t off)
{
    // The offset serves vzz_pread calls made with -1; appends go to the end whatever it is. A
    // read-only handle may be placed past the end, where reads return 0.
    if (off < 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    if (vzz_is_writable(f) && off > f->head.file_len) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "Offset cannot be greater than file length");
        return -1;
    }
    f->cur_off = (uint64_t)off;
    return 0;
}

int64_t vzz_get_offset(vzz_file *f) { return (int64_t)f->cur_off; }

int vzz_is_new(vzz_file *f) { return f->is_new; }

uint32_t vzz_get_pack_type(vzz_file *f) { return f->head.pack_type; }

uint32_t vzz_get_block_len(vzz_file *f) { return f->head.block_len; }

uint32_t vzz_get_sector_size(vzz_file *f) { return f->head.sector_size; }

int vzz_get_size_type(vzz_file *f)
{
    return f->read_only || f->damaged || !vzz_is_writable(f) ? VZZ_SIZE_FIXED : VZZ_SIZE_GROWS;
}

// Blocks taken (written or still in flight) fix the head's choices.
static bool vzz_has_data(const vzz_file *f) { return !f->head_pending || f->head.file_len > 0; }

// Codec and buffers follow the head's choices; a change drops them.
static void vzz_pack_reset(vzz_file *f)
{
    // The buffers are sized by the block length and the codec is opened for the pack type, so
    // neither may outlive a change. Nulled pointers and codec_ready 0 make the next vzz_pack_init
    // build them again.
    vzz_wpack_stop(f);
    zcomp_close_ex(&f->codec);
    os_free(f->block_buf);
    os_free(f->pack_buf);
    os_free(f->tail_buf);
    f->block_buf = f->pack_buf = f->tail_buf = NULL;
    f->tail_len = 0;
    f->codec_ready = 0;
    f->mem_valid = 0;
}

// Asking for the type already in use succeeds at any time, even on an image full of blocks. A real
// change is possible only before the first block is taken.
int vzz_set_pack_type(vzz_file *f, uint32_t type)
{
    if (type == f->head.pack_type)
        return 0;
    // Blocks already written keep the codec they were packed with.
    if (vzz_has_data(f)) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "pack_type=%u: the image's blocks are packed with %u", type,
                 f->head.pack_type);
        return -1;
    }
    if (type != ZCOMP_ID_NONE && type != ZCOMP_ID_LZ4) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "pack_type=%u unknown", type);
        return -1;
    }
    vzz_pack_reset(f);
    f->head.pack_type = type;
    return 0;
}

// A new image accepts its current length again even after data was written, while an image opened
// with an existing head refuses the call whatever the length.
int vzz_set_block_len(vzz_file *f, uint32_t len)
{
    if (f->is_new && len != 0 && len == f->head.block_len)
        return 0;
    if (!f->is_new || vzz_has_data(f)) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "block_len=%u: the image's block length is %u", len,
                 f->head.block_len);
        return -1;
    }
    // The limit itself is refused: the largest length accepted is VZZ_BLOCK_LEN_SET_MAX - 1.
    if (len == 0 || len >= VZZ_BLOCK_LEN_SET_MAX) {
        log_err(VZZ_TAG, "len=%u error: max=%u\n", len, VZZ_BLOCK_LEN_SET_MAX);
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "len=%u error: max=%u", len, VZZ_BLOCK_LEN_SET_MAX);
        return -1;
    }
    if (len != f->head.block_len)
        vzz_pack_reset(f);
    f->head.block_len = len;
    return 0;
}

int vzz_set_sector_size(vzz_file *f, uint32_t size)
{
    // Once the image has data the request is ignored and still returns 0; vzz_get_sector_size
    // tells what is really in force.
    if (!vzz_has_data(f))
        f->head.sector_size = size;
    return 0;
}

int vzz_set_pack_threads(vzz_file *f, int32_t n)
{
    // Blocks in flight are written before the packer is stopped. If that fails, the old setting
    // stays.
    if (vzz_wpack_flush(f) != 0)
        return -1;
    vzz_wpack_stop(f);
    f->pack_threads = n;
    return 0;
}

// Opens the codec and allocates the buffers on first use, so the pack type and block length can
// still be chosen after opening. Later calls return at once until vzz_pack_reset undoes it.
int vzz_pack_init(vzz_file *f)
{
    if (f->codec_ready)
        return 0;
    uint32_t bl = f->head.block_len;
    if (bl == 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "block length not set");
        return -1;
    }
    f->codec.name[0] = '\0';
    f->codec.id = (int32_t)f->head.pack_type;
    if (zcomp_open_ex(&f->codec) != 0) {
        log_dbg(VZZ_TAG, "zcomp_open_ex pack_type=%d failed\n", (int)f->head.pack_type);
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "zcomp_open_ex pack_type=%d failed", (int)f->head.pack_type);
        return -1;
    }
    f->block_buf = static_cast<uint8_t *>(os_malloc(bl));
    // Twice the block length is the largest packed size the format accepts here: vzz_preadz_imp
    // refuses longer records and vzz_put_block gives the codec the same bound. A smaller buffer
    // would be overrun by a block that grows when packed.
    f->pack_buf = static_cast<uint8_t *>(os_malloc((size_t)bl * 2));
    if (f->block_buf == NULL || f->pack_buf == NULL) {
        vzz_pack_reset(f);
        ERRP_SET(f->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    f->mem_valid = 0;
    f->mem_off = UINT64_MAX;
    f->codec_ready = 1;
    return 0;
}

// ---- reading ----

// The records end before the data length the head claims: a cut image, or
// a head that claims more than was ever written. Nothing past here can be
// read; it is no damage of one block to fill and pass over.
static void vzz_records_end(vzz_file *f, uint64_t data_end, uint64_t pos)
{
    ERRP_SET(f->errp, VERR_INVALID_FILE_BODY,
             "the image's blocks end at data offset %llu (file position %llu), its head claims %lld bytes: the image "
             "is cut or its head is damaged",
             (unsigned long long)data_end, (unsigned long long)pos, (long long)f->head.file_len);
}

// A length word out of range: this record is damaged, the next ones may not be.
static void vzz_bad_word(vzz_file *f, uint32_t w, uint64_t pos)
{
    ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "damaged block record: zlen=0x%x at %llu", w, (unsigned long long)pos);
}

// Sets the cursors on the record of block-aligned data offset off (below
// the data length); -1 with the error recorded.
static int vzz_get_block_offset(vzz_file *f, uint64_t off)
{
    // The first record has a fixed place, so rewinding needs no search.
    if (off == 0) {
        f->dcursor = 0;
        f->fcursor = VZZ_REC_START;
        return 0;
    }
    // Reading in order ends each block with the cursors on the next one, so a sequential reader
    // never searches. The position is still offered to the cache for later random reads.
    if (off == f->dcursor) {
        if (f->cache_loaded)
            off_cache_set(&f->cache, f->dcursor, f->fcursor);
        return 0;
    }
    const uint32_t bl = f->head.block_len;
    off_cache_entry p;
    // Starts from the closest known position at or before the offset; a file position of 0 means
    // none is known and the walk starts at the first record.
    vzz_nearest(f, off, &p);
    uint64_t data = p.foff ? p.off : 0, pos = p.foff ? p.foff : VZZ_REC_START;
    if (data > off) {
        log_dbg(VZZ_TAG, "op.boff=%llu > offset=%llu error\n", (unsigned long long)data, (unsigned long long)off);
        ERRP_SET(f->errp, VERR_INVALID_FILE_BODY, NULL);
        return -1;
    }
    // Records vary in size, so the way forward is to read each length word and hop over its
    // record. With blocks of 4096, going from known offset 8192 to 20480 reads three words. An
    // empty record is passed like the others, as 8 bytes.
    for (uint64_t n = (off - data) / bl; n > 0; n--) {
        uint32_t w = 0;
        int r = vzz_read_word(f, pos, &w);
        if (r < 0)
            return -1;
        if (r == 0 || (w & VZZ_END_BIT)) {
            vzz_records_end(f, data, pos);
            return -1;
        }
        if ((uint64_t)w > 2ull * bl) {
            log_dbg(VZZ_TAG, "zlen=0x%x data baby error!\n", w);
            vzz_bad_word(f, w, pos);
            return -1;
        }
        pos += vzz_rec_size(w);
        data += bl;
        if (f->cache_loaded)
            off_cache_set(&f->cache, data, pos);
    }
    // The cursors move only after the whole walk succeeded, so a failure leaves them on the record
    // they were on.
    f->dcursor = off;
    f->fcursor = pos;
    return 0;
}

// Reads one block still packed. Returns the number of data bytes it stands for, with the packed
// size in packed_len, or 0 at the end, or -1. The room cap is counted in unpacked bytes, and buf
// must hold twice that, as a packed block may be up to 2 * cap long.
static int vzz_preadz_imp(vzz_file *f, int64_t off, void *buf, uint32_t cap, int32_t *packed_len)
{
    if (cap == 0)
        return 0;
    // Blocks still being packed have no record to read yet.
    if (vzz_wpack_flush(f) != 0)
        return -1;
    // Here -1 means the next record after the last one read; it follows dcursor and not the offset
    // kept by vzz_set_offset.
    if (off == -1)
        off = (int64_t)f->dcursor;
    if (off < 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    // Bytes held in tail_buf have no record, so the packed data ends before them.
    const uint64_t o = (uint64_t)off, flen = (uint64_t)f->head.file_len - f->tail_len;
    // This test also protects the division below: a new image without a block length has no data,
    // so it returns here before dividing by 0.
    if (o >= flen) {
        log_dbg(VZZ_TAG, "offset=%llu>=f_len return 0\n", (unsigned long long)o);
        return 0;
    }
    const uint32_t bl = f->head.block_len;
    if (o % bl != 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "offset=%llu is not a multiple of block_len=%u",
                 (unsigned long long)o, bl);
        return -1;
    }
    if (vzz_get_block_offset(f, o) != 0)
        return -1;
    // The last block may be short: with a length of 10000 and blocks of 4096, offset 8192 holds
    // 1808 bytes.
    uint32_t dlen = flen - o < bl ? (uint32_t)(flen - o) : bl;
    if (cap < dlen) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "room for %u bytes, the block holds %u", cap, dlen);
        return -1;
    }
    uint32_t zlen = 0;
    int r = vzz_read_word(f, f->fcursor, &zlen);
    if (r < 0)
        return -1;
    if (r == 0) {
        log_dbg(VZZ_TAG, "offset=%llu foffset=%llu pread ret=0\n", (unsigned long long)o,
                (unsigned long long)f->fcursor);
        vzz_records_end(f, o, f->fcursor);
        return -1;
    }
    if (zlen & VZZ_END_BIT) {
        f->end_seen = 1;
        if ((uint64_t)(zlen & ~VZZ_END_BIT) > 2ull * bl)
            log_err(VZZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)o,
                    (unsigned long long)f->fcursor, zlen);
        else
            log_dbg(VZZ_TAG, "offset=%llu foffset=%llu last_file_off ret=0\n", (unsigned long long)o,
                    (unsigned long long)f->fcursor);
        vzz_records_end(f, o, f->fcursor);
        return -1;
    }
    // A zero length marks a block that holds no data. The cursors move past it before the error is
    // returned, so a caller reading with -1 gets the next block on its next call.
    if (zlen == 0) {
        log_dbg(VZZ_TAG, "zlen==0 bad block\n");
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "bad block at data offset %llu", (unsigned long long)o);
        f->dcursor += dlen;
        f->fcursor += vzz_rec_size(0);
        return -1;
    }
    // The cursors stay put here, because a length that cannot be believed does not tell where the
    // next record starts.
    if ((uint64_t)zlen > 2ull * bl) {
        log_dbg(VZZ_TAG, "offset=%llu foffset=%llu zlen=0x%x baby_error\n", (unsigned long long)o,
                (unsigned long long)f->fcursor, zlen);
        vzz_bad_word(f, zlen, f->fcursor);
        return -1;
    }
    if ((uint64_t)zlen > 2ull * cap) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "packed block of %u bytes does not fit room for %u", zlen, 2 * cap);
        return -1;
    }
    errno = 0;
    ssize_t n = vzz_file_pread(f, buf, zlen, f->fcursor + 4);
    if (n < 0) {
        vzz_os_error(f, errno, "read block");
        return -1;
    }
    uint64_t next = f->fcursor + vzz_rec_size(zlen);
    // The record's bounds are known even though its bytes are missing, so the cursors step over it
    // as for a bad block. A read that fails outright leaves them in place and can be retried.
    if (n < (ssize_t)zlen) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "block at data offset %llu cut short", (unsigned long long)o);
        f->dcursor += dlen;
        f->fcursor = next;
        return -1;
    }
    *packed_len = (int32_t)zlen;
    f->dcursor += dlen;
    f->fcursor = next;
    return (int)dlen;
}

int vzz_preadz(vzz_file *f, int64_t off, void *buf, uint32_t cap, int32_t *packed_len)
{
    return vzz_preadz_imp(f, off, buf, cap, packed_len);
}

// Gives one unpacked block, with off at the block's start, and returns its length, 0 at the end or
// -1. A whole-block read unpacks straight into the caller's memory; vzz_pread passes block_buf
// when it needs only part of a block.
int vzz_pread_block(vzz_file *f, uint64_t off, void *dst, uint32_t cap)
{
    if (vzz_pack_init(f) != 0)
        return -1;
    // The held tail starts on a block boundary, at the data length less the held bytes, and is
    // served from memory since it has no record.
    if (f->tail_len && off == (uint64_t)f->head.file_len - f->tail_len) {
        if (f->tail_len > cap) {
            ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "room for %u bytes, the block holds %u", cap, f->tail_len);
            return -1;
        }
        memmove(dst, f->tail_buf, f->tail_len);
        return (int)f->tail_len;
    }
    if (dst == f->block_buf) {
        if (f->mem_valid && f->mem_off == off)
            return (int)f->mem_len;
        // The buffer is about to be overwritten. A failed unpack may leave it half filled, so it
        // counts as valid again only after the length has been checked.
        f->mem_valid = 0;
    }
    int32_t zlen = 0;
    int n = vzz_preadz_imp(f, (int64_t)off, f->pack_buf, f->head.block_len, &zlen);
    if (n <= 0)
        return n;
    if ((uint32_t)n > cap) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "room for %u bytes, the block holds %d", cap, n);
        return -1;
    }
    // Exactly the block's length, never more: a block that unpacks to any
    // other length is damaged.
    int32_t r = sdcomp_unpack(&f->codec, f->pack_buf, zlen, dst, n);
    if (r != n) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "block at data offset %llu does not unpack (%d of %d bytes)",
                 (unsigned long long)off, (int)r, n);
        return -1;
    }
    if (dst == f->block_buf) {
        f->mem_valid = 1;
        f->mem_off = off;
        f->mem_len = (uint32_t)n;
    }
    return n;
}

// Reads any range, block by block, and returns the bytes copied. It can be short at the end of the
// image or before a block that fails, and is -1 only when nothing was copied.
int vzz_pread(vzz_file *f, int64_t off, void *buf, uint32_t len)
{
    if (vzz_wpack_flush(f) != 0)
        return -1;
    if (off == -1)
        off = (int64_t)f->cur_off;
    if (off < 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    const uint64_t flen = (uint64_t)f->head.file_len;
    if ((uint64_t)off >= flen || len == 0)
        return 0;
    // Compared by subtraction, so that offset plus length cannot overflow.
    if ((uint64_t)len > flen - (uint64_t)off)
        len = (uint32_t)(flen - (uint64_t)off);
    if (vzz_pack_init(f) != 0)
        return -1;
    const uint32_t bl = f->head.block_len;
    auto *out = static_cast<uint8_t *>(buf);
    uint64_t o = (uint64_t)off;
    uint32_t done = 0;
    while (done < len) {
        // With blocks of 4096, a read of 5000 bytes at 6000 takes 2192 bytes from offset 1904 of
        // the block at 4096, then the first 2808 of the block at 8192. Both are partial, so both
        // go through block_buf.
        uint64_t bstart = o - o % bl;
        uint32_t in = (uint32_t)(o - bstart);
        uint32_t blen = flen - bstart < bl ? (uint32_t)(flen - bstart) : bl;
        uint32_t want = blen - in < len - done ? blen - in : len - done;
        int r;
        if (in == 0 && want == blen) {
            r = vzz_pread_block(f, bstart, out + done, want);
        } else {
            r = vzz_pread_block(f, bstart, f->block_buf, bl);
            if (r > 0) {
                uint32_t avail = (uint32_t)r > in ? (uint32_t)r - in : 0;
                if (want > avail)
                    want = avail;
                memcpy(out + done, f->block_buf + in, want);
                r = (int)want;
            }
        }
        // Bytes already copied are a short read; the failing block fails
        // the next read on its own.
        if (r < 0) {
            if (done == 0)
                return -1;
            break;
        }
        if (r == 0)
            break;
        done += (uint32_t)r;
        o += (uint32_t)r;
        if ((uint32_t)r < want)
            break;
    }
    // A read at an explicit offset moves the kept offset too, so a following read with -1
    // continues after it.
    f->cur_off = (uint64_t)off + done;
    return (int)done;
}

// ---- appending ----

static int vzz_write_head(vzz_file *f)
{
    uint8_t b[VZZ_HEAD_SIZE];
    vzz_head h = f->head;
    // The head first goes out with length 0 because no record exists yet; the real length is
    // written later by vzz_update_len_imp. Only the copy is changed, as the handle's length
    // already counts data accepted but not yet written.
    h.file_len = 0;
    h.off_cache = 0;
    vzz_head_encode(&h, f->order, b);
    errno = 0;
    if (vzz_write_at(f, b, sizeof b, 0) != 0) {
        // errno is saved before the truncate can change it. Cutting the file back to empty leaves
        // a new image rather than a partial head, and head_pending stays set, so the next append
        // tries again.
        int eno = errno;
        os_file_ftruncate(f->file, 0);
        vzz_os_error(f, eno, "write head");
        return -1;
    }
    f->head.off_cache = 0;
    f->head_pending = 0;
    f->write_pos = VZZ_REC_START;
    f->tail_fixed = 1;
    f->known_count = 0;
    write_cache_info_close(&f->woff);
    f->woff_open = 0;
    return 0;
}

// Must succeed before a record is committed. It writes the missing head of a new image or clears
// an existing image's tail once, then opens the side file if it is closed.
int vzz_prepare_append(vzz_file *f)
{
    if (f->head_pending) {
        if (vzz_write_head(f) != 0)
            return -1;
    } else if (!f->tail_fixed) {
        if (vzz_off_cache_fix_del(f) != 0)
            return -1;
    }
    if (!f->woff_open && vzz_woff_open(f) != 0) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "side file [%s] cannot be written", f->woff_name);
        return -1;
    }
    return 0;
}

// Stores the length in the image's byte order. Returns 1 on success and 0 on failure, the reverse
// of most helpers here, with the error put in the errp the caller passes.
static int vzz_update_len_imp(vzz_file *f, int64_t len, errp_rec *errp)
{
    uint8_t b[8];
    mem_set_u64(f->order, b, 0, (uint64_t)len);
    errno = 0;
    if (vzz_write_at(f, b, sizeof b, VZZ_H_FILE_LEN) != 0) {
        log_dbg(VZZ_TAG, "os_file_pwrit 8 error\n");
        vzz_errp_os(errp, errno, "write data length");
        return 0;
    }
    return 1;
}

// Writes one record at write_pos and advances the handle's counters only when everything
// succeeded. Records must be committed in data order, since a block's offset is simply the length
// committed before it.
int vzz_commit_record(vzz_file *f, const void *packed, int32_t zlen, uint32_t len, errp_rec *errp)
{
    const uint32_t bl = f->head.block_len;
    uint8_t lead[4], tail[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The second copy of the length must end the record on a multiple of 4. For zlen 5 the pad is
    // 3, the last piece is 7 bytes and the record 4 + 5 + 7 = 16, as vzz_rec_size says; for zlen 8
    // the pad is 0.
    uint32_t pad = (4 - (uint32_t)zlen % 4) % 4;
    mem_set_u32(f->order, lead, 0, (uint32_t)zlen);
    mem_set_u32(f->order, tail, (int32_t)pad, (uint32_t)zlen);
    struct iovec iov[3] = {{lead, 4}, {const_cast<void *>(packed), (size_t)zlen}, {tail, pad + 4}};
    const uint64_t at = f->write_pos;
    const uint64_t data_off = (uint64_t)f->commit_len;
    errno = 0;
    int bad = vzz_writev_at(f, iov, 3, at) != 0 ? errno : 0;
    // A short last block ends the image: its length goes into the head at once.
    if (bad == 0 && len < bl && !vzz_update_len_imp(f, f->commit_len + len, errp))
        bad = -1;
    if (bad != 0) {
        // Removes whatever part of the record was written, so the file again ends at the last
        // whole record and the next attempt starts at the same place.
        os_file_ftruncate(f->file, (int64_t)at);
        if (bad > 0)
            vzz_errp_os(errp, bad, "write block");
        return -1;
    }
    f->commit_len += len;
    f->write_pos = at + vzz_rec_size((uint32_t)zlen);
    if (len < bl) {
        f->read_only = 1;
        f->len_dirty = 0;
    } else {
        // For full blocks the head is left behind on purpose of cost to none: the length goes out
        // at the next vzz_update_len, vzz_sync or vzz_close.
        f->len_dirty = 1;
    }
    uint64_t stride = vzz_stride(f);
    // Keeps one position per stride, without gaps: entry n, counted from 1, stands for data offset
    // n * stride. With two entries kept, only the block at 3 * stride is added. Offset 0 needs no
    // entry, its record being at VZZ_REC_START.
    if (data_off != 0 && stride != 0 && data_off % stride == 0 && data_off / stride == (uint64_t)f->known_count + 1) {
        vzz_known_add(f, at);
        if (f->woff_open)
            write_cache_info_set(&f->woff, data_off, at);
    }
    return 0;
}

// The direct way to append, without the packing threads. Both callers flush those first, otherwise
// this record would overtake older blocks.
int vzz_append_record(vzz_file *f, const void *packed, int32_t zlen, uint32_t len)
{
    if (vzz_prepare_append(f) != 0 || vzz_commit_record(f, packed, zlen, len, f->errp) != 0)
        return -1;
    return (int)len;
}

// The tests shared by both write calls. An offset must be -1 or exactly the accepted length, held
// tail included, because the image only grows at its end.
static int vzz_append_check(vzz_file *f, int64_t off, uint32_t len)
{
    // A new image nobody gave a block length (no pack negotiation) takes
    // the length of its first block.
    if (f->head.block_len == 0 && f->is_new && !vzz_has_data(f) && len > 0 && len < VZZ_BLOCK_LEN_SET_MAX &&
        vzz_is_writable(f))
        vzz_set_block_len(f, len);
    // Blocks are packed after their write call has returned, so an earlier failure shows up at the
    // next append.
    if (vzz_wpack_failed(f) != 0)
        return -1;
    if (!vzz_is_writable(f)) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "opened read-only");
        return -1;
    }
    if (f->damaged) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "the records do not end where the image says: nothing is appended");
        return -1;
    }
    if (f->read_only) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "the image ended with a short block");
        return -1;
    }
    if (off != -1 && off != f->head.file_len) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    const uint32_t bl = f->head.block_len;
    if (bl == 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "block length not set");
        return -1;
    }
    if (len > bl) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "%u bytes, the image's blocks hold %u", len, bl);
        return -1;
    }
    return 0;
}

// Appends a block that is already packed, len being its unpacked size. A packed_len of 0 means the
// data is plain and goes through vzz_pwrite.
int vzz_pwritez(vzz_file *f, int64_t off, const void *data, uint32_t len, int32_t packed_len)
{
    if (packed_len == 0)
        return vzz_pwrite(f, off, data, len);
    if (vzz_append_check(f, off, len) != 0)
        return -1;
    if (len == 0)
        return 0;
    const uint32_t bl = f->head.block_len;
    // A record has to start on a block boundary, and the held bytes are the beginning of an
    // unfinished block.
    if (f->tail_len != 0) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "a packed block after %u bytes of a block", f->tail_len);
        return -1;
    }
    if (packed_len < 0 || (uint64_t)packed_len > 2ull * bl) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "packed length %d out of range", (int)packed_len);
        return -1;
    }
    if (vzz_pack_init(f) != 0)
        return -1;
    // A packed block is taken as it is only when it holds what it claims:
    // otherwise a damaged source block would be copied on unnoticed.
    f->mem_valid = 0;
    if (sdcomp_unpack(&f->codec, data, packed_len, f->block_buf, (int32_t)len) != (int32_t)len) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "packed block does not unpack to its %u bytes", len);
        return -1;
    }
    // Flushing comes after the checks and before the append, so that blocks still in flight get
    // their records first.
    if (vzz_wpack_flush(f) != 0 || vzz_append_record(f, data, packed_len, len) < 0)
        return -1;
    f->head.file_len += len;
    f->cur_off = (uint64_t)f->head.file_len;
    return (int)len;
}

// One block of data (full, or the short last one) packed and appended, on
// the packing threads when it is full and they run.
static int vzz_put_block(vzz_file *f, const void *data, uint32_t len)
{
    // A short block never goes to the threads: it ends the image, so every earlier block must be
    // on disk before it.
    if (len == f->head.block_len && vzz_wpack_ready(f))
        return vzz_wpack_put(f, data, len);
    if (vzz_wpack_flush(f) != 0)
        return -1;
    // The codec may use up to twice the data length, which fits pack_buf because len is at most a
    // block.
    int32_t zlen = sdcomp_pack(&f->codec, data, (int32_t)len, f->pack_buf, (int32_t)(2 * len));
    if (zlen <= 0) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "block of %u bytes does not pack", len);
        return -1;
    }
    return vzz_append_record(f, f->pack_buf, zlen, len) < 0 ? -1 : 0;
}

// Writes the held bytes as a block; when they are short, nothing more can be appended. The data
// length stays as it is, since the bytes were counted when vzz_pwrite accepted them. On failure
// they remain held.
int vzz_tail_flush(vzz_file *f)
{
    if (f->tail_len == 0)
        return 0;
    uint32_t n = f->tail_len;
    if (vzz_put_block(f, f->tail_buf, n) != 0)
        return -1;
    f->tail_len = 0;
    return 0;
}

// Data shorter than a block (a pipe's short read) is held until the block
// is full: only the image's last block may be short, so appending it at
// once would end the image in the middle of a stream.
int vzz_pwrite(vzz_file *f, int64_t off, const void *data, uint32_t len)
{
    if (len == 0)
        return 0;
    // Several blocks in one write (a batched copy) go in block by block.
    if (const uint32_t bl = f->head.block_len; bl != 0 && len > bl) {
        auto *p = static_cast<const uint8_t *>(data);
        uint32_t done = 0;
        while (done < len) {
            uint32_t n = len - done < bl ? len - done : bl;
            int r = vzz_pwrite(f, off == -1 ? -1 : off + done, p + done, n);
            // Once some blocks were accepted their byte count is returned instead of the error, so
            // the caller can go on from there.
            if (r <= 0)
                return done ? (int)done : -1;
            done += (uint32_t)r;
        }
        return (int)done;
    }
    if (vzz_append_check(f, off, len) != 0 || vzz_pack_init(f) != 0)
        return -1;
    const uint32_t bl = f->head.block_len;
    if (f->tail_len == 0 && len == bl) {
        if (vzz_put_block(f, data, len) != 0)
            return -1;
    } else {
        if (f->tail_buf == NULL && (f->tail_buf = static_cast<uint8_t *>(os_malloc(bl))) == NULL) {
            ERRP_SET(f->errp, VERR_NO_MEMORY, NULL);
            return -1;
        }
        auto *p = static_cast<const uint8_t *>(data);
        // Tops up the held block first. With blocks of 4096, 1000 bytes held and 4000 written,
        // 3096 complete the block and the other 904 become the new tail. The rest always fits, as
        // len is at most a block here.
        uint32_t take = bl - f->tail_len < len ? bl - f->tail_len : len;
        memcpy(f->tail_buf + f->tail_len, p, take);
        f->tail_len += take;
        if (f->tail_len == bl) {
            if (vzz_put_block(f, f->tail_buf, bl) != 0) {
                // Takes this call's bytes back out, so a failed write has accepted nothing and the
                // length is still right.
                f->tail_len -= take;
                return -1;
            }
            f->tail_len = len - take;
            memcpy(f->tail_buf, p + take, f->tail_len);
        }
    }
    f->head.file_len += len;
    f->cur_off = (uint64_t)f->head.file_len;
    return (int)len;
}

// With -1 the committed length is stored and the accepted length is kept; any other value replaces
// both and is not compared with the records. Returns 1, or 0 on failure.
int vzz_update_len(vzz_file *f, int64_t len)
{
    if (vzz_wpack_flush(f) != 0)
        return 0;
    if (len != -1)
        f->head.file_len = f->commit_len = len;
    f->len_dirty = 0;
    // No head on disk yet: the length goes out with it.
    if (f->head_pending)
        return 1;
    if (!vzz_update_len_imp(f, f->commit_len, f->errp)) {
        // Marked again so that a later vzz_sync or vzz_close repeats the write.
        f->len_dirty = 1;
        return 0;
    }
    return 1;
}

// Supports only length 0, which empties the image. Returns 1 on success and 0 on failure.
int vzz_truncate(vzz_file *f, int64_t len)
{
    if (len != 0) {
        ERRP_SET(f->errp, VERR_NOT_IMPLEMENTED, NULL);
        return 0;
    }
    if (!vzz_is_writable(f)) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "opened read-only");
        return 0;
    }
    // Blocks in flight are discarded, not written: they belong to the contents being erased and
    // must not land in the emptied file.
    vzz_wpack_drop(f);
    errno = 0;
    if (!os_file_ftruncate(f->file, 0)) {
        vzz_os_error(f, errno, "truncate");
        return 0;
    }
    // An empty file is a new image: the next block writes a head (with a
    // GUID of its own) and starts the side file afresh.
    write_cache_info_close(&f->woff);
    f->woff_open = 0;
    vzz_head_new(f);
    return 1;
}

int vzz_sync(vzz_file *f)
{
    // A file that takes no more blocks still has its last ones to flush.
    if (!vzz_is_writable(f))
        return 1;
    // Records first, then the length that covers them, then one fsync for both. Bytes held in
    // tail_buf stay in memory, because writing them as a short block would end the image.
    if (vzz_wpack_flush(f) != 0)
        return 0;
    if (f->len_dirty && !f->head_pending && vzz_update_len(f, -1) != 1)
        return 0;
    errno = 0;
    if (!os_file_fsync(f->file)) {
        vzz_os_error(f, errno, "fsync");
        return 0;
    }
    return 1;
}
