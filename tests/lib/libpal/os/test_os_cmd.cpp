/*
 * Runs real child processes through the command runners and checks the status, the captured text
 * and the log that come back. The plain cases go through a table, and the others cover pipes,
 * timeouts, limits and inherited descriptors one by one. The last three tests check who collects a
 * finished child: its own waiter, the SIGCHLD handler or an explicit reaping call. Log hook,
 * allocator and signal handler are process-wide, so a test that replaces one puts it back before
 * the next test runs.
 */
#include "libpal/os/os_cmd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_panic.h"

namespace {

// Guards g_lines, since a line may be logged on one thread while a test reads the text on another.
std::mutex g_mu;
std::string g_lines;
int line_hook(int, const char *, const char *line, int len)
{
    std::lock_guard<std::mutex> l(g_mu);
    g_lines.append(line, static_cast<size_t>(len));
    return 0;
}

// Collects log text for one scope. The constructor empties the shared buffer before hooking both
// levels, so a test sees only its own lines; two captures must not overlap, because they would
// share that buffer and the first to end would unhook both.
struct log_capture {
    log_capture()
    {
        std::lock_guard<std::mutex> l(g_mu);
        g_lines.clear();
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, reinterpret_cast<intptr_t>(line_hook), 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, reinterpret_cast<intptr_t>(line_hook), 0);
    }
    ~log_capture()
    {
        log2_ioctl(nullptr, LOG2_IOC_HOOK_HI, 0, 0);
        log2_ioctl(nullptr, LOG2_IOC_HOOK_LO, 0, 0);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> l(g_mu);
        return g_lines;
    }
};

// Takes ownership of the buffer and frees it. Null becomes "<null>", which keeps "no text
// returned" distinct from an empty string in the comparisons.
std::string take(char *s)
{
    std::string r = s ? s : "<null>";
    os_free(s);
    return r;
}

struct run_case {
    // Nonzero passes mode 1 to os_cmd_output, zero passes mode 2, which runs the program without a
    // shell.
    int shell;
    const char *cmd;
    int status;
    const char *out;
    const char *err;
};

void check_cases(const std::vector<run_case> &cases)
{
    for (const auto &c : cases) {
        char *out = nullptr, *err = nullptr;
        int st = os_cmd_output(c.cmd, c.shell ? 1 : 2, &out, &err);
        EXPECT_EQ(c.status, st) << c.cmd;
        EXPECT_EQ(c.out, take(out)) << c.cmd;
        EXPECT_EQ(c.err, take(err)) << c.cmd;
    }
}

// A command that prints nothing yields null, not an empty string. Exit codes and signal numbers
// share one range: "exit 3" gives 3 and a death by signal 9 gives 9. A missing program gives the
// shell's own 127 in shell mode, but 2 without a shell.
const std::vector<run_case> kCases = {
    {1, "echo hi; echo err >&2", 0, "hi\n", "err\n"},
    {1, "exit 3", 3, "<null>", "<null>"},
    {1, "kill -9 $$", 9, "<null>", "<null>"},
    {1, "no_such_program_xyz 2>/dev/null", 127, "<null>", "<null>"},
    {0, "printf \"%s|%s\" \"a b\" c", 0, "a b|c", "<null>"},
    {0, "no_such_program_xyz", 2, "<null>", "<null>"},
    {0, "/no/such/dir/prog", 2, "<null>", "<null>"},
    {0, "sh -c \"exit 5\"", 5, "<null>", "<null>"},
};

TEST(OsCmd, OutputsAndStatuses) { check_cases(kCases); }

TEST(OsCmd, KilledChildIsLogged)
{
    log_capture cap;
    EXPECT_EQ(9, os_cmd_output_sh("kill -9 $$", nullptr, nullptr));
    EXPECT_NE(std::string::npos, cap.text().find("killed by the 9 signal")) << cap.text();
}

TEST(OsCmd, BothStreamsLargerThanAPipeComeBackWhole)
{
    char *out = nullptr, *err = nullptr;
    // All of stderr is written before stdout starts, and 1 MiB is more than a pipe holds by
    // default. A reader that drained stdout to its end first would leave the child blocked on
    // stderr for good.
    int st = os_cmd_output_sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                              "head -c 1048576 /dev/zero | tr '\\0' o",
                              &out, &err);
    EXPECT_EQ(0, st);
    std::string o = take(out), e = take(err);
    EXPECT_EQ(std::string(1048576, 'o'), o);
    EXPECT_EQ(std::string(1048576, 'e'), e);
}

// Growing the output text fails part-way: the caller must get a failure, not
// the cut text with the command's status.
void *small_realloc(void *p, size_t n) { return n > (128u << 10) ? nullptr : realloc(p, n); }

