#include <gtest/gtest.h>

#include <signal.h>

#include "../../../src/opt/vzdd/vzdd_sig.cpp"
#include "libpal/env/g_app.h"
#include "libpal/env/pl_init.h"

TEST(VzddSig, OnlyARunClaimsSignals)
{
    struct {
        int signo;
        int with_run;
        int ret;
        int print;
        int stop;
    } cases[] = {
        {SIGUSR1, 0, -1, 0, 0}, {SIGINT, 0, -1, 0, 0},  {SIGTERM, 0, -1, 0, 0},
        {SIGUSR1, 1, 0, 1, 0},  {SIGINT, 1, 0, 0, 1},   {SIGQUIT, 1, 0, 0, 1},
        {SIGTERM, 1, 0, 0, 1},  {SIGHUP, 1, -1, 0, 0},  {SIGSEGV, 1, -1, 0, 0},
        {SIGUSR2, 1, -1, 0, 0},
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

static void no_run()
{
    g_app.event_cb = main_sig_callback;
    pl_init();
    raise(SIGTERM);
    exit(0);
}

TEST(VzddSigDeathTest, WithoutARunTerminationEndsTheProcess)
{
    EXPECT_EXIT(no_run(), ::testing::ExitedWithCode(253), "now exit");
}
