// Packing threads of a vzz image being written.
#include "libvzz/vzz_wpack.h"

#include <stdio.h>
#include <string.h>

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

struct vzz_wpack {
    std::mutex mu;
    std::condition_variable job_cv;
    std::condition_variable done_cv;
    wslot *slots = nullptr;
    uint32_t nslots = 0;
    uint64_t next_put = 0;     // sequence number of the next block queued
    uint64_t next_job = 0;     // next block a worker takes
    uint64_t next_commit = 0;  // next block appended to the file
    bool quit = false;
    wworker *workers = nullptr;
    int nworkers = 0;
    bool failed = false;
    errp_rec err = {};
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

void wpack_free(vzz_wpack *p)
{
    {
        std::lock_guard<std::mutex> lk(p->mu);
        p->quit = true;
    }
    p->job_cv.notify_all();
    for (int i = 0; i < p->nworkers; i++) {
        wworker *w = &p->workers[i];
        if (w->thread) {
            os_thread_wait(w->thread, -1, NULL);
            os_thread_release(w->thread);
        }
        zcomp_close(w->z);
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
        n = os_cpu_count() - 1;
        if (n > WPACK_THREADS_MAX)
            n = WPACK_THREADS_MAX;
    }
    return n;
}

vzz_wpack *wpack_new(vzz_file *f, int nthreads)
{
    const uint32_t bl = f->head.block_len;
    uint64_t per = 3ull * bl;
    uint64_t nslots = 2ull * (uint64_t)nthreads + 2;
    if (nslots * per > WPACK_MEM_BUDGET)
        nslots = WPACK_MEM_BUDGET / per;
    if (nslots < 2)
        return NULL;
    void *mem = os_zalloc(sizeof(vzz_wpack));
    if (mem == NULL)
        return NULL;
    auto *p = new (mem) vzz_wpack();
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
    log_dbg(VZZ_TAG, "packing on %d threads, %u blocks in flight\n", nthreads, p->nslots);
    return p;
}

// Keeps the failure for the calls that follow and forgets the blocks still
// in flight once no worker holds one.
int wpack_fail(vzz_file *f, vzz_wpack *p)
{
    {
        std::unique_lock<std::mutex> lk(p->mu);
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
        p->failed = true;
    }
    errp_assign(&p->err, f->errp);
    f->head.file_len = f->commit_len;
    return -1;
}

// Appends the oldest block in flight, waiting for its packing.
int wpack_commit_one(vzz_file *f, vzz_wpack *p)
{
    wslot *s = &p->slots[p->next_commit % p->nslots];
    {
        std::unique_lock<std::mutex> lk(p->mu);
        p->done_cv.wait(lk, [s] { return s->state == SLOT_DONE; });
    }
    if (s->zlen <= 0) {
        ERRP_SET(f->errp, VERR_DEV_IO_ERROR, "block of %u bytes does not pack", s->len);
        return wpack_fail(f, p);
    }
    if (vzz_append_record(f, s->packed, s->zlen, s->len) < 0)
        return wpack_fail(f, p);
    {
        std::lock_guard<std::mutex> lk(p->mu);
        s->state = SLOT_FREE;
        p->next_commit++;
    }
    return 0;
}

bool wpack_head_done(vzz_wpack *p)
{
    std::lock_guard<std::mutex> lk(p->mu);
    return p->next_commit < p->next_put && p->slots[p->next_commit % p->nslots].state == SLOT_DONE;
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
    if (p->failed)
        return vzz_wpack_failed(f);
    if (p->next_put - p->next_commit >= p->nslots && wpack_commit_one(f, p) != 0)
        return -1;
    wslot *s = &p->slots[p->next_put % p->nslots];
    memcpy(s->data, data, len);
    s->len = len;
    {
        std::lock_guard<std::mutex> lk(p->mu);
        s->state = SLOT_QUEUED;
        p->next_put++;
    }
    p->job_cv.notify_one();
    // Whatever is packed already goes out now, in order.
    while (wpack_head_done(p))
        if (wpack_commit_one(f, p) != 0)
            return -1;
    return 0;
}

int vzz_wpack_flush(vzz_file *f)
{
    vzz_wpack *p = f->wpack;
    if (p == NULL)
        return 0;
    if (p->failed)
        return vzz_wpack_failed(f);
    while (p->next_commit < p->next_put)
        if (wpack_commit_one(f, p) != 0)
            return -1;
    return 0;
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
    errp_assign(f->errp, &f->wpack->err);
    return -1;
}