TEST(OsCmd, OutputCutByAllocationFailureIsAFailure)
{
    // Restores the real realloc when the inner scope ends, so the checks that follow run with the
    // normal allocator.
    struct guard {
        guard() { pl_malloc_init(malloc, small_realloc, free); }
        ~guard() { pl_malloc_init(malloc, realloc, free); }
    };
    // Starting from a non-null value proves that the call itself sets both pointers to null on
    // failure.
    char *out = reinterpret_cast<char *>(1), *err = reinterpret_cast<char *>(1);
    int st;
    {
        guard g;
        st = os_cmd_output_sh("head -c 1048576 /dev/zero | tr '\\0' o", &out, &err);
    }
    EXPECT_EQ(-1, st);
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(nullptr, err);
}

TEST(OsCmd, BadModeIsRefused)
{
    for (const char *mode : {"rw", "", "R", "w+"}) {
        // Cleared each round so that EINVAL left by the previous mode can't satisfy the check.
        errno = 0;
        EXPECT_EQ(nullptr, os_popen("true", mode)) << mode;
        EXPECT_EQ(EINVAL, errno) << mode;
    }
    errno = 0;
    EXPECT_EQ(nullptr, os_popen_noshell("   ", "r"));
    EXPECT_EQ(EINVAL, errno);
}

TEST(OsCmd, WaitTimesOutThenGivesTheCode)
{
    log_capture cap;
    os_popen_ctx *c = os_popen("sleep 0.3; exit 6", "r");
    ASSERT_NE(nullptr, c);
    // 50 ms is well short of the child's 300 ms sleep, so this wait must time out, and the context
    // must stay usable for the longer wait below.
    EXPECT_EQ(-1, os_perrno_wait(c, 50));
    EXPECT_NE(std::string::npos, cap.text().find("timeout_ms=50...")) << cap.text();
    EXPECT_EQ(0, os_perrno_get(c));  // still running
    EXPECT_EQ(6, os_perrno_wait(c, 5000));
    EXPECT_EQ(6, os_perrno_get(c));  // kept, not asked again
    EXPECT_EQ(0, os_pclose(c));
}

TEST(OsCmd, WriteModeFeedsStandardInput)
{
    char path[] = "/tmp/os_cmd_w_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string cmd = std::string("cat > ") + path;
    os_popen_ctx *c = os_popen(cmd.c_str(), "w");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(5, write(c->fd, "hello", 5));
    // cat ends only at end of file, which needs the write end closed; otherwise the wait below
    // would run into its timeout. The -1 marks the descriptor as already closed before os_pclose
    // gets the context.
    close(c->fd);
    c->fd = -1;
    EXPECT_EQ(0, os_perrno_wait(c, 5000));
    os_pclose(c);
    char buf[16] = {};
    fd = open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(5, read(fd, buf, sizeof(buf)));
    close(fd);
    unlink(path);
    EXPECT_STREQ("hello", buf);
}

TEST(OsCmd, ChildSeesNoInheritedDescriptors)
{
    // F_DUPFD returns the lowest free number at or above its argument, so the result may be higher
    // than 300; the checks use the returned value.
    int fd300 = fcntl(0, F_DUPFD, 300);  // deliberately without close-on-exec
    ASSERT_GE(fd300, 300);
    int fd10 = fcntl(0, F_DUPFD, 10);
    ASSERT_GE(fd10, 10);
    // Prints each open descriptor above 2. The loop's status is that of its last round, so the
    // expected 0 needs the last name listed to be above 2.
    std::string cmd = "for f in /proc/self/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && echo $n; done";
    char *out = nullptr;
    EXPECT_EQ(0, os_cmd_output_sh(cmd.c_str(), &out, nullptr));
    std::string o = take(out);
    // Only the descriptor the shell opens for the listing itself may show.
    EXPECT_EQ(std::string::npos, o.find(std::to_string(fd300))) << o;
    // The newline keeps 10 from matching the start of a longer number such as 100.
    EXPECT_EQ(std::string::npos, o.find(std::to_string(fd10) + "\n")) << o;
    close(fd300);
    close(fd10);
}

TEST(OsCmd, DecodesWaitStatuses)
{
    // Raw wait statuses hold the exit code in the high byte and the signal in the low bits:
    // W_EXITCODE(3, 0) is 0x300 and decodes to 3, while W_EXITCODE(0, 9) is 0x9 and decodes to 9.
    struct {
        int status;
        int want;
    } cases[] = {
        {W_EXITCODE(0, 0), 0},  {W_EXITCODE(3, 0), 3},   {W_EXITCODE(255, 0), 255},
        {W_EXITCODE(0, 9), 9},  {W_EXITCODE(0, 15), 15}, {W_STOPCODE(19), 19},
        {0xffff, -1},  // continued
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, os_waitpid_status_2_eno(1, c.status, nullptr)) << std::hex << c.status;
}

TEST(OsCmd, SystemCallDecodes)
{
    EXPECT_EQ(0, os_system("true"));
    EXPECT_EQ(4, os_system("exit 4"));
    // os_system1 hands back the undecoded wait status, 0x400 here, where os_system gives 4.
    EXPECT_EQ(W_EXITCODE(4, 0), os_system1("exit 4"));
}

