/*
 * Switches the process between its effective and its real user and group ids, looks up ids by
 * name, and detaches the process as a daemon. os_priv_drop and os_priv_restore work as a pair
 * through the s_saved_ statics: a temporary drop fills them and a restore reads them. A failed
 * step in either one aborts, so callers have no result to test. os_user_uid and os_group_gid read
 * the plain files in a static build and ask the C library otherwise.
 */
#include "libpal/os/os_priv.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "liblog/log2.h"
#include "libpal/os/os_cmd.h"

#define TAG "pal"

int g_os_daemon_close_all = 0;
// With the default 0, standard error becomes a copy of the /dev/null that os_daemonize opens as
// descriptor 0.
int g_os_daemon_stderr_fd = 0;

// Saved by a temporary drop; only touched while no other thread runs.
static uid_t s_saved_uid = static_cast<uid_t>(-1);
// -1 marks an id as not saved, and os_priv_restore then leaves that id alone.
static gid_t s_saved_gid = static_cast<gid_t>(-1);
static std::vector<gid_t> *s_saved_groups;  // null until saved

int os_init_limits(void) {
    os_ulimit(RLIMIT_NOFILE);
    os_ulimit(RLIMIT_FSIZE);
    os_ulimit(RLIMIT_LOCKS);
    // New files lose write permission for group and others, so 0666 becomes 0644. os_daemonize
    // sets the mask to 0, which overrides this if it runs later.
    umask(022);
    return 0;
}

// Going on with half-changed ids would be worse than ending, so this does not return to its
// caller.
[[noreturn]] static void priv_fail(const char *what) {
    log_lvl(LOG_L_ERR | LOG_F_ERRNO | LOG_F_NOEXIT, TAG, "%s failed: ", what);
    abort();
}

// All supplementary groups, however many there are.
static std::vector<gid_t> priv_groups(void) {
    for (;;) {
        // A size of 0 asks for the count alone; the second call then fills a vector of that size.
        int n = getgroups(0, nullptr);
        if (n < 0)
            priv_fail("getgroups");
        std::vector<gid_t> g(static_cast<size_t>(n));
        int got = getgroups(n, g.data());
        if (got >= 0) {
            // The list may also have shrunk between the two calls, so the vector is cut to what
            // was written.
            g.resize(static_cast<size_t>(got));
            return g;
        }
        if (errno != EINVAL)  // grew in between: ask again
            priv_fail("getgroups");
    }
}

// Takes the real ids as the target. In a set-user-id root program started by user 1000, the real
// id is 1000 and the effective id 0, so user 1000 takes over. A temporary drop changes only the
// effective ids; the saved set-user-id stays 0, which is what lets os_priv_restore call seteuid(0)
// later.
void os_priv_drop(int permanent) {
    gid_t new_gid = getgid(), old_gid = getegid();
    uid_t new_uid = getuid(), old_uid = geteuid();
    // Must come before the first change, because afterwards geteuid, getegid and getgroups would
    // report the reduced state.
    if (!permanent) {
        s_saved_uid = old_uid;
        s_saved_gid = old_gid;
        if (!s_saved_groups)
            s_saved_groups = new std::vector<gid_t>();
        *s_saved_groups = priv_groups();
    }
    // Groups first: once the user id is gone they can no longer be changed.
    if (old_uid == 0 && setgroups(1, &new_gid) != 0)
        priv_fail("setgroups");
    if (new_gid != old_gid) {
        int r = permanent ? setresgid(new_gid, new_gid, new_gid) : setegid(new_gid);
        if (r != 0)
            priv_fail("setgid");
    }
    if (new_uid != old_uid) {
        // setresuid also clears the saved id, so a permanent drop cannot be undone.
        int r = permanent ? setresuid(new_uid, new_uid, new_uid) : seteuid(new_uid);
        if (r != 0)
            priv_fail("setuid");
    }
    // Proves the drop by trying to go back: regaining the old id must fail. The group test has to
    // follow the user change, since a process that is still root could set its group back at will.
    if (permanent) {
        if (new_gid != old_gid && (setegid(old_gid) != -1 || getegid() != new_gid))
            priv_fail("group drop check");
        if (new_uid != old_uid && (seteuid(old_uid) != -1 || geteuid() != new_uid))
            priv_fail("user drop check");
    } else {
        // No attempt to go back here, as a temporary drop is meant to be reversible; only the
        // effective ids are compared.
        if (new_gid != old_gid && getegid() != new_gid)
            priv_fail("group drop check");
        if (new_uid != old_uid && geteuid() != new_uid)
            priv_fail("user drop check");
    }
}

