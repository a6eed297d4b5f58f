// Offset tables of a vzz file and the recovery of its records at open.
#include "libvzz/vzz_inter.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_path.h"

// Finds where the records of an image end at open, keeps the position of each stride's first
// record and saves those positions as a trailing table. vzz_recover takes positions from the table
// or the side file, proves the last one, walks the records after it and so settles write_pos, the
// data length and the damaged flag. Positions live in known, where known[j] belongs to data offset
// (j + 1) x stride, until vzz_off_cache_enable moves them into the cache.
// vzz_woff_cache_write_to_file turns the side file into a table at write_pos, which must be
// dropped again before another record goes there.
#define VZZ_TAG "vzz"

uint64_t vzz_stride(const vzz_file *f) { return off_cache_stride(f->head.off_blksize, f->head.block_len); }

// The slot alone tells the data offset, so positions must be added in order and without gaps. Room
// doubles from 64 entries; when it cannot grow, the list stays as it was.
int vzz_known_add(vzz_file *f, uint64_t foff)
{
    if (f->known_count == f->known_size) {
        uint32_t n = f->known_size ? f->known_size * 2 : 64;
        auto *k = static_cast<uint64_t *>(os_realloc(f->known, (size_t)n * sizeof(uint64_t)));
        if (k == NULL)
            return -1;  // positions only shorten walks
        f->known = k;
        f->known_size = n;
    }
    f->known[f->known_count++] = foff;
    return 0;
}

void vzz_nearest(vzz_file *f, uint64_t off, off_cache_entry *out)
{
    out->off = out->foff = 0;
    if (f->cache_loaded) {
        off_cache_get(&f->cache, off, out);
        return;
    }
    uint64_t stride = vzz_stride(f);
    if (f->known_count == 0 || stride == 0)
        return;
    // With an 8 MiB stride, offset 20 MiB gives j = 2 and known[1], the record at 16 MiB. With
    // only one position known, j drops to 1 and the answer is known[0] at 8 MiB.
    uint64_t j = off / stride;
    if (j > f->known_count)
        j = f->known_count;
    if (j >= 1) {
        out->off = j * stride;
        out->foff = f->known[j - 1];
    }
}

static int vzz_read_u32(vzz_file *f, uint64_t at, uint32_t *w, const char *what)
{
    uint8_t b[4];
    errno = 0;
    ssize_t n = vzz_file_pread(f, b, sizeof b, at);
    if (n != (ssize_t)sizeof b) {
        // A short read need not set errno, so only a negative result passes it on.
        vzz_os_error(f, n < 0 ? errno : 0, what);
        return -1;
    }
    *w = mem_get_u32(f->order, b, 0);
    return 0;
}

// ---- trailing table ----

int vzz_table_check(vzz_file *f, uint64_t at, uint64_t fsize, uint32_t *tlen)
{
    *tlen = 0;
    // A table must fill the file from at to its end: a word, the positions, the same word again.
    // Two positions make a length of 16, words of 0x80000010 and 24 bytes in all. The result is -2
    // when the bytes are no such table and -1 when they could not be read; vzz_known_load falls
    // back to walking only on -2.
    if (at < VZZ_REC_START || at % 4 != 0 || at + 8 >= fsize) {
        log_dbg(VZZ_TAG, "off_cache=%llu error\n", (unsigned long long)at);
        return -2;
    }
    if ((fsize - at - 8) % 8 != 0) {
        log_dbg(VZZ_TAG, "off_cache=%llu error2\n", (unsigned long long)at);
        return -2;
    }
    uint32_t w0 = 0, w1 = 0;
    if (vzz_read_u32(f, at, &w0, "read offset table") != 0 || vzz_read_u32(f, fsize - 4, &w1, "read offset table") != 0)
        return -1;
    if (w0 != w1) {
        log_dbg(VZZ_TAG, "off_cache tlen=%x != tlen1=%x\n", w0, w1);
        return -2;
    }
    if (!(w0 & VZZ_END_BIT)) {
        log_dbg(VZZ_TAG, "off cache len data error\n");
        return -2;
    }
    uint32_t len = w0 & ~VZZ_END_BIT;
    if (len < 8 || len > VZZ_TABLE_MAX || len % 8 != 0) {
        log_dbg(VZZ_TAG, "tlen=%u off cache len data error2\n", len);
        return -2;
    }
    if ((uint64_t)len != fsize - at - 8) {
        log_dbg(VZZ_TAG, "len=%u tlen=%u off cache len data error3\n", (unsigned)(fsize - at - 8), len);
        return -2;
    }
    *tlen = len;
    return 0;
}

