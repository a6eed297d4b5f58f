#pragma once
// The process-wide application record: what the program's entry tells the
// platform about itself, and the process identity written at start-up.
#include <signal.h>
#include <stdint.h>

// Sees every signal first; 0 means the application handled it.
typedef int (*g_app_event_fn)(int signo, siginfo_t *info, void *uctx);

typedef struct g_app_t {
    const char *app_name;
    const char *app_ver;
    uint32_t app_ver_num; // one byte per part, 1.7.7.0 is 0x01070700
    g_app_event_fn event_cb;

    // identity, written once by pl_init_sysinfo, read without a lock
    const char *os_name;
    uint8_t os_id;
    const char *arch_name;
    uint8_t arch_id;
    uint64_t host_id;
    char host_name[128];
    int64_t boot_time;
    int64_t start_time;
    uint64_t start_ms;
    volatile sig_atomic_t sys_ready; // written last
} g_app_t;

extern g_app_t g_app;
