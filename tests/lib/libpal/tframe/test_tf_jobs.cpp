// Batch workers: every job of a batch runs once, on a worker of the group,
// and a wait returns only after the last one.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "libpal/tframe/tf_jobs.h"

namespace {

struct batch {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> bad_worker{0};
    int32_t workers = 0;
    explicit batch(size_t n) : runs(n) {}
};

void job(void *arg, int32_t idx, int32_t worker)
{
    auto *b = static_cast<batch *>(arg);
    b->runs[(size_t)idx]++;
    if (worker < 0 || worker >= b->workers)
        b->bad_worker++;
}

TEST(TfJobs, EveryJobOnceThenWait)
{
    for (int32_t workers : {1, 3, 0}) {
        tf_jobs *j = tf_jobs_new("t_jobs", workers);
        ASSERT_NE(j, nullptr);
        EXPECT_GE(tf_jobs_workers(j), 1);
        for (int32_t count : {0, 1, 7, 1000}) {
            batch b((size_t)count);
            b.workers = tf_jobs_workers(j);
            ASSERT_EQ(tf_jobs_start(j, job, &b, count), 0);
            ASSERT_EQ(tf_jobs_wait(j), 0);
            for (auto &r : b.runs)
                EXPECT_EQ(r.load(), 1);
            EXPECT_EQ(b.bad_worker.load(), 0);
        }
        tf_jobs_free(j);
    }
}

TEST(TfJobs, OneBatchAtATime)
{
    tf_jobs *j = tf_jobs_new("t_jobs", 2);
    ASSERT_NE(j, nullptr);
    batch b(200000);
    b.workers = tf_jobs_workers(j);
    ASSERT_EQ(tf_jobs_start(j, job, &b, 200000), 0);
    batch b2(1);
    // Either still running (refused) or already over (taken and waited).
    if (tf_jobs_start(j, job, &b2, 1) == 0)
        tf_jobs_wait(j);
    tf_jobs_wait(j);
    for (auto &r : b.runs)
        ASSERT_EQ(r.load(), 1);
    tf_jobs_free(j);  // frees with nothing running
    EXPECT_EQ(tf_jobs_start(NULL, job, &b, 1), -1);
}

}  // namespace