// Hands back the positions that follow the leading word; the caller frees them.
static int vzz_table_read(vzz_file *f, uint64_t at, uint32_t len, uint8_t **out)
{
    *out = static_cast<uint8_t *>(os_malloc(len));
    if (*out == NULL) {
        ERRP_SET(f->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    errno = 0;
    ssize_t n = vzz_file_pread(f, *out, len, at + 4);
    if (n != (ssize_t)len) {
        vzz_os_error(f, n < 0 ? errno : 0, "read offset table");
        os_free(*out);
        *out = NULL;
        return -1;
    }
    return 0;
}

int vzz_has_off_cache(vzz_file *f) { return f->head.off_cache != 0; }

// Runs the table on disk through the cache in the given mode, after checking it against the file's
// present size. -1 is a failed read or allocation; -2 is a missing table or cache, a bad table or
// a mismatch.
int vzz_off_cache_file(vzz_file *f, int mode)
{
    if (f->head.off_cache == 0 || !f->cache_loaded)
        return -2;
    errno = 0;
    int64_t fsize = os_file_size(f->file);
    if (fsize < 0) {
        vzz_os_error(f, errno, "file size");
        return -1;
    }
    uint32_t tlen = 0;
    int r = vzz_table_check(f, (uint64_t)f->head.off_cache, (uint64_t)fsize, &tlen);
    if (r != 0)
        return r;
    uint8_t *t = NULL;
    if (vzz_table_read(f, (uint64_t)f->head.off_cache, tlen, &t) != 0)
        return -1;
    r = off_cache_set_buf(&f->cache, mode, f->order, t, tlen);
    os_free(t);
    return r == 0 ? 0 : -2;
}

int vzz_off_cache_verify(vzz_file *f) { return vzz_has_off_cache(f) ? vzz_off_cache_file(f, OFF_CACHE_COMPARE) : 0; }

int vzz_off_cache_write(vzz_file *f, const void *table, uint32_t len)
{
    if (len == 0 || len % 8 != 0 || len > VZZ_TABLE_MAX) {
        ERRP_SET(f->errp, VERR_INVALID_PARAMETER, "offset table of %u bytes", len);
        return -1;
    }
    // The table goes where the records end, so that a walk from the head
    // meets it.
    uint64_t at = f->write_pos;
    uint32_t word = VZZ_END_BIT + len;
    auto *b = static_cast<uint8_t *>(os_malloc((size_t)len + 8));
    if (b == NULL) {
        ERRP_SET(f->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    mem_set_u32(f->order, b, 0, word);
    memcpy(b + 4, table, len);
    mem_set_u32(f->order, b, (int32_t)len + 4, word);
    errno = 0;
    int r = vzz_write_at(f, b, (size_t)len + 8, at);
    int eno = errno;
    os_free(b);
    if (r != 0 || !os_file_ftruncate(f->file, (int64_t)(at + len + 8))) {
        vzz_os_error(f, r != 0 ? eno : errno, "write offset table");
        return -1;
    }
    // The head names the table only once its bytes are written and the file is cut to end with it;
    // a failure before this leaves the head's field as it was.
    uint8_t h[8];
    mem_set_u64(f->order, h, 0, at);
    if (vzz_write_at(f, h, sizeof h, VZZ_H_OFF_CACHE) != 0) {
        vzz_os_error(f, errno, "write offset table position");
        return -1;
    }
    // write_pos stays where it is: the table is no record, and the next block takes its place.
    f->head.off_cache = (int64_t)at;
    f->table_len = len;
    // A later block drops this table again.
    f->tail_fixed = 0;
    return 0;
}

int vzz_off_cache_store(vzz_file *f)
{
    if (!f->cache_loaded || f->cache.filled < 2)
        return 0;
    // Entry 0 has no slot in the table: 5 settled entries store 4 positions, 32 bytes.
    uint32_t len = (uint32_t)(f->cache.filled - 1) * 8;
    void *t = os_malloc(len);
    if (t == NULL) {
        ERRP_SET(f->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    int64_t filled = f->cache.filled;
    int r = off_cache_set_buf(&f->cache, OFF_CACHE_STORE, f->order, t, len);
    f->cache.filled = filled;
    if (r == 0)
        r = vzz_off_cache_write(f, t, len);
    os_free(t);
    return r == 0 ? 0 : -1;
}

// Makes write_pos the end of the file by removing whatever follows it. The head's field is cleared
// before the cut, so a failure in between leaves unused bytes rather than a head that names a
// table already gone.
int vzz_off_cache_fix_del(vzz_file *f)
{
    if (!vzz_is_writable(f)) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "opened read-only");
        return -1;
    }
    if (f->head.off_cache != 0) {
        uint8_t zero[8] = {};
        errno = 0;
        if (vzz_write_at(f, zero, sizeof zero, VZZ_H_OFF_CACHE) != 0) {
            vzz_os_error(f, errno, "clear offset table position");
            return -1;
        }
        f->head.off_cache = 0;
        f->table_len = 0;
    }
    errno = 0;
    int64_t size = os_file_size(f->file);
    if (size < 0) {
        vzz_os_error(f, errno, "file size");
        return -1;
    }
    if ((uint64_t)size > f->write_pos && !os_file_ftruncate(f->file, (int64_t)f->write_pos)) {
        int eno = errno;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, VZZ_TAG, "truncate error: ");
        vzz_os_error(f, eno, "truncate");
        return -1;
    }
    f->tail_fixed = 1;
    return 0;
}

// ---- side file ----

int vzz_woff_open(vzz_file *f)
{
    if (write_cache_info_init(&f->woff, f->woff_name, f->head.guid, f->order, f->head.off_blksize,
                              f->head.block_len, 1) != 0)
        return -1;
    // Replays the positions already known, in stride order, so the side file holds the whole list
    // and not just the strides still to be written.
    uint64_t stride = vzz_stride(f);
    for (uint32_t j = 0; j < f->known_count; j++)
        write_cache_info_set(&f->woff, (uint64_t)(j + 1) * stride, f->known[j]);
    f->woff_open = 1;
    return 0;
}

// The steps build on each other: blocks in flight must land before write_pos is final, the old
// table must go before a new one takes its place, and the side file is closed before it is read
// back.
int vzz_woff_cache_write_to_file(vzz_file *f)
{
    log_verb(VZZ_TAG, "==>\n");
    if (!vzz_is_writable(f) || f->damaged) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "the image takes no table");
        return -1;
    }
    if (vzz_update_len(f, -1) != 1)  // also appends every block still in flight
        return -1;
    if (f->head_pending)
        return 0;  // not one block: the file is still an empty, new image
    if (!f->tail_fixed && vzz_off_cache_fix_del(f) != 0)
        return -1;
    if (!f->woff_open && vzz_woff_open(f) != 0) {
        ERRP_SET(f->errp, VERR_WRITE_PROTECT, "side file [%s] cannot be written", f->woff_name);
        return -1;
    }
    write_cache_info_close(&f->woff);
    f->woff_open = 0;
    void *t = NULL;
    uint32_t len = 0;
    // Each position takes 8 bytes and stands for a record whose two length words alone take 8, so
    // a valid list cannot outgrow the records. With write_pos 1100, the 1036 bytes of records
    // allow 1032.
    uint64_t max = (f->write_pos - VZZ_REC_START) / 8 * 8;
    if (write_cache_info_get(f->woff_name, f->head.guid, max, &t, &len) != 0) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "side file [%s] cannot be read back", f->woff_name);
        return -1;
    }
    // Without positions no table is written, yet the sync and the removal still follow.
    int r = len ? vzz_off_cache_write(f, t, len) : 0;
    os_free(t);
    if (r != 0)
        return -1;
    // The side file is the only other copy of the positions: it goes only
    // once the table is on the disk.
    errno = 0;
    if (!os_file_fsync(f->file)) {
        vzz_os_error(f, errno, "fsync");
        return -1;
    }
    os_remove(f->woff_name);
    return 0;
}

