#pragma once
// Process clocks. os_monotonic_ms is the base of every time-out and elapsed
// time; the wall clock feeds time stamps and seeds.

#include <stdint.h>

#define OS_CLOCK_REALTIME 0
#define OS_CLOCK_MONOTONIC 1

struct os_timespec {
    int64_t tv_sec;
    uint32_t tv_nsec;  // microseconds when filled by os_time_now_us
};

int os_clock_get(int clock_id, os_timespec *ts);
int os_time_now(os_timespec *ts);
int64_t os_time_sec(void);
int os_time_now_us(os_timespec *tv);
uint64_t os_monotonic_ns(void);
uint64_t os_monotonic_ms(void);
uint64_t os_monotonic_us(void);
uint64_t os_uptime_ms(void);
int64_t os_boot_time(void);