// Does nothing to an id that was never saved or is already in effect. The saved values are kept,
// so a repeated call is harmless.
void os_priv_restore(void) {
    // The user first: only a restored root may set the group back.
    if (s_saved_uid != static_cast<uid_t>(-1) && geteuid() != s_saved_uid) {
        if (seteuid(s_saved_uid) != 0 || geteuid() != s_saved_uid)
            priv_fail("seteuid restore");
    }
    if (s_saved_gid != static_cast<gid_t>(-1) && getegid() != s_saved_gid) {
        if (setegid(s_saved_gid) != 0 || getegid() != s_saved_gid)
            priv_fail("setegid restore");
    }
    // Only root may set the group list, and os_priv_drop replaced it only when the effective user
    // was root, so other users have nothing to put back.
    if (s_saved_uid == 0 && s_saved_groups &&
        setgroups(s_saved_groups->size(), s_saved_groups->data()) != 0)
        priv_fail("setgroups restore");
}

int os_is_root(void) {
    return geteuid() == 0;
}

// On success the strings in pw point into buf, so buf must live as long as pw is used. A file that
// cannot be opened gives -1, just like a missing entry.
int os_passwd_from_file(const char *file, const char *name, uid_t uid, struct passwd *pw, char *buf,
                        size_t size) {
    FILE *f = fopen(file, "re");
    if (!f)
        return -1;
    int rc = -1;
    struct passwd *res = nullptr;
    // A line not in the format is passed over; one longer than the buffer
    // ends the search.
    while (fgetpwent_r(f, pw, buf, size, &res) == 0 && res) {
        // uid counts only when name is null; the first match wins if several users share an id.
        if (name ? strcmp(res->pw_name, name) == 0 : res->pw_uid == uid) {
            rc = 0;
            break;
        }
    }
    fclose(f);
    return rc;
}

int os_group_from_file(const char *file, const char *name, struct group *gr, char *buf, size_t size) {
    FILE *f = fopen(file, "re");
    if (!f)
        return -1;
    int rc = -1;
    struct group *res = nullptr;
    while (fgetgrent_r(f, gr, buf, size, &res) == 0 && res) {
        if (strcmp(res->gr_name, name) == 0) {
            rc = 0;
            break;
        }
    }
    fclose(f);
    return rc;
}

int os_user_uid(const char *name) {
    if (!name)
        return -1;
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
#ifdef VZ_STATIC
    if (os_passwd_from_file("/etc/passwd", name, 0, &pw, buf.data(), buf.size()) != 0)
        return -1;
    res = &pw;
#else
    // A missing user is not an error to getpwnam_r: it returns 0 and leaves res null, hence both
    // tests.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || !res)
        return -1;
#endif
    return static_cast<int>(res->pw_uid);
}

int os_group_gid(const char *name) {
    if (!name)
        return -1;
    struct group gr, *res = nullptr;
    // The buffer has to hold the whole entry, including the names of the group's members.
    std::vector<char> buf(65536);
#ifdef VZ_STATIC
    if (os_group_from_file("/etc/group", name, &gr, buf.data(), buf.size()) != 0)
        return -1;
    res = &gr;
#else
    if (getgrnam_r(name, &gr, buf.data(), buf.size(), &res) != 0 || !res)
        return -1;
#endif
    return static_cast<int>(res->gr_gid);
}

// Linux has nothing to hold off here.
int os_hibernate_disable(void) {
    return 0;
}

int os_hibernate_enable(void) {
    return 0;
}

// Buffered output would otherwise be written twice, by the parent and the child.
static pid_t daemon_fork(void) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "can't fork\n");
        return -1;
    }
    if (pid > 0)
        _exit(0);
    return 0;
}

int os_daemonize(void) {
    struct rlimit rl = {};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "can't get file limit\n");
        rl.rlim_max = RLIM_INFINITY;
    }
    if (daemon_fork() < 0)
        return -1;
    setsid();
    struct sigaction sa = {};
    // An ignored signal stays ignored across fork, so the setting reaches the second child as
    // well.
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, nullptr) < 0)
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "can't ignore SIGHUP\n");
    // The session leader could still take a terminal; its child cannot.
    if (daemon_fork() < 0)
        return -1;
    umask(0);
    int maxfd = 3;
    // With a hard limit of 4096, descriptors 0 to 4095 are closed. An unlimited value gives 1024,
    // and a huge one is capped at 1048576 to keep the loop short.
    if (g_os_daemon_close_all)
        maxfd = rl.rlim_max == RLIM_INFINITY ? 1024 : static_cast<int>(std::min<rlim_t>(rl.rlim_max, 1 << 20));
    int err_fd = g_os_daemon_stderr_fd;
    for (int fd = 0; fd < maxfd; fd++)
        if (fd <= 2 || fd != err_fd)
            close(fd);
    // open returns the lowest free number, which is 0 now that the loop has closed it. Read and
    // write access lets the same descriptor serve as input and output.
    if (open("/dev/null", O_RDWR) != 0)
        log_dbg(TAG, "open /dev/null fail\n");
    if (dup2(0, 1) != 1)
        log_dbg(TAG, "dup(0)fail\n");
    if (dup2(err_fd, 2) != 2)
        log_dbg(TAG, "dup(0)fail\n");
    return 0;
}
