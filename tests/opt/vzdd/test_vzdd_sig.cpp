#include <gtest/gtest.h>

#include <signal.h>

#include "../../../src/opt/vzdd/vzdd_sig.cpp"
#include "libpal/env/g_app.h"
#include "libpal/env/pl_init.h"

// Stops are the tool's from its first line on; a summary only with a run.
TEST(VzddSig, StopsAreClaimedAlwaysSummariesOnlyWithARun)
{
    struct {
        int signo;
        int with_run;
        int ret;
        int print;
        int stop;
    } cases[] = {
        {SIGUSR1, 0, -1, 0, 0}, {SIGINT, 0, 0, 0, 1},   {SIGTERM, 0, 0, 0, 1},
        {SIGHUP, 0, 0, 0, 1},   {SIGUSR1, 1, 0, 1, 0},  {SIGINT, 1, 0, 0, 1},
        {SIGQUIT, 1, 0, 0, 1},  {SIGTERM, 1, 0, 0, 1},  {SIGHUP, 1, 0, 0, 1},
        {SIGSEGV, 1, -1, 0, 0}, {SIGUSR2, 1, -1, 0, 0},
    };
    int run;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signo);
        g_dd_ctx.store(c.with_run ? &run : nullptr);
        g_dd_req_print.store(0);
        g_dd_req_stop.store(0);
        EXPECT_EQ(main_sig_callback(c.signo, nullptr, nullptr), c.ret);
        EXPECT_EQ(g_dd_req_print.load(), c.print);
        EXPECT_EQ(g_dd_req_stop.load(), c.stop);
    }
    g_dd_ctx.store(nullptr);
}

static void deliver()
{
    int run;
    g_app.event_cb = main_sig_callback;
    pl_init();
    g_dd_ctx.store(&run);
    raise(SIGUSR1);
    raise(SIGTERM);
    raise(SIGINT);
    bool ok = g_dd_req_print.load() == 1 && g_dd_req_stop.load() == 1;
    g_dd_ctx.store(nullptr);
    exit(ok ? 0 : 3);
}

TEST(VzddSigDeathTest, RealSignalsReachTheRunAndTheProcessGoesOn)
{
    EXPECT_EXIT(deliver(), ::testing::ExitedWithCode(0), "");
}

// Before the run exists (and before the platform's handlers are in), a
// termination signal or a hang-up is kept as a stop request and a summary
// request is dropped: the process goes on to end with its own status.
static void no_run(bool platform)
{
    main_sig_install();
    if (platform) {
        g_app.event_cb = main_sig_callback;
        pl_init();
    }
    raise(SIGUSR1);
    bool ok = g_dd_req_stop.load() == 0 && g_dd_req_print.load() == 0;
    raise(SIGHUP);
    ok = ok && g_dd_req_stop.exchange(0) == 1;
    raise(SIGTERM);
    ok = ok && g_dd_req_stop.load() == 1 && g_dd_req_print.load() == 0;
    exit(ok ? 0 : 3);
}

TEST(VzddSigDeathTest, WithoutARunStopsAreKeptAndTheProcessGoesOn)
{
    EXPECT_EXIT(no_run(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(no_run(true), ::testing::ExitedWithCode(0), "");
}
