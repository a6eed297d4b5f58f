// Stream-optimised VMDK writer. Grains are gathered in batches; a batch is
// deflated on workers while the next one fills, and stored strictly in
// order, so the file is the same as one written grain by grain.
#include "libvmdk/libvmdk.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"
#include "libpal/tframe/tf_jobs.h"
#include "libpal/utils/pl_rand.h"

// Takes a disk's bytes in rising order, cuts them into grains and appends each grain that is not
// all zeros, deflated behind a 12-byte marker, after tables laid out in advance. vmdk_pwrite
// gathers one current grain, vmdk_flush_grain adds it to the filling batch, vmdk_cycle swaps the
// two batches, and vmdk_store_batch writes on the calling thread. Until the last byte is in, the
// head has a lower-case magic and a resume offset from which vmdk_open continues. A failed store
// marks the writer as failed: later writes are refused and the close reports it.
#define VMDK_TAG "tag"

namespace {

// vmdk_head_parse ties meanings to these bits: bit 0 asks for the new-line bytes, 0x20000 is
// accepted only together with 0x10000, and an unfinished image must have 0x10000.
constexpr uint32_t VMDK_FLAGS_NEW = 0x30001;
// Also the distance between resume points, since each stored batch ends with one: with 65536-byte
// grains that is 4 MiB of disk.
constexpr uint32_t VMDK_BATCH = 64;  // grains per batch
// Limits the directory and tables, which are held in memory whole. Being below INT32_MAX, it also
// lets vmdk_gte use int32_t offsets.
constexpr uint64_t VMDK_MAX_META = 1ull << 30;

// One grain on its way to the file. The calling thread sets index, len and data; deflating then
// sets out, out_len and failed, which are read only after the wait, so the slot needs no lock.
struct vmdk_slot {
    uint64_t index;  // grain number
    uint32_t len;    // grain bytes
    uint8_t *data;
    uint8_t *out;    // marker, deflated data, zeros to a whole sector
    uint32_t out_len;  // 0: all zero, nothing to store
    bool failed;
};

struct vmdk_batch {
    vmdk_slot slot[VMDK_BATCH];
    uint32_t n;  // slots in use (the last may be the current grain)
};

// The deflate state of one worker, set up at the first grain it gets and reset for later ones;
// ready tells vmdk_free which states to end.
struct vmdk_zs {
    z_stream zs;
    bool ready;
};

struct vmdk_job_arg {
    vmdk_writer *w;
    vmdk_batch *b;
};

}  // namespace

struct vmdk_writer {
    vmdk_head h;
    vmdk_geom g;
    uint8_t *meta;  // directory, then every table
    os_file *file;
    char *path;
    uint64_t grain_bytes;
    uint64_t fsize;
    // Disk bytes taken so far; writes below it are refused. It moves only when a vmdk_pwrite call
    // has taken its whole range, so a batch stored in the middle of a call sees the older value.
    uint64_t w_offset;
    // The sector after the stored data, where the next grain goes; 32 bits wide like the table
    // entries that receive it.
    uint32_t next_free;
    int level;
    errp_rec *errp;
    bool created;
    bool finished_open;
    bool done;  // head written as finished
    // Set when a store or a flush fails and not cleared again, since the file and the tables in
    // memory may then disagree.
    bool failed;
    // current grain: the last slot of the filling batch when has_cur
    bool has_cur;
    // Bytes [rstart, rend) of the current grain hold data, as one unbroken range; the rest of its
    // buffer may be left from an earlier grain.
    uint64_t rstart, rend;
    vmdk_batch b[2];
    int fill;
    // A batch has been handed over for deflating and is not stored yet, even if the calling thread
    // did the deflating.
    bool in_flight;
    vmdk_job_arg args[2];
    tf_jobs *jobs;
    int32_t workers;
    vmdk_zs *zs;
    uint32_t out_size;
    // reading back what is stored: one grain inflated at a time
    uint8_t *rb_data;
    uint8_t *rb_z;
    uint64_t rb_index;
    bool rb_valid;
};

namespace {

void vmdk_sys_err(errp_rec *errp, int eno, const char *what)
{
    errp_set_errno(errp, eno, VERR_GENERAL_FAILURE, what, "failed");
}

bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

// Avoids a + b - 1, which could overflow for a large a.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b ? 1 : 0); }

uint32_t vmdk_gte(const vmdk_writer *w, uint64_t grain)
{
    // The tables lie back to back behind the directory, so a grain number indexes them as one
    // array: behind a one-sector directory, grain 600 is at byte 512 + 2400 = 2912. Entry 0 means
    // that nothing is stored.
    return mem_get_u32(MEM_LE, w->meta, (int32_t)(w->g.dir_sectors * VMDK_SECTOR + grain * 4));
}

void vmdk_set_gte(vmdk_writer *w, uint64_t grain, uint32_t sector)
{
    mem_set_u32(MEM_LE, w->meta, (int32_t)(w->g.dir_sectors * VMDK_SECTOR + grain * 4), sector);
}

// Bytes of grain i: a whole grain, the partial last one, or 0 beyond.
uint64_t vmdk_grain_len(const vmdk_writer *w, uint64_t i)
{
    // A disk of 100000 bytes has 196 sectors: with 128-sector grains, one whole grain and a last
    // one of 68 sectors, 34816 bytes.
    if (i < w->g.full_grains)
        return w->grain_bytes;
    return i == w->g.full_grains ? w->g.partial_bytes : 0;
}

int vmdk_safe_pwrite(vmdk_writer *w, const void *buf, size_t n, int64_t at)
{
    errno = 0;
    ssize_t r = os_file_pwrit(w->file, buf, n, at);
    if (r == (ssize_t)n)
        return 0;
    if (r >= 0)
        log_err(VMDK_TAG, "Short write. Disk full?\n");
    // A short write may leave errno at 0; it is then reported as a full disk.
    vmdk_sys_err(w->errp, r >= 0 && errno == 0 ? ENOSPC : errno, "write");
    return -1;
}

int vmdk_safe_pread(vmdk_writer *w, void *buf, size_t n, int64_t at)
{
    errno = 0;
    ssize_t r = os_file_pread(w->file, buf, n, at);
    if (r == (ssize_t)n)
        return 0;
    // A short read means the file ends before what its head promised, so it is recorded as an
    // invalid head and not as a system error.
    if (r >= 0) {
        log_err(VMDK_TAG, "Short read, %zu instead of %zu\n", (size_t)r, n);
        ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "Short read, %zu instead of %zu", (size_t)r, n);
    } else {
        vmdk_sys_err(w->errp, errno, "read");
    }
    return -1;
}

