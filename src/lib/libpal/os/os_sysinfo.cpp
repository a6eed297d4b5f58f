/*
 * Answers questions about the machine by asking the kernel and reading a few system files. The
 * distribution and architecture strings are worked out on demand, kept in static buffers and
 * returned as pointers to them, while the other queries ask the system again on each call. For a
 * volume, the path is first turned into a mount directory, whose statfs figures are combined with
 * a label picked out of blkid output by device number or device name. The functions that take
 * texts or a machine name do the parsing for the cached getters and read no system state
 * themselves.
 */
#include "libpal/os/os_sysinfo.h"

#include <errno.h>
#include <fcntl.h>
#include <mntent.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/posix/os_fs_type.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"

extern char **environ;

#define INFO_TAG "pal"
#define INFO_SRC "src/lib/libpal/os/posix/os_info"
#define info_log(lvl, fmt, ...) \
    log2_printf(nullptr, (lvl), INFO_TAG, INFO_SRC, __LINE__, __func__, fmt, ##__VA_ARGS__)

namespace {

bool info_read_text(const char *path, std::string &out) {
    size_t n = 0;
    char *text = os_file_read_small(path, 1u << 20, &n);
    if (!text)
        return false;
    out.assign(text, n);
    os_free(text);
    return true;
}

// Mount table entries as {device, directory}, /etc/mtab else /proc/mounts.
bool info_mounts(std::vector<std::pair<std::string, std::string>> &out) {
    // The "e" in the mode opens the table close-on-exec, so a child started by another thread
    // meanwhile does not inherit it.
    FILE *fp = setmntent("/etc/mtab", "re");
    if (!fp)
        fp = setmntent("/proc/mounts", "re");
    if (!fp)
        return false;
    struct mntent ent;
    // The strings in ent point into buf and are overwritten by the next getmntent_r call, so each
    // entry is copied into the vector at once.
    char buf[8192];
    while (getmntent_r(fp, &ent, buf, sizeof(buf)))
        out.emplace_back(ent.mnt_fsname, ent.mnt_dir);
    endmntent(fp);
    return true;
}

// Compares whole path components: "/data" is above "/data" and "/data/x" but not "/database",
// where the character after the prefix is 'a'. The root needs its own case because in "/data" the
// character after "/" is not another slash.
bool info_is_ancestor(std::string_view dir, std::string_view path) {
    if (dir == "/")
        return !path.empty() && path[0] == '/';
    return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           (path.size() == dir.size() || path[dir.size()] == '/');
}

// The mount table's device of the mount directory (the last entry wins:
// a later mount hides an earlier one on the same directory).
std::string info_mount_device(const char *mnt_dir) {
    std::vector<std::pair<std::string, std::string>> mounts;
    std::string dev;
    if (info_mounts(mounts))
        for (auto &m : mounts)
            if (m.second == mnt_dir)
                dev = m.first;
    return dev;
}

// Output of "blkid -s LABEL", run without a shell; false when it cannot start.
bool info_run_blkid(std::string &out) {
    int fds[2];
    // Both ends are close-on-exec, so the child keeps the write end only as its standard output:
    // the dup2 action yields a descriptor without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char a0[] = "blkid", a1[] = "-s", a2[] = "LABEL";
    char *argv[] = {a0, a1, a2, nullptr};
    pid_t pid = -1;
    int r = posix_spawnp(&pid, "blkid", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end before reading. Otherwise the pipe would keep a writer
    // and the loop below would never see end of file.
    close(fds[1]);
    if (r != 0) {
        close(fds[0]);
        // posix_spawnp returns its error code, so it is put into errno for the caller's log line,
        // after close, which may change errno itself.
        errno = r;
        return false;
    }
    out.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Output beyond about 4 MiB is still read but dropped. Leaving the loop early could block
        // blkid on a full pipe and, with it, the waitpid below.
        if (out.size() < (4u << 20))
            out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st;
    // Reaps the child so that no zombie stays behind. The exit status is not looked at: a blkid
    // that ran and failed still gives true, with whatever it printed.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// blkid names devices, so its lines are matched by device: the line's
// device node must be the one that holds the file system (or carry the
// mount table's name of it when that is a path: "tmpfs" names no device).
void info_label_from_blkid(const std::string &text, dev_t fs_dev, const std::string &mnt_dev, char *label,
                           size_t size) {
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string line(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        std::string dev = line.substr(0, colon);
        struct stat st;
        // An empty mnt_dev is fine here, as index 0 then reads the terminating null. The stat test
        // also accepts a different name for the same block device, since it compares the node's
        // st_rdev with the file system's device number.
        bool same = (mnt_dev[0] == '/' && dev == mnt_dev) ||
                    (stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == fs_dev);
        if (!same)
            continue;
        size_t eq = line.find('=', colon + 1);
        // The first line that matches the device ends the search, even when it has no '=' and
        // label stays as it was.
        if (eq == std::string::npos)
            return;
        // For the line /dev/sda1: LABEL="root" the value starts as "root" with its quotes.
        // Trimming works on the characters and cannot change the size val stores, so the text is
        // read back through c_str().
        std::string val = line.substr(eq + 1);
        str_trim(val.data());
        if (str_safecopy(label, size, val.c_str()) == 0)
            str_trim_quote_chars(label);
        return;
    }
}

char g_distro[64];
std::once_flag g_distro_once;
char g_arch[16];
// The architecture uses a flag and a mutex instead of a once_flag because uname can fail, and a
// failed attempt must not be remembered.
std::atomic<bool> g_arch_ready{false};
std::mutex g_arch_lock;

}  // namespace

int os_get_info(char *buf, size_t size) {
    PL_CHK_ASSERT(buf && size > 0, -1);
    struct utsname u;
    if (uname(&u) != 0) {
        info_log(LOG_L_DBG | LOG_F_ERRNO, "uname error: ");
        return -1;
    }
    // A result of size or more counts as failure, so text that did not fit is not reported as
    // success.
    int r = str_sprintf_s(buf, size, "%s %s %s %s %s %s", u.sysname, u.nodename, u.release, u.version, u.machine,
                          u.domainname);
    return r >= 0 && static_cast<size_t>(r) < size ? 0 : -1;
}

static int info_kv_desc(const char *text, const char *key, char *out, size_t size) {
    // Walk lines ourselves: comments and blank lines must not stop the search.
    std::string_view rest(text);
    size_t klen = strlen(key);
    while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string line(rest.substr(0, eol));
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        str_trim(line.data());
        if (strncmp(line.c_str(), key, klen) != 0)
            continue;
        const char *p = line.c_str() + klen;
        while (*p == ' ' || *p == '\t')
            p++;
        // The key was compared only as a prefix. Requiring '=' after optional blanks rejects
        // longer keys: for PRETTY_NAME, a line starting PRETTY_NAME_X leaves '_' here and is
        // skipped.
        if (*p != '=')
            continue;
        std::string val(p + 1);
        str_trim_quotes(val.data());
        // This buffer sets the length limit whatever size the caller passes. An empty or too long
        // value ends the search with -1, and later lines with the same key are not tried.
        char tmp[64];
        if (str_safecopy(tmp, sizeof(tmp), val.c_str()) != 0 || !tmp[0])
            return -1;
        return str_safecopy(out, size, tmp) == 0 ? 0 : -1;
    }
    return -1;
}

void os_distro_from_texts(const char *lsb, const char *redhat, const char *osrel, char *out, size_t size) {
    PL_CHK_ASSERT_V(out && size > 0);
    // An empty out means "nothing found yet" for the steps below, each of which runs only while
    // that holds.
    out[0] = 0;
    if (lsb) {
        char tmp[4096];
        if (str_kv_get_val(lsb, "\n", '=', "DISTRIB_DESCRIPTION", tmp, sizeof(tmp)) == 0) {
            str_trim_quotes(tmp);
            char desc[64];
            if (str_safecopy(desc, sizeof(desc), tmp) == 0)
                str_safecopy(out, size, desc);
        }
    }
    if (!out[0] && redhat) {
        char desc[64];
        // The whole file is the description here, and it is trimmed in a copy because the caller's
        // text is const.
        std::string t(redhat);
        str_trim(t.data());
        if (str_safecopy(desc, sizeof(desc), t.c_str()) == 0)
            str_safecopy(out, size, desc);
    }
    if (!out[0] && osrel)
        info_kv_desc(osrel, "PRETTY_NAME", out, size);
    if (!out[0])
        str_safecopy(out, size, "unkown linux");
}

const char *os_get_distro(void) {
    // Concurrent first callers wait until the buffer is filled. The result is final for the
    // process, including the fallback text when no file could be read.
    std::call_once(g_distro_once, [] {
        std::string lsb, redhat, osrel;
        bool has_lsb = info_read_text("/etc/lsb-release", lsb);
        bool has_rh = info_read_text("/etc/redhat-release", redhat);
        bool has_os = info_read_text("/etc/os-release", osrel) || info_read_text("/usr/lib/os-release", osrel);
        os_distro_from_texts(has_lsb ? lsb.c_str() : nullptr, has_rh ? redhat.c_str() : nullptr,
                             has_os ? osrel.c_str() : nullptr, g_distro, sizeof(g_distro));
    });
    return g_distro;
}

void os_arch_from_machine(const char *machine, char *out, size_t size) {
    PL_CHK_ASSERT_V(out && size > 0);
    if (!machine) {
        str_safecopy(out, size, "unkown");
        return;
    }
    // Names such as "i386" and "i686" become "x86", while others, "x86_64" for example, pass
    // through unchanged.
    if (pl_glob_match_list(machine, "i??6"))
        machine = "x86";
    if (str_safecopy(out, size, machine) != 0)
        str_safecopy(out, size, "unkown");
}

const char *os_get_arch(void) {
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished text without taking the lock.
    if (g_arch_ready.load(std::memory_order_acquire))
        return g_arch;
    std::lock_guard<std::mutex> guard(g_arch_lock);
    if (!g_arch_ready.load(std::memory_order_relaxed)) {
        struct utsname u;
        // The ready flag stays false here, so the next call asks uname again.
        if (uname(&u) != 0)
            return "unkown";
        os_arch_from_machine(u.machine, g_arch, sizeof(g_arch));
        g_arch_ready.store(true, std::memory_order_release);
    }
    return g_arch;
}

int os_get_mount_point(const char *path, char *buf, size_t size) {
    PL_CHK_ASSERT(path && buf && size > 0, -1);
    // buf first serves as scratch space for the nearest existing ancestor and is overwritten with
    // the mount directory only at the end.
    if (os_path_nearest_existing(path, buf, size) != 0 || !buf[0])
        return -1;
    struct stat st;
    if (stat(buf, &st) != 0)
        return -1;
    std::vector<std::pair<std::string, std::string>> mounts;
    if (!info_mounts(mounts))
        return -1;
    char real[PATH_MAX];
    // Symbolic links are resolved because the ancestor test compares text with the directories in
    // the mount table.
    std::string where = realpath(buf, real) ? real : buf;
    // The same file system can be mounted more than once (bind mounts, even
    // of single files): the deepest mount directory above the path is the
    // one that holds it; only without one take the first with its device.
    const std::string *best = nullptr;
    // Both pointers refer to strings inside mounts, so the vector must not change until the result
    // is copied out.
    const std::string *first = nullptr;
    for (auto &m : mounts) {
        struct stat ms;
        bool anc = info_is_ancestor(m.second, where);
        // Once a fallback is known, an entry that is not above the path cannot change the result,
        // so its stat call is saved.
        if (!anc && first)
            continue;
        if (stat(m.second.c_str(), &ms) != 0 || ms.st_dev != st.st_dev)
            continue;
        if (!first)
            first = &m.second;
        // For /srv/data/x on one device, "/srv/data" (9 characters) beats "/" (1). Two ancestors
        // of equal length are the same directory, so >= lets the later mount win.
        if (anc && (!best || m.second.size() >= best->size()))
            best = &m.second;
    }
    const std::string *pick = best ? best : first;
    if (!pick)
        return -1;
    if (str_safecopy(buf, size, pick->c_str()) != 0)
        return -1;
    return 0;
}

int get_popen_val(const char *path, os_vol_info *info) {
    PL_CHK_ASSERT(path && info, -1);
    char mnt[4096] = "";
    // A failed lookup may still leave the nearest existing ancestor in mnt. That is enough for
    // statfs, so only an empty buffer gives up.
    if (os_get_mount_point(path, mnt, sizeof(mnt)) != 0 && !mnt[0])
        return -1;
    struct statfs sf;
    if (statfs(mnt, &sf) != 0)
        return -1;
    struct stat st;
    if (stat(mnt, &st) != 0)
        return -1;
    uint64_t unit = sf.f_frsize ? static_cast<uint64_t>(sf.f_frsize) : static_cast<uint64_t>(sf.f_bsize);
    // Cleared only after the system calls have succeeded, so those failures leave the caller's
    // struct untouched. It also makes the label empty unless one is found below.
    memset(info, 0, sizeof(*info));
    info->name_len = sf.f_namelen ? static_cast<uint32_t>(sf.f_namelen) : 255;
    info->avail_bytes = static_cast<uint64_t>(sf.f_bavail) * unit;
    info->free_bytes = static_cast<uint64_t>(sf.f_bfree) * unit;
    info->total_bytes = static_cast<uint64_t>(sf.f_blocks) * unit;
    // Narrowing to 32 bits first prevents sign extension where f_type is signed: 0x9123683E must
    // not turn into 0xFFFFFFFF9123683E before the lookup.
    str_safecopy_trunc(info->type_name, sizeof(info->type_name),
                       os_fs_type(static_cast<uint64_t>(static_cast<uint32_t>(sf.f_type))));
    std::string out;
    if (!info_run_blkid(out)) {
        info_log(LOG_L_ERR | LOG_F_ERRNO, "os_popen error: ");
        return 0;
    }
    info_label_from_blkid(out, st.st_dev, info_mount_device(mnt), info->label, sizeof(info->label));
    return 0;
}

int os_statvfs(const char *path, os_statvfs_info *info) {
    PL_CHK_ASSERT(path && info, -1);
    struct statvfs sv;
    int r = statvfs(path, &sv);
    if (r != 0)
        return r < 0 ? r : -1;
    // The block counts are passed on as reported, not multiplied into bytes as in get_popen_val.
    // On failure info is not written.
    info->bsize = sv.f_bsize;
    info->frsize = sv.f_frsize;
    info->blocks = sv.f_blocks;
    info->bfree = sv.f_bfree;
    info->bavail = sv.f_bavail;
    info->files = sv.f_files;
    info->ffree = sv.f_ffree;
    info->favail = sv.f_favail;
    info->fsid = sv.f_fsid;
    info->flag = sv.f_flag;
    info->namemax = sv.f_namemax;
    return 0;
}
