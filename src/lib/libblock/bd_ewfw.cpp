// Chunk preparation on workers, in-order hand-over to libewf. Two batches
// alternate: while one is prepared, the caller fills the other; a batch is
// written only after its jobs are done, and the next batch's digests start
// only after the previous batch's, so both digests follow the data's order.
#include "libblock/bd_ewfw.h"

#include <string.h>
#include <zlib.h>

#include <algorithm>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/hash/pl_sha1.h"
#include "libpal/memory/mem_field.h"
#include "libpal/tframe/tf_jobs.h"

#define BD_TAG "block2"

namespace {

constexpr uint32_t EWFW_BATCH_BYTES = 4u << 20;

struct ewfw_chunk {
    uint32_t len;       // data bytes
    uint32_t out_len;   // bytes handed to the library
    int8_t compressed;
    uint32_t checksum;
    uint8_t ckbuf[4];
};

struct ewfw_batch {
    uint8_t *data;  // chunks back to back
    uint8_t *out;   // one deflate buffer per chunk
    ewfw_chunk *chunks;
    uint32_t used;  // bytes filled
    uint32_t nchunks;
};

struct ewfw_zs {
    z_stream zs;
    bool ready;
};

struct ewfw_job_arg {
    ewfw *w;
    ewfw_batch *b;
};

}  // namespace

struct ewfw {
    const smif_ops *ops;
    void *handle;
    uint32_t chunk_size;
    uint32_t sector_size;
    int level;
    uint32_t per_batch;  // chunks
    uint32_t out_size;   // deflate room per chunk
    ewfw_batch b[2];
    int fill;          // batch being filled
    bool in_flight;    // the other batch has jobs started
    tf_jobs *jobs;
    int32_t workers;
    ewfw_zs *zs;       // one stream per worker
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    int64_t taken;
    bool failed;
    char reason[ERRP_MSG_SIZE];
    ewfw_job_arg args[2];  // the workers read these: they live as long as the writer
};

