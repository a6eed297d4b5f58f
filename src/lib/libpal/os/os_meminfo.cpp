/*
 * Measures physical memory and slows busy loops while it is scarce. os_mem_check_usage_sleep takes
 * a reading at most once per interval, turns it into a pause through os_mem_sleep_ms and sleeps in
 * the calling thread; its timing lives in the caller's os_mem_check. The processor count is read
 * once and cached for the process.
 */
#include "libpal/os/os_meminfo.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "liblog/log2.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_mutex.h"
#include "libpal/memory/mem_field.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

static std::atomic<int32_t> s_cpu_count{-1};

uint64_t os_mem_total(void) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long ps = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || ps <= 0)
        return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(ps);
}

// The figure is in units of 1024 bytes, so 2048 becomes 2097152. An unreadable file, a missing
// line or a bad number gives 0.
uint64_t os_mem_available_from(const char *path) {
    FILE *fp = fopen(path, "r");
    if (!fp)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (fgets(line, sizeof(line), fp)) {
        if (strncmp(line, "MemAvailable:", 13) == 0) {
            if (sscanf(line + 13, "%llu", &kb) != 1)
                kb = 0;
            break;
        }
    }
    fclose(fp);
    return static_cast<uint64_t>(kb) * 1024;
}

uint64_t os_mem_available(void) { return os_mem_available_from("/proc/meminfo"); }

int os_mem_usage_of(uint64_t total, uint64_t avail) {
    if (total == 0)
        return 0;
    uint64_t used = avail > total ? 0 : total - avail;
    // Below this bound used * 100 cannot overflow: total 1000 with 250 available gives 75.
    if (used <= UINT64_MAX / 100)
        return static_cast<int>(used * 100 / total);
    // Past 2^57 bytes a hundredth of the total is exact enough.
    uint64_t r = used / (total / 100);
    return static_cast<int>(r > 100 ? 100 : r);
}

int os_mem_usage(void) { return os_mem_usage_of(os_mem_total(), os_mem_available()); }

// The pause grows with the square of the excess: at the threshold 200 ms, 10 points above it 400
// ms, and from 30 points on the 2000 ms cap. A usage below the threshold must not be passed, as
// squaring loses the sign.
int os_mem_sleep_ms(int usage, int threshold) {
    int64_t d = usage - threshold;
    int64_t ms = (d * d + 100) * 2;
    return ms > 2000 ? 2000 : static_cast<int>(ms);
}

// A zeroed state works, since the defaults are written back into it. It is changed without a lock.
void os_mem_check_usage_sleep(os_mem_check *state) {
    uint64_t now = os_monotonic_ms();
    if (state->threshold <= 0)
        state->threshold = 80;
    if (state->check_interval <= 0)
        state->check_interval = 500;
    if (state->log_interval <= 0)
        state->log_interval = 15000;
    if (now - state->last_check < static_cast<uint64_t>(state->check_interval))
        return;
    state->last_check = now;
    int usage = os_mem_usage();
    if (usage < state->threshold)
        return;
    int ms = os_mem_sleep_ms(usage, state->threshold);
    os_msleep(ms);
    uint64_t now2 = os_monotonic_ms();
    if (now2 - state->last_log < static_cast<uint64_t>(state->log_interval))
        return;
    log_dbg("pal", "mem_usage=%d%% sleep %d ms ...", usage, ms);
    state->last_log = now2;
}

const char *os_mem_info_str(void) {
    static char buf[128];
    str_sprintf_s(buf, sizeof(buf), "%s PS=%u", str_fmt_size(g_mem_total_size, 0),
                  static_cast<unsigned>(g_mem_page_size));
    return buf;
}

// Threads racing on the first call just store their own reading. Processors brought online later
// are not noticed.
int os_cpu_count(void) {
    int32_t n = s_cpu_count.load();
    if (n != -1)
        return n;
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    if (c <= 0)
        c = sysconf(_SC_NPROCESSORS_CONF);
    if (c <= 0)
        c = 1;
    n = static_cast<int32_t>(c);
    s_cpu_count.store(n);
    return n;
}