// ---- grains ----

void vmdk_deflate_slot(vmdk_writer *w, vmdk_slot *s, int32_t worker)
{
    s->failed = false;
    s->out_len = 0;
    // A grain of zeros keeps out_len 0 and is not stored; its table entry stays 0, which reads as
    // zeros.
    if (mem_is_all_byte(s->data, 0, s->len))
        return;
    // The worker number picks the state, so workers that run at the same time need different
    // numbers.
    vmdk_zs *z = &w->zs[worker];
    if (!z->ready) {
        memset(&z->zs, 0, sizeof z->zs);
        z->ready = deflateInit(&z->zs, w->level) == Z_OK;
    }
    if (!z->ready || deflateReset(&z->zs) != Z_OK) {
        log_err(VMDK_TAG, "DeflateReset failed\n");
        s->failed = true;
        return;
    }
    z->zs.next_in = s->data;
    z->zs.avail_in = s->len;
    z->zs.next_out = s->out + 12;
    z->zs.avail_out = w->out_size - 12;
    // One call has to be enough, because out_size was computed with deflateBound; any result but
    // Z_STREAM_END fails the grain. The slot only notes that, and vmdk_store_batch fills errp on
    // the calling thread.
    if (deflate(&z->zs, Z_FINISH) != Z_STREAM_END) {
        log_err(VMDK_TAG, "Deflate failed\n");
        s->failed = true;
        return;
    }
    uint32_t clen = (uint32_t)z->zs.total_out;
    // The marker is the grain's first disk sector in 8 bytes and the deflated length in 4. For
    // clen 1000 the total is 1012 rounded up to 1024, and the last 12 bytes are zeroed so that
    // nothing from an earlier grain reaches the file.
    mem_set_u64(MEM_LE, s->out, 0, s->index * w->h.grain_size);
    mem_set_u32(MEM_LE, s->out, 8, clen);
    uint32_t total = (uint32_t)ceil_div(12 + clen, VMDK_SECTOR) * VMDK_SECTOR;
    memset(s->out + 12 + clen, 0, total - 12 - clen);
    s->out_len = total;
}

void vmdk_job(void *arg, int32_t idx, int32_t worker)
{
    auto *a = static_cast<vmdk_job_arg *>(arg);
    vmdk_deflate_slot(a->w, &a->b->slot[idx], worker);
}

// The head of an unfinished image that continues at resume_off.
int vmdk_write_unfinished_head(vmdk_writer *w, uint64_t resume_off)
{
    // A copy, so w->h keeps its fields. The lower-case magic is what makes vmdk_head_parse treat
    // the image as unfinished.
    vmdk_head h = w->h;
    memcpy(h.magic, "kdmv", 4);
    h.resume_off = resume_off;
    h.next_free = w->next_free;
    h.level = (int8_t)w->level;
    uint8_t head[VMDK_HEAD_SIZE];
    vmdk_head_pack(&h, head);
    return vmdk_safe_pwrite(w, head, sizeof head, 0);
}

// Grains first..last are stored: their table entries go to the file, then
// a head that continues after them. A copy killed at any moment leaves a
// head whose grains and entries are all on disk; entries written after it
// are dropped by the resume.
int vmdk_safe_point(vmdk_writer *w, uint64_t first, uint64_t last)
{
    // Not past the data taken: the grain under way, stored at a close, is
    // zero-filled beyond it.
    uint64_t resume = std::min<uint64_t>({(last + 1) * w->grain_bytes, w->w_offset / w->grain_bytes * w->grain_bytes,
                                          w->fsize});
    // With 65536-byte grains and a close at w_offset 100000, grain 1 is stored whole but resume is
    // 65536, its start, and not 131072.
    if (resume >= w->fsize)
        return 0;  // the finish follows at once
    uint64_t base = w->g.dir_sectors * VMDK_SECTOR;
    // Whole sectors are written from the copy in memory. For grains 64 to 127 behind a one-sector
    // directory, 768 rounds down to 512 and 1024 stays, so a single sector goes out.
    uint64_t lo = (base + first * 4) / VMDK_SECTOR * VMDK_SECTOR;
    uint64_t hi = ceil_div(base + last * 4 + 4, VMDK_SECTOR) * VMDK_SECTOR;
    // Entries go before the head: the other order could leave a head that counts grains whose
    // entries never reached the file.
    if (vmdk_safe_pwrite(w, w->meta + lo, hi - lo, (int64_t)(w->h.gd_offset * VMDK_SECTOR + lo)) != 0 ||
        vmdk_write_unfinished_head(w, resume) != 0) {
        w->failed = true;
        return -1;
    }
    return 0;
}

// Appends the prepared grains in order and points their entries at them.
int vmdk_store_batch(vmdk_writer *w, vmdk_batch *b)
{
    for (uint32_t i = 0; i < b->n && !w->failed; i++) {
        vmdk_slot *s = &b->slot[i];
        if (s->failed) {
            ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "deflate of grain %llu failed", (unsigned long long)s->index);
            w->failed = true;
            break;
        }
        if (s->out_len == 0)
            continue;
        // A grain may be stored once. One taken back by a resume passes, because
        // vmdk_reopen_partial_grain cleared its entry.
        if (vmdk_gte(w, s->index) != 0) {
            log_err(VMDK_TAG, "Cannot update already written grain\n");
            ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "grain %llu is written already", (unsigned long long)s->index);
            w->failed = true;
            break;
        }
        if (vmdk_safe_pwrite(w, s->out, s->out_len, (int64_t)w->next_free * VMDK_SECTOR) != 0) {
            w->failed = true;
            break;
        }
        // Set after the write, so a grain whose write failed keeps entry 0.
        vmdk_set_gte(w, s->index, w->next_free);
        w->next_free += s->out_len / VMDK_SECTOR;
    }
    uint32_t n = b->n;
    // Emptied even on failure. The slots keep their contents, and their first and last index still
    // give the range for the resume point below.
    b->n = 0;
    if (w->failed)
        return -1;
    return n > 0 ? vmdk_safe_point(w, b->slot[0].index, b->slot[n - 1].index) : 0;
}

