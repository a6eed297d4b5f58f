#pragma once
// Platform start-up and shut-down, and the identity of the running process
// (kept in g_app for the crash handler, the binary log and the banner).
#include <stddef.h>
#include <stdint.h>

// Once; a second call returns 0 at once.
int pl_init(void);
// Once; undoes pl_init in order. Signal dispositions stay installed.
int pl_exit(void);
int pl_is_init(void);
[[noreturn]] void pl_exit_code(int status);
// No exit handlers, no buffer flushing.
[[noreturn]] void os_exit_now(int status);
int pl_log_exit(void);
int pl_env_init(void);
int pl_env_exit(void);
void pl_init_sysinfo(void);

// Processor family of the build as the binary log's id table names it.
const char *pl_arch_name(void);
uint8_t pl_arch_id(void);

// gethostname; empty or "(none)" gives "none".
char *os_host_name(char *buf, size_t size);
#define OS_HOST_ID_FIRST 0
#define OS_HOST_ID_MIN 1
#define OS_HOST_ID_MAX 2
// From the interfaces' hardware addresses; 0 when there is none.
uint64_t os_host_id_get(int mode);
uint64_t os_host_id(void);
uint64_t os_host_id2(void);
uint64_t os_host_id_min(void);
uint64_t os_host_id_max(void);
// Static buffers, overwritten by the next call; not for concurrent use.
const char *os_host_id_str(void);
const char *os_machine_key(const char *text);
const char *os_info_cstr(void);

typedef struct os_pct_min_rec {
    uint64_t min;
    uint64_t cur;
} os_pct_min_rec;
double os_pct_above_min(os_pct_min_rec *rec);