// Reads and discards the block at each settled entry's data offset, starting with offset 0; a
// failed read is logged and the loop goes on.
int vzz_off_cache_test(vzz_file *f)
{
    if (f->head.block_len == 0)
        return 0;
    auto *buf = static_cast<uint8_t *>(safe_malloc((size_t)f->head.block_len * 2));
    log_dbg(VZZ_TAG, "count=%d\n", (int)f->cache.filled);
    int r = 0;
    for (int64_t i = 0; i < f->cache.filled; i++) {
        const off_cache_entry *e = &f->cache.entries[i];
        log_dbg(VZZ_TAG, "off=%llu foff=%llu\n", (unsigned long long)e->off, (unsigned long long)e->foff);
        r = vzz_pread_block(f, e->off, buf, f->head.block_len);
        if (r < 0)
            log_dbg(VZZ_TAG, "read errno=%d error:%s\n", f->errp->code, errp_msg(f->errp));
    }
    os_free(buf);
    return r;
}

// ---- open-time recovery ----

namespace {

// Why a walk stopped, in order: exactly at the end of the file; at an end-bit word or the table
// the head names; at a zero word past the data length; at a length or data offset out of range; at
// a record that runs past the file or whose trailing word differs.
enum walk_end { END_EOF, END_MARK, END_ZERO, END_BAD, END_TORN };

// nrec counts only the records of this walk, not those before its start, and last_pos and
// last_zlen mean nothing while it is 0. data grows by a full block per record, so it is an upper
// bound when the last block is short.
struct walk_state {
    uint64_t data;  // data offset of the record at pos
    uint64_t pos;
    uint64_t nrec;
    uint64_t last_pos;
    uint32_t last_zlen;
    walk_end end;
};

// The positions of a table or side file that can be trusted: each a whole
// record after the one before, its two length words alike. The longest
// valid prefix.
uint32_t vzz_list_valid(vzz_file *f, const uint8_t *t, uint32_t n, uint64_t limit)
{
    // Starting from the first record's position refuses that position too, since a list begins one
    // stride later. The blocks between two entries are not counted here; vzz_known_check_last does
    // that for the last entry.
    uint64_t prev = VZZ_REC_START;
    const uint64_t bl2 = 2ull * f->head.block_len;
    for (uint32_t j = 0; j < n; j++) {
        uint64_t pos = mem_get_u64(f->order, t, (int32_t)(8 * j));
        uint8_t b[4];
        if (pos <= prev || pos % 4 != 0 || pos + 8 > limit || vzz_file_pread(f, b, 4, pos) != 4)
            return j;
        uint32_t w = mem_get_u32(f->order, b, 0);
        if (w == 0 || (w & VZZ_END_BIT) || w > bl2 || pos + vzz_rec_size(w) > limit)
            return j;
        if (vzz_file_pread(f, b, 4, pos + vzz_rec_size(w) - 4) != 4 || mem_get_u32(f->order, b, 0) != w)
            return j;
        prev = pos;
    }
    return n;
}

// The positions from the trailing table or the side file, whichever holds
// more that can be trusted.
int vzz_known_load(vzz_file *f, uint64_t fsize)
{
    const uint64_t max_len = (fsize - VZZ_REC_START) / 8 * 8;
    uint8_t *tab = NULL;
    uint32_t tab_n = 0;
    uint64_t limit = fsize;
    f->table_len = 0;
    if (f->head.off_cache != 0) {
        uint32_t tlen = 0;
        int r = vzz_table_check(f, (uint64_t)f->head.off_cache, fsize, &tlen);
        if (r == -1)
            return -1;
        if (r == 0) {
            if (vzz_table_read(f, (uint64_t)f->head.off_cache, tlen, &tab) != 0)
                return -1;
            f->table_len = tlen;
            limit = (uint64_t)f->head.off_cache;
            tab_n = vzz_list_valid(f, tab, tlen / 8, limit);
        } else {
            log_warn(VZZ_TAG, "offset table at %lld is not valid: the blocks are walked instead\n",
                     (long long)f->head.off_cache);
        }
    }
    void *side = NULL;
    uint32_t side_len = 0, side_n = 0;
    if (write_cache_info_get(f->woff_name, f->head.guid, max_len, &side, &side_len) == 0 && side_len)
        side_n = vzz_list_valid(f, static_cast<uint8_t *>(side), side_len / 8, limit);
    // The lists are not merged: the one with more valid positions is used, the table on a tie.
    const uint8_t *use = side_n > tab_n ? static_cast<uint8_t *>(side) : tab;
    uint32_t n = side_n > tab_n ? side_n : tab_n;
    int r = 0;
    for (uint32_t j = 0; j < n && r == 0; j++)
        r = vzz_known_add(f, mem_get_u64(f->order, use, (int32_t)(8 * j)));
    os_free(tab);
    os_free(side);
    // Running out of memory is no failure here: with no positions, the walk starts at the first
    // record.
    if (r != 0)
        f->known_count = 0;
    return 0;
}

// The end of the records is found from the last position known: that one
// must be right, or a wrong length and torn bytes would pass for data. It is
// checked by walking one stride to it from the position before (or the
// first record); a position that does not hold is dropped with all after it.
int vzz_known_check_last(vzz_file *f, uint64_t fsize)
{
    // steps is the number of records in a stride, 2 for 4 MiB blocks and an 8 MiB stride. With
    // three positions known, two records from known[1] must end exactly at known[2]; otherwise
    // known[2] is dropped and known[1] is tried from known[0].
    const uint64_t bl = f->head.block_len, steps = vzz_stride(f) / bl;
    while (f->known_count > 0) {
        uint64_t pos = f->known_count >= 2 ? f->known[f->known_count - 2] : VZZ_REC_START;
        uint64_t k = 0;
        for (; k < steps && pos + 4 <= fsize; k++) {
            uint32_t z = 0;
            if (vzz_read_u32(f, pos, &z, "read block length") != 0)
                return -1;
            if (z == 0 || (z & VZZ_END_BIT) || (uint64_t)z > 2 * bl || pos + vzz_rec_size(z) > fsize)
                break;
            pos += vzz_rec_size(z);
        }
        if (k == steps && pos == f->known[f->known_count - 1])
            return 0;
        log_warn(VZZ_TAG, "position %u of the offset table is wrong: dropped\n", f->known_count);
        f->known_count--;
    }
    return 0;
}

// Goes from record to record by their leading length words, from the last known position or the
// first record. Stopping is not an error: the reason goes into w->end, and -1 is left for failed
// reads. Trailing words are not looked at here.
int vzz_walk(vzz_file *f, uint64_t fsize, walk_state *w)
{
    const uint32_t bl = f->head.block_len;
    const uint64_t stride = vzz_stride(f);
    const uint64_t flen = (uint64_t)f->head.file_len;
    w->data = (uint64_t)f->known_count * stride;
    w->pos = f->known_count ? f->known[f->known_count - 1] : VZZ_REC_START;
    w->nrec = 0;
    for (;;) {
        if (w->pos == fsize) {
            w->end = END_EOF;
            return 0;
        }
        if (w->pos + 4 > fsize) {
            w->end = END_TORN;
            return 0;
        }
        // Past the data length, the table the head names ends the records
        // even where its first word is damaged.
        if (w->data >= flen && f->head.off_cache != 0 && w->pos == (uint64_t)f->head.off_cache) {
            w->end = END_MARK;
            return 0;
        }
        uint32_t z = 0;
        if (vzz_read_u32(f, w->pos, &z, "read block length") != 0)
            return -1;
        if (z & VZZ_END_BIT) {
            w->end = END_MARK;
            return 0;
        }
        // Past the data length a zero word is space never written, not a
        // bad block: nothing of this system writes those.
        if (z == 0 && w->data >= flen) {
            w->end = END_ZERO;
            return 0;
        }
        // A zero word inside the data length passes this test and is stepped over as a record
        // without packed bytes, so it still counts as one block of data. The second test keeps
        // data within int64_t.
        if ((uint64_t)z > 2ull * bl || w->data > (uint64_t)INT64_MAX - bl) {
            w->end = END_BAD;
            return 0;
        }
        uint64_t rs = vzz_rec_size(z);
        if (w->pos + rs > fsize) {
            w->end = END_TORN;
            return 0;
        }
        // Adds only the next missing stride point. With 8 MiB strides and two positions known, the
        // walk starts at 16 MiB, which is not added twice, and 24 MiB gives 3 = 2 + 1. If an
        // addition fails, later points no longer match, so the list gets no gap.
        if (w->data != 0 && w->data % stride == 0 && w->data / stride == (uint64_t)f->known_count + 1)
            vzz_known_add(f, w->pos);
        w->last_pos = w->pos;
        w->last_zlen = z;
        w->nrec++;
        w->data += bl;
        w->pos += rs;
    }
}

// A record cut by an interrupted append has no trailing word to match.
int vzz_walk_check_last(vzz_file *f, walk_state *w)
{
    if (w->nrec == 0)
        return 0;
    uint32_t t = 0;
    if (vzz_read_u32(f, w->last_pos + vzz_rec_size(w->last_zlen) - 4, &t, "read block length") != 0)
        return -1;
    if (t == w->last_zlen)
        return 0;
    log_warn(VZZ_TAG, "block record at %llu is cut: dropped from the end\n", (unsigned long long)w->last_pos);
    // The end moves back to where the cut record began. Positions at or past it go too, because a
    // later append may put another record there.
    w->pos = w->last_pos;
    w->data -= f->head.block_len;
    w->nrec--;
    w->end = END_TORN;
    while (f->known_count && f->known[f->known_count - 1] >= w->pos)
        f->known_count--;
    return 0;
}

// Data length of the last record, unpacked; a whole block when it does not
// unpack (its reads then report the damage).
uint32_t vzz_last_len(vzz_file *f, const walk_state *w)
{
    const uint32_t bl = f->head.block_len;
    if (w->nrec == 0 || vzz_pack_init(f) != 0)
        return bl;
    // The walk lets no length above twice the block length through, which is what pack_buf holds.
    if (vzz_file_pread(f, f->pack_buf, w->last_zlen, w->last_pos + 4) != (ssize_t)w->last_zlen)
        return bl;
    int32_t n = sdcomp_unpack(&f->codec, f->pack_buf, (int32_t)w->last_zlen, f->block_buf, (int32_t)bl);
    return n > 0 ? (uint32_t)n : bl;
}

}  // namespace

