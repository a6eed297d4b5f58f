/*
 * Runs the mutex, event, time, thread-id, thread-name and sleep wrappers against their return
 * codes and against real threads. Helper threads capture locals by reference, so a test joins them
 * before it checks the results they wrote or frees the object they used. In the event tests, 0
 * means a signal was taken and -2 that the time ran out. The thread-name tests for first use and
 * for tear-down run in EXPECT_EXIT children and hand their verdict back as an exit code, 0 for
 * good and 3 for bad.
 */
#include "libpal/env/os_mutex.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// A null mutex gives 0 from lock, unlock and trylock, where a real one gives 1 on success, so the
// return value tells a caller that nothing is held.
TEST(OsMutex, NullMutexLocksNothing)
{
    EXPECT_EQ(mutex_lock(NULL), 0);
    EXPECT_EQ(mutex_unlock(NULL), 0);
    EXPECT_EQ(mutex_trylock(NULL), 0);
    mutex_free(NULL);
}

TEST(OsMutex, HeapMutexExcludesOtherThreads)
{
    os_mutex_t *m = mutex_malloc();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mutex_lock(m), 1);
    // Starts at neither 0 nor 1, so a probe that never ran cannot pass for an answer.
    int other = -1;
    // The probe needs a second thread: asking from the owner would test re-locking instead of
    // exclusion.
    std::thread([&] { other = mutex_trylock(m); }).join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(mutex_unlock(m), 1);
    std::thread([&] {
        other = mutex_trylock(m);
        // The thread that got the lock must release it itself, or the counting threads below would
        // block for good.
        if (other)
            mutex_unlock(m);
    }).join();
    EXPECT_EQ(other, 1);

    // counting under the lock from several threads loses nothing
    long count = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                mutex_lock(m);
                // A plain long, so only the mutex keeps two threads from reading the same old
                // value; 4 threads times 10000 rounds must give exactly 40000.
                count++;
                mutex_unlock(m);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(count, 40000);
    mutex_free(m);

    os_mutex_t own;
    // Storage owned by the caller pairs mutex_init with mutex_exit, not with mutex_free. Success
    // is 0 here but 1 for lock and unlock.
    EXPECT_EQ(mutex_init(&own), 0);
    EXPECT_EQ(mutex_lock(&own), 1);
    EXPECT_EQ(mutex_unlock(&own), 1);
    mutex_exit(&own);
}

TEST(Pcond, SignalBeforeWaitIsKeptAndConsumed)
{
    pcond *e = pcond_new();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pcond_signal(e), 0);
    // A limit of 0 polls: the first call takes the stored signal, the second finds it cleared.
    EXPECT_EQ(pcond_wait(e, 0), 0);
    EXPECT_EQ(pcond_wait(e, 0), -2);  // auto-reset

    pcond_signal(e);
    pcond_signal(e);  // signals do not count up
    EXPECT_EQ(pcond_wait(e, 0), 0);
    EXPECT_EQ(pcond_wait(e, 0), -2);

    pcond_signal(e);
    // Reset drops a signal that nobody has taken yet, so the poll after it times out.
    EXPECT_EQ(pcond_reset(e), 0);
    EXPECT_EQ(pcond_wait(e, 0), -2);
    pcond_free(e);
}

TEST(Pcond, WaitTimesOut)
{
    pcond *e = pcond_new();
    ASSERT_NE(e, nullptr);
    uint64_t t0 = os_monotonic_ms();
    EXPECT_EQ(pcond_wait(e, 100), -2);
    // The bound sits 10 ms below the requested 100, which tolerates rounding in the millisecond
    // clock.
    EXPECT_GE(os_monotonic_ms() - t0, 90u);
    // a negative remainder other than -1 does not wait forever
    EXPECT_EQ(pcond_wait(e, -5), -2);
    pcond_free(e);
}

TEST(Pcond, WaitWithoutLimitWakesOnSignal)
{
    pcond *e = pcond_new();
    ASSERT_NE(e, nullptr);
    // The start value 1 is neither the signalled nor the timed-out code, so the final 0 must come
    // from the wait.
    std::atomic<int> result{1};
    std::atomic<bool> started{false};
    std::thread w([&] {
        started = true;
        result = pcond_wait(e, -1);
    });
    // The flag is set just before the wait is entered, so the signal may come first. Both orders
    // pass, because an early signal is kept.
    while (!started)
        os_sched_yield();
    pcond_signal(e);
    w.join();
    EXPECT_EQ(result.load(), 0);
    pcond_free(e);
}

TEST(Pcond, OneSignalWakesOneWaiter)
{
    pcond *e = pcond_new();
    ASSERT_NE(e, nullptr);
    std::atomic<int> woke{0}, timed_out{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&] {
            int r = pcond_wait(e, 300);
            (r == 0 ? woke : timed_out)++;
        });
    // Gives both threads time to block, well inside their 300 ms limit. Should one be late, the
    // totals still come out as 1 and 1, since the signal goes to a single wait.
    os_msleep(50);
    pcond_signal(e);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(woke.load(), 1);
    EXPECT_EQ(timed_out.load(), 1);
    pcond_free(e);
}

TEST(OsTime, AddMs)
{
    // 10.6 s plus 1500 ms carries into 12.1 s, 10.001 s plus 999 ms lands exactly on 11 s with
    // nsec 0, and 10.1 s minus 200 ms borrows to give 9.9 s. An ms of -1 means no limit and yields
    // INT64_MAX, while a sum past the largest second is held at that same value instead of
    // wrapping.
    struct {
        int64_t sec;
        uint32_t nsec;
        int64_t ms;
        int64_t want_sec;
        uint32_t want_nsec;
    } cases[] = {
        {10, 600000000, 1500, 12, 100000000},
        {10, 0, 999, 10, 999000000},
        {10, 1000000, 999, 11, 0},
        {10, 0, 0, 10, 0},
        {10, 100000000, -200, 9, 900000000},
        {10, 5, -1, INT64_MAX, 0},
        {INT64_MAX - 1, 0, 5000, INT64_MAX, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ms);
        os_timespec t = {c.sec, c.nsec};
        os_time_add_ms(&t, c.ms);
        EXPECT_EQ(t.tv_sec, c.want_sec);
        EXPECT_EQ(t.tv_nsec, c.want_nsec);
    }
}