// Waits for the batch in flight, starts the full one, and only then stores
// the waited one, so deflating goes on while the file is written.
int vmdk_cycle(vmdk_writer *w, bool start)
{
    vmdk_batch *prev = NULL;
    if (w->in_flight) {
        // Has to come first: both batches use the same deflate states, and storing prev needs its
        // output complete.
        tf_jobs_wait(w->jobs);
        w->in_flight = false;
        prev = &w->b[1 - w->fill];
    }
    vmdk_batch *cur = &w->b[w->fill];
    if (start && cur->n > 0 && !w->failed) {
        vmdk_job_arg *a = &w->args[w->fill];
        a->w = w;
        a->b = cur;
        // Without a pool, or when it does not start, the grains are deflated here with state 0;
        // the next call stores them just the same.
        if (w->jobs == NULL || tf_jobs_start(w->jobs, vmdk_job, a, (int32_t)cur->n) != 0) {
            for (uint32_t i = 0; i < cur->n; i++)
                vmdk_job(a, (int32_t)i, 0);
        }
        w->in_flight = true;
        // New grains now go to the other batch. That is prev, if there is one, and it is stored
        // and emptied below before the caller can add to it.
        w->fill = 1 - w->fill;
    }
    if (prev && vmdk_store_batch(w, prev) != 0)
        return -1;
    return w->failed ? -1 : 0;
}

// The slot behind the counted ones. It exists because a batch that reaches VMDK_BATCH is handed on
// at once, which leaves n below that here.
vmdk_slot *vmdk_cur_slot(vmdk_writer *w) { return &w->b[w->fill].slot[w->b[w->fill].n]; }

// Makes the current grain whole: zeros around its data range.
int vmdk_fill_grain(vmdk_writer *w)
{
    vmdk_slot *s = vmdk_cur_slot(w);
    uint64_t len = vmdk_grain_len(w, s->index);
    if (w->rstart == 0 && w->rend >= len)
        return 0;
    if (vmdk_gte(w, s->index) != 0) {
        log_err(VMDK_TAG, "Unimplemented read-modify-write.\n");
        ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "grain %llu is written already", (unsigned long long)s->index);
        return -1;
    }
    // With data in [4096, 8192) of a 65536-byte grain, the first 4096 bytes and everything from
    // 8192 on are zeroed, and the range becomes [0, 65536). The buffer is reused, so without this,
    // old bytes would be deflated into the image.
    memset(s->data, 0, w->rstart);
    if (len > w->rend)
        memset(s->data + w->rend, 0, len - w->rend);
    w->rstart = 0;
    w->rend = len;
    return 0;
}

// Hands the current grain to its batch; a full batch starts deflating.
int vmdk_flush_grain(vmdk_writer *w)
{
    if (!w->has_cur)
        return 0;
    w->has_cur = false;
    // An empty range comes from a resume at a grain border that received no data; nothing is
    // stored for it.
    if (w->rend <= w->rstart)
        return 0;
    if (vmdk_fill_grain(w) != 0)
        return -1;
    vmdk_slot *s = vmdk_cur_slot(w);
    s->len = (uint32_t)w->rend;
    vmdk_batch *b = &w->b[w->fill];
    b->n++;
    if (b->n == VMDK_BATCH)
        return vmdk_cycle(w, true);
    return 0;
}

// The grain before it must be flushed first, as the new one would otherwise take over the same
// slot.
void vmdk_make_current(vmdk_writer *w, uint64_t grain)
{
    vmdk_cur_slot(w)->index = grain;
    w->has_cur = true;
    w->rstart = w->rend = 0;
}