// Positions must be proved before the walk starts from the last of them, and a cut record must be
// dropped before write_pos and the length are taken. Damage still returns 0, with damaged set to
// stop appends; -1 means that a read or an allocation failed.
int vzz_recover(vzz_file *f, uint64_t fsize)
{
    if (vzz_known_load(f, fsize) != 0)
        return -1;
    walk_state w = {};
    if (vzz_known_check_last(f, fsize) != 0 || vzz_walk(f, fsize, &w) != 0 || vzz_walk_check_last(f, &w) != 0)
        return -1;
    const uint32_t bl = f->head.block_len;
    const uint64_t tail = fsize - w.pos;
    bool ok_tail = w.end == END_EOF;
    if (w.end == END_MARK) {
        uint32_t tlen = 0;
        int r = vzz_table_check(f, w.pos, fsize, &tlen);
        if (r == -1)
            return -1;
        ok_tail = r == 0;
    }
    // A cut record is shorter than any whole one; more than that after the
    // records is damage that an append must not cut away.
    if (!ok_tail && tail > 8 + 2ull * bl) {
        log_warn(VZZ_TAG, "%llu bytes after the last block at %llu are no block: nothing is appended\n",
                 (unsigned long long)tail, (unsigned long long)w.pos);
        f->damaged = 1;
    }
    f->write_pos = w.pos;
    // Stays 0 while an old table or torn bytes follow write_pos; they are left in place here, and
    // vzz_off_cache_fix_del cuts them.
    f->tail_fixed = w.pos == fsize;

    // full counts the last block as whole, so a gap under one block is normal: with 4 MiB blocks,
    // a head of 10 MiB and 3 records (12 MiB) agree. With 5 records the gap is 10 MiB, and if the
    // last one unpacks to 1 MiB the length becomes 20 - 4 + 1 = 17 MiB.
    uint64_t flen = (uint64_t)f->head.file_len, full = w.data;
    if (flen > full) {
        log_warn(VZZ_TAG, "file_len=%llu but the blocks hold at most %llu: nothing is appended\n",
                 (unsigned long long)flen, (unsigned long long)full);
        f->damaged = 1;
    } else if (full - flen >= bl) {
        // Blocks written after the head's length was last kept (a copy
        // that did not close): they are data too.
        uint64_t real = full - bl + vzz_last_len(f, &w);
        log_info(VZZ_TAG, "file_len=%llu recovered from the blocks (head: %llu)\n", (unsigned long long)real,
                 (unsigned long long)flen);
        f->head.file_len = (int64_t)real;
        f->len_dirty = 1;
    }
    f->commit_len = f->head.file_len;
    return 0;
}

// Moves the known positions into a cache, once; a second call does nothing. On failure the list is
// untouched and vzz_nearest goes on using it.
int vzz_off_cache_enable(vzz_file *f)
{
    if (f->cache_loaded)
        return 0;
    uint64_t stride = vzz_stride(f);
    // Sized by what the records hold, not by a head that may claim more.
    uint64_t len = (uint64_t)f->head.file_len;
    // Two known positions and an 8 MiB stride reach 24 MiB, so a damaged image gets at most 4
    // entries, where a head claiming 1 TiB would ask for 131073.
    uint64_t reach = ((uint64_t)f->known_count + 1) * stride;
    if (f->damaged && len > reach)
        len = reach;
    if (off_cache_init(&f->cache, (int64_t)len, f->head.off_blksize, f->head.block_len) != 0)
        return -1;
    f->cache_loaded = 1;
    // Ascending order is needed, as off_cache_set accepts only the next entry.
    for (uint32_t j = 0; j < f->known_count; j++)
        off_cache_set(&f->cache, (uint64_t)(j + 1) * stride, f->known[j]);
    os_free(f->known);
    f->known = NULL;
    f->known_count = f->known_size = 0;
    return 0;
}
