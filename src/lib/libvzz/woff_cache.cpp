// The offset side file.
#include "libvzz/woff_cache.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libvzz/off_cache.h"

// Keeps a side file of record positions that opens with a GUID tying it to one image. A writer is
// initialised first, either emptying the file or resuming after the entries found there, and then
// takes positions strictly one stride after another. Its entry count decides both which data
// offset is accepted next and where that entry lands, so the file holds no offsets of its own.
// Reading back is independent of the writer state and returns the entries as raw bytes, after the
// length and the GUID have been checked.
#define VZZ_TAG "vzz"

namespace {

// Lengths of 16, 24 or 32 pass; 28 is refused because it ends inside an entry.
bool woff_len_ok(int64_t size) { return size >= WOFF_GUID_LEN && size % 8 == 0; }

}  // namespace

int write_cache_info_init(write_cache_info *w, const char *name, const uint8_t *guid, int32_t order,
                          uint32_t off_blksize, uint32_t block_len, int afresh)
{
    // Cleared before anything can fail, so after an error the file pointer is NULL: storing then
    // returns -1 and closing does nothing.
    memset(w, 0, sizeof *w);
    const uint32_t fresh = OS_O_RDWR | OS_O_CREAT | OS_O_TRUNC;
    os_file *f = os_file_open(name, afresh ? fresh : (uint32_t)OS_O_RDWR);
    if (f == NULL && !afresh)
        f = os_file_open(name, fresh);
    if (f == NULL) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "name=%s error: ", name);
        return -1;
    }
    auto fail = [&]() {
        os_file_close(f);
        return -1;
    };
    int64_t size = os_file_size(f);
    if (size < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_size error: ");
        return fail();
    }
    if (size == 0) {
        if (os_file_pwrit_full(f, guid, WOFF_GUID_LEN, 0) != 0) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_pwrite error: ");
            return fail();
        }
        size = WOFF_GUID_LEN;
    } else {
        if (!woff_len_ok(size)) {
            log_err(VZZ_TAG, "cache_file len=%d error\n", (int)size);
            return fail();
        }
        uint8_t got[WOFF_GUID_LEN];
        if (os_file_pread_full(f, got, sizeof got, 0) != (ssize_t)sizeof got) {
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_pread error: ");
            return fail();
        }
        if (memcmp(got, guid, sizeof got) != 0) {
            log_err(VZZ_TAG, "guid unequal error\n");
            return fail();
        }
    }
    w->file = f;
    // A 40-byte file gives (40 - 16) / 8 = 3 entries, so the next offset accepted is 4 strides.
    w->count = (uint32_t)((size - WOFF_GUID_LEN) / 8);
    w->order = order;
    w->stride = off_cache_stride(off_blksize, block_len);
    log_verb(VZZ_TAG, "ctx->last_idx=%d\n", (int)w->count);
    return 0;
}

int write_cache_info_set(write_cache_info *w, uint64_t off, uint64_t foff)
{
    if (w->file == NULL)
        return -1;
    // Entry i stands for data offset (i + 1) * stride. With 2 entries stored, only 3 * stride is
    // taken, and it goes to byte 16 + 8 * 2 = 32. Other offsets are ignored without an error, so
    // once a boundary is missed the table stops growing.
    if (w->stride == 0 || off != ((uint64_t)w->count + 1) * w->stride)
        return 0;
    uint8_t b[8];
    mem_set_u64(w->order, b, 0, foff);
    // A failed position is only lost, never left as a hole: the count stays
    // and later positions are not stored behind it.
    if (os_file_pwrit_full(w->file, b, sizeof b, WOFF_GUID_LEN + 8 * (int64_t)w->count) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "error: ");
        return -1;
    }
    w->count++;
    return 0;
}

int write_cache_info_close(write_cache_info *w)
{
    if (w->file) {
        os_file_close(w->file);
        w->file = NULL;
    }
    return 0;
}

int write_cache_info_get(const char *name, const uint8_t *guid, uint64_t max_len, void **table, uint32_t *len)
{
    *table = NULL;
    *len = 0;
    os_file *f = os_file_open(name, OS_O_RDONLY);
    if (f == NULL) {
        log_lvl(LOG_L_DBG | LOG_F_ERRNO, VZZ_TAG, "name=%s error: ", name);
        return -1;
    }
    struct closer {
        os_file *f;
        ~closer() { os_file_close(f); }
    } c{f};
    int64_t size = os_file_size(f);
    if (size < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_size error: ");
        return -1;
    }
    if (size == WOFF_GUID_LEN) {
        log_dbg(VZZ_TAG, "no off_cache data\n");
        // Still only the image's own side file counts.
        uint8_t got[WOFF_GUID_LEN];
        if (os_file_pread_full(f, got, sizeof got, 0) != (ssize_t)sizeof got || memcmp(got, guid, sizeof got) != 0)
            return -1;
        return 0;
    }
    // The length test comes first, so the subtractions cannot go negative. The last bound keeps
    // the byte count within a signed 32-bit range.
    if (!woff_len_ok(size) || (uint64_t)(size - WOFF_GUID_LEN) > max_len ||
        (uint64_t)(size - WOFF_GUID_LEN) > 0x7FFFFFF8u) {
        log_err(VZZ_TAG, "cache_file len=%d error\n", (int)size);
        return -1;
    }
    uint8_t got[WOFF_GUID_LEN];
    if (os_file_pread_full(f, got, sizeof got, 0) != (ssize_t)sizeof got) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_pread error: ");
        return -1;
    }
    if (memcmp(got, guid, sizeof got) != 0)
        return -1;
    // The entries stay in the image's byte order; nothing is converted here.
    uint32_t n = (uint32_t)(size - WOFF_GUID_LEN);
    void *t = os_malloc(n);
    if (t == NULL)
        return -1;
    if (os_file_pread_full(f, t, n, WOFF_GUID_LEN) != (ssize_t)n) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "os_file_pread error: ");
        os_free(t);
        return -1;
    }
    *table = t;
    *len = n;
    return 0;
}
