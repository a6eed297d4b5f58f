/*
 * Reads directories entry by entry with type, link and status details, and creates, tests and
 * prunes them. An os_dir holds the stream, the resolved path and one entry that os_readdir reuses,
 * so a caller must copy what it wants to keep. Its position counts raw stream entries, which lets
 * os_dir_seek return to a place by reading forward again. The subdirectory test and the pruning
 * are built on the same open, read and close calls.
 */
#include "libpal/os/os_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/os/os_xattr.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "liblog/log2.h"

// Also cleans up a half-opened os_dir, which works because the memory starts zeroed and fd starts
// at -1.
static void dir_free(os_dir *d) {
    if (d->entry.xattr)
        os_free(d->entry.xattr);
    if (d->fd >= 0)
        close(d->fd);
    if (d->stream)
        closedir(d->stream);
    os_free(d->filter);
    os_free(d->path);
    os_free(d);
}

os_dir *os_opendir_ex(const char *path, const char *filter, uint32_t flags) {
    PL_CHK_ASSERT(path, nullptr);
    os_dir *d = static_cast<os_dir *>(os_zalloc(sizeof(os_dir)));
    if (!d)
        return nullptr;
    d->fd = -1;
    char buf[PATH_BUF_SIZE];
    struct stat st;
    int ok = str_safecopy(buf, sizeof(buf), path) == 0;
    // A path that is itself a link is resolved first, so d->path names the target; entry paths and
    // the reopening in os_dir_seek are built on it.
    if (ok && lstat(buf, &st) == 0 && S_ISLNK(st.st_mode))
        ok = os_readlink_or_copy(path, buf, sizeof(buf)) == 0;
    if (ok)
        ok = (d->stream = opendir(buf)) != nullptr;
    if (ok)
        ok = stat(buf, &st) == 0;
    if (ok)
        ok = (d->fd = open(buf, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
    if (ok && filter && filter[0])
        ok = (d->filter = os_strdup(filter)) != nullptr;
    if (ok)
        ok = (d->path = os_strdup(buf)) != nullptr;
    if (!ok) {
        // The cleanup may change errno, and the caller needs the reason for the failure.
        int e = errno;
        dir_free(d);
        errno = e;
        return nullptr;
    }
    // The directory's own device, against which os_readdir compares entries to spot mount points.
    d->dev = st.st_dev;
    d->flags = flags;
    return d;
}

os_dir *os_opendir(const char *path) { return os_opendir_ex(path, nullptr, 0); }

os_dir *os_opendir_filter(const char *path, const char *filter) { return os_opendir_ex(path, filter, 0); }

// A link counts as a file here; os_readdir replaces that with the target's type when the target
// can be reached.
int get_file_type(os_dir *dir, uint32_t mode) {
    if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
        return OS_STAT_SPECIAL;
    if (S_ISDIR(mode))
        return OS_STAT_DIR;
    if (S_ISREG(mode) || S_ISLNK(mode))
        return OS_STAT_FILE;
    log_err("pal", "dir=[%s] item=[%s] unrecognized mode 0x%x", dir && dir->path ? dir->path : "",
            dir ? dir->entry.name : "", mode);
    return OS_STAT_FILE;
}

// Link target into entry->link; absolute with OS_DIR_F_LINK_ABS.
static void dir_read_link(const char *path, uint32_t flags, os_dirent *e) {
    if (flags & OS_DIR_F_LINK_ABS) {
        if (os_readlink_or_copy(path, e->link, sizeof(e->link)) != 0)
            e->link[0] = 0;
        return;
    }
    // readlink writes no terminator, so one byte is held back for it. An error gives -1 and leaves
    // an empty string.
    ssize_t n = readlink(path, e->link, sizeof(e->link) - 1);
    e->link[n > 0 ? n : 0] = 0;
}

static void dir_fill_stat(os_dirent *e, const struct stat *st) {
    // The status conversion may write the type word too, so the one os_readdir worked out is put
    // back after it.
    uint32_t type = e->type;
    os_stat_2_file_stat(st, e);
    e->type = type;
}

os_dirent *os_readdir(os_dir *dir) {
    PL_CHK_ASSERT(dir, nullptr);
    // readdir returns null at the end and on error alike, and only an error sets errno.
    errno = 0;
    os_dirent *e = &dir->entry;
    // Must come before the memset below, which would lose the pointer.
    if (e->xattr) {
        os_free(e->xattr);
        e->xattr = nullptr;
    }
    e->link[0] = 0;
    struct dirent *de;
    for (;;) {
        de = readdir(dir->stream);
        if (!de)
            return nullptr;
        // Counted before the filter is applied, so that the position matches the raw stream that
        // dir_skip steps through.
        dir->pos++;
        if (!dir->filter || pl_glob_match_list(de->d_name, dir->filter))
            break;
    }
    memset(e, 0, sizeof(*e));
    str_safecopy_trunc(e->name, sizeof(e->name), de->d_name);
    char full[PATH_BUF_SIZE];
    struct stat st;
    // An entry deleted since it was read, or whose path is too long, is still returned, with only
    // its name set.
    if (!path_join(full, sizeof(full), dir->path, de->d_name) || lstat(full, &st) != 0)
        return e;
    uint32_t type = static_cast<uint32_t>(get_file_type(dir, st.st_mode));
    if (S_ISLNK(st.st_mode)) {
        dir_read_link(full, dir->flags, e);
        struct stat tst;
        // stat fails for a dangling link, which then keeps the file type taken from lstat.
        if (stat(full, &tst) == 0)
            type = static_cast<uint32_t>(get_file_type(dir, tst.st_mode));
        type |= OS_STAT_F_LINK;
    }
    if (dir->flags & OS_DIR_F_XATTR)
        e->xattr = os_get_file_xattr_info(full);
    if (S_ISDIR(st.st_mode)) {
        // A different device number means another file system is mounted here; the entry is
        // flagged as a link with "." as its target.
        if ((dir->flags & OS_DIR_F_MOUNT) && st.st_dev != dir->dev) {
            type |= OS_STAT_F_LINK;
            str_safecopy(e->link, sizeof(e->link), ".");
        }
        if (dir->flags & OS_DIR_F_SUBDIR) {
            // The test opens the subdirectory with no flags, so it looks one level down and does
            // not recurse.
            int r = os_dir_is_has_subdir(full);
            if (r < 0)
                log2_printf(nullptr, LOG_L_VERB | LOG_F_ERRNO, "pal", "src/lib/libpal/os/os_dir", __LINE__, __func__,
                            "os_dir_is_has_subdir [%s] err: ", full);
            else if (r == 1)
                type |= OS_STAT_F_SUBDIR;
        }
    } else if (!S_ISLNK(st.st_mode) &&
               static_cast<int64_t>(st.st_blocks) * 512 < static_cast<int64_t>(st.st_size)) {
        // A link's size is its target's length and it owns no blocks: no hole.
        type |= OS_STAT_F_SPARSE;
    }
    e->type = type;
    dir_fill_stat(e, &st);
    return e;
}

int os_closedir(os_dir *dir) {
    if (dir)
        dir_free(dir);
    return 0;
}

uint64_t os_dir_tell(os_dir *dir) {
    PL_CHK_ASSERT(dir, 0);
    return dir->pos;
}

static void dir_skip(DIR *s, uint64_t n) {
    while (n-- > 0 && readdir(s))
        ;
}

// Going back means starting over: from 10 to 4 the directory is reopened and 4 entries are
// skipped. Entries added or removed meanwhile can shift what is found there.
int os_dir_seek(os_dir *dir, uint64_t pos) {
    PL_CHK_ASSERT(dir, -1);
    errno = 0;
    if (pos == dir->pos)
        return 0;
    if (pos > dir->pos) {
        dir_skip(dir->stream, pos - dir->pos);
    } else {
        // Opened before the old stream is closed, so a failure leaves dir usable where it was.
        DIR *s = opendir(dir->path);
        if (!s)
            return -1;
        closedir(dir->stream);
        dir->stream = s;
        dir_skip(s, pos);
    }
    dir->pos = pos;
    return 0;
}

const char *os_dir_get_path(os_dir *dir) {
    PL_CHK_ASSERT(dir, nullptr);
    return dir->path;
}

int os_ldirent(const char *path, uint32_t flags, os_dirent *entry) {
    PL_CHK_ASSERT(path && entry, -1);
    char buf[PATH_BUF_SIZE];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    // With a trailing slash, lstat would follow a link to its directory, and there would be no
    // last name to take.
    path_del_tail_sep(buf);
    struct stat st;
    if (lstat(buf, &st) != 0)
        return -1;
    memset(entry, 0, sizeof(*entry));
    os_stat_2_file_stat(&st, entry);
    str_safecopy_trunc(entry->name, sizeof(entry->name), path_get_name(buf));
    if (S_ISLNK(st.st_mode))
        dir_read_link(buf, flags, entry);
    if (S_ISDIR(st.st_mode) && (flags & OS_DIR_F_SUBDIR)) {
        int r = os_dir_is_has_subdir(buf);
        if (r < 0)
            log2_printf(nullptr, LOG_L_VERB | LOG_F_ERRNO, "pal", "src/lib/libpal/os/os_dir3", __LINE__, __func__,
                        "os_dir_is_has_subdir [%s] err: ", buf);
        else if (r == 1)
            entry->type |= OS_STAT_F_SUBDIR;
    }
    return 0;
}

int os_dir_is_has_subdir(const char *path) {
    os_dir *d = os_opendir(path);
    if (!d)
        return -1;
    int r = 0;
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;) {
        // These two are directories in every directory and would make the answer always yes.
        if (!strcmp(e->name, ".") || !strcmp(e->name, ".."))
            continue;
        if ((e->type & 0x1ff) == OS_STAT_DIR) {
            r = 1;
            break;
        }
    }
    os_closedir(d);
    return r;
}

int os_dir_exist(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

// A directory that already exists counts as success and keeps its mode and owner. For a new one
// the umask still trims mode, and the owner is set only when both ids are given. If chown fails,
// the new directory stays.
int os_mkdir_owner(const char *path, uint32_t mode, int uid, int gid) {
    PL_CHK_ASSERT(path, -1);
    int ex = os_dir_exist(path);
    if (ex == 1)
        return 0;
    if (ex == 0) {
        errno = EACCES;
        return -1;
    }
    if (mkdir(path, static_cast<mode_t>(mode)) != 0) {
        // Someone else may have made it meanwhile.
        if (errno == EEXIST && os_dir_exist(path) == 1)
            return 0;
        return -1;
    }
    if (uid == -1 || gid == -1)
        return 0;
    return chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : -1;
}

int os_mkdir(const char *path, uint32_t mode) { return os_mkdir_owner(path, mode, -1, -1); }

int os_mkdir_default(const char *path) { return os_mkdir(path, 0755); }

int os_mkdirs(const char *path) {
    PL_CHK_ASSERT(path, -1);
    char buf[PATH_BUF_SIZE];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    // The loop below starts at the second character, which for an empty string lies past the
    // terminator.
    if (!buf[0]) {
        errno = ENOENT;
        return -1;
    }
    // Cuts the path at each separator in turn: "/a/b/c" makes "/a" and "/a/b" here, and the last
    // call makes the whole path. Starting after the first character keeps a leading slash from
    // yielding an empty name.
    for (char *p = buf + 1; *p; p++) {
        if (*p != '/' && *p != '\\')
            continue;
        *p = 0;
        if (access(buf, F_OK) != 0 && os_mkdir_default(buf) != 0)
            return -1;
        *p = '/';
    }
    return os_mkdir_default(buf);
}

int os_mkdirs_parent(const char *path) {
    PL_CHK_ASSERT(path, -1);
    char buf[PATH_BUF_SIZE];
    if (str_safecopy(buf, sizeof(buf), path) != 0)
        return -1;
    char *sep = str_find_last_any_chr(buf, "\\/");
    // A bare name without a separator is reported as a failure, even though its parent is the
    // current directory.
    if (!sep)
        return -1;
    *sep = 0;
    if (sep == buf)
        return 0;  // the parent is the root
    return os_mkdirs(buf);
}

int os_rmdir(const char *path) { return rmdir(path) == 0 ? 0 : -1; }

// Age is judged by name alone, so names must sort in order of time, as with a fixed-width time
// stamp. A failed removal is not reported.
int os_dir_keep_newest(const char *dir, const char *pattern, int keep) {
    PL_CHK_ASSERT(dir && keep >= 0, -1);
    os_dir *d = os_opendir_filter(dir, pattern);
    if (!d)
        return -1;
    str_vector *names = str_vector_new(STR_VECTOR_F_OWN);
    if (!names) {
        os_closedir(d);
        return -1;
    }
    for (os_dirent *e; (e = os_readdir(d)) != nullptr;) {
        if (!strcmp(e->name, ".") || !strcmp(e->name, ".."))
            continue;
        // The mask drops the flag bits, so a sparse file or a link to a file counts too.
        if ((e->type & 0xff) == OS_STAT_FILE)
            str_vector_push_back(names, e->name);
    }
    // Names are gathered first, so nothing is deleted while the directory is being read. With 5
    // names and keep 2, items 0 to 2 go.
    if (names->count > keep) {
        str_vector_sort(names);
        char full[PATH_BUF_SIZE];
        // remove() takes a link itself away, never what it points to.
        for (int i = 0; i < names->count - keep; i++)
            if (path_join(full, sizeof(full), d->path, names->items[i]))
                os_remove(full);
    }
    str_vector_free(names);
    os_closedir(d);
    return 0;
}