namespace {

int ewfw_zlevel(int level) { return level == 2 ? Z_BEST_COMPRESSION : Z_BEST_SPEED; }

// Deflated when that is smaller, else stored with its Adler-32: the form
// libewf's own preparation gives.
void ewfw_prepare_chunk(ewfw *w, ewfw_batch *b, uint32_t i, int32_t worker)
{
    ewfw_chunk *c = &b->chunks[i];
    const uint8_t *data = b->data + (size_t)i * w->chunk_size;
    uint8_t *out = b->out + (size_t)i * w->out_size;
    c->compressed = 0;
    bool deflate_it = w->level != 0 || mem_is_all_byte(data, data[0], c->len);
    ewfw_zs *z = &w->zs[worker];
    if (deflate_it && !z->ready) {
        memset(&z->zs, 0, sizeof z->zs);
        z->ready = deflateInit(&z->zs, ewfw_zlevel(w->level)) == Z_OK;
    }
    if (deflate_it && z->ready && deflateReset(&z->zs) == Z_OK) {
        z->zs.next_in = const_cast<uint8_t *>(data);
        z->zs.avail_in = c->len;
        z->zs.next_out = out;
        z->zs.avail_out = w->out_size;
        if (deflate(&z->zs, Z_FINISH) == Z_STREAM_END && z->zs.total_out + 4 <= c->len && z->zs.total_out >= 6) {
            c->compressed = 1;
            c->out_len = (uint32_t)z->zs.total_out;
            // The stream ends in the big-endian Adler-32; libewf keeps its
            // bytes as they lie.
            c->checksum = mem_get_u32(MEM_LE, out, (int32_t)c->out_len - 4);
            memcpy(c->ckbuf, out + c->out_len - 4, 4);
            return;
        }
    }
    c->out_len = c->len;
    c->checksum = (uint32_t)adler32(1, data, c->len);
    mem_set_u32(MEM_LE, c->ckbuf, 0, c->checksum);
}

void ewfw_job(void *arg, int32_t idx, int32_t worker)
{
    auto *a = static_cast<ewfw_job_arg *>(arg);
    ewfw *w = a->w;
    ewfw_batch *b = a->b;
    // The digests are the longest jobs and cannot be split: handed out first.
    if (idx == 0)
        pl_md5_update(&w->md5, b->data, b->used);
    else if (idx == 1)
        pl_sha1_update(&w->sha1, b->data, b->used);
    else
        ewfw_prepare_chunk(w, b, (uint32_t)idx - 2, worker);
}

void ewfw_fail(ewfw *w, const char *text)
{
    if (!w->failed)
        snprintf(w->reason, sizeof w->reason, "%s", text);
    w->failed = true;
}

// Hands a prepared batch to the library, chunk by chunk, in order.
void ewfw_store_batch(ewfw *w, ewfw_batch *b)
{
    for (uint32_t i = 0; i < b->nchunks && !w->failed; i++) {
        ewfw_chunk *c = &b->chunks[i];
        const uint8_t *src = c->compressed ? b->out + (size_t)i * w->out_size : b->data + (size_t)i * w->chunk_size;
        void *err = NULL;
        ssize_t r = w->ops->write_chunk(w->handle, src, c->out_len, c->len, c->compressed, c->ckbuf, c->checksum,
                                        c->compressed ? 0 : 1, &err);
        if (r <= 0) {
            char text[4096], bt[8192];
            smif_err_text(w->ops, err, text, sizeof text, 0);
            smif_err_text(w->ops, err, bt, sizeof bt, 1);
            if (bt[0])
                log_err(BD_TAG, "%s\n", bt);
            smif_err_free(w->ops, &err);
            char msg[ERRP_MSG_SIZE];
            snprintf(msg, sizeof msg, "write chunk of %u bytes failed: %s", c->len,
                     text[0] ? smif_skip_prefix(text) : "no more data can be written");
            ewfw_fail(w, msg);
        }
        smif_err_free(w->ops, &err);
    }
    b->used = 0;
    b->nchunks = 0;
}

void ewfw_run(ewfw *w, ewfw_batch *b, ewfw_job_arg *a)
{
    a->w = w;
    a->b = b;
    int32_t n = (int32_t)b->nchunks + 2;
    if (w->jobs == NULL || tf_jobs_start(w->jobs, ewfw_job, a, n) != 0) {
        for (int32_t i = 0; i < n; i++)
            ewfw_job(a, i, 0);
    }
}

// Waits for the batch in flight, starts the filled one, and only then
// stores the waited one: the digests and the deflating of the next batch run
// while the library writes the last. The next batch's digests start after
// the last one's ended, so they follow the data's order.
void ewfw_cycle(ewfw *w, bool start_fill)
{
    ewfw_batch *prev = NULL;
    if (w->in_flight) {
        tf_jobs_wait(w->jobs);
        w->in_flight = false;
        prev = &w->b[1 - w->fill];
    }
    ewfw_batch *cur = &w->b[w->fill];
    if (start_fill && cur->used > 0) {
        cur->nchunks = (cur->used + w->chunk_size - 1) / w->chunk_size;
        for (uint32_t i = 0; i < cur->nchunks; i++) {
            uint32_t left = cur->used - i * w->chunk_size;
            cur->chunks[i].len = std::min(left, w->chunk_size);
        }
        ewfw_run(w, cur, &w->args[w->fill]);
        w->in_flight = true;
        w->fill = 1 - w->fill;
    }
    if (prev)
        ewfw_store_batch(w, prev);
}

bool ewfw_batch_alloc(ewfw *w, ewfw_batch *b)
{
    b->data = static_cast<uint8_t *>(os_malloc((size_t)w->per_batch * w->chunk_size));
    b->out = static_cast<uint8_t *>(os_malloc((size_t)w->per_batch * w->out_size));
    b->chunks = static_cast<ewfw_chunk *>(os_zalloc(sizeof(ewfw_chunk) * w->per_batch));
    return b->data && b->out && b->chunks;
}

void ewfw_set_err(errp_rec *errp, const ewfw *w)
{
    ERRP_SET(errp, VERR_GENERAL_FAILURE, "%s", w->reason);
}

}  // namespace

