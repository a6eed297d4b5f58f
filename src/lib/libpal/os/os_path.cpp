/*
 * Wraps path-based system calls as functions that give 0 or -1, and builds on them the restoring
 * of stored attributes, zero-separated sub-stream lists and path resolution. Creation runs from
 * os_create_path to os_create_file_or_dir, which applies owner, mode and times through
 * os_set_file_lstat for directories and links, and through an open handle for other files.
 * os_realpath_in and os_chdir_exe_dir change the process working directory under one shared lock.
 * os_chdir_mt instead keeps a caller's own directory as text.
 */
#include "libpal/os/os_path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "libpal/comm/verr.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_xattr.h"
#include "liblog/log2.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

int os_rename(const char *oldpath, const char *newpath) { return rename(oldpath, newpath) == 0 ? 0 : -1; }

int os_rename_ex(const char *oldpath, const char *newpath, int overwrite) {
    if (overwrite)
        return os_rename(oldpath, newpath);
    // Atomic where the file system can; the test below leaves a window.
    if (renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, RENAME_NOREPLACE) == 0)
        return 0;
    // These errors mean that the kernel or the file system lacks the flag, so the test below takes
    // over. Other errors are final: EEXIST for a taken name leaves here as the kernel set it.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return -1;
    if (os_file_exist(newpath) != -1) {
        errno = EEXIST;
        return -1;
    }
    return os_rename(oldpath, newpath);
}

int os_unlink(const char *path) { return unlink(path) == 0 ? 0 : -1; }

int os_remove(const char *path) { return remove(path) == 0 ? 0 : -1; }

int os_link(const char *oldpath, const char *newpath) { return link(oldpath, newpath) == 0 ? 0 : -1; }

int os_symlink(const char *target, const char *path) { return symlink(target, path) == 0 ? 0 : -1; }

int os_mknod(const char *path, uint32_t mode, uint64_t dev) {
    return mknod(path, static_cast<mode_t>(mode), static_cast<dev_t>(dev)) == 0 ? 0 : -1;
}

int os_chmod(const char *path, uint32_t mode) { return chmod(path, static_cast<mode_t>(mode)) == 0 ? 0 : -1; }

int os_lchmod(const char *path, uint32_t mode) {
    if (fchmodat(AT_FDCWD, path, static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // lstat may overwrite errno, so the error of fchmodat is kept and is the one reported when no
    // fallback applies.
    int e = errno;
    struct stat st;
    if ((e != EOPNOTSUPP && e != ENOTSUP) || lstat(path, &st) != 0) {
        errno = e;
        return -1;
    }
    // Linux keeps no mode on a link: there is nothing to set. Older C
    // libraries refuse the flag for every file; a final part that is no
    // link is the plain chmod.
    if (S_ISLNK(st.st_mode))
        return 0;
    return os_chmod(path, mode);
}

int os_chown(const char *path, uint32_t uid, uint32_t gid) {
    return chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : -1;
}

int os_lchown(const char *path, uint32_t uid, uint32_t gid) {
    return lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : -1;
}

uint32_t os_umask(uint32_t mask) { return static_cast<uint32_t>(umask(static_cast<mode_t>(mask))); }

int os_truncate(const char *path, int64_t len) { return truncate(path, static_cast<off_t>(len)) == 0 ? 0 : -1; }

static int os_utimes_imp(const char *path, const os_file_times *times, int flags) {
    PL_CHK_ASSERT(path && times, -1);
    struct timespec ts[2];
    for (int i = 0; i < 2; i++) {
        // An entry counts as unset when seconds and nanoseconds are both 0, and UTIME_OMIT makes
        // the kernel keep that time. So {0, 0} cannot set the epoch itself, while {0, 1} sets one
        // nanosecond after it.
        if (times->t[i].tv_sec == 0 && times->t[i].tv_nsec == 0) {
            ts[i].tv_sec = 0;
            ts[i].tv_nsec = UTIME_OMIT;
        } else {
            ts[i].tv_sec = static_cast<time_t>(times->t[i].tv_sec);
            ts[i].tv_nsec = static_cast<long>(times->t[i].tv_nsec);
        }
    }
    return utimensat(AT_FDCWD, path, ts, flags) == 0 ? 0 : -1;
}

int os_utimes(const char *path, const os_file_times *times) { return os_utimes_imp(path, times, 0); }

int os_lutimes(const char *path, const os_file_times *times) {
    return os_utimes_imp(path, times, AT_SYMLINK_NOFOLLOW);
}

int os_stat(const char *path, os_file_stat *st) {
    struct stat s;
    if (!path || !st || stat(path, &s) != 0)
        return -1;
    os_stat_2_file_stat(&s, st);
    return 0;
}

// Examines a final link itself, so unlike os_stat the result can carry OS_STAT_F_LINK.
int os_lstat(const char *path, os_file_stat *st) {
    struct stat s;
    if (!path || !st || lstat(path, &s) != 0)
        return -1;
    os_stat_2_file_stat(&s, st);
    return 0;
}

// Follows links, so a link and its target count as the same, as do two hard links. Inode numbers
// are unique only within one device, hence the pair is compared.
int os_is_same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0)
        return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino ? 1 : 0;
}

