/*
 * Covers process start-up, the banner and shutdown, which are all steered by the globals g_app and
 * app_opt. app_opt_init starts the process and, when an option hook is set, goes on through the
 * configuration, pre-run and start-check hooks; app_exit later runs the exit hook. Start-up
 * changes process-wide state and may end the process, so those cases run in a death-test child
 * that reports its verdict as an exit code. The banner case runs in the test process itself.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "liblog/log2.h"
#include "libpal/env/g_app.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/tframe/tf_app.h"

namespace {

void set_identity()
{
    g_app.app_name = "vzdd";
    g_app.app_ver = "1.7.7.0";
    g_app.app_ver_date = "2025-11-27";
    g_app.app_desc = "convert and copy a file [staic]";
}

} // namespace

TEST(TfApp, BannerLineOfTheTool)
{
    set_identity();
    g_app.os_name = "linux";
    g_app.arch_name = "mips";
    char line[256];
    EXPECT_STREQ(app_baner_line(line, sizeof(line)),
                 "vzdd-linux-mips v1.7.7.0 (2025-11-27) - convert and copy a file [staic]");

    g_app.app_notice = "a notice";
    testing::internal::CaptureStdout();
    app_baner();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "vzdd-linux-mips v1.7.7.0 (2025-11-27) - convert and copy a file [staic]\na notice\n");
    // Quiet suppresses the notice as well as the banner line.
    app_opt.quiet = 1;
    testing::internal::CaptureStdout();
    app_baner();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    app_opt.quiet = 0;
    g_app.app_notice = nullptr;

    // never longer than 255 characters
    std::string big(400, 'd');
    g_app.app_desc = big.c_str();
    EXPECT_EQ(strlen(app_baner_line(line, sizeof(line))), 255u);
    // app_desc still points into big, which is destroyed when the test returns, so it must be set
    // back to a literal first.
    set_identity();
}

static void start_without_hook()
{
    set_identity();
    char a0[] = "vzdd", a1[] = "if=a b", a2[] = "bs=1M";
    char *argv[] = {a0, a1, a2, nullptr};
    testing::internal::CaptureStdout();
    app_opt_init(3, argv);
    std::string out = testing::internal::GetCapturedStdout();
    const char *st = getenv("proc_start_time");
    const char *pid = getenv("pid");
    char name[64] = "";
    os_thread_name_get(name, sizeof(name));
    // A failed EXPECT in the child would not reach the parent, so all checks fold into one flag.
    // The expected command line shows that an argument with a space is quoted and that each
    // argument, even the last, is followed by a space.
    bool ok = out.empty() && st && strlen(st) == 14 && strspn(st, "0123456789") == 14 && pid &&
              atoi(pid) == getpid() && strcmp(g_app.cmd_line, "vzdd \"if=a b\" bs=1M ") == 0 &&
              strncmp(name, "main", 4) == 0 && g_app.sys_ready == 1;
    // The second call checks that a repeated shutdown still returns normally.
    app_exit();
    app_exit();
    exit(ok ? 0 : 3);
}

TEST(TfAppDeathTest, StartWithoutOptionHookOnlyStartsTheProcess)
{
    EXPECT_EXIT(start_without_hook(), ::testing::ExitedWithCode(0), "");
}

// Each hook appends its own decimal digit, so 1, 12, 123, 1234 proves both the order and that none
// ran twice.
static int g_hook_calls;

static void quiet_hook(int, char **)
{
    app_opt.quiet = 1;
}

static void dump_hook(int, char **)
{
    app_opt.quiet = 1;
    app_opt.conf_dump = 1;
}

static void noop_hook(int, char **) {}

static void run_setup(void (*hook)(int, char **), bool with_conf)
{
    g_app.opt_hook = hook;
    if (with_conf)
        app_opt.conf_path = os_strdup("/nonexistent/vzdd_test.ini");
    app_opt_init(0, nullptr);
}

static void setup_all_hooks()
{
    set_identity();
    g_hook_calls = 0;
    g_app.conf_hook = [](const char *) { g_hook_calls = g_hook_calls * 10 + 1; };
    g_app.pre_run_hook = []() { g_hook_calls = g_hook_calls * 10 + 2; };
    // The value returned is 123, which is not negative, so start-up goes on.
    g_app.start_check = []() { return g_hook_calls = g_hook_calls * 10 + 3; };
    g_app.exit_hook = []() { g_hook_calls = g_hook_calls * 10 + 4; };
    run_setup(quiet_hook, true);
    app_exit();
    exit(g_hook_calls == 1234 ? 0 : 3);
}

// Where a child calls exit after run_setup, it uses a code other than the expected one, so a
// set-up that wrongly returns fails the test.
TEST(TfAppDeathTest, SetUpStageModes)
{
    // a negative start check ends the process with 1
    EXPECT_EXIT(
        {
            set_identity();
            g_app.start_check = []() { return -1; };
            run_setup(quiet_hook, true);
            exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // configuration dump without a procedure logs and ends with 0
    EXPECT_EXIT(
        {
            set_identity();
            run_setup(dump_hook, true);
            exit(3);
        },
        ::testing::ExitedWithCode(0), "g_app.conf_dump_proc = NULL!");
    // a missing identity member is a broken invariant
    EXPECT_EXIT(
        {
            set_identity();
            g_app.app_desc = nullptr;
            run_setup(noop_hook, false);
            exit(0);
        },
        ::testing::ExitedWithCode(254), "expr\\[g_app.app_desc!=NULL\\]: assert failed");
    EXPECT_EXIT(setup_all_hooks(), ::testing::ExitedWithCode(0), "");
}

TEST(TfAppDeathTest, InitEnvTakesTheLoggerFromTheConfigurationFile)
{
    // VZ_LOG_LEVEL is unset so that an inherited value cannot decide the level. Exit code 4 means
    // the temporary directory could not be made, 3 that the level was wrong.
    EXPECT_EXIT(
        {
            char tmpl[] = "/tmp/tf_app_XXXXXX";
            if (!mkdtemp(tmpl))
                exit(4);
            std::string ini = std::string(tmpl) + "/app.ini";
            std::ofstream(ini) << "[log]\nlevel=warn\n";
            set_identity();
            app_opt.conf_path = os_strdup(ini.c_str());
            unsetenv("VZ_LOG_LEVEL");
            app_init_env();
            int lvl = log2_get_level(NULL);
            unlink(ini.c_str());
            rmdir(tmpl);
            exit(lvl == LOG_L_WARN ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