ewfw *ewfw_new(const smif_ops *ops, void *handle, uint32_t chunk_size, uint32_t sector_size, int level,
               errp_rec *errp)
{
    if (ops == NULL || ops->write_chunk == NULL || chunk_size == 0 || sector_size == 0 ||
        chunk_size % sector_size != 0 || chunk_size > (64u << 20)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "chunk_size=%u sector_size=%u invalid", chunk_size, sector_size);
        return NULL;
    }
    auto *w = static_cast<ewfw *>(os_zalloc(sizeof(ewfw)));
    if (w == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    w->ops = ops;
    w->handle = handle;
    w->chunk_size = chunk_size;
    w->sector_size = sector_size;
    w->level = level;
    w->per_batch = std::max<uint32_t>(1, EWFW_BATCH_BYTES / chunk_size);
    w->out_size = (uint32_t)deflateBound(NULL, chunk_size) + 64;
    pl_md5_init(&w->md5);
    pl_sha1_init(&w->sha1);
    w->jobs = tf_jobs_new("ewf_chunk", 0);
    w->workers = w->jobs ? tf_jobs_workers(w->jobs) : 1;
    w->zs = static_cast<ewfw_zs *>(os_zalloc(sizeof(ewfw_zs) * (size_t)w->workers));
    if (w->zs == NULL || !ewfw_batch_alloc(w, &w->b[0]) || !ewfw_batch_alloc(w, &w->b[1])) {
        ewfw_free(w);
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    log_dbg(BD_TAG, "chunk_size=%u batch=%u workers=%d level=%d\n", chunk_size, w->per_batch, (int)w->workers,
            level);
    return w;
}

int ewfw_write(ewfw *w, const void *buf, uint32_t len, errp_rec *errp)
{
    if (w->failed) {
        ewfw_set_err(errp, w);
        return -1;
    }
    auto *src = static_cast<const uint8_t *>(buf);
    uint32_t batch_bytes = w->per_batch * w->chunk_size;
    while (len > 0) {
        ewfw_batch *cur = &w->b[w->fill];
        uint32_t n = std::min(len, batch_bytes - cur->used);
        memcpy(cur->data + cur->used, src, n);
        cur->used += n;
        src += n;
        len -= n;
        w->taken += n;
        if (cur->used == batch_bytes)
            ewfw_cycle(w, true);
    }
    if (w->failed) {
        ewfw_set_err(errp, w);
        return -1;
    }
    return 0;
}

int64_t ewfw_taken(const ewfw *w) { return w ? w->taken : 0; }

int ewfw_finish(ewfw *w, uint8_t md5[16], uint8_t sha1[20], uint64_t *stored, uint32_t *pad, errp_rec *errp)
{
    ewfw_batch *cur = &w->b[w->fill];
    uint32_t rest = cur->used % w->sector_size;
    uint32_t zeros = rest ? w->sector_size - rest : 0;
    memset(cur->data + cur->used, 0, zeros);  // room: the batch is whole chunks of whole sectors
    cur->used += zeros;
    ewfw_cycle(w, true);
    ewfw_cycle(w, false);
    if (pad)
        *pad = zeros;
    if (stored)
        *stored = (uint64_t)w->taken + zeros;
    pl_md5_final(&w->md5, md5);
    pl_sha1_final(&w->sha1, sha1);
    if (w->failed) {
        ewfw_set_err(errp, w);
        return -1;
    }
    return 0;
}

void ewfw_free(ewfw *w)
{
    if (w == NULL)
        return;
    if (w->jobs) {
        tf_jobs_wait(w->jobs);
        tf_jobs_free(w->jobs);
    }
    if (w->zs) {
        for (int32_t i = 0; i < w->workers; i++)
            if (w->zs[i].ready)
                deflateEnd(&w->zs[i].zs);
        os_free(w->zs);
    }
    for (ewfw_batch &b : w->b) {
        os_free(b.data);
        os_free(b.out);
        os_free(b.chunks);
    }
    os_free(w);
}
