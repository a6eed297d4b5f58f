/*
 * Starts small worker functions through the thread wrapper and checks what waiting, releasing and
 * cancelling give back. The workers return a number, poll a flag, loop until cancelled, or record
 * their own name and stack size in a struct that the test owns. A thread is normally waited for
 * first and released second, because releasing one that still runs returns -1 and leaves the
 * record for the thread to free. Tests that change the stack-size variable clear it again, since
 * the environment belongs to the whole process.
 */
#include "libpal/os/os_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

namespace {

std::mutex g_mu;
std::string g_lines;
// The lock is needed because log lines may come from the started thread as well as from the test.
// The length is passed along, so the text need not end in NUL.
int line_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_lines.append(line, static_cast<size_t>(len));
    return 0;
}

int32_t ret7(void *) { return 7; }

// Ends once the test sets the flag to something other than 0, so the test decides when a wait can
// succeed. The flag has to outlive the thread.
int32_t wait_flag(void *p)
{
    auto *go = static_cast<std::atomic<int> *>(p);
    while (!go->load())
        os_msleep(1);
    return 11;
}

int32_t forever(void *) {
    for (;;)
        os_msleep(1);  // a cancellation point
}

int32_t exits5(void *)
{
    os_thread_exit(5);
}

// Filled in by the thread and read by the test after the wait. A stack of 0 means that the
// attribute query failed, which then fails the lower-bound checks.
struct seen {
    size_t stack = 0;
    char name[300] = {};
};

int32_t look(void *p)
{
    auto *s = static_cast<seen *>(p);
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &s->stack);
        pthread_attr_destroy(&a);
    }
    os_thread_name_get(s->name, sizeof(s->name));
    return 0;
}

