#pragma once
// The drivers that are no files: "stdin", "stdout", "stderr" (the process's
// standard streams) and the devices "null", "zero" and "random"; the three
// standard files opened at start-up; redirection of the stream drivers.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/os/os_file.h"

// Driver handles; a stream handle is its descriptor plus one.
#define OS_STDIN_HANDLE 1
#define OS_STDOUT_HANDLE 2
#define OS_STDERR_HANDLE 3
#define OS_VDEV_HANDLE 1

extern os_file_ops g_os_stdin_file_ops;
extern os_file_ops g_os_stdout_file_ops;
extern os_file_ops g_os_stderr_file_ops;
extern os_file_ops g_os_null_file_ops;
extern os_file_ops g_os_zero_file_ops;
extern os_file_ops g_os_random_file_ops;

typedef ssize_t (*os_file_read_fn)(uintptr_t file, void *data, size_t len);
typedef ssize_t (*os_file_writ_fn)(uintptr_t file, const void *data, size_t len);

// Opens the three standard files as descriptors 0, 1 and 2.
int os_std_files_init(void);
int os_std_files_exit(void);
// The current standard file of number 0, 1 or 2; null when none.
os_file *os_std_file_get(int which);
// 0, 1 or 2 when the file is a current standard file, else -1.
int os_std_file_which(const os_file *file);
// Forgets a standard file without closing it (its owner closes it).
void os_std_file_forget(int which);

// 1 done, 0 when the file is not on a stream driver. The driver records
// are shared: the change reaches every file on that driver.
int os_file_set_std_fd_proc(os_file *file, uintptr_t handle, os_file_read_fn rd, os_file_writ_fn wr);
int os_file_reset_std_fd_proc(void);

uintptr_t os_stdin_file_init(const char *path, uint32_t flags);
uintptr_t os_stdout_file_init(const char *path, uint32_t flags);
uintptr_t os_stderr_file_init(const char *path, uint32_t flags);
int os_stdin_file_exit(uintptr_t file);
int os_stdout_file_exit(uintptr_t file);
int os_stderr_file_exit(uintptr_t file);
ssize_t os_stdin_file_read(uintptr_t file, void *data, size_t len);
ssize_t os_stdin_file_pread(uintptr_t file, void *data, size_t len, int64_t off);
ssize_t os_stdout_file_writ(uintptr_t file, const void *data, size_t len);
ssize_t os_stdout_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off);
int os_stdout_file_sync(uintptr_t file);
ssize_t os_stderr_file_writ(uintptr_t file, const void *data, size_t len);
ssize_t os_stderr_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off);
int os_stderr_file_sync(uintptr_t file);

uintptr_t os_comm_file_init(const char *path, uint32_t flags);
int os_comm_file_exit(uintptr_t file);
int os_comm_file_sync(uintptr_t file);
int os_comm_file_truncate(uintptr_t file, int64_t len);
int64_t os_comm_file_seek(uintptr_t file, int64_t off, int whence);
int64_t os_comm_file_offset(uintptr_t file);
int64_t os_comm_file_size(uintptr_t file);
int os_comm_file_ioctl(uintptr_t file, int cmd, void *arg, size_t len);

ssize_t os_null_file_read(uintptr_t file, void *data, size_t len);
ssize_t os_null_file_pread(uintptr_t file, void *data, size_t len, int64_t off);
ssize_t os_null_file_writ(uintptr_t file, const void *data, size_t len);
ssize_t os_null_file_pwrit(uintptr_t file, const void *data, size_t len, int64_t off);
ssize_t os_zero_file_read(uintptr_t file, void *data, size_t len);
ssize_t os_zero_file_pread(uintptr_t file, void *data, size_t len, int64_t off);
ssize_t os_random_file_read(uintptr_t file, void *buf, size_t len);
ssize_t os_random_file_pread(uintptr_t file, void *buf, size_t len, int64_t off);

// At start-up, before anything opens: closed descriptors 0 to 2 are held
// on /dev/null so no pipe or file takes them; the mask of those closed.
int os_std_reserve(void);
// 1 when standard descriptor fd was closed at start-up.
int os_std_was_closed(int fd);
