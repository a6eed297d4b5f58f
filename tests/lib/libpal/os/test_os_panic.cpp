#include "libpal/os/os_panic.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "libpal/env/g_app.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif

namespace {

class PanicTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

int chk_fn(int v)
{
    PL_CHK_ASSERT(v > 0, -2);
    return v;
}

int g_void_reached;
void chk_void(const char *p)
{
    PL_CHK_ASSERT_V(p != nullptr);
    g_void_reached = 1;
}

// Lines of the default context, for checks without reading stderr.
pcond *g_seen;
std::string g_seen_text;
const char *g_wait_for;
int seen_hook(int level, const char *tag, const char *line, int len)
{
    (void)level, (void)tag;
    g_seen_text.append(line, (size_t)len);
    if (g_wait_for && g_seen_text.find(g_wait_for) != std::string::npos)
        pcond_signal(g_seen);
    return 0;
}

void watch_default(const char *what)
{
    g_seen = pcond_new();
    g_wait_for = what;
    log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)seen_hook, 0);
    log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, (intptr_t)seen_hook, 0);
}

int swallow_all(int, siginfo_t *, void *)
{
    return 0;
}

int pass_all(int, siginfo_t *, void *)
{
    return 1;
}

int raise_in_hook(int level, const char *tag, const char *line, int len)
{
    (void)level, (void)tag, (void)line, (void)len;
    raise(SIGSEGV);
    return 0;
}

int usr1_in_hook(int level, const char *tag, const char *line, int len)
{
    (void)level, (void)tag, (void)len;
    if (strstr(line, "outer"))
        raise(SIGUSR1);
    return 0;
}

} // namespace

TEST_F(PanicTest, HardAssertEnds254)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            int x = 1;
            PL_ASSERT(x == 2);
        },
        ::testing::ExitedWithCode(254), "expr\\[x == 2\\]: assert failed");
}

TEST_F(PanicTest, HardAssertNotStoppedByCallback)
{
    // an application that swallows every signal cannot resume past it
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.event_cb = swallow_all;
            PL_ASSERT_TAG("mod", g_app.event_cb == nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(254), "expr\\[g_app.event_cb == nullptr\\]: assert failed");
}

TEST_F(PanicTest, HardAssertWithTagAndNoHandlerStillStops)
{
    // without the common handler the trap ends the process all the same
    EXPECT_DEATH(
        {
            struct rlimit no_core;
            no_core.rlim_cur = no_core.rlim_max = 0;
            setrlimit(RLIMIT_CORE, &no_core);
            PL_ASSERT_TAG("mod", 1 + 1 == 3);
        },
        "expr\\[1 \\+ 1 == 3\\]: assert failed");
}

TEST_F(PanicTest, CheckedAssertReturnsAndGoesOn)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(chk_fn(-1), -2);
    EXPECT_EQ(chk_fn(4), 4);
    g_void_reached = 0;
    chk_void(nullptr);
    EXPECT_EQ(g_void_reached, 0);
    chk_void("x");
    EXPECT_EQ(g_void_reached, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("expr[v > 0]: chk_assert failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("expr[p != nullptr]: chk_assert failed\n"), std::string::npos);
    EXPECT_NE(err.find("[release no stack info]\n"), std::string::npos);
    EXPECT_STREQ(os_stack_text(), "release no stack info");
}

TEST_F(PanicTest, ExitSignalAfterReadyEnds253)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.sys_ready = 1;
            raise(SIGTERM);
            _exit(0);
        },
        ::testing::ExitedWithCode(253), "signo=15 \\[Terminated\\] now exit!!");
}

TEST_F(PanicTest, ExitSignalsBeforeReadyIgnored)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.sys_ready = 0;
            raise(SIGTERM);
            raise(SIGINT);
            raise(SIGQUIT);
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST_F(PanicTest, CallbackSeesSignalsFirst)
{
    // 0 from the callback: handled, neither logged nor fatal
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.sys_ready = 1;
            g_app.event_cb = swallow_all;
            raise(SIGINT);
            raise(SIGSEGV);
            fprintf(stderr, "alive\n");
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "^alive\n$");
    // anything else leaves the signal to the platform
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.sys_ready = 1;
            g_app.event_cb = pass_all;
            raise(SIGINT);
            _exit(7);
        },
        ::testing::ExitedWithCode(253), "signo=2 \\[Interrupt\\] now exit!!");
}

TEST_F(PanicTest, Usr1LoggedAndContinues)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            watch_default("unprocessed");
            raise(SIGUSR1);
            int r = pcond_wait(g_seen, 5000);
            // SIGUSR1 is 10 on x86 and 16 on MIPS
            std::string want = "signo=" + std::to_string(SIGUSR1) + " [User defined signal 1] unprocessed\n";
            bool ok = r == 0 && g_seen_text.find(want) != std::string::npos;
            _exit(ok ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), ""); // the hook sees the line before the console does
}

