// The failed-login guard on a clock of the test's own.
#include <gtest/gtest.h>

#include <thread>

#include "../libnet/net_test_env.h"
#include "libpwd/ipchk.h"
#include "libpwd/libpwd.h"

namespace {

// Drives the failed-login guard with a millisecond clock that is moved by hand, so that waits of a
// minute pass without sleeping. Each test builds its own guard with its own limits, reports failed
// and good logins for some addresses, then asks for the verdict: 0 lets the address in, 2 holds
// it. The clock is shared by the tests and runs forward only, so they count on differences in
// time, not on its value.
uint64_t g_now = 1000000;
uint64_t test_clock() { return g_now; }

struct guard {
    ipcheck_ctx *g;
    explicit guard(int fail_count, int wait_min = 1, int max_ips = 0, const std::string &log = "")
    {
        libpwd_param p = {};
        p.login_fail_count = fail_count;
        p.wait_minutes = wait_min;
        p.max_ips = max_ips;
        p.log_path = log.c_str();
        g = ipcheck_init(&p);
        // Set before the first check or failure, so that no recorded time comes from another
        // clock.
        g->clock = test_clock;
    }
    ~guard() { ipcheck_exit(g); }
    int check(const char *ip, std::string *msg = nullptr)
    {
        // Starts empty, so msg reads "" when the check writes no text.
        char m[IPCHK_MSG_SIZE] = "";
        int r = ipcheck_check(g, ip, m);
        if (msg)
            *msg = m;
        return r;
    }
};

TEST(Ipchk, BlocksAfterTheCountAndLetsInAfterTheWait)
{
    guard g(3);
    EXPECT_EQ(g.check("1.1.1.1"), 0);
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    EXPECT_EQ(g.check("1.1.1.1"), 0);
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    std::string msg;
    EXPECT_EQ(g.check("1.1.1.1", &msg), 2);
    EXPECT_EQ(msg, "Login failed 3 times, Please try again in 1.00 minutes");
    EXPECT_EQ(g.check("2.2.2.2"), 0);  // other addresses are not held
    // Half of the 60000 ms wait is over, hence 0.50 minutes below.
    g_now += 30000;
    EXPECT_EQ(g.check("1.1.1.1", &msg), 2);
    EXPECT_EQ(msg, "Login failed 3 times, Please try again in 0.50 minutes");
    // A guesser who keeps trying keeps waiting.
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    // The wait runs from the latest failure, not from the one that blocked: 59999 ms after it the
    // address is still held, 1 ms later it is free.
    g_now += 59999;
    EXPECT_EQ(g.check("1.1.1.1"), 2);
    g_now += 1;
    EXPECT_EQ(g.check("1.1.1.1"), 0);
    // The count starts again at 0.
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    EXPECT_EQ(g.check("1.1.1.1"), 0);
}

TEST(Ipchk, SuccessForgetsAndFirstFailureCounts)
{
    guard g(2);
    EXPECT_EQ(g.check("1.1.1.1"), 0);
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    ipcheck_login_ok(g.g, "1.1.1.1", "u");
    EXPECT_EQ(ipcheck_count(g.g), 0u);
    ipcheck_login_failed(g.g, "1.1.1.1", "u");
    // Had the success left the old failure in place, this would be the second of 2 and block.
    EXPECT_EQ(g.check("1.1.1.1"), 0);  // counted from 1 again
    // An address that never asked is recorded by its first failure.
    ipcheck_login_failed(g.g, "3.3.3.3", "u");
    ipcheck_login_failed(g.g, "3.3.3.3", "u");
    EXPECT_EQ(g.check("3.3.3.3"), 2);
}

TEST(Ipchk, OffWithoutACount)
{
    std::string log = nt::path("login_off.log");
    {
        guard g(0, 1, 0, log);
        for (int i = 0; i < 10; i++)
            ipcheck_login_failed(g.g, "1.1.1.1", "u");
        EXPECT_EQ(g.check("1.1.1.1"), 0);
        EXPECT_EQ(ipcheck_count(g.g), 0u);
        ipcheck_login_ok(g.g, "1.1.1.1", "bob");
    }
    // Read after the inner block, when the guard has been shut down.
    std::string text = nt::read_file(log);
    EXPECT_NE(text.find("\twarn\tu\tlogin\tlogin failed form 1.1.1.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tinfo\tbob\tlogin\tlogin from 1.1.1.1\n"), std::string::npos) << text;
    EXPECT_NE(nt::log_snapshot().find("login_fail_count=0 stop ipcheck!"), std::string::npos);
}

TEST(Ipchk, FullMapDropsTheOldestFailures)
{
    guard g(5, 1, 2);
    // A check alone takes one of the two places in the map.
    EXPECT_EQ(g.check("a"), 0);
    g_now += 10;
    ipcheck_login_failed(g.g, "b", "u");
    EXPECT_EQ(ipcheck_count(g.g), 2u);
    // "a" never failed (time 0): it goes first.
    EXPECT_EQ(g.check("c"), 0);
    EXPECT_EQ(ipcheck_count(g.g), 2u);
    // One failure above and four here make the limit of 5.
    for (int i = 0; i < 4; i++)
        ipcheck_login_failed(g.g, "b", "u");
    EXPECT_EQ(g.check("b"), 2);  // "b" was kept with its count
    // Makes the failure of "c" newer than those of "b". Only 10 ms pass, so "b" is let in below
    // because its record was dropped, not because its wait ended.
    g_now += 10;
    ipcheck_login_failed(g.g, "c", "u");
    ipcheck_login_failed(g.g, "d", "u");  // full: "b" has the oldest failure
    EXPECT_EQ(g.check("b"), 0);
}

TEST(Ipchk, ConcurrentFailuresAllCount)
{
    // 8 threads of 125 failures make exactly 1000: one lost update would leave 999 and the check
    // would give 0.
    guard g(1000);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 125; i++)
                ipcheck_login_failed(g.g, "9.9.9.9", "u");
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(g.check("9.9.9.9"), 2);
}

}  // namespace