// Inflates stored grain `grain` into the read-back buffer.
int vmdk_inflate_stored(vmdk_writer *w, uint64_t grain, uint32_t at)
{
    // A one-grain cache, so several small reads of a grain inflate it once. It is marked invalid
    // before a refill, since a failure could leave the buffer half changed.
    if (w->rb_valid && w->rb_index == grain)
        return 0;
    w->rb_valid = false;
    if (w->rb_data == NULL)
        w->rb_data = static_cast<uint8_t *>(os_malloc(w->grain_bytes));
    if (w->rb_z == NULL)
        w->rb_z = static_cast<uint8_t *>(os_malloc(w->out_size));
    if (w->rb_data == NULL || w->rb_z == NULL) {
        ERRP_SET(w->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    // An entry must point behind the tables and before next_free, where grains are stored.
    if (at < w->h.overhead || at >= w->next_free ||
        vmdk_safe_pread(w, w->rb_z, VMDK_SECTOR, (int64_t)at * VMDK_SECTOR) != 0) {
        ERRP_SET(w->errp, VERR_READ_ERROR, "grain %llu at sector %u cannot be read back", (unsigned long long)grain,
                 at);
        return -1;
    }
    uint32_t clen = mem_get_u32(MEM_LE, w->rb_z, 8);
    uint64_t len = vmdk_grain_len(w, grain);
    uLongf got = (uLongf)w->grain_bytes;
    // The marker must name this grain, and its length must fit rb_z and end by next_free, because
    // the next read is sized by it.
    bool ok = mem_get_u64(MEM_LE, w->rb_z, 0) == grain * w->h.grain_size && clen > 0 && clen <= w->out_size - 12 &&
              at + ceil_div(12 + (uint64_t)clen, VMDK_SECTOR) <= w->next_free;
    // The first sector is already there: for clen 1000, 12 + 1000 - 512 = 500 more bytes come from
    // the sector after it.
    if (ok && 12 + clen > VMDK_SECTOR)
        ok = vmdk_safe_pread(w, w->rb_z + VMDK_SECTOR, 12 + clen - VMDK_SECTOR,
                             (int64_t)(at + 1) * VMDK_SECTOR) == 0;
    ok = ok && uncompress(w->rb_data, &got, w->rb_z + 12, clen) == Z_OK && got == len;
    if (!ok) {
        ERRP_SET(w->errp, VERR_READ_ERROR, "grain %llu at sector %u does not read back", (unsigned long long)grain, at);
        return -1;
    }
    w->rb_index = grain;
    w->rb_valid = true;
    return 0;
}

// piece bytes at in of grain: from the grain under way, a stored grain, or
// zeros for one never stored (all zero).
int vmdk_read_back(vmdk_writer *w, uint64_t grain, uint64_t in, uint8_t *out, uint64_t piece)
{
    // The grain under way exists only in memory, and bytes outside its data range are undefined in
    // the buffer, so they are given as zeros.
    if (w->has_cur && vmdk_cur_slot(w)->index == grain) {
        const uint8_t *d = vmdk_cur_slot(w)->data;
        for (uint64_t i = 0; i < piece; i++)
            out[i] = in + i >= w->rstart && in + i < w->rend ? d[in + i] : 0;
        return 0;
    }
    uint32_t at = vmdk_gte(w, grain);
    if (at == 0) {
        memset(out, 0, piece);
        return 0;
    }
    if (vmdk_inflate_stored(w, grain, at) != 0)
        return -1;
    memcpy(out, w->rb_data + in, piece);
    return 0;
}

// ---- metadata ----

void vmdk_random_ids(uint32_t ids[4])
{
    // ids[3] becomes the image's CID. The descriptor writes ffffffff as parentCID, so the image
    // must not draw that value for itself.
    do
        ids[3] = pl_rand32();
    while (ids[3] == 0xfffffffeu || ids[3] == 0xffffffffu);
    for (int i = 0; i < 3; i++)
        ids[i] = pl_rand32();
}

int vmdk_write_descriptor(vmdk_writer *w)
{
    char text[VMDK_DESC_SECTORS * VMDK_SECTOR];
    // All descriptor sectors are written, so what follows the text has to be zeros. A file name
    // too long for them makes the call fail instead of being cut.
    memset(text, 0, sizeof text);
    const char *name = strrchr(w->path, '/');
    name = name ? name + 1 : w->path;
    uint32_t ids[4];
    vmdk_random_ids(ids);
    if (vmdk_descriptor(text, sizeof text, w->h.capacity, name, ids) < 0) {
        ERRP_SET(w->errp, VERR_GENERAL_FAILURE, "descriptor does not fit %d sectors", VMDK_DESC_SECTORS);
        return -1;
    }
    return vmdk_safe_pwrite(w, text, sizeof text, (int64_t)(w->h.desc_offset * VMDK_SECTOR));
}

// Writes what is left, the tables, the descriptor and the head.
int vmdk_close_stream(vmdk_writer *w)
{
    if (w->done || w->finished_open)
        return 0;
    bool complete = w->w_offset >= w->fsize;
    if (w->failed)
        return -1;
    // The grain under way is stored even when incomplete: a resume reads
    // it back and goes on where its data ends.
    if (vmdk_flush_grain(w) != 0 || vmdk_cycle(w, true) != 0 || vmdk_cycle(w, false) != 0)
        return -1;
    // Both batches are stored by now: the first vmdk_cycle stored the older one and started the
    // last, the second stored that. A complete stream then gets a sector of zeros as its
    // end-of-stream marker.
    if (complete) {
        uint8_t eos[VMDK_SECTOR] = {};
        if (vmdk_safe_pwrite(w, eos, sizeof eos, (int64_t)w->next_free * VMDK_SECTOR) != 0)
            return -1;
        // Counted, so that the truncation below keeps the marker.
        w->next_free++;
    }
    if (vmdk_safe_pwrite(w, w->meta, w->g.meta_bytes, (int64_t)(w->h.gd_offset * VMDK_SECTOR)) != 0)
        return -1;
    // Nothing may follow the end-of-stream marker (a grain read back and
    // written again may have been longer).
    if (complete && !os_file_ftruncate(w->file, (int64_t)w->next_free * VMDK_SECTOR)) {
        vmdk_sys_err(w->errp, errno, "truncate");
        return -1;
    }
    // The head goes last, so the upper-case magic appears only when data, tables and length are in
    // place. An unfinished close keeps the exact offset: at 100000 with 65536-byte grains, grain 1
    // is stored with zeros after its first 34464 bytes and the head says 100000.
    vmdk_head h = w->h;
    memcpy(h.magic, complete ? "KDMV" : "kdmv", 4);
    h.resume_off = complete ? 0 : w->w_offset;
    h.next_free = complete ? 0 : w->next_free;
    h.level = complete ? 0 : (int8_t)w->level;
    uint8_t head[VMDK_HEAD_SIZE];
    vmdk_head_pack(&h, head);
    if (vmdk_safe_pwrite(w, head, sizeof head, 0) != 0)
        return -1;
    w->done = complete;
    log_dbg(VMDK_TAG, "%s w_offset=%llu next_free=%u\n", complete ? "finished" : "unfinished",
            (unsigned long long)w->w_offset, w->next_free);
    return 0;
}

// ---- open ----

int vmdk_init_zlib(vmdk_writer *w, int level, errp_rec *errp)
{
    w->level = level;
    // A short-lived stream, as deflateBound needs an initialised one to give its limit for this
    // level. It also refuses a bad level before the pool and the buffers are made.
    z_stream probe = {};
    if (deflateInit(&probe, level) != Z_OK) {
        ERRP_SET(errp, VERR_NO_MEMORY, "deflate level %d refused", level);
        return -1;
    }
    w->out_size = (uint32_t)ceil_div(deflateBound(&probe, w->grain_bytes) + 12, VMDK_SECTOR) * VMDK_SECTOR;
    deflateEnd(&probe);
    w->jobs = tf_jobs_new("vmdk_grain", 0);
    // One deflate state for each worker; without a pool the calling thread acts as worker 0.
    w->workers = w->jobs ? tf_jobs_workers(w->jobs) : 1;
    w->zs = static_cast<vmdk_zs *>(os_zalloc(sizeof(vmdk_zs) * (size_t)w->workers));
    if (w->zs == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    // Two batches of 64 slots with two buffers each: with 65536-byte grains somewhat over 16 MiB,
    // held as long as the writer. After a failure the open calls vmdk_free, which releases what
    // was allocated.
    for (vmdk_batch &b : w->b) {
        for (vmdk_slot &s : b.slot) {
            s.data = static_cast<uint8_t *>(os_malloc(w->grain_bytes));
            s.out = static_cast<uint8_t *>(os_malloc(w->out_size));
            if (s.data == NULL || s.out == NULL) {
                ERRP_SET(errp, VERR_NO_MEMORY, NULL);
                return -1;
            }
        }
    }
    return 0;
}

int vmdk_alloc_meta(vmdk_writer *w, errp_rec *errp)
{
    if (!vmdk_init_tables(&w->g, &w->h) || w->g.meta_bytes > VMDK_MAX_META) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "VMDK geometry invalid");
        return -1;
    }
    // Zeroed, because an entry has to read as 0 until its grain is stored.
    w->meta = static_cast<uint8_t *>(os_zalloc(w->g.meta_bytes));
    if (w->meta == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return 0;
}

// A new image is an unfinished one from the start: head, descriptor and
// directory are written now, the empty tables are a hole up to the data.
int vmdk_write_start(vmdk_writer *w)
{
    if (vmdk_write_descriptor(w) != 0 ||
        vmdk_safe_pwrite(w, w->meta, w->g.dir_sectors * VMDK_SECTOR, (int64_t)(w->h.gd_offset * VMDK_SECTOR)) != 0)
        return -1;
    if (!os_file_ftruncate(w->file, (int64_t)w->h.overhead * VMDK_SECTOR)) {
        vmdk_sys_err(w->errp, errno, "truncate");
        return -1;
    }
    // Last, so that a start cut short after the descriptor leaves no valid magic, and a later open
    // refuses the file.
    return vmdk_write_unfinished_head(w, 0);
}

int vmdk_init_new_head(vmdk_writer *w, const char *path, errp_rec *errp)
{
    w->path = os_strdup(path);
    if (w->path == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    path_normalize(w->path);
    vmdk_head *h = &w->h;
    memcpy(h->magic, "kdmv", 4);
    h->version = 3;
    h->flags = VMDK_FLAGS_NEW;
    h->gte_per_gt = VMDK_GTE_PER_GT;
    h->compress_alg = 1;
    h->grain_size = VMDK_GRAIN_SECTORS;
    // Rounded up to sectors: 100000 bytes become 196 sectors, 100352 bytes, and the extra 352 read
    // as zeros.
    h->capacity = ceil_div(w->fsize, VMDK_SECTOR);
    h->desc_offset = 1;
    h->desc_size = VMDK_DESC_SECTORS;
    // The layout in sectors is head at 0, descriptor from 1, directory, tables, and grains from
    // overhead on. rgd_offset stays 0.
    h->gd_offset = h->desc_offset + h->desc_size;
    w->grain_bytes = h->grain_size * VMDK_SECTOR;
    if (vmdk_alloc_meta(w, errp) != 0)
        return -1;
    uint64_t first_table = h->gd_offset + w->g.dir_sectors;
    // Space for every table is set aside here, so the directory does not change later. With
    // first_table 30 and 4-sector tables its entries are 30, 34, 38 and so on.
    for (uint64_t t = 0; t < w->g.tables; t++)
        mem_set_u32(MEM_LE, w->meta, (int32_t)(t * 4), (uint32_t)(first_table + t * w->g.table_sectors));
    h->overhead = first_table + w->g.tables * w->g.table_sectors;
    w->next_free = (uint32_t)h->overhead;
    w->created = true;
    return vmdk_init_zlib(w, w->level, errp) != 0 ? -1 : vmdk_write_start(w);
}

// Reads back the grain that an unfinished close stored incomplete, so that
// the writes go on inside it.
int vmdk_reopen_partial_grain(vmdk_writer *w)
{
    // With w_offset 100000 and 65536-byte grains this gives grain 1 and have 34464.
    uint64_t grain = w->w_offset / w->grain_bytes;
    uint64_t have = w->w_offset % w->grain_bytes;
    vmdk_make_current(w, grain);
    w->rend = have;
    vmdk_slot *s = vmdk_cur_slot(w);
    memset(s->data, 0, w->grain_bytes);
    uint32_t at = vmdk_gte(w, grain);
    // have is 0 when the data ended at a grain border. An entry of 0 with data taken means that
    // data was all zeros and was not stored; the zeroed buffer already holds it.
    if (have == 0 || at == 0)
        return 0;
    uint8_t mark[12];
    if (at < w->h.overhead || at >= w->next_free) {
        ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "last grain at sector %u outside the data", at);
        return -1;
    }
    if (vmdk_safe_pread(w, mark, sizeof mark, (int64_t)at * VMDK_SECTOR) != 0)
        return -1;
    uint32_t clen = mem_get_u32(MEM_LE, mark, 8);
    // It must be the last grain stored: it is rewritten where it lies.
    if (mem_get_u64(MEM_LE, mark, 0) != grain * w->h.grain_size || clen == 0 || clen > w->out_size ||
        at + ceil_div(12 + (uint64_t)clen, VMDK_SECTOR) != w->next_free) {
        ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "last grain marker invalid");
        return -1;
    }
    auto *z = static_cast<uint8_t *>(os_malloc(clen));
    if (z == NULL) {
        ERRP_SET(w->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    int r = vmdk_safe_pread(w, z, clen, (int64_t)at * VMDK_SECTOR + 12);
    uLongf got = (uLongf)w->grain_bytes;
    // The stored grain was filled up with zeros, so got may exceed have. rend stays at have, and
    // what follows is overwritten by new data or zeroed again by vmdk_fill_grain.
    if (r == 0 && (uncompress(s->data, &got, z, clen) != Z_OK || got < have)) {
        ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "last grain does not inflate");
        r = -1;
    }
    os_free(z);
    if (r != 0)
        return -1;
    // The grain is written again, whole, where it lay.
    vmdk_set_gte(w, grain, 0);
    // With the entry cleared, vmdk_store_batch accepts the grain again, and with next_free moved
    // back it starts at the same sector.
    w->next_free = at;
    return 0;
}

// Entries of grains at or past the resume offset belong to grains stored
// after the head was written (a killed copy): they are stored again. The
// entries before it must lie in the data the head counts.
int vmdk_trim_tables(vmdk_writer *w)
{
    for (uint64_t g = 0; g < w->g.grains; g++) {
        uint32_t at = vmdk_gte(w, g);
        if (at == 0)
            continue;
        // Compares the grain's start: at w_offset 100000 with 65536-byte grains, grain 1 (from
        // 65536) is kept and grain 2 (from 131072) is dropped.
        if (g * w->grain_bytes >= w->w_offset)
            vmdk_set_gte(w, g, 0);
        else if (at < w->h.overhead || at >= w->next_free) {
            ERRP_SET(w->errp, VERR_INVALID_FILE_HEAD, "grain %llu at sector %u outside the data",
                     (unsigned long long)g, at);
            return -1;
        }
    }
    return 0;
}

// The order of steps matters: the head gives the geometry, then the tables are read and trimmed,
// then the slots are allocated, and only then can the incomplete grain be inflated into one. The
// checks that refuse an image come before the file is changed.
int vmdk_init_old_head(vmdk_writer *w, int64_t file_size, errp_rec *errp)
{
    uint8_t raw[VMDK_HEAD_SIZE];
    if (vmdk_safe_pread(w, raw, sizeof raw, 0) != 0)
        return -1;
    if (vmdk_head_parse(raw, &w->h, errp) != 0)
        return -1;
    vmdk_head *h = &w->h;
    w->finished_open = memcmp(h->magic, "KDMV", 4) == 0;
    w->grain_bytes = h->grain_size * VMDK_SECTOR;
    // The head knows only whole sectors, so fsize is compared rounded up: 100000 and 100352 both
    // match 196 sectors.
    if (h->capacity * VMDK_SECTOR != ceil_div(w->fsize, VMDK_SECTOR) * VMDK_SECTOR) {
        log_err(VMDK_TAG, "n_fize=%lld != o_fize=%lld\n", (long long)w->fsize,
                (long long)(h->capacity * VMDK_SECTOR));
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "fsize=%llu differs from the image's %llu bytes",
                 (unsigned long long)w->fsize, (unsigned long long)(h->capacity * VMDK_SECTOR));
        return -1;
    }
    // A finished image needs no tables or deflate states, as writes to it are refused and reads
    // return 0 bytes.
    if (w->finished_open)
        return 0;
    w->w_offset = h->resume_off;
    if (w->w_offset >= w->fsize) {
        log_err(VMDK_TAG, "w_offset=%lld > o_fize=%lld\n", (long long)w->w_offset, (long long)w->fsize);
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "resume offset %llu not below fsize %llu",
                 (unsigned long long)w->w_offset, (unsigned long long)w->fsize);
        return -1;
    }
    if (w->level != h->level)
        log_warn(VMDK_TAG, "zflag=%d !=old_zflag=%d\n", w->level, (int)h->level);
    // The image's own level wins over the one in the URL, so out_size is worked out for the level
    // its stored grains were deflated with.
    w->level = h->level;
    if (vmdk_alloc_meta(w, errp) != 0)
        return -1;
    if (h->gd_offset * VMDK_SECTOR + w->g.meta_bytes > (uint64_t)file_size || h->next_free < h->overhead ||
        (uint64_t)h->next_free * VMDK_SECTOR > (uint64_t)file_size) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "tables or data beyond the end of the file");
        return -1;
    }
    if (vmdk_safe_pread(w, w->meta, w->g.meta_bytes, (int64_t)(h->gd_offset * VMDK_SECTOR)) != 0)
        return -1;
    w->next_free = h->next_free;
    if (vmdk_trim_tables(w) != 0 || vmdk_init_zlib(w, w->level, errp) != 0 || vmdk_reopen_partial_grain(w) != 0)
        return -1;
    // A grain stored incomplete is now in memory and is stored again where
    // it lay: the head says so before the file loses it, so that a kill
    // from here on resumes at that grain's start.
    uint64_t grain_start = w->w_offset / w->grain_bytes * w->grain_bytes;
    // next_free differs only when a grain was taken back into memory. With w_offset 100000 the
    // head then says 65536; otherwise it would go on counting data that the truncation below
    // removes.
    if (w->next_free != h->next_free && vmdk_write_unfinished_head(w, grain_start) != 0)
        return -1;
    // Whatever lay past the data (a grain stored incomplete, grains stored
    // after the last head) is rewritten.
    if (!os_file_ftruncate(w->file, (int64_t)w->next_free * VMDK_SECTOR)) {
        vmdk_sys_err(errp, errno, "truncate");
        return -1;
    }
    return 0;
}