TEST_F(PanicTest, CrashSignalEnds254WithCritLines)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            g_app.app_ver = "1.7.7.0";
            g_app.os_name = "linux";
            raise(SIGSEGV);
            _exit(0);
        },
        ::testing::ExitedWithCode(254),
        "signo=11 \\[Segmentation fault\\]\n(.|\n)*Info: os=linux app_arch=[a-z0-9_]+ app_ver=1\\.7\\.7\\.0\n");
}

TEST_F(PanicTest, PanicHookRunsBeforeExit)
{
    EXPECT_EXIT(
        {
            os_panic_init();
            os_panic_set_hook([] { fprintf(stderr, "hook ran\n"); });
            raise(SIGFPE);
        },
        ::testing::ExitedWithCode(254), "signo=8 (.|\n)*hook ran");
}

TEST_F(PanicTest, SignalsInsideTheLogDoNotDeadlock)
{
    // a crash while this thread holds the log still ends with 254
    EXPECT_EXIT(
        {
            os_panic_init();
            log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)raise_in_hook, 0);
            log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, (intptr_t)raise_in_hook, 0);
            log_info("t", "in the log");
            _exit(0);
        },
        ::testing::ExitedWithCode(254), "signo=11");
    // SIGUSR1 inside the log: logged afterwards by another thread
    EXPECT_EXIT(
        {
            os_panic_init();
            watch_default("unprocessed");
            log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)usr1_in_hook, 0);
            log_info("t", "outer");
            log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, (intptr_t)seen_hook, 0);
            // the pending line arrives once the log is free again
            _exit(pcond_wait(g_seen, 5000) == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "outer");
}

