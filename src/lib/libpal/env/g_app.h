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

    // the application frame
    const char *app_ver_date;
    const char *app_desc;
    const char *app_notice;    // printed under the banner
    const char *app_conf_file; // configuration file beside the executable
    char cmd_line[4096];       // never logged: it may carry keys and passwords
    uint16_t app_id;           // filled by the binary log on first use
    uint32_t flags;            // 1 once the platform has started
    void (*shell_stdio_loop)(int val);
    void (*shell_connet_cmd)(const char *addr, int param, const char *target);
    void (*opt_hook)(int argc, char **argv);
    void (*conf_hook)(const char *path);
    char *(*conf_dump_proc)(void); // allocated text, os_free
    void (*pre_run_hook)(void);
    int (*start_check)(void);      // negative ends the process with 1
    void (*pre_init_hook)(void);
    void (*exit_hook)(void);
} g_app_t;

extern g_app_t g_app;