void vmdk_free(vmdk_writer *w)
{
    if (w == NULL)
        return;
    if (w->jobs) {
        // After a failed store a batch may still be deflating, and its workers use the slots and
        // states released below.
        tf_jobs_wait(w->jobs);
        tf_jobs_free(w->jobs);
    }
    if (w->zs) {
        for (int32_t i = 0; i < w->workers; i++)
            if (w->zs[i].ready)
                deflateEnd(&w->zs[i].zs);
        os_free(w->zs);
    }
    for (vmdk_batch &b : w->b)
        for (vmdk_slot &s : b.slot) {
            os_free(s.data);
            os_free(s.out);
        }
    if (w->file)
        os_file_close(w->file);
    os_free(w->rb_data);
    os_free(w->rb_z);
    os_free(w->meta);
    os_free(w->path);
    os_free(w);
}

int vmdk_url_level(const char *url, errp_rec *errp, int *level)
{
    char val[64];
    url_get_query(url, "pack_level", "0", val, sizeof val);
    char *end = NULL;
    long v = strtol(val, &end, 10);
    // Refuses an empty value, trailing characters and numbers outside zlib's levels, so 10 and 5x
    // both fail. -1 is zlib's default level, and 0 stores without compressing.
    if (val[0] == '\0' || *end != '\0' || v < -1 || v > 9) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "url param %s=%s invalid", "pack_level", val);
        return -1;
    }
    *level = (int)v;
    return 0;
}

}  // namespace