TEST(PanicPlain, SignalClassesAndDumpDir)
{
    struct Case {
        int sig;
        int is_exit;
    } cases[] = {{SIGTERM, 1}, {SIGINT, 1}, {SIGQUIT, 1}, {SIGUSR1, 0}, {SIGSEGV, 0}, {SIGCHLD, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(os_signal_is_exit(c.sig) != 0, c.is_exit != 0) << c.sig;
    if (geteuid() != 0) {
        EXPECT_EQ(os_painc_set_dump_dir("/tmp/cores", "x"), -1);
    }
    EXPECT_EQ(os_panic_nop(), 0);
    int v;
    EXPECT_EQ(os_panic_pass(&v), &v);
}

namespace {
// The signal only some architectures have: a stack fault on x86, an
// emulator trap on MIPS.
#ifdef SIGSTKFLT
constexpr int kArchSignal = SIGSTKFLT;
#else
constexpr int kArchSignal = SIGEMT;
#endif

// 7 when each signal's line carried the C library's description, else 8
int further_signals_child()
{
    os_panic_init();
    const int sigs[] = {SIGHUP, SIGUSR2, kArchSignal, SIGWINCH, SIGALRM};
    for (int s : sigs) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = os_panic_handler;
        sa.sa_flags = SA_SIGINFO;
        sigaction(s, &sa, nullptr);
        std::string want = "signo=" + std::to_string(s) + " [" + strsignal(s) + "] unprocessed\n";
        watch_default(want.c_str());
        raise(s);
        if (pcond_wait(g_seen, 5000) != 0) {
            fprintf(stderr, "missing: %s", want.c_str());
            return 8;
        }
    }
    return 7;
}
} // namespace

TEST_F(PanicTest, FurtherSignalsNamedAsTheCLibraryDoes)
{
    // a module may install the handler for more signals
    EXPECT_EXIT(_exit(further_signals_child()), ::testing::ExitedWithCode(7), "");
}

namespace {
// ends with 254 after the crash when no bad folder was taken
void bad_dump_dirs_child()
{
    // without root the kernel pattern stays as it is whatever happens here
    if (geteuid() == 0 && setuid(65534) != 0)
        _exit(5);
    os_panic_init();
    const char *bad[] = {"|/bin/sh -c x", "cores", "", nullptr};
    for (const char *d : bad)
        if (os_panic_init_core_dump(d) != -1)
            _exit(3);
    raise(SIGSEGV);
    _exit(0);
}
} // namespace

TEST_F(PanicTest, CoreDumpDirMustBeAbsolute)
{
    // a pattern starting with '|' would make the kernel run a program for
    // every crash; nothing is set up and a crash still ends with 254
    EXPECT_EXIT(bad_dump_dirs_child(), ::testing::ExitedWithCode(254), "must be an absolute path");
}

// Under ThreadSanitizer a fault ends in its report, as under AddressSanitizer.
#ifndef TEST_TSAN
namespace {
// A write to a page with no access: a fault the processor raises (not one
// sent with raise), which no compiler check catches first.
void bad_write_child()
{
    os_panic_init();
    void *m = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        _exit(5);
    *static_cast<volatile int *>(m) = 1;
    _exit(0);
}

// Frames the compiler can neither merge nor turn into a loop.
int deep(int n);
int (*volatile g_deep)(int) = deep;
int deep(int n)
{
    volatile char pad[1024];
    pad[0] = (char)n;
    pad[sizeof(pad) - 1] = (char)n;
    return g_deep(n + 1) + pad[(unsigned)n % sizeof(pad)];
}

void overflow_main_child()
{
    os_panic_init();
    _exit(deep(0) == 0 ? 3 : 4);
}

int32_t overflow_fn(void *)
{
    return deep(0);
}

void overflow_thread_child()
{
    os_panic_init();
    os_thread *t = os_thread_init2("deep", overflow_fn, nullptr, 0, nullptr);
    if (!t)
        _exit(5);
    os_thread_wait(t, -1, nullptr);
    _exit(3);
}
} // namespace

TEST_F(PanicTest, RealFaultReportedByTheBuildsOwnHandler)
{
    // under AddressSanitizer the fault reaches its report; otherwise ours ends it
#ifdef TEST_ASAN
    EXPECT_EXIT(bad_write_child(), ::testing::ExitedWithCode(1), "AddressSanitizer: SEGV on unknown address");
#else
    EXPECT_EXIT(bad_write_child(), ::testing::ExitedWithCode(254), "signo=11 \\[Segmentation fault\\]");
#endif
}

TEST_F(PanicTest, StackOverflowReachesTheHandler)
{
    // on the main thread and on a thread of our own (256 KiB stack)
#ifdef TEST_ASAN
    EXPECT_EXIT(overflow_main_child(), ::testing::ExitedWithCode(1), "AddressSanitizer: stack-overflow");
    EXPECT_EXIT(overflow_thread_child(), ::testing::ExitedWithCode(1), "AddressSanitizer: stack-overflow");
#else
    EXPECT_EXIT(overflow_main_child(), ::testing::ExitedWithCode(254),
                "signo=11 \\[Segmentation fault\\]\n(.|\n)*Info: os=");
    EXPECT_EXIT(overflow_thread_child(), ::testing::ExitedWithCode(254),
                "signo=11 \\[Segmentation fault\\]\n(.|\n)*Info: os=");
#endif
}
#endif

TEST(PanicPlain, ThreadStackOnOnceAndOff)
{
    // a thread that has one keeps it; one made here is taken away again
    std::thread th([] {
        stack_t cur;
        void *mine = os_panic_thread_stack_on();
        ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
        EXPECT_FALSE(cur.ss_flags & SS_DISABLE);
        if (mine) {
            EXPECT_GE(cur.ss_size, 64u * 1024);
        }
        EXPECT_EQ(os_panic_thread_stack_on(), nullptr);
        os_panic_thread_stack_off(mine);
        if (mine) {
            ASSERT_EQ(sigaltstack(nullptr, &cur), 0);
            EXPECT_TRUE(cur.ss_flags & SS_DISABLE);
        }
        os_panic_thread_stack_off(nullptr);
    });
    th.join();
}

namespace {
struct crash_out {
    int status;
    std::string text;
};

// A crash in a child whose stderr is a pipe or a terminal, with NO_COLOR
// as given (null: unset); what it wrote and how it ended.
crash_out crash_on(bool tty, const char *no_color)
{
    int rd = -1, wr = -1;
    if (tty) {
        if (openpty(&rd, &wr, nullptr, nullptr, nullptr) != 0)
            return {-1, "openpty failed"};
    } else {
        int p[2];
        if (pipe(p) != 0)
            return {-1, "pipe failed"};
        rd = p[0];
        wr = p[1];
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(wr, STDERR_FILENO);
        close(rd);
        close(wr);
        if (no_color)
            setenv("NO_COLOR", no_color, 1);
        else
            unsetenv("NO_COLOR");
        os_panic_init();
        log2_ioctl(nullptr, LOG2_IOC_FLAGS, LOG_LF_DEFAULT | LOG_LF_COLOR, 0);
        raise(SIGSEGV);
        _exit(0);
    }
    close(wr);
    crash_out out{-1, ""};
    char buf[4096];
    for (;;) {
        ssize_t n = read(rd, buf, sizeof(buf));
        if (n <= 0)
            break;  // a terminal ends with EIO once the child is gone
        out.text.append(buf, (size_t)n);
    }
    close(rd);
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        out.status = WEXITSTATUS(st);
    return out;
}
} // namespace

TEST(PanicPlain, CrashLinesColouredOnlyOnATerminalWithoutNoColor)
{
    struct Case {
        bool tty;
        const char *no_color;
        bool colour;
    } cases[] = {
        {false, nullptr, false}, {false, "1", false}, {true, "1", false}, {true, "", true}, {true, nullptr, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tty ? "tty" : "pipe") + " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
        crash_out o = crash_on(c.tty, c.no_color);
        EXPECT_EQ(o.status, 254) << o.text;
        EXPECT_NE(o.text.find("signo=11 [Segmentation fault]"), std::string::npos) << o.text;
        EXPECT_EQ(o.text.find('\x1b') != std::string::npos, c.colour) << o.text;
    }
}
