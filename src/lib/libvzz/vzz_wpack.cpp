// Packing threads of a vzz image being written, and the one thread that
// appends their blocks in order.
#include "libvzz/vzz_wpack.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_meminfo.h"
#include "libpal/os/os_thread.h"

#define VZZ_TAG "vzz"
#define WPACK_THREADS_MAX 8
// Blocks in flight take at most this much memory (data and packed room).
#define WPACK_MEM_BUDGET (256u << 20)

namespace {

enum slot_state { SLOT_FREE, SLOT_QUEUED, SLOT_BUSY, SLOT_DONE };

struct wslot {
    uint8_t *data;
    uint8_t *packed;
    uint32_t len;
    int32_t zlen;
    slot_state state;
};

struct wworker {
    struct ::vzz_wpack *pool;
    zcomp *z;
    os_thread *thread;
};

}  // namespace

// While it runs, the writer alone touches the image file, the side file and
// the fields of the records on disk (write position, committed length,
// positions); every other call on the file waits for it to be idle first
// (vzz_wpack_flush).
struct vzz_wpack {
    std::mutex mu;
    std::condition_variable job_cv;   // workers: a block to pack
    std::condition_variable done_cv;  // writer: the next block is packed
    std::condition_variable free_cv;  // caller: a slot is free, or all is written
    wslot *slots = nullptr;
    uint32_t nslots = 0;
    uint64_t next_put = 0;     // sequence number of the next block queued
    uint64_t next_job = 0;     // next block a worker takes
    uint64_t next_commit = 0;  // next block the writer appends
    bool quit = false;
    std::atomic<bool> failed{false};
    errp_rec err = {};  // the writer's failure
    wworker *workers = nullptr;
    int nworkers = 0;
    os_thread *writer = nullptr;
    vzz_file *f = nullptr;
};

namespace {

int32_t wpack_worker(void *arg)
{
    auto *w = static_cast<wworker *>(arg);
    vzz_wpack *p = w->pool;
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->job_cv.wait(lk, [p] { return p->quit || p->next_job < p->next_put; });
        if (p->quit)
            return 0;
        wslot *s = &p->slots[p->next_job % p->nslots];
        p->next_job++;
        s->state = SLOT_BUSY;
        lk.unlock();
        int32_t z = zcomp_compress(w->z, s->data, (int32_t)s->len, s->packed, (int32_t)(2 * s->len));
        lk.lock();
        s->zlen = z;
        s->state = SLOT_DONE;
        p->done_cv.notify_all();
    }
}

int32_t wpack_writer(void *arg)
{
    auto *p = static_cast<vzz_wpack *>(arg);
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->done_cv.wait(lk, [p] {
            return p->quit || (!p->failed && p->next_commit < p->next_put &&
                               p->slots[p->next_commit % p->nslots].state == SLOT_DONE);
        });
        if (p->quit)
            return 0;
        wslot *s = &p->slots[p->next_commit % p->nslots];
        lk.unlock();
        int r = -1;
        if (s->zlen <= 0)
            ERRP_SET(&p->err, VERR_DEV_IO_ERROR, "block of %u bytes does not pack", s->len);
        else
            r = vzz_commit_record(p->f, s->packed, s->zlen, s->len, &p->err);
        lk.lock();
        if (r != 0) {
            p->failed = true;
        } else {
            s->state = SLOT_FREE;
            p->next_commit++;
        }
        p->free_cv.notify_all();
    }
}

void wpack_free(vzz_wpack *p)
{
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    p->job_cv.notify_all();
    p->done_cv.notify_all();
    for (int i = 0; i < p->nworkers; i++) {
        wworker *w = &p->workers[i];
        if (w->thread) {
            os_thread_wait(w->thread, -1, NULL);
            os_thread_release(w->thread);
        }
        zcomp_close(w->z);
    }
    if (p->writer) {
        os_thread_wait(p->writer, -1, NULL);
        os_thread_release(p->writer);
    }
    os_free(p->workers);
    if (p->slots) {
        for (uint32_t i = 0; i < p->nslots; i++) {
            os_free(p->slots[i].data);
            os_free(p->slots[i].packed);
        }
        os_free(p->slots);
    }
    p->~vzz_wpack();
    os_free(p);
}

int wpack_threads(const vzz_file *f)
{
    int n = f->pack_threads;
    if (n < 0) {
        n = os_cpu_count() - 2;  // the caller reads, the writer writes
        if (n > WPACK_THREADS_MAX)
            n = WPACK_THREADS_MAX;
    }
    return n;
}

