#pragma once
// Physical memory, a throttle for busy loops while memory is scarce, and the
// processor count.
#include <stdint.h>

typedef struct os_mem_check {
    int32_t threshold;       // usage percent from which to sleep; <= 0 means 80
    int32_t check_interval;  // ms between two usage readings; <= 0 means 500
    int32_t log_interval;    // ms between two log lines; <= 0 means 15000
    uint64_t last_log;
    uint64_t last_check;
} os_mem_check;

uint64_t os_mem_total(void);
uint64_t os_mem_available(void);
// Same as os_mem_available, over any file in the /proc/meminfo format.
uint64_t os_mem_available_from(const char *path);
int os_mem_usage(void);
// Usage percent from a total and an available size.
int os_mem_usage_of(uint64_t total, uint64_t avail);
// The sleep in ms for a usage at or above the threshold.
int os_mem_sleep_ms(int usage, int threshold);
void os_mem_check_usage_sleep(os_mem_check *state);
const char *os_mem_info_str(void);
int os_cpu_count(void);
