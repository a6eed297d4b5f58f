/*
 * Checks the memory and CPU figures used for throttling. The arithmetic is tested on fixed
 * numbers, the parser on small files in meminfo format, and the system-wide calls against sysconf
 * or plain bounds. The last test covers the state that the throttle keeps between calls.
 */
#include "libpal/os/os_meminfo.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

TEST(OsMemInfo, UsageFromTotalAndAvailable) {
    // With 100 MiB available out of 1024, 924 are in use: 90.2 percent, cut to 90. Available above
    // total counts as 0, and so does a total of 0. In the 2^62 row, total times 100 would not fit
    // in 64 bits.
    const uint64_t G = 1ull << 30, M = 1ull << 20;
    struct {
        uint64_t total, avail;
        int want;
    } cases[] = {
        {G, 100 * M, 90}, {G, 0, 100}, {G, G, 0}, {G, 2 * G, 0}, {0, 0, 0}, {1ull << 62, 1ull << 61, 50},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, os_mem_usage_of(c.total, c.avail)) << c.total << " " << c.avail;
}

TEST(OsMemInfo, ThrottleSleep) {
    // The values fit 200 + 2·d² ms for d points over the threshold: 90 against 80 gives 200 + 200
    // = 400.
    struct {
        int usage, threshold, want;
    } cases[] = {{80, 80, 200}, {90, 80, 400}, {110, 80, 2000}, {100, 80, 1000}};
    for (const auto &c : cases)
        EXPECT_EQ(c.want, os_mem_sleep_ms(c.usage, c.threshold));
}

// Returns the path of a new file; the caller must unlink it.
std::string write_tmp(const char *text) {
    char path[] = "/tmp/vz_meminfo_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(strlen(text)), write(fd, text, strlen(text)));
    close(fd);
    return path;
}

TEST(OsMemInfo, AvailableLine) {
    // The kB figure is returned in bytes: 2048 becomes 2097152. A missing line or file gives 0.
    std::string with = write_tmp("MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    2048 kB\n");
    std::string without = write_tmp("MemTotal:       16000000 kB\nMemFree:  1 kB\n");
    EXPECT_EQ(2048u * 1024, os_mem_available_from(with.c_str()));
    EXPECT_EQ(0u, os_mem_available_from(without.c_str()));
    EXPECT_EQ(0u, os_mem_available_from("/nonexistent/meminfo"));
    unlink(with.c_str());
    unlink(without.c_str());
}

TEST(OsMemInfo, SystemFigures) {
    EXPECT_EQ(static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE), os_mem_total());
    EXPECT_GT(os_mem_available(), 0u);
    int u = os_mem_usage();
    EXPECT_GE(u, 0);
    EXPECT_LE(u, 100);
    EXPECT_EQ(sysconf(_SC_NPROCESSORS_ONLN), os_cpu_count());
    EXPECT_EQ(os_cpu_count(), os_cpu_count());
    EXPECT_NE(nullptr, strstr(os_mem_info_str(), " PS="));
}

TEST(OsMemInfo, ThrottleAppliesDefaultsAndSkipsWithinInterval) {
    // Zeroed state is what makes the call fill in both default intervals.
    os_mem_check st{};
    st.threshold = 101;  // never sleeps
    os_mem_check_usage_sleep(&st);
    EXPECT_EQ(500, st.check_interval);
    EXPECT_EQ(15000, st.log_interval);
    uint64_t first = st.last_check;
    EXPECT_NE(0u, first);
    os_mem_check_usage_sleep(&st);
    EXPECT_EQ(first, st.last_check) << "read usage again within the interval";
}

}  // namespace