// The fields are packed, some at odd offsets such as 77 and 79, so each is stored by itself in
// little-endian order instead of copying the struct.
void vmdk_head_pack(const vmdk_head *h, uint8_t out[VMDK_HEAD_SIZE])
{
    memset(out, 0, VMDK_HEAD_SIZE);
    memcpy(out, h->magic, 4);
    mem_set_u32(MEM_LE, out, 4, h->version);
    mem_set_u32(MEM_LE, out, 8, h->flags);
    mem_set_u64(MEM_LE, out, 12, h->capacity);
    mem_set_u64(MEM_LE, out, 20, h->grain_size);
    mem_set_u64(MEM_LE, out, 28, h->desc_offset);
    mem_set_u64(MEM_LE, out, 36, h->desc_size);
    mem_set_u32(MEM_LE, out, 44, h->gte_per_gt);
    mem_set_u64(MEM_LE, out, 48, h->rgd_offset);
    mem_set_u64(MEM_LE, out, 56, h->gd_offset);
    mem_set_u64(MEM_LE, out, 64, h->overhead);
    out[72] = 0;
    // Line feed, space, carriage return, line feed: a transfer that converts line ends changes
    // these bytes, and vmdk_head_parse then refuses the head.
    out[73] = 0x0a;
    out[74] = 0x20;
    out[75] = 0x0d;
    out[76] = 0x0a;
    mem_set_u16(MEM_LE, out, 77, h->compress_alg);
    // The format has only padding from here on. An unfinished image keeps its resume state there;
    // a finished head has zeros.
    mem_set_u64(MEM_LE, out, 79, h->resume_off);
    mem_set_u32(MEM_LE, out, 87, h->next_free);
    out[91] = (uint8_t)h->level;
}

