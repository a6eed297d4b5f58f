/*
 * Checks platform start-up and shut-down, the identity kept in g_app, and the small host and
 * percentage helpers. Start-up changes state of the whole process, such as signal handlers, the
 * log level and the standard file objects, so the cases that call pl_init run in EXPECT_EXIT
 * children and report through exit codes. The remaining cases call their helpers directly, and the
 * host key is compared with one worked out by md5sum in a shell.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/vfile/vfile.h"

namespace {

// Gives the command's standard output without trailing newlines and spaces. If popen fails the
// result is empty, which callers notice by its length.
std::string shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof buf, p))
        out += buf;
    if (p)
        pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Looks at SA_SIGINFO first, because sa_sigaction is meaningful only with that flag; on Linux it
// shares storage with sa_handler.
bool handler_installed(int signo)
{
    struct sigaction sa;
    sigaction(signo, nullptr, &sa);
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == os_panic_handler;
}

} // namespace

// Start-up runs once per process; each case runs in its own child.
TEST(PlInitDeathTest, StartUpFillsTheIdentityOnce)
{
    // Each stage leaves with its own code, 10 to 18, so a failed run names the step. Writing 1
    // into start_time makes a refill visible: the second pl_init must leave the 1 alone, while the
    // one after pl_exit must replace it. The clock readings before and after start-up bracket the
    // recorded start time.
    EXPECT_EXIT(
        {
            int64_t before = (int64_t)time(nullptr);
            if (g_app.sys_ready || handler_installed(SIGUSR1))
                exit(10);
            if (pl_init() != 0 || !pl_is_init())
                exit(11);
            int64_t after = (int64_t)time(nullptr);
            char host[256] = {0};
            gethostname(host, sizeof(host) - 1);
            bool ok = strcmp(g_app.os_name, "linux") == 0 && g_app.os_id == 2 &&
                      strcmp(g_app.arch_name, pl_arch_name()) == 0 &&
                      g_app.arch_id == pl_arch_id() && g_app.host_id == os_host_id() &&
                      (host[0] ? strcmp(g_app.host_name, host) == 0
                               : strcmp(g_app.host_name, "none") == 0) &&
                      g_app.start_time >= before && g_app.start_time <= after &&
                      g_app.boot_time > 0 && g_app.boot_time <= g_app.start_time &&
                      g_app.start_ms <= os_monotonic_ms() && g_app.sys_ready == 1 &&
                      (g_app.flags & 1);
            if (!ok)
                exit(12);
            if (!handler_installed(SIGUSR1) || !handler_installed(SIGTERM))
                exit(13);
            if (!os_std_file_get(0) || !os_std_file_get(1) || !os_std_file_get(2))
                exit(14);
            // a second call repeats nothing
            g_app.start_time = 1;
            if (pl_init() != 0 || g_app.start_time != 1)
                exit(15);
            if (pl_exit() != 0 || pl_is_init() || os_std_file_get(1) != nullptr)
                exit(16);
            if (pl_exit() != 0)
                exit(17);
            // a second life starts again, without logging
            if (pl_init() != 0 || g_app.start_time == 1 || !os_std_file_get(1))
                exit(18);
            pl_exit();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PlInit, ArchitectureNamesComeFromTheIdTable)
{
#if defined(__x86_64__)
    EXPECT_STREQ(pl_arch_name(), "x64");
    EXPECT_EQ(pl_arch_id(), 2);
#elif defined(__mips__)
    EXPECT_STREQ(pl_arch_name(), "mips");
    EXPECT_EQ(pl_arch_id(), 20);
#endif
}

TEST(PlInitDeathTest, LogLevelFromTheEnvironment)
{
    // Level -100 marks a word that must leave the level as it was before start-up. err_re is
    // matched against the child's stderr, so the bogus word has to be reported as well.
    struct {
        const char *word;
        int level;
        const char *err_re;
    } cases[] = {
        {"err", LOG_L_ERR, ""},
        {"verb", LOG_L_VERB, ""},
        {"bogus", -100, "error: invalid level \\[bogus\\]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        // The variable is set before pl_init, which reads it, and the child keeps both the
        // variable and the new level from reaching the next row.
        EXPECT_EXIT(
            {
                int before = log2_get_level(NULL);
                setenv("VZ_LOG_LEVEL", c.word, 1);
                pl_init();
                int want = c.level == -100 ? before : c.level;
                exit(log2_get_level(NULL) == want ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), c.err_re);
    }
}

TEST(PlInitDeathTest, ExitCodeRunsShutDownAndEnds)
{
    // pl_exit_code has to end the process itself; if it returned, the death test would fail.
    EXPECT_EXIT(
        {
            pl_init();
            pl_exit_code(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(os_exit_now(5), ::testing::ExitedWithCode(5), "");
}

TEST(PlInit, PercentAboveRunningMinimum)
{
    // The result is the share of cur that lies above min: (200 - 100) / 200 gives 50. A cur of 0
    // gives 0 and does not become the minimum, whereas 200 under a minimum of 300 lowers it to
    // 200.
    struct {
        uint64_t min, cur;
        double pct;
        uint64_t min_after;
    } cases[] = {
        {100, 0, 0.0, 100},
        {100, 200, 50.0, 100},
        {100, 100, 0.0, 100},
        {300, 200, 0.0, 200},
        {0, 50, 100.0, 0},
        {1, UINT64_MAX, 100.0, 1},
    };
    for (const auto &c : cases) {
        os_pct_min_rec r{c.min, c.cur};
        EXPECT_DOUBLE_EQ(os_pct_above_min(&r), c.pct);
        EXPECT_EQ(r.min, c.min_after);
    }
}

TEST(PlInit, HostIdentityTexts)
{
    char want[32];
    // Lower-case hex with no prefix and no padding zeros.
    snprintf(want, sizeof(want), "%llx", (unsigned long long)os_host_id());
    EXPECT_STREQ(os_host_id_str(), want);
    EXPECT_LE(os_host_id_min(), os_host_id_max());
    uint64_t first = os_host_id();
    // An id of 0 is exempt from the range check.
    if (first) {
        EXPECT_GE(first, os_host_id_min());
        EXPECT_LE(first, os_host_id_max());
    }
    EXPECT_EQ(os_host_id2(), first);

    // the key is MD5 over the text and the MD5 of the host id text
    std::string id_md5 = shell(std::string("printf %s '") + os_host_id_str() + "' | md5sum | cut -c1-32");
    // The shell's printf turns \t into a tab and adds no newline, so the digest covers exactly the
    // text, the tab and the 32 hex digits.
    std::string key = shell("printf 'case-7\\t%s' '" + id_md5 + "' | md5sum | cut -c1-32");
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(std::string(os_machine_key("case-7")), key);

    char small[4];
    // Four bytes leave room for three characters and the terminator; a longer name must be cut,
    // not dropped.
    os_host_name(small, sizeof(small));
    EXPECT_LE(strlen(small), 3u);
    EXPECT_GT(strlen(small), 0u);

    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string info = os_info_cstr();
    EXPECT_EQ(info.rfind(u.sysname, 0), 0u) << info;
    // empty() has to come first, since back() and front() are undefined on an empty string.
    EXPECT_FALSE(info.empty() || info.back() == ' ' || info.front() == ' ');
}