TEST(OsCmd, ReadAllOfADescriptor)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    ASSERT_EQ(3, write(p[1], "abc", 3));
    // Without this close the read would never reach end of file. The second half shows that a pipe
    // with no data gives null, and that the caller still closes the read end.
    close(p[1]);
    EXPECT_EQ("abc", take(os_fd_read_all(p[0])));
    close(p[0]);
    ASSERT_EQ(0, pipe(p));
    close(p[1]);
    EXPECT_EQ(nullptr, os_fd_read_all(p[0]));
    close(p[0]);
}

// Must run in a throwaway process, as an unprivileged process can't raise its hard limit again.
// The exit code names the failed step: 2 for the setup, 3 for os_ulimit, 4 when the limits are not
// both 128.
void ulimit_child()
{
    struct rlimit rl = {64, 128};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        _exit(2);
    if (os_ulimit(RLIMIT_NOFILE) != 0)
        _exit(3);
    getrlimit(RLIMIT_NOFILE, &rl);
    _exit(rl.rlim_cur == 128 && rl.rlim_max == 128 ? 0 : 4);
}

TEST(OsCmdDeathTest, UlimitFallsBackToTheHardLimit)
{
    EXPECT_EXIT(ulimit_child(), ::testing::ExitedWithCode(0), "");
}

// With the process-wide SIGCHLD reaper installed, every runner still gets
// its own child's status, also while unowned children come and go.
TEST(OsCmdReaper, StatusesSurviveTheReaper)
{
    os_panic_init();
    // The handler's SIGCHLD branch is the reaper; install it as a daemon would.
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = os_panic_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGCHLD, &sa, nullptr));
    std::vector<std::thread> ts;
    // Each thread writes only its own slot and the vector never grows, so no lock is needed.
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; t++)
        ts.emplace_back([t, &bad] {
            for (int i = 0; i < 40; i++) {
                // Gives 1 to 160, different for every thread and round (t=3, i=39 gives 160), so a
                // status delivered to the wrong thread shows up as a mismatch.
                int want = (t * 40 + i) % 200 + 1;
                std::string cmd = "exit " + std::to_string(want);
                int st = (i % 2) ? os_system(cmd.c_str()) : os_cmd_output_sh(cmd.c_str(), nullptr, nullptr);
                if (st != want)
                    bad[t]++;
                std::string nsh = "sh -c \"exit " + std::to_string(want) + "\"";
                if (os_cmd_output_noshell(nsh.c_str(), nullptr, nullptr) != want)
                    bad[t]++;
                if (i % 8 == 0)
                    os_fork_stub();  // a handed-over child for the reaper
            }
        });
    // Joining must come before the waitpid(-1) loop, which would otherwise take children that the
    // runners are still waiting for.
    for (auto &t : ts)
        t.join();
    for (int t = 0; t < 4; t++)
        EXPECT_EQ(0, bad[t]) << "thread " << t;
    // The handed-over children are reaped, not left as zombies.
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; i++) {
        int st;
        gone = waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
        if (!gone)
            os_msleep(1);
    }
    EXPECT_TRUE(gone);
    signal(SIGCHLD, SIG_DFL);
}

// Children that nobody handed over stay for their own waiter.
TEST(OsCmdReaper, ForeignChildKeepsItsStatus)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = os_panic_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    ASSERT_EQ(0, sigaction(SIGCHLD, &sa, nullptr));
    pid_t pid = fork();
    if (pid == 0)
        _exit(42);
    ASSERT_GT(pid, 0);
    // Gives the child time to exit and the handler time to run, so both the handler and the
    // explicit call below get a chance to take the status wrongly.
    os_msleep(20);
    os_child_reap_abandoned();
    int st = 0;
    EXPECT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_EQ(42, WEXITSTATUS(st));
    signal(SIGCHLD, SIG_DFL);
}

// os_pclose leaves a slow child running; it is reaped once it ends.
TEST(OsCmdReaper, ChildLeftByCloseIsReapedLater)
{
    // Long enough to outlive os_pclose's own wait on a loaded machine; the
    // test ends it itself once it is known to be abandoned.
    os_popen_ctx *c = os_popen("exec sleep 30", "r");
    ASSERT_NE(nullptr, c);
    // Because of exec, sleep replaces the shell under the same pid, so the SIGKILL below hits
    // sleep itself. The pid is copied first, as the context is not used after os_pclose.
    pid_t pid = c->pid;
    EXPECT_EQ(0, os_pclose(c));
    ASSERT_EQ(0, kill(pid, 0));  // still there
    ASSERT_EQ(0, kill(pid, SIGKILL));
    bool gone = false;
    for (int i = 0; i < 5000 && !gone; i++) {
        // No SIGCHLD handler is installed in this test, so the reaping is driven by hand. waitpid
        // returns 0 while the child still runs and fails with ECHILD once it has been collected.
        os_child_reap_abandoned();
        int st;
        gone = waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD;
        if (!gone)
            os_msleep(1);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