int vmdk_head_parse(const uint8_t in[VMDK_HEAD_SIZE], vmdk_head *h, errp_rec *errp)
{
    // h is filled before any test, so its contents count only when 0 is returned.
    memcpy(h->magic, in, 4);
    h->version = mem_get_u32(MEM_LE, in, 4);
    h->flags = mem_get_u32(MEM_LE, in, 8);
    h->capacity = mem_get_u64(MEM_LE, in, 12);
    h->grain_size = mem_get_u64(MEM_LE, in, 20);
    h->desc_offset = mem_get_u64(MEM_LE, in, 28);
    h->desc_size = mem_get_u64(MEM_LE, in, 36);
    h->gte_per_gt = mem_get_u32(MEM_LE, in, 44);
    h->rgd_offset = mem_get_u64(MEM_LE, in, 48);
    h->gd_offset = mem_get_u64(MEM_LE, in, 56);
    h->overhead = mem_get_u64(MEM_LE, in, 64);
    h->compress_alg = mem_get_u16(MEM_LE, in, 77);
    h->resume_off = mem_get_u64(MEM_LE, in, 79);
    h->next_free = mem_get_u32(MEM_LE, in, 87);
    h->level = (int8_t)in[91];
    const char *bad = NULL;
    bool finished = memcmp(in, "KDMV", 4) == 0;
    // Filled by the geometry test and used by the resume test after it, so the two must keep their
    // order. The resume test holds only unfinished heads to the layout that vmdk_init_new_head
    // produces.
    vmdk_geom g;
    if (!finished && memcmp(in, "kdmv", 4) != 0)
        bad = "magic";
    else if (h->version > 3)
        bad = "version";
    else if ((h->flags & ~0x3ffffu) || ((h->flags & 0x20000) && !(h->flags & 0x10000)))
        bad = "flags";
    else if ((h->flags & 1) && (in[73] != 0x0a || in[74] != 0x20 || in[75] != 0x0d || in[76] != 0x0a))
        bad = "new-line test";
    else if (h->capacity > (uint64_t)INT64_MAX / VMDK_SECTOR || !vmdk_init_tables(&g, h))
        bad = "geometry";
    else if (!finished && (h->level < -1 || h->level > 9 || h->gd_offset < h->desc_offset + h->desc_size ||
                           h->overhead != h->gd_offset + g.dir_sectors + g.tables * g.table_sectors ||
                           !(h->flags & 0x10000) || h->compress_alg != 1))
        bad = "resume fields";
    if (bad) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "Invalid file head data: VMDK %s", bad);
        return -1;
    }
    return 0;
}

// Returns 1 for a usable geometry. On 0, g may be unset or describe tables over the limit, so it
// must not be used.
int vmdk_init_tables(vmdk_geom *g, const vmdk_head *h)
{
    if (!is_pow2(h->grain_size) || h->grain_size > 128 || !is_pow2(h->gte_per_gt) || h->gte_per_gt < 128 ||
        h->gte_per_gt > 65536 || h->capacity == 0)
        return 0;
    // 1 GiB is 2097152 sectors: with 128-sector grains and 512 entries per table that makes 16384
    // grains, 32 tables of 4 sectors and one directory sector, in all 129 sectors or 66048 bytes.
    g->full_grains = h->capacity / h->grain_size;
    g->partial_bytes = (h->capacity % h->grain_size) * VMDK_SECTOR;
    g->grains = g->full_grains + (g->partial_bytes ? 1 : 0);
    g->tables = ceil_div(g->grains, h->gte_per_gt);
    g->table_sectors = ceil_div((uint64_t)h->gte_per_gt * 4, VMDK_SECTOR);
    g->dir_sectors = ceil_div(g->tables * 4, VMDK_SECTOR);
    g->meta_bytes = (g->dir_sectors + g->tables * g->table_sectors) * VMDK_SECTOR;
    return g->meta_bytes <= VMDK_MAX_META && g->meta_bytes < (uint64_t)INT32_MAX ? 1 : 0;
}

int vmdk_descriptor(char *buf, size_t size, uint64_t capacity, const char *file_name, const uint32_t ids[4])
{
    // 16065 is the 255 heads times the 63 sectors named below. 1 GiB gives 131 cylinders, rounded
    // up from about 130.5; the count stops at 65535.
    uint64_t cyl = capacity > 65535ull * 16065 ? 65535 : ceil_div(capacity, 16065);
    int n = snprintf(buf, size,
                     "# Disk DescriptorFile\n"
                     "version=1\n"
                     "encoding=\"UTF-8\"\n"
                     "CID=%08x\n"
                     "parentCID=ffffffff\n"
                     "createType=\"streamOptimized\"\n"
                     "\n"
                     "# Extent description\n"
                     "RW %llu SPARSE \"%s\"\n"
                     "\n"
                     "# The Disk Data Base\n"
                     "#DDB\n"
                     "\n"
                     "ddb.longContentID = \"%08x%08x%08x%08x\"\n"
                     "ddb.virtualHWVersion = \"4\"\n"
                     "ddb.geometry.cylinders = \"%u\"\n"
                     "ddb.geometry.heads = \"255\"\n"
                     "ddb.geometry.sectors = \"63\"\n"
                     "ddb.adapterType = \"lsilogic\"\n"
                     "ddb.toolsInstallType = \"4\"\n"
                     "ddb.toolsVersion = \"%s\"",
                     ids[3], (unsigned long long)capacity, file_name, ids[0], ids[1], ids[2], ids[3], (unsigned)cyl,
                     "2147483647");
    // snprintf returns the length the whole text needs, so n >= size means it was cut, which
    // counts as failure.
    return n < 0 || (size_t)n >= size ? -1 : n;
}