TEST(OsThread, ResultIsDeliveredAndSecondWaitGivesZero)
{
    os_thread *t = os_thread_init("ret7", ret7, nullptr, 0);
    ASSERT_NE(nullptr, t);
    int32_t r = -1;
    EXPECT_EQ(0, os_thread_wait(t, -1, &r));
    EXPECT_EQ(7, r);
    // Reset, so that the 0 below must have been written by the second wait.
    r = -1;
    EXPECT_EQ(0, os_thread_wait(t, -1, &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ(0, os_thread_release(t));
}

TEST(OsThread, TimeoutsLeaveTheThreadJoinable)
{
    std::atomic<int> go{0};
    os_thread *t = os_thread_init("waiter", wait_flag, &go, 0);
    ASSERT_NE(nullptr, t);
    int32_t r = -1;
    EXPECT_EQ(-2, os_thread_wait(t, 0, &r));
    EXPECT_EQ(-2, os_thread_wait(t, 50, &r));
    EXPECT_EQ(-1, r);  // untouched
    go = 1;
    EXPECT_EQ(0, os_thread_wait(t, -1, &r));
    EXPECT_EQ(11, r);
    EXPECT_EQ(0, os_thread_release(t));
}

TEST(OsThread, ReleaseOfRunningThreadLetsItFreeItself)
{
    // Not on this stack: the let-go thread may look at it once more after
    // the test has returned.
    static std::atomic<int> go{0};
    // A static keeps its value when the tests are repeated in one process; a leftover 1 could end
    // the thread before the release.
    go = 0;
    os_thread *t = os_thread_init("detached", wait_flag, &go, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(-1, os_thread_release(t));
    go = 1;  // the thread frees its record; the leak checker sees if it did not
    os_msleep(50);
}

TEST(OsThread, ExitFromInsideGivesItsValue)
{
    os_thread *t = os_thread_init("exit5", exits5, nullptr, 0);
    ASSERT_NE(nullptr, t);
    int32_t r = 0;
    EXPECT_EQ(0, os_thread_wait(t, 5000, &r));
    EXPECT_EQ(5, r);
    EXPECT_EQ(0, os_thread_release(t));
}

TEST(OsThread, CancelledThreadRunsItsEndSteps)
{
    os_thread *t = os_thread_init("spin", forever, nullptr, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, os_thread_cancel(t));
    // The finished mark comes from the end steps: without them this would
    // run out and the record could never be freed.
    EXPECT_EQ(0, os_thread_wait(t, 5000, nullptr));
    EXPECT_EQ(0, os_thread_release(t));
}

TEST(OsThread, WaitKillExitCancelsAThreadThatNeverEnds)
{
    os_thread *t = os_thread_init("never", forever, nullptr, 0);
    ASSERT_NE(nullptr, t);
    int32_t r = -1;
    // The 50 ms run out, so the result is -2, and the record is no longer the test's to release.
    EXPECT_EQ(-2, os_thread_wait_kill_exit(t, 50, &r));
    os_msleep(50);  // the cancelled thread frees its record (leak checker)
}

TEST(OsThread, NameAndStackSize)
{
    unsetenv("VZ_THREAD_STACK_SIZE");
    // "1M" is 1024 * 1024 = 1048576 and "512k" is 512 * 1024 = 524288; 262144 is the built-in
    // default.
    struct {
        const char *env;
        int32_t size;
        size_t want;
    } cases[] = {
        {nullptr, 0, 262144},
        {"", 0, 262144},
        {"1M", 0, 1048576},
        {"512k", 0, 524288},
        {"1M", 393216, 393216},  // a caller's size wins
    };
    for (auto &c : cases) {
        if (c.env)
            setenv("VZ_THREAD_STACK_SIZE", c.env, 1);
        else
            unsetenv("VZ_THREAD_STACK_SIZE");
        seen s;
        os_thread *t = os_thread_init("looker", look, &s, c.size);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(0, os_thread_wait(t, -1, nullptr));
        EXPECT_EQ(0, os_thread_release(t));
        // The default follows the variable, not the caller: in the last row it would be 1048576
        // while 393216 is wanted.
        if (c.size == 0) {
            EXPECT_EQ(static_cast<int32_t>(c.want), os_thread_default_stack_size()) << (c.env ? c.env : "unset");
        }
        // The C library may hand over a larger cached stack, never a smaller one.
        EXPECT_LE(c.want, s.stack) << (c.env ? c.env : "unset") << " " << c.size;
        EXPECT_EQ(0, strncmp(s.name, "looker", 6)) << s.name;
    }
    unsetenv("VZ_THREAD_STACK_SIZE");

    // a negative size is no size: the default rule, not a stack of ~4 GiB
    seen s;
    os_thread *t = os_thread_init("looker", look, &s, -4096);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, os_thread_wait(t, -1, nullptr));
    EXPECT_EQ(0, os_thread_release(t));
    EXPECT_LE(262144u, s.stack);
    // Taken as unsigned 32 bits, -4096 would be 4294963200 bytes, far above this bound of
    // 67108864.
    EXPECT_GT(size_t(64) << 20, s.stack);
}

TEST(OsThread, StackSizeFromVariableIsLoggedAtVerbose)
{
    log2_set_level(nullptr, LOG_L_VERB);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(line_hook), 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(line_hook), 0);
    setenv("VZ_THREAD_STACK_SIZE", "1M", 1);
    os_thread *t = os_thread_init("logged", ret7, nullptr, 0);
    // Cleared before the assertion, which on failure leaves the test at once and would keep the
    // variable set.
    unsetenv("VZ_THREAD_STACK_SIZE");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, os_thread_wait(t, -1, nullptr));
    EXPECT_EQ(0, os_thread_release(t));
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    std::lock_guard<std::mutex> l(g_mu);
    EXPECT_NE(std::string::npos, g_lines.find("VZ_ENV_STACK_SIZE=1048576")) << g_lines;
}

TEST(OsThread, OverlongNameRunsUnnamed)
{
    std::string name(300, 'n');
    seen s;
    os_thread *t = os_thread_init(name.c_str(), look, &s, 0);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, os_thread_wait(t, -1, nullptr));
    EXPECT_EQ(0, os_thread_release(t));
    // Not one 'n' may show up, which also rules out a name cut to fit.
    EXPECT_EQ(nullptr, strchr(s.name, 'n')) << s.name;
}

TEST(OsThreadDeathTest, NullNameOrFunctionStops)
{
    EXPECT_EXIT((os_panic_init(), os_thread_init(nullptr, ret7, nullptr, 0)), ::testing::ExitedWithCode(254), "name!=NULL");
    EXPECT_EXIT((os_panic_init(), os_thread_init("x", nullptr, nullptr, 0)), ::testing::ExitedWithCode(254), "func!=NULL");
}

// Each argument gets its own decimal place, so a swapped one shows: 1 * 100 + 2 * 10 + 3 + 4 *
// 1000 = 4123.
intptr_t cb_fn(intptr_t a, intptr_t b, void *user, intptr_t c)
{
    return a * 100 + b * 10 + c + *static_cast<int *>(user) * 1000;
}

TEST(OsThread, CallbackRecordPassesUserThird)
{
    int user = 4;
    os_cb cb = {&user, cb_fn};
    EXPECT_EQ(4123, os_cb_call(&cb, 1, 2, 3));
    os_noop();
}

}  // namespace
