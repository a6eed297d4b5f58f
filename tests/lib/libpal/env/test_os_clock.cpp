/*
 * Checks the clock wrappers against the system's own clocks. Most tests read a reference before
 * and after the wrapper call and require the result to lie between the two, so no guess about
 * speed is needed. Uptime and boot time are compared with /proc/uptime instead, which ties that
 * test to Linux.
 */
#include "libpal/env/os_clock.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <time.h>

TEST(OsClock, ReadingsMatchTheSystemClocks)
{
    struct {
        int id;
        clockid_t sys;
    } cases[] = {{OS_CLOCK_REALTIME, CLOCK_REALTIME}, {OS_CLOCK_MONOTONIC, CLOCK_MONOTONIC}};
    for (auto &c : cases) {
        struct timespec a, b;
        os_timespec t;
        clock_gettime(c.sys, &a);
        ASSERT_EQ(os_clock_get(c.id, &t), 0);
        clock_gettime(c.sys, &b);
        // Only whole seconds are bracketed; the nanoseconds are just checked for range.
        EXPECT_GE(t.tv_sec, a.tv_sec);
        EXPECT_LE(t.tv_sec, b.tv_sec);
        EXPECT_LT(t.tv_nsec, 1000000000u);
    }
}

TEST(OsClock, MonotonicUnitsAgreeAndNeverDecrease)
{
    uint64_t prev = os_monotonic_ns();
    for (int i = 0; i < 1000; i++) {
        uint64_t ns = os_monotonic_ns();
        EXPECT_GE(ns, prev);
        prev = ns;
    }
    uint64_t ns0 = os_monotonic_ns();
    uint64_t us = os_monotonic_us();
    uint64_t ms = os_monotonic_ms();
    uint64_t ns1 = os_monotonic_ns();
    // Division rounds down on both sides, so the order holds: ns0 = 5999 gives a bound of 5, and a
    // later reading cannot be below 5 us.
    EXPECT_GE(us, ns0 / 1000);
    EXPECT_LE(us, ns1 / 1000);
    EXPECT_GE(ms, ns0 / 1000000);
    EXPECT_LE(ms, ns1 / 1000000);
}

TEST(OsClock, WallClock)
{
    // Bounds from the clock the functions read: time() reads a coarse copy
    // that can still show the last second just after a second begins.
    auto real_sec = [] {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        return (int64_t)t.tv_sec;
    };
    int64_t before = real_sec();
    int64_t s = os_time_sec();
    os_timespec now, us;
    EXPECT_EQ(os_time_now(&now), 0);
    EXPECT_EQ(os_time_now_us(&us), 1);
    int64_t after = real_sec();
    for (int64_t v : {s, now.tv_sec, us.tv_sec}) {
        EXPECT_GE(v, before);
        EXPECT_LE(v, after);
    }
    // The limit is one million, not one billion, because this call fills tv_nsec with
    // microseconds.
    EXPECT_LT(us.tv_nsec, 1000000u);
}

TEST(OsClock, UptimeAndBootTimeMatchProc)
{
    double up = 0;
    FILE *f = fopen("/proc/uptime", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%lf", &up), 1);
    fclose(f);

    uint64_t ms = os_uptime_ms();
    // Uptime comes in whole seconds scaled to ms, so it can lag /proc/uptime by almost a second;
    // the tolerance of 2 covers that.
    EXPECT_EQ(ms % 1000, 0u);
    EXPECT_NEAR((double)ms / 1000.0, up, 2.0);

    int64_t boot = os_boot_time();
    // Boot time is now minus uptime, and both parts may be rounded.
    EXPECT_NEAR((double)boot, (double)time(NULL) - up, 2.0);
}
