#pragma once
// Who the process is and what it may use: resource limits, root privileges,
// user and group ids, detaching as a daemon, and the sleep guard of a copy.
#include <sys/types.h>

// Daemon settings: close every descriptor below the open-file limit instead of
// only 0 to 2; the descriptor duplicated as standard error.
extern int g_os_daemon_close_all;
extern int g_os_daemon_stderr_fd;

int os_init_limits(void);
// Drops root to the real ids; a failed or unverified step aborts the process.
void os_priv_drop(int permanent);
void os_priv_restore(void);
int os_is_root(void);
int os_user_uid(const char *name);
int os_group_gid(const char *name);
// Entries read straight from a file in the format of /etc/passwd or
// /etc/group, not through the C library's name services, which a static
// build cannot load: the user named name (or, with name NULL, the user of
// uid), the group named name. 0, or -1 when the file has none.
struct passwd;
struct group;
int os_passwd_from_file(const char *file, const char *name, uid_t uid, struct passwd *pw, char *buf,
                        size_t size);
int os_group_from_file(const char *file, const char *name, struct group *gr, char *buf, size_t size);
int os_hibernate_disable(void);
int os_hibernate_enable(void);
// The caller's process ends with status 0; the detached grandchild returns 0.
int os_daemonize(void);