char *os_realpath(const char *path, char *out, size_t size) {
    PL_CHK_ASSERT(out && size > 0, out);
    // Emptied before the work, so the failures below leave an empty string. The caller must test
    // out[0], because the pointer is returned either way.
    out[0] = 0;
    if (!path)
        return out;
    // With a null buffer realpath allocates the result, which is freed below. The length test
    // leaves room for the end zero: "/tmp" has 4 characters and fits a size of 5, not 4.
    char *r = realpath(path, nullptr);
    if (!r)
        return out;
    // A cut path would name another file: give none instead.
    if (strlen(r) < size)
        memcpy(out, r, strlen(r) + 1);
    else
        errno = ENAMETOOLONG;
    free(r);
    return out;
}

char *os_realpath_buf(const char *path, char *out) { return os_realpath(path, out, PATH_BUF_SIZE); }

// Resolves one level only: a link to another link gives that second link, not the final file.
int os_readlink_or_copy(const char *path, char *out, size_t size) {
    PL_CHK_ASSERT(path && out && size > 0, -1);
    char target[PATH_BUF_SIZE];
    // readlink writes no end zero, so one byte is held back for the one added below.
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    // A path that is no link fails with EINVAL. The error is not examined, so a missing path is
    // copied too and still gives 0.
    if (n < 0) {
        if (str_safecopy(out, size, path) != 0)
            return -1;
        return 0;
    }
    target[n] = 0;
    if (target[0] == '/') {
        if (str_safecopy(out, size, target) != 0)
            return -1;
        return 0;
    }
    // A relative target is seen from the link's own directory.
    char dir[PATH_BUF_SIZE];
    if (str_safecopy(dir, sizeof(dir), path) != 0)
        return -1;
    path_cut_name(dir);
    // An empty dir means that path was a bare name, so the link lies in the working directory.
    if (!dir[0] && !getcwd(dir, sizeof(dir)))
        return -1;
    if (!path_join(out, size, dir, target)) {
        out[0] = 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int os_access(const char *path, int mode) { return access(path, mode); }

FILE *os_fopen(const char *path, const char *mode) { return fopen(path, mode); }

FILE *os_fopen3(const char *path, const char *mode, int /*unused*/) { return fopen(path, mode); }

char *os_getcwd(char *buf, size_t size) { return getcwd(buf, size); }

int os_chdir(const char *path) { return chdir(path) == 0 ? 0 : -1; }

int os_path_nearest_existing(const char *path, char *out, size_t size) {
    PL_CHK_ASSERT(path && out && size > 0, -1);
    char buf[PATH_BUF_SIZE];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    path_del_tail_sep(buf);
    // Climbs one part at a time. If only "/a" exists, "/a/b/c" is tried as "/a/b/c", "/a/b" and
    // "/a". For a missing "/x" the cut leaves an empty string, which stands for the root.
    while (access(buf, F_OK) != 0 && errno == ENOENT) {
        if (!strpbrk(buf, "/\\")) {
            // A relative name whose first part is missing: its nearest
            // existing ancestor is the working directory.
            if (!getcwd(buf, sizeof(buf)))
                str_safecopy(buf, sizeof(buf), ".");
            break;
        }
        path_cut_at_last_sep(buf);
        if (!buf[0]) {
            str_safecopy(buf, sizeof(buf), "/");
            break;
        }
    }
    // path was copied to buf before out is written, so both may be the same buffer.
    if (str_safecopy(out, size, buf) != 0)
        return -1;
    return 0;
}

char *os_path_copy(const char *path, char *out, size_t size) {
    PL_CHK_ASSERT(out && size > 0, out);
    str_safecopy(out, size, path ? path : "");
    return out;
}

int os_create_junction(const char * /*target*/, const char * /*path*/) {
    os_set_errno_by_verr(VERR_NOT_SUPPORTED);
    return -1;
}

// Only directories get OS_STAT_DIR: devices, FIFOs and sockets count as OS_STAT_FILE, and a link
// is OS_STAT_FILE plus the link flag. The exact kind survives in mode, which keeps its file-type
// bits.
void os_stat_2_file_stat(const struct stat *st, os_file_stat *out) {
    memset(out, 0, sizeof(*out));
    out->type = S_ISDIR(st->st_mode) ? OS_STAT_DIR : OS_STAT_FILE;
    if (S_ISLNK(st->st_mode))
        out->type |= OS_STAT_F_LINK;
    out->mode = st->st_mode;
    out->uid = st->st_uid;
    out->gid = st->st_gid;
    out->size = static_cast<uint64_t>(st->st_size);
    out->atime = {static_cast<int64_t>(st->st_atim.tv_sec), static_cast<uint32_t>(st->st_atim.tv_nsec)};
    out->mtime = {static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<uint32_t>(st->st_mtim.tv_nsec)};
    out->ctime = {static_cast<int64_t>(st->st_ctim.tv_sec), static_cast<uint32_t>(st->st_ctim.tv_nsec)};
    out->nlink = st->st_nlink;
    out->dev = st->st_dev;
    out->rdev = st->st_rdev;
    out->ino = st->st_ino;
    out->blksize = static_cast<int64_t>(st->st_blksize);
    out->blocks = static_cast<uint64_t>(st->st_blocks);
}

void os_file_stat_2_stat(const os_file_stat *in, struct stat *st) {
    memset(st, 0, sizeof(*st));
    st->st_mode = static_cast<mode_t>(in->mode);
    // A record without a mode gets one from its kind: permissions 0775 plus the directory type
    // 040000 or the regular file type 0100000. The mask drops the flags above the low byte before
    // the comparison.
    if (in->type & OS_STAT_F_NOMODE)
        st->st_mode = (in->type & 0xff) == OS_STAT_DIR ? 040775 : 0100775;
    st->st_uid = static_cast<uid_t>(in->uid);
    st->st_gid = static_cast<gid_t>(in->gid);
    st->st_size = static_cast<off_t>(in->size);
    // time_t is 64-bit here: no need to cut the seconds.
    st->st_atim.tv_sec = static_cast<time_t>(in->atime.tv_sec);
    st->st_atim.tv_nsec = static_cast<long>(in->atime.tv_nsec);
    st->st_mtim.tv_sec = static_cast<time_t>(in->mtime.tv_sec);
    st->st_mtim.tv_nsec = static_cast<long>(in->mtime.tv_nsec);
    st->st_ctim.tv_sec = static_cast<time_t>(in->ctime.tv_sec);
    st->st_ctim.tv_nsec = static_cast<long>(in->ctime.tv_nsec);
    st->st_nlink = static_cast<nlink_t>(in->nlink);
    st->st_dev = static_cast<dev_t>(in->dev);
    st->st_rdev = static_cast<dev_t>(in->rdev);
    st->st_ino = static_cast<ino_t>(in->ino);
    st->st_blksize = static_cast<blksize_t>(in->blksize);
    st->st_blocks = static_cast<blkcnt_t>(in->blocks);
}

#define ATTR_SRC "src/lib/libpal/os/os_file"

static uint32_t attr_mode(const os_file_attr *a) { return (a->type & OS_FATTR_F_MODE2) ? a->mode2 : a->mode; }

// Goes on after a refused owner or mode, so one failure does not cost the other changes; the
// result is then still -1.
int os_set_file_lstat(const char *path, const os_file_attr *attr) {
    PL_CHK_ASSERT(path && attr, -1);
    uint32_t mode = attr_mode(attr);
    int failed = 0;
    // The owner comes before the mode, because chown can clear the set-id bits and a mode set
    // earlier could lose them.
    if (os_lchown(path, attr->uid, attr->gid) != 0) {
        log2_printf(nullptr, LOG_L_ERR | LOG_F_ERRNO, "pal", ATTR_SRC, __LINE__, __func__,
                    "lchown [%s] uid=%u gid=%u err: ", path, attr->uid, attr->gid);
        failed = 1;
        // Never leave set-id bits on a file that kept another owner.
        mode &= ~0xC00u;
    }
    // After a failed owner change, mode has lost the bits 0xC00 (octal 06000): a stored 04755 is
    // applied as 0755.
    if (os_lchmod(path, mode) != 0) {
        log2_printf(nullptr, LOG_L_ERR | LOG_F_ERRNO, "pal", ATTR_SRC, __LINE__, __func__, "lchmod [%s] mode=0%o err: ",
                    path, mode);
        failed = 1;
    }
    // Stored times are whole seconds. A stored 0 becomes {0, 0}, which os_lutimes takes as "leave
    // this time alone".
    os_file_times t = {};
    t.t[0] = {attr->atime, 0};
    t.t[1] = {attr->mtime, 0};
    if (os_lutimes(path, &t) != 0) {
        log2_printf(nullptr, LOG_L_ERR | LOG_F_ERRNO, "pal", ATTR_SRC, __LINE__, __func__, "lutime [%s] err: ", path);
        return -1;
    }
    return failed ? -1 : 0;
}

int os_create_file_or_dir(const char *path, const os_file_attr *attr) {
    PL_CHK_ASSERT(path && attr, -1);
    // The mask keeps the kind and OS_FATTR_F_LINK. A type of 0x801 gives 1 and is a directory,
    // while 0x101, a directory that is also a link, does not match and goes on to the link branch.
    if ((attr->type & 0x1ff) == OS_FATTR_DIR) {
        if (os_mkdirs(path) != 0)
            return -1;
        return os_set_file_lstat(path, attr);
    }
    if (attr->type & OS_FATTR_F_LINK) {
        const char *target = attr->link ? attr->link : "";
        // symlink does not replace an existing name, so the name is cleared first: rmdir takes an
        // empty directory, remove a file or an old link. A directory with entries survives both,
        // and symlink then fails with EEXIST.
        if (rmdir(path) != 0)
            remove(path);
        if (attr->type & OS_FATTR_F_JUNCTION) {
            log_err("pal", "os_create_junction [%s]->[%s] error: not supported", path, target);
            os_set_errno_by_verr(VERR_NOT_SUPPORTED);
            return -1;
        }
        if (symlink(target, path) != 0)
            return -1;
        // The link exists by now, so attributes that cannot be set are logged but do not fail the
        // creation.
        os_set_file_lstat(path, attr);
        return 0;
    }
    os_file *f = os_file_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    if (!f)
        return -1;
    os_file_chmod(f, attr_mode(attr));
    // The results of os_file_chown and os_file_set_times are read as nonzero for success, the
    // reverse of the 0 or -1 used by the functions here.
    int own = os_file_chown(f, attr->uid, attr->gid);
    os_file_times t = {};
    t.t[0] = {attr->atime, 0};
    t.t[1] = {attr->mtime, 0};
    t.t[2] = {attr->ctime, 0};
    int tim = os_file_set_times(f, &t);
    // Closing may change errno, so the earlier value is put back for the caller.
    int e = errno;
    os_file_close(f);
    errno = e;
    return own && tim ? 0 : -1;
}

// attr is used for a single part only. The list "f", "X", "user.k" instead gives the existing f an
// extended attribute user.k with an empty value.
int os_create_path(const char *path, const os_file_attr *attr) {
    PL_CHK_ASSERT(path && attr, -1);
    const char *w[3];
    int n = str_split_zz(path, w, 3, nullptr);
    if (n == 1)
        return os_create_file_or_dir(w[0], attr);
    if (n == 3 && !strcmp(w[1], "S")) {
        os_set_errno_by_verr(VERR_NOT_SUPPORTED);
        return -1;
    }
    if (n == 3 && !strcmp(w[1], "X"))
        return os_lsetxattr(w[0], w[2], "", 0, PL_XATTR_SET) == 0 ? 0 : -1;
    os_set_errno_by_verr(VERR_INVALID_PARAMETER);
    return -1;
}

// Counterpart of os_create_path: one part removes the object itself, an "X" triple removes just
// the named attribute and leaves the file.
int os_remove_substream(const char *list) {
    PL_CHK_ASSERT(list, -1);
    const char *w[3];
    int n = str_split_zz(list, w, 3, nullptr);
    if (n <= 0) {
        os_set_errno_by_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n == 1)
        return os_remove(w[0]);
    if (n == 3 && !strcmp(w[1], "X"))
        return os_lremovexattr(w[0], w[2]) == 0 ? 0 : -1;
    os_set_errno_by_verr(VERR_NOT_SUPPORTED);
    return -1;
}

int os_remove_path(const char *path, int plain) {
    PL_CHK_ASSERT(path, -1);
    const char *w[3];
    int n = str_split_zz(path, w, 3, nullptr);
    if (n <= 0) {
        os_set_errno_by_verr(VERR_INVALID_PARAMETER);
        return -1;
    }
    if (n == 1 && plain)
        return os_remove(w[0]);
    // The list is passed on whole, because os_remove_substream splits it again.
    return os_remove_substream(path);
}

// Guards the change into a directory and back; made at start-up, or on
// first use by code that runs before it.
static os_mutex_t *g_chdir_lock;
// Covers the pointer g_chdir_lock, not the directory change. Without it, two threads on first use
// could each make a lock and then not exclude each other.
static std::mutex g_chdir_lock_init;

static os_mutex_t *chdir_lock_get(void) {
    std::lock_guard<std::mutex> g(g_chdir_lock_init);
    if (!g_chdir_lock)
        g_chdir_lock = mutex_malloc();
    return g_chdir_lock;
}

// Optional, since chdir_lock_get makes the lock on demand; -1 means that mutex_malloc gave none.
int os_chdir_init(void) { return chdir_lock_get() ? 0 : -1; }

// No thread may still be in os_realpath_in or os_chdir_exe_dir, which use the lock after
// chdir_lock_get has returned it. A later chdir_lock_get makes a new one.
void os_chdir_exit(void) {
    std::lock_guard<std::mutex> g(g_chdir_lock_init);
    if (g_chdir_lock) {
        mutex_free(g_chdir_lock);
        g_chdir_lock = nullptr;
    }
}

// Resolves name by moving the process into dir and back. The working directory belongs to the
// whole process, so the lock holds off only code that takes it too; a plain os_chdir does not.
char *os_realpath_in(const char *name, const char *dir, char *out, size_t size) {
    PL_CHK_ASSERT(name && dir && out && size > 0, out);
    os_mutex_t *lock = chdir_lock_get();
    mutex_lock(lock);
    char cwd[PATH_BUF_SIZE];
    int have_cwd = os_getcwd(cwd, sizeof(cwd)) != nullptr;
    // No move is made unless the old directory is known, as there would be no way back.
    if (have_cwd && os_chdir(dir) == 0) {
        os_realpath(name, out, size);
        if (os_chdir(cwd) != 0)
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, "pal", "chdir back [%s] err: ", cwd);
    }
    mutex_unlock(lock);
    return out;
}

char *realpath_mt(const char *base, const char *rel, char *out, size_t size) {
    PL_CHK_ASSERT(base && rel && out && size > 0, nullptr);
    char b[PATH_BUF_SIZE], r[PATH_BUF_SIZE];
    // Both texts get '/' separators first, because the tests below look for that character only.
    if (!path_to_posix_buf(base, b, sizeof(b)) || !path_to_posix_buf(rel, r, sizeof(r)))
        return nullptr;
    if (!strcmp(r, ".")) {
        if (str_safecopy(out, size, b) != 0)
            return nullptr;
        return out;
    }
    if (!strcmp(r, "..") && b[0] == '/') {
        // Drop the trailing separators first: "/a/b/" goes up to "/a/".
        size_t n = strlen(b);
        while (n > 1 && b[n - 1] == '/')
            b[--n] = 0;
        path_cut_name(b);
        if (!b[0])
            str_safecopy(b, sizeof(b), "/");
        if (str_safecopy(out, size, b) != 0)
            return nullptr;
        return out;
    }
    // Names, longer relative paths and a ".." on a base without a leading '/' are left to
    // path_get_full.
    return path_get_full(1, r, b, out, size);
}

// cur is read first and written only after the target has been checked, so a missing directory or
// a text that is too long leaves the caller's position as it was.
int os_chdir_mt(char *cur, size_t size, const char *rel) {
    PL_CHK_ASSERT(cur && size > 0 && rel, -1);
    char next[PATH_BUF_SIZE];
    if (!realpath_mt(cur, rel, next, sizeof(next))) {
        log_err("pal", "realpath_mt [%s] failed", cur);
        return -1;
    }
    // The root already ends in '/', so it skips the existence test and the added separator.
    if (!strcmp(next, "/")) {
        if (str_safecopy(cur, size, "/") != 0)
            return -1;
        return 0;
    }
    switch (os_dir_exist(next)) {
    case 1:
        break;
    case 0: {
        // An existing file: its directory.
        char *s = strrchr(next, '/');
        // Cuts the file name: "/a/f" becomes "/a", while "/f" keeps its slash and becomes "/".
        if (s)
            s[s == next ? 1 : 0] = 0;
        break;
    }
    default:
        os_set_errno_by_verr(VERR_PATH_NOT_FOUND);
        return -1;
    }
    size_t n = strlen(next);
    // Room is needed for the text, a separator and the end zero: "/a/b" has n = 4 and takes 6
    // bytes as "/a/b/".
    if (n + 2 > size) {
        errno = ERANGE;
        return -1;
    }
    memcpy(cur, next, n + 1);
    path_add_sep_not_exist_tail2(cur, size, '/');
    return 0;
}

// Takes the lock because os_realpath_in returns to the directory it saved, which would undo a
// change made in between.
int os_chdir_exe_dir(void) {
    char dir[PATH_BUF_SIZE];
    if (os_exe_get_dir(dir, sizeof(dir)) != 0)
        return -1;
    os_mutex_t *lock = chdir_lock_get();
    mutex_lock(lock);
    int r = os_chdir(dir);
    mutex_unlock(lock);
    return r;
}
