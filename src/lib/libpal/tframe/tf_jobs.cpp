// Batch workers over pthread condition variables; the jobs of a batch are
// handed out by one shared counter, so a slow job never holds up the rest.
#include "libpal/tframe/tf_jobs.h"

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <new>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_thread.h"

namespace {

constexpr int32_t TF_JOBS_MAX = 16;

}  // namespace

// mtx guards the batch state, fn through stop. workers, threads and self are set by tf_jobs_new
// and not changed later.
struct tf_jobs {
    pthread_mutex_t mtx;
    pthread_cond_t go;    // a batch started, or stop
    pthread_cond_t done;  // the last job of a batch ended
    tf_job_fn fn;
    void *arg;
    int32_t count;    // jobs of the batch
    int32_t next;     // next job to hand out
    int32_t running;  // jobs handed out and not yet ended
    uint32_t batch;   // number of the current batch
    bool stop;
    int32_t workers;
    os_thread *threads[TF_JOBS_MAX];
    // Each slot points back to the group; a worker is given its slot's address and derives its
    // index from it.
    tf_jobs *self[TF_JOBS_MAX];
};

namespace {

// Needs mtx held. Both tests matter: with count 3, next reaches 3 when the last job is handed out,
// yet running may still be 2.
bool tf_batch_over(const tf_jobs *j) { return j->next >= j->count && j->running == 0; }

int32_t tf_worker(void *p)
{
    auto *slot = static_cast<tf_jobs **>(p);
    tf_jobs *j = *slot;
    int32_t id = (int32_t)(slot - j->self);
    pthread_mutex_lock(&j->mtx);
    for (;;) {
        // Loops because a wake-up may be spurious, or the other workers may already have taken
        // every job.
        while (!j->stop && j->next >= j->count)
            pthread_cond_wait(&j->go, &j->mtx);
        if (j->stop)
            break;
        int32_t idx = j->next++;
        j->running++;
        // Copied under the lock; the job itself runs unlocked, so other workers can take jobs
        // meanwhile.
        tf_job_fn fn = j->fn;
        void *arg = j->arg;
        pthread_mutex_unlock(&j->mtx);
        fn(arg, idx, id);
        pthread_mutex_lock(&j->mtx);
        j->running--;
        // Whichever job ends last signals, not necessarily the one with the highest index.
        if (tf_batch_over(j))
            pthread_cond_broadcast(&j->done);
    }
    pthread_mutex_unlock(&j->mtx);
    return 0;
}

void tf_jobs_stop(tf_jobs *j)
{
    pthread_mutex_lock(&j->mtx);
    // Set under mtx, so a worker cannot miss it between testing stop and starting to wait.
    j->stop = true;
    pthread_cond_broadcast(&j->go);
    pthread_mutex_unlock(&j->mtx);
    for (int32_t i = 0; i < j->workers; i++) {
        os_thread_wait(j->threads[i], -1, NULL);
        os_thread_release(j->threads[i]);
    }
}

}  // namespace

tf_jobs *tf_jobs_new(const char *name, int32_t workers)
{
    if (workers <= 0) {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        workers = n > 0 ? (int32_t)n : 1;
    }
    if (workers > TF_JOBS_MAX)
        workers = TF_JOBS_MAX;
    void *mem = os_zalloc(sizeof(tf_jobs));
    if (mem == NULL)
        return NULL;
    auto *j = new (mem) tf_jobs;
    pthread_mutex_init(&j->mtx, NULL);
    pthread_cond_init(&j->go, NULL);
    pthread_cond_init(&j->done, NULL);
    for (int32_t i = 0; i < workers; i++) {
        char tname[64];
        snprintf(tname, sizeof tname, "%s_%d", name ? name : "tf_jobs", (int)i);
        j->self[i] = j;
        j->threads[i] = os_thread_init2(tname, tf_worker, &j->self[i], 0, NULL);
        // The first failed start ends the loop; the group then runs with the workers started so
        // far.
        if (j->threads[i] == NULL)
            break;
        j->workers = i + 1;
    }
    if (j->workers == 0) {
        tf_jobs_free(j);
        return NULL;
    }
    return j;
}

int32_t tf_jobs_workers(const tf_jobs *j) { return j ? j->workers : 0; }

int tf_jobs_start(tf_jobs *j, tf_job_fn fn, void *arg, int32_t count)
{
    // A count of 0 is a valid batch that is over at once: next 0 already meets count 0, so no job
    // runs.
    if (j == NULL || fn == NULL || count < 0)
        return -1;
    pthread_mutex_lock(&j->mtx);
    if (!tf_batch_over(j)) {
        pthread_mutex_unlock(&j->mtx);
        return -1;
    }
    j->fn = fn;
    j->arg = arg;
    j->count = count;
    j->next = 0;
    j->batch++;
    pthread_cond_broadcast(&j->go);
    pthread_mutex_unlock(&j->mtx);
    return 0;
}

int tf_jobs_wait(tf_jobs *j)
{
    if (j == NULL)
        return -1;
    pthread_mutex_lock(&j->mtx);
    while (!tf_batch_over(j))
        pthread_cond_wait(&j->done, &j->mtx);
    pthread_mutex_unlock(&j->mtx);
    return 0;
}

void tf_jobs_free(tf_jobs *j)
{
    if (j == NULL)
        return;
    // The wait comes first, as a set stop makes workers leave even with jobs still to hand out.
    // The mutex and conditions are destroyed after the threads have been waited for.
    if (j->workers > 0) {
        tf_jobs_wait(j);
        tf_jobs_stop(j);
    }
    pthread_cond_destroy(&j->done);
    pthread_cond_destroy(&j->go);
    pthread_mutex_destroy(&j->mtx);
    j->~tf_jobs();
    os_free(j);
}