vzz_wpack *wpack_new(vzz_file *f, int nthreads)
{
    const uint32_t bl = f->head.block_len;
    uint64_t per = 3ull * bl;
    uint64_t nslots = 3ull * (uint64_t)nthreads + 2;
    if (nslots * per > WPACK_MEM_BUDGET)
        nslots = WPACK_MEM_BUDGET / per;
    if (nslots < 2)
        return NULL;
    void *mem = os_zalloc(sizeof(vzz_wpack));
    if (mem == NULL)
        return NULL;
    auto *p = new (mem) vzz_wpack();
    p->f = f;
    p->slots = static_cast<wslot *>(os_calloc((size_t)nslots, sizeof(wslot)));
    p->workers = static_cast<wworker *>(os_calloc((size_t)nthreads, sizeof(wworker)));
    if (p->slots == NULL || p->workers == NULL) {
        wpack_free(p);
        return NULL;
    }
    p->nslots = (uint32_t)nslots;
    for (uint32_t i = 0; i < p->nslots; i++) {
        p->slots[i].data = static_cast<uint8_t *>(os_malloc(bl));
        p->slots[i].packed = static_cast<uint8_t *>(os_malloc((size_t)bl * 2));
        if (p->slots[i].data == NULL || p->slots[i].packed == NULL) {
            wpack_free(p);
            return NULL;
        }
    }
    for (int i = 0; i < nthreads; i++) {
        wworker *w = &p->workers[i];
        w->pool = p;
        w->z = zcomp_open_id((int32_t)f->head.pack_type);
        if (w->z == NULL) {
            wpack_free(p);
            return NULL;
        }
        p->nworkers = i + 1;
        char name[32];
        snprintf(name, sizeof name, "vzz_pack_%d", i);
        w->thread = os_thread_init2(name, wpack_worker, w, 0, NULL);
        if (w->thread == NULL) {
            wpack_free(p);
            return NULL;
        }
    }
    p->writer = os_thread_init2("vzz_write", wpack_writer, p, 0, NULL);
    if (p->writer == NULL) {
        wpack_free(p);
        return NULL;
    }
    log_dbg(VZZ_TAG, "packing on %d threads, %u blocks in flight\n", nthreads, p->nslots);
    return p;
}

// The writer failed: once no thread holds a block, the blocks in flight are
// forgotten and the failure goes to the caller. It stays for every call
// that follows.
int wpack_report(vzz_file *f, vzz_wpack *p, std::unique_lock<std::mutex> &lk)
{
    p->done_cv.wait(lk, [p] {
        if (p->next_job != p->next_put)
            return false;
        for (uint32_t i = 0; i < p->nslots; i++)
            if (p->slots[i].state == SLOT_BUSY)
                return false;
        return true;
    });
    for (uint32_t i = 0; i < p->nslots; i++)
        p->slots[i].state = SLOT_FREE;
    p->next_commit = p->next_put;
    f->head.file_len = f->commit_len;
    errp_assign(f->errp, &p->err);
    return -1;
}

}  // namespace

int vzz_wpack_ready(vzz_file *f)
{
    if (f->wpack)
        return !f->wpack->failed;
    if (f->head.pack_type == ZCOMP_ID_NONE || f->head.block_len == 0)
        return 0;
    int n = wpack_threads(f);
    if (n < 1)
        return 0;
    f->wpack = wpack_new(f, n);
    return f->wpack != NULL;
}

int vzz_wpack_put(vzz_file *f, const void *data, uint32_t len)
{
    vzz_wpack *p = f->wpack;
    // The writer finds the chain ready: head, old tail, side file.
    if ((f->head_pending || !f->tail_fixed || !f->woff_open) && (vzz_wpack_flush(f) != 0 || vzz_prepare_append(f) != 0))
        return -1;
    wslot *s;
    {
        std::unique_lock<std::mutex> lk(p->mu);
        p->free_cv.wait(lk, [p] { return p->failed || p->next_put - p->next_commit < p->nslots; });
        if (p->failed)
            return wpack_report(f, p, lk);
        s = &p->slots[p->next_put % p->nslots];
    }
    memcpy(s->data, data, len);
    s->len = len;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        s->state = SLOT_QUEUED;
        p->next_put++;
    }
    p->job_cv.notify_one();
    return 0;
}

int vzz_wpack_flush(vzz_file *f)
{
    vzz_wpack *p = f->wpack;
    if (p == NULL)
        return 0;
    std::unique_lock<std::mutex> lk(p->mu);
    p->free_cv.wait(lk, [p] { return p->failed || p->next_commit == p->next_put; });
    return p->failed ? wpack_report(f, p, lk) : 0;
}

void vzz_wpack_drop(vzz_file *f)
{
    vzz_wpack_stop(f);
    f->head.file_len = f->commit_len;
}

void vzz_wpack_stop(vzz_file *f)
{
    if (f->wpack == NULL)
        return;
    // A failure not yet reported stays in the caller's record.
    if (f->wpack->failed)
        errp_assign(f->errp, &f->wpack->err);
    wpack_free(f->wpack);
    f->wpack = NULL;
}

int vzz_wpack_failed(vzz_file *f)
{
    if (f->wpack == NULL || !f->wpack->failed)
        return 0;
    return vzz_wpack_flush(f);
}
