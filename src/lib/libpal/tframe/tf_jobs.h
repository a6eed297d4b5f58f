#pragma once
// A fixed group of named workers that run one batch of jobs at a time: the
// owner starts a batch, goes on with its own work, and waits for the whole
// batch before it starts the next. The image writers prepare chunks and
// grains this way while the caller keeps them in order.
#include <stdint.h>

typedef struct tf_jobs tf_jobs;

// Runs job idx of the batch on the worker numbered worker (0 .. workers-1).
typedef void (*tf_job_fn)(void *arg, int32_t idx, int32_t worker);

// Workers are named "%s_%d" from name and their index; workers <= 0 takes
// the number of processors (at most 16). Null when no worker could start.
tf_jobs *tf_jobs_new(const char *name, int32_t workers);
int32_t tf_jobs_workers(const tf_jobs *j);
// Starts count jobs of fn; the previous batch must have been waited for.
// 0, or -1 when a batch is still running.
int tf_jobs_start(tf_jobs *j, tf_job_fn fn, void *arg, int32_t count);
// Waits until every job of the batch has run; 0 at once when none runs.
int tf_jobs_wait(tf_jobs *j);
// Waits for a running batch, then stops and frees the workers.
void tf_jobs_free(tf_jobs *j);