vmdk_writer *vmdk_open(const char *url, uint32_t flags, errp_rec *errp)
{
    char path[URL_FIELD_SIZE];
    if (url == NULL || url_get_path(url, path, sizeof path) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    int64_t fsize = url_get_query_i64(url, "fsize", 0);
    // Directory and tables lie ahead of the data and are sized by the disk, so the size has to be
    // known before the first write.
    if (fsize <= 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "fsize missing: a VMDK image is written only for a disk of known size");
        return NULL;
    }
    int ss = url_get_query_int(url, "sector_size", 512);
    if (ss != 512)
        log_warn(VMDK_TAG, "sector_size=%d vmdk Only supports 512\n", ss);
    int level = 0;
    if (vmdk_url_level(url, errp, &level) != 0)
        return NULL;
    auto *w = static_cast<vmdk_writer *>(os_zalloc(sizeof(vmdk_writer)));
    if (w == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    w->errp = errp;
    w->fsize = (uint64_t)fsize;
    w->level = level;
    uint32_t of = flags;
    // Write-only becomes read-write, since a resume reads the head, the tables and the last grain.
    // Append is dropped because on Linux a pwrite to a file opened that way ignores its offset and
    // adds at the end.
    if (of & (OS_O_WRONLY | OS_O_RDWR))
        of = (of & ~(uint32_t)(OS_O_WRONLY | OS_O_APPEND)) | OS_O_RDWR;
    errno = 0;
    w->file = os_file_open(path, of);
    if (w->file == NULL) {
        vmdk_sys_err(errp, errno, "open");
        vmdk_free(w);
        return NULL;
    }
    int64_t size = os_file_size(w->file);
    int r;
    if (size < 0) {
        vmdk_sys_err(errp, errno, "size");
        r = -1;
    } else if (size > 0 && size < VMDK_HEAD_SIZE) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, NULL);
        r = -1;
    } else {
        // An empty file becomes a new image; any other must hold a head that is either finished or
        // can be continued.
        r = size == 0 ? vmdk_init_new_head(w, path, errp) : vmdk_init_old_head(w, size, errp);
    }
    if (r != 0) {
        vmdk_free(w);
        return NULL;
    }
    return w;
}

int vmdk_pwrite(vmdk_writer *w, const void *buf, uint32_t len, int64_t off)
{
    if (w->finished_open || w->done) {
        ERRP_SET(w->errp, VERR_NOT_SUPPORTED, "the VMDK image is finished");
        return -1;
    }
    if (w->failed)
        return -1;
    // A write may start past w_offset, and the gap reads as zeros, but it cannot go back, because
    // earlier grains may be deflated or stored already.
    if (off < 0 || (uint64_t)off < w->w_offset) {
        log_err(VMDK_TAG, "pos=%lld < w_offset=%lld\n", (long long)off, (long long)w->w_offset);
        ERRP_SET(w->errp, VERR_INVALID_PARAMETER, "Only supports tail write data");
        return -1;
    }
    uint64_t o = (uint64_t)off;
    if (o > w->fsize) {
        log_err(VMDK_TAG, "pos=%lld > fsize=%lld\n", (long long)o, (long long)w->fsize);
        return 0;
    }
    // Bytes past fsize are dropped, so the result can be less than len: with 1000 bytes left, a
    // write of 4096 returns 1000.
    uint64_t n = std::min<uint64_t>(len, w->fsize - o);
    if (n == 0)
        return 0;
    auto *src = static_cast<const uint8_t *>(buf);
    uint64_t done = 0;
    while (done < n) {
        uint64_t at = o + done;
        uint64_t grain = at / w->grain_bytes;
        uint64_t in = at % w->grain_bytes;
        if (!w->has_cur || vmdk_cur_slot(w)->index != grain) {
            if (vmdk_flush_grain(w) != 0) {
                w->failed = true;
                return -1;
            }
            vmdk_make_current(w, grain);
        }
        uint64_t piece = std::min<uint64_t>(n - done, w->grain_bytes - in);
        // The data range has to stay in one piece. After data in [0, 4096), a write at 8192 would
        // leave undefined bytes between, so the grain is zero-filled first; one that starts
        // exactly at rend just extends the range.
        if (w->rend > w->rstart && (in + piece < w->rstart || in > w->rend) && vmdk_fill_grain(w) != 0) {
            w->failed = true;
            return -1;
        }
        memcpy(vmdk_cur_slot(w)->data + in, src + done, piece);
        // An empty range takes this piece's start. Leaving rstart at 0 would count undefined bytes
        // ahead of the piece as data.
        if (w->rend <= w->rstart || in < w->rstart)
            w->rstart = in;
        w->rend = std::max(w->rend, in + piece);
        done += piece;
    }
    w->w_offset = o + n;
    // The disk is complete: finish now, so a failure is the write's.
    if (w->w_offset == w->fsize && vmdk_close_stream(w) != 0) {
        w->failed = true;
        return -1;
    }
    return (int)n;
}

// Frees w whatever the result. It also returns -1 for a failure that an earlier write met, so a
// caller that checks only the close learns of it.
int vmdk_plug_close(vmdk_writer *w)
{
    if (w == NULL)
        return 0;
    int r = 0;
    if (!w->finished_open && !w->done && !w->failed)
        r = vmdk_close_stream(w);
    else if (w->failed)
        r = -1;
    vmdk_free(w);
    return r;
}

// For an unfinished image this is the end of the data taken, the offset from which a copy goes on.
int64_t vmdk_plug_fsize(vmdk_writer *w) { return w->finished_open ? (int64_t)w->fsize : (int64_t)w->w_offset; }

// A finished image stays a growable target whose data is all there, so a
// resume finds nothing left to copy instead of a disk of unknown content.
int vmdk_plug_is_fixed_size(vmdk_writer *) { return 2; }

int vmdk_plug_sector_size(vmdk_writer *) { return VMDK_SECTOR; }

// What an unfinished image holds, read back from the stored grains (and the
// grain under way), so that a resumed copy's digests cover all of it.
int vmdk_plug_pread(vmdk_writer *w, void *buf, uint32_t len, int64_t off)
{
    if (w->finished_open || w->done || off < 0 || (uint64_t)off >= w->w_offset)
        return 0;
    // A gathered grain has entry 0 until it is stored and would read as zeros. Reading back
    // therefore belongs after the open, before new writes complete a grain.
    if (w->in_flight || w->b[w->fill].n > 0) {
        ERRP_SET(w->errp, VERR_NOT_SUPPORTED, "grains not yet stored cannot be read back");
        return -1;
    }
    // A read across w_offset is cut short there.
    uint64_t n = std::min<uint64_t>(len, w->w_offset - (uint64_t)off);
    auto *out = static_cast<uint8_t *>(buf);
    for (uint64_t done = 0; done < n;) {
        uint64_t at = (uint64_t)off + done;
        uint64_t grain = at / w->grain_bytes, in = at % w->grain_bytes;
        uint64_t piece = std::min<uint64_t>(n - done, w->grain_bytes - in);
        if (vmdk_read_back(w, grain, in, out + done, piece) != 0)
            return -1;
        done += piece;
    }
    return (int)n;
}

// Writes nothing: gathered grains stay in memory until their batch is stored, and each stored
// batch sets its own resume point.
int vmdk_plug_sync(vmdk_writer *) { return 0; }