TEST(OsTime, DeadlineIsOnTheMonotonicClock)
{
    struct timespec a, d, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    // Taken between two readings of the same clock, so the deadline must lie between both readings
    // plus 2 s; the microsecond of slack covers rounding in the doubles.
    os_deadline_ms(&d, 2000);
    clock_gettime(CLOCK_MONOTONIC, &b);
    double da = (double)a.tv_sec + a.tv_nsec / 1e9 + 2.0;
    double db = (double)b.tv_sec + b.tv_nsec / 1e9 + 2.0;
    double dd = (double)d.tv_sec + d.tv_nsec / 1e9;
    EXPECT_GE(dd, da - 1e-6);
    EXPECT_LE(dd, db + 1e-6);
}

TEST(OsThread, Ids)
{
    EXPECT_EQ(os_getpid(), getpid());
    EXPECT_EQ(os_gettid(), (pid_t)syscall(SYS_gettid));
    pid_t other = 0;
    std::thread([&] { other = os_gettid(); }).join();
    // Differing ids show that the value belongs to the calling thread, not to the process.
    EXPECT_NE(other, os_gettid());
    EXPECT_GT(other, 0);
}

static std::string name_of_self()
{
    char b[128];
    // The text is copied into the returned string while b is still alive.
    return os_thread_name_get(b, sizeof(b));
}

TEST(ThreadName, SetGetDel)
{
    std::string tid = std::to_string(os_gettid());
    EXPECT_EQ(name_of_self(), tid);  // never named

    ASSERT_EQ(os_thread_name_set("bsvnet"), 0);
    std::string n = name_of_self();
    EXPECT_TRUE(std::regex_match(n, std::regex("bsvnet_[0-9a-f]{4}_" + tid))) << n;

    // long names are cut to the 64-byte slot, the id stays
    std::string long_name(100, 'w');
    ASSERT_EQ(os_thread_name_set(long_name.c_str()), 0);
    n = name_of_self();
    // The 63 characters that fit before the terminator are all taken by the name, so the four hex
    // digits are lost too and only the id follows.
    EXPECT_EQ(n, std::string(63, 'w') + "_" + tid);

    char small[6];
    EXPECT_STREQ(os_thread_name_get(small, sizeof(small)), "wwwww");

    EXPECT_EQ(os_thread_name_del(), 0);
    EXPECT_EQ(name_of_self(), tid);

    log2_thread_name_set("dd_work");
    EXPECT_EQ(name_of_self().rfind("dd_work_", 0), 0u);
    // A null name removes the entry, after which the bare thread id is reported again.
    log2_thread_name_set(NULL);
    EXPECT_EQ(name_of_self(), tid);
}

// Every thread sees its own name, also when all of them are the map's first
// users at once (a fresh process).
TEST(ThreadName, ManyThreadsAtFirstUse)
{
    EXPECT_EXIT(
        {
            const int n = 16;
            pthread_barrier_t bar;
            pthread_barrier_init(&bar, NULL, n);
            std::atomic<int> bad{0};
            std::vector<std::thread> ts;
            for (int i = 0; i < n; i++)
                ts.emplace_back([&, i] {
                    std::string mine = "w" + std::to_string(i);
                    // Holds all 16 threads until the last has arrived, so their first calls
                    // collide.
                    pthread_barrier_wait(&bar);
                    for (int k = 0; k < 200; k++) {
                        if (os_thread_name_set(mine.c_str()) != 0)
                            bad++;
                        std::string got = name_of_self();
                        std::string want = mine + "_";
                        std::string tail = "_" + std::to_string(os_gettid());
                        // Checks prefix, length and tail; the 4 counts the hex digits. For w3 in
                        // thread 1234 that is 3 + 4 + 5 = 12 characters.
                        if (got.compare(0, want.size(), want) != 0 ||
                            got.size() != want.size() + 4 + tail.size() ||
                            got.compare(got.size() - tail.size(), tail.size(), tail) != 0)
                            bad++;
                    }
                    os_thread_name_del();
                });
            for (auto &t : ts)
                t.join();
            exit(bad.load() == 0 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ThreadName, AfterExitNamesAreGone)
{
    // The child keeps the torn-down state away from other tests. After exit, setting a name fails
    // with -1, reading falls back to the thread id and deleting still returns 0.
    EXPECT_EXIT(
        {
            bool ok = os_thread_name_init() == 0 && os_thread_name_set("a") == 0;
            os_thread_name_exit();
            ok = ok && os_thread_name_set("b") == -1;
            char b[32];
            ok = ok && std::to_string(os_gettid()) == os_thread_name_get(b, sizeof(b));
            ok = ok && os_thread_name_del() == 0;
            exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(OsSleep, ZeroAndNegativeReturn)
{
    os_msleep(0);
    // Nothing is asserted for these calls: a negative value taken as a huge unsigned one would
    // show up as a hang.
    os_msleep(-5);
    os_sleep(0);
    os_sleep_f(0.0);
    os_usleep(0);
    uint64_t t0 = os_monotonic_ms();
    os_sleep_f(0.05);
    EXPECT_GE(os_monotonic_ms() - t0, 45u);
}
