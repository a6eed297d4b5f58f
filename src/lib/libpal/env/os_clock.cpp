/*
 * Reads the system clocks. os_clock_get wraps clock_gettime and most of the other getters scale
 * its result, while uptime and boot time start from sysinfo, which counts whole seconds. Nothing
 * here keeps state, so the calls need no set-up or order.
 */
#include "libpal/env/os_clock.h"

#include <sys/sysinfo.h>
#include <time.h>

int os_clock_get(int clock_id, os_timespec *ts)
{
    struct timespec t;
    if (ts == NULL)
        return -1;
    // Any id other than OS_CLOCK_MONOTONIC reads the wall clock.
    if (clock_gettime(clock_id == OS_CLOCK_MONOTONIC ? CLOCK_MONOTONIC : CLOCK_REALTIME, &t) != 0) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
        return -1;
    }
    ts->tv_sec = t.tv_sec;
    ts->tv_nsec = (uint32_t)t.tv_nsec;
    return 0;
}

int os_time_now(os_timespec *ts)
{
    return os_clock_get(OS_CLOCK_REALTIME, ts);
}

int64_t os_time_sec(void)
{
    os_timespec ts;
    os_clock_get(OS_CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

int os_time_now_us(os_timespec *tv)
{
    os_clock_get(OS_CLOCK_REALTIME, tv);
    tv->tv_nsec /= 1000;
    return 1;
}

uint64_t os_monotonic_ns(void)
{
    os_timespec ts;
    os_clock_get(OS_CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + ts.tv_nsec;
}

// Integer division: exact at any uptime, where a double would lose the low
// digits after about 104 days of nanoseconds.
uint64_t os_monotonic_ms(void)
{
    return os_monotonic_ns() / 1000000ull;
}

uint64_t os_monotonic_us(void)
{
    return os_monotonic_ns() / 1000ull;
}

uint64_t os_uptime_ms(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    return (uint64_t)si.uptime * 1000ull;
}

int64_t os_boot_time(void)
{
    struct sysinfo si;
    if (sysinfo(&si) != 0)
        return 0;
    // With wall time 1000000 and 400 seconds of uptime this gives 999600; setting the wall clock
    // moves the result.
    return os_time_sec() - (int64_t)si.uptime;
}
