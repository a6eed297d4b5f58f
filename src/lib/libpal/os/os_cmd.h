#pragma once
// Child processes: pipes to a command's output or input and its error
// stream, status collection with time-outs, command runners, shell call.
#include <stdint.h>
#include <sys/types.h>

typedef struct os_popen_ctx {
    char *cmd;
    int32_t pid;
    int fd;      // "r": child's stdout; "w": child's stdin
    int err_fd;  // child's stderr
    int reaped;
    int32_t result;
} os_popen_ctx;

os_popen_ctx *os_popen(const char *cmd, const char *mode);
os_popen_ctx *os_popen_noshell(const char *cmd, const char *mode);
os_popen_ctx *os_popen_imp(int shell, const char *cmd, const char *mode);
char *os_popen_read_all(os_popen_ctx *ctx);
char *os_popen_read_err(os_popen_ctx *ctx);
char *os_fd_read_all(int fd);
int os_perrno_get(os_popen_ctx *ctx);
int os_perrno_wait(os_popen_ctx *ctx, int timeout_ms);
int os_pclose(os_popen_ctx *ctx);
int os_waitpid_status_2_eno(int pid, int status, const char *name);

int os_cmd_output(const char *cmd, int mode, char **out, char **err);
int os_cmd_output_sh(const char *cmd, char **out, char **err);
int os_cmd_output_noshell(const char *cmd, char **out, char **err);

int os_system1(const char *cmd);
int os_system(const char *cmd);
int os_fork_stub(void);
int os_ulimit(int resource);

// The process-wide SIGCHLD reaper reaps only children handed to it here
// (ones nobody will wait for any more: a command left running by os_pclose,
// the child of os_fork_stub); every other child keeps its status for
// whoever waits for it. 0, or -1 when the table is full (left as a zombie
// until the process ends).
int os_child_abandon(pid_t pid);
// Reaps the handed-over children that have ended; the count.
// Async-signal-safe: the SIGCHLD handler calls it.
int os_child_reap_abandoned(void);
