#pragma once
// Processes through /proc, programs along PATH, symbolic links, ending
// processes and shutting the machine down.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/basic/pl_array.h"

#define OS_PROC_PATH_SIZE 4096

int os_proc_getpid(void);
int os_proc_is_alive(uint32_t pid);
// Ids of the processes running the program (caller frees with
// u32_array_free); NULL when the program or /proc cannot be read.
u32_array *os_proc_find_by_exe(const char *prog);
int os_proc_exe_path(uint32_t pid, char *buf /* 4096 */);
int os_proc_cmdline(uint32_t pid, char *buf, size_t size);
int os_proc_kill(uint32_t pid);
// 0 halt, 1 power off, 2 reboot: 1 when the command ran with status 0.
int os_proc_shutdown(int how);

ssize_t os_readlink(const char *path, char *buf, size_t size);
ssize_t os_readlink2(const char *path, char *buf, size_t size, int flags);
int os_readlink_abs(const char *path, char *buf, size_t size);
int os_readlink_abs2(const char *path, char *buf, size_t size, int flags);
int os_which(const char *name, char *buf /* 4096 */, size_t size);
int os_cmd_resolve(const char *cmdline, char *buf, size_t size);
