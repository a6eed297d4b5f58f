/*
 * Reads, saves, copies, creates and probes whole files by path, with null or -1 for failure. The
 * readers gather blocks in a dstr and hand its buffer to the caller. Ordinary saves go through
 * file_save_imp, which settles the real target and then writes in place or calls
 * file_save_renamed; os_file_save_own checks ownership and calls that last step directly. The
 * guards close handles on early returns without disturbing errno, which tells callers the cause.
 * Nothing is kept between calls.
 */
#include "libpal/os/os_file_util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libpal/env/os_clock.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/os/os_sysinfo.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "liblog/log2.h"

namespace {
// Closes a stdio stream on every way out; keeps the caller's errno.
struct file_guard {
    FILE *f;
    ~file_guard() {
        if (f) {
            int e = errno;
            fclose(f);
            errno = e;
        }
    }
};

// The same for a descriptor. A negative fd is left alone, so setting fd to -1 takes the closing
// away from the guard.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) {
            int e = errno;
            close(fd);
            errno = e;
        }
    }
};
}  // namespace

// Reads until fread gives nothing instead of asking for the size first. len may be null; otherwise
// *len stays 0 unless the load succeeds. With terminate set, a 5-byte file gives *len 6.
char *os_file_load(const char *path, size_t *len, int terminate) {
    if (len)
        *len = 0;
    PL_CHK_ASSERT(path, nullptr);
    file_guard g{fopen(path, "rb")};
    if (!g.f)
        return nullptr;
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), g.f)) > 0) {
        if (dstr_append_mem(d, buf, n) != 0) {
            dstr_free(d);
            return nullptr;
        }
    }
    // A read error is not the end of the file: half a file is no result.
    if (ferror(g.f)) {
        int e = errno ? errno : EIO;
        dstr_free(d);
        errno = e;
        return nullptr;
    }
    // The zero byte is appended like data, so an empty file still yields a buffer and
    // os_file_read_text returns an empty string for it, not null.
    if (terminate && dstr_append_mem(d, "", 1) != 0) {
        dstr_free(d);
        return nullptr;
    }
    if (len)
        *len = d->len;
    return dstr_detach(d);
}

char *os_file_read_all(const char *path, size_t *len) { return os_file_load(path, len, 0); }

char *os_file_read_text(const char *path) { return os_file_load(path, nullptr, 1); }

char *os_cat(const char *path) {
    PL_CHK_ASSERT(path, nullptr);
    file_guard g{fopen(path, "r")};
    if (!g.f)
        return nullptr;
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    char buf[4096 + 1];
    size_t n;
    // dstr_append stops at a zero byte, so a piece loses what follows one, yet the next piece is
    // still read. A short count ends the loop; a file of exactly 4096 bytes takes a second, empty
    // round.
    do {
        n = fread(buf, 1, 4096, g.f);
        buf[n] = 0;
        if (dstr_append(d, buf) != 0) {
            dstr_free(d);
            return nullptr;
        }
    } while (n == 4096);
    if (ferror(g.f)) {
        int e = errno ? errno : EIO;
        dstr_free(d);
        errno = e;
        return nullptr;
    }
    return dstr_detach(d);
}

char *os_file_read_small(const char *path, size_t max, size_t *len) {
    *len = 0;
    fd_guard g{open(path, O_RDONLY | O_CLOEXEC)};
    if (g.fd < 0)
        return nullptr;
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    char buf[4096];
    for (;;) {
        ssize_t n = read(g.fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            break;
        // The order matters: n < 0 is ruled out before the cast to size_t, and the limit is tested
        // after the append, so exactly max bytes pass and a larger file is dropped whole.
        if (n < 0 || dstr_append_mem(d, buf, static_cast<size_t>(n)) != 0 || d->len > max) {
            dstr_free(d);
            return nullptr;
        }
    }
    *len = d->len;
    // Unlike os_file_load, an empty file gives an allocated empty string, so null means failure.
    return dstr_detach_or_empty(d);
}

// write may take only part of the data: if it takes 4096 of 10000 bytes, the next round offers the
// remaining 5904. With len 0 it succeeds without a call.
static int write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Devices, FIFOs and the like are written in place: renaming over them
// would replace the node itself.
static int file_save_direct(const char *path, const void *data, size_t len) {
    fd_guard g{open(path, O_WRONLY | O_TRUNC | O_CLOEXEC)};
    if (g.fd < 0 || write_all(g.fd, data, len) != 0)
        return -1;
    // The descriptor leaves the guard first, so it is closed only once and a late write error
    // reported by close still fails the save.
    int fd = g.fd;
    g.fd = -1;
    return close(fd) == 0 ? 0 : -1;
}

static int file_save_renamed(const char *target, const void *data, size_t len, int mode, const struct stat *old);

// mode < 0 keeps an existing file's mode (new files take 0666 less the
// umask); otherwise the file ends with exactly that mode.
static int file_save_imp(const char *path, const void *data, size_t len, int mode) {
    PL_CHK_ASSERT(path && (data || len == 0), -1);
    os_mkdirs_parent(path);
    char target[PATH_BUF_SIZE];
    if (str_safecopy(target, sizeof(target), path) != 0)
        return -1;
    struct stat st;
    int exists = lstat(target, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // Replace what the link names, not the link.
        char real[PATH_BUF_SIZE];
        if (os_realpath(path, real, sizeof(real))[0]) {
            str_safecopy(target, sizeof(target), real);
            exists = stat(target, &st) == 0;
        } else {
            // A link that does not resolve counts as nothing there. target still holds the link's
            // own path, so the rename puts a regular file in the link's place.
            exists = 0;
        }
    }
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (exists && !S_ISREG(st.st_mode))
        return file_save_direct(target, data, len);

    return file_save_renamed(target, data, len, mode, exists ? &st : NULL);
}

// The data into a new file beside target, then renamed over it: a reader
// sees one whole version, and a link at target is replaced, not followed.
// old: target's status when it exists (its mode is kept when mode < 0).
static int file_save_renamed(const char *target, const void *data, size_t len, int mode, const struct stat *old) {
    char tmp[PATH_BUF_SIZE];
    int fd = -1;
    // Only a name already taken leads to another try, at most eight in all; other open errors end
    // the save. O_EXCL ensures that the data goes into a newly made file.
    for (int i = 0; i < 8 && fd < 0; i++) {
        if (!path_tmp_name(target, tmp, sizeof(tmp)) || str_safecat(tmp, sizeof(tmp), ".tmp") != 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode < 0 ? 0666 : (mode_t)mode);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;
    int ok = 1;
    // The umask cuts the mode given to open, so it is set again: 0664 under umask 022 is created
    // as 0644 and becomes 0664 here. With mode < 0 and no old file, the umask result stands.
    if (mode >= 0 ? fchmod(fd, (mode_t)mode) != 0 : old && fchmod(fd, old->st_mode & 07777) != 0)
        ok = 0;
    if (ok && write_all(fd, data, len) != 0)
        ok = 0;
    // On disk before the name moves, so a crash leaves one whole version.
    if (ok && fsync(fd) != 0)
        ok = 0;
    // Keeps the errno of the step that failed, since close and unlink may overwrite it.
    int e = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        e = errno;
    }
    if (ok && rename(tmp, target) != 0) {
        ok = 0;
        e = errno;
    }
    if (!ok) {
        unlink(tmp);
        errno = e;
        return -1;
    }
    return 0;
}

int os_file_save_str(const char *path, const char *text) {
    PL_CHK_ASSERT(text, -1);
    return file_save_imp(path, text, strlen(text), -1);
}

int os_file_save_str_mode(const char *path, const char *text, uint32_t mode) {
    PL_CHK_ASSERT(text, -1);
    // The mask keeps the value from being negative, which file_save_imp would take as keeping the
    // old mode.
    return file_save_imp(path, text, strlen(text), (int)(mode & 07777));
}

int os_file_save(const char *path, const void *data, size_t len) { return file_save_imp(path, data, len, -1); }

// lstat examines the path itself, so a link fails the regular-file test even when it points to
// this user's file.
int os_file_is_own(const char *path) {
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno == ENOENT ? 0 : -1;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        errno = EEXIST;
        return -1;
    }
    return 1;
}

int os_file_save_own(const char *path, const char *text, uint32_t mode) {
    PL_CHK_ASSERT(path && text, -1);
    os_mkdirs_parent(path);
    struct stat st;
    int own = os_file_is_own(path);
    if (own < 0)
        return -1;
    if (own == 1 && lstat(path, &st) != 0)
        return -1;
    // Goes past file_save_imp, which would resolve a link and write to what it names. The masked
    // mode is never negative, so the old file's mode is not carried over.
    return file_save_renamed(path, text, strlen(text), (int)(mode & 07777), own == 1 ? &st : NULL);
}

// Writes straight into the destination, which is emptied at open, so a failed copy can leave
// partial data there, unlike a save by rename.
int os_file_copy(const char *src, const char *dst) {
    PL_CHK_ASSERT(src && dst, -1);
    file_guard in{fopen(src, "rb")};
    if (!in.f)
        return -1;
    char dpath[PATH_BUF_SIZE];
    size_t dl = strlen(dst);
    if (dl > 0 && (dst[dl - 1] == '/' || dst[dl - 1] == '\\')) {
        if (!path_join(dpath, sizeof(dpath), dst, path_get_name(src))) {
            errno = ENAMETOOLONG;
            return -1;
        }
    } else if (str_safecopy(dpath, sizeof(dpath), dst) != 0) {
        return -1;
    }
    // Opening the source itself for writing would empty it.
    if (os_is_same_file(src, dpath)) {
        errno = EINVAL;
        return -1;
    }
    os_mkdirs_parent(dpath);
    FILE *out = fopen(dpath, "wb+");
    if (!out)
        return -1;
    char buf[4096];
    int r = 0;
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in.f);
        if (n == 0) {
            if (ferror(in.f)) {
                if (!errno)
                    errno = EIO;
                r = -1;
            }
            break;
        }
        if (fwrite(buf, n, 1, out) != 1) {
            r = -1;
            break;
        }
    }
    int e = errno;
    // Buffered data meets the disk at close: its failure fails the copy.
    if (fclose(out) != 0 && r == 0) {
        r = -1;
        e = errno;
    }
    errno = e;
    return r;
}

// stat follows links: a link to a folder gives 0, and a dangling link gives -1 as a missing path
// does.
int os_file_exist(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

// trunc decides the fate of an existing file: touch keeps its contents, create empties it. A new
// file gets 0644 less the umask.
static int file_create_imp(const char *path, int trunc) {
    os_mkdirs_parent(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (trunc ? O_TRUNC : 0), 0644);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// An existing file is left as it is, times included. A -1 from os_file_exist is not final: the
// attempt to create decides and sets errno.
int os_file_touch(const char *path) {
    PL_CHK_ASSERT(path, -1);
    int ex = os_file_exist(path);
    if (ex == 1)
        return 0;
    if (ex == 0) {
        errno = EACCES;
        return -1;
    }
    return file_create_imp(path, 0);
}

int os_file_create(const char *path) {
    PL_CHK_ASSERT(path, -1);
    return file_create_imp(path, 1);
}

int os_file_set_time_now(const char *path) {
    PL_CHK_ASSERT(path, -1);
    os_file *f = os_file_open(path, 0);
    if (!f)
        return -1;
    os_file_times t = {};
    int64_t now = os_time_sec();
    for (auto &x : t.t)
        x = {now, 0};
    int r = os_file_set_times(f, &t);
    int e = errno;
    os_file_close(f);
    errno = e;
    // Non-zero from os_file_set_times counts as success here, the reverse of this function's own 0
    // or -1.
    return r ? 0 : -1;
}

int os_remove_or_rmdir(const char *path) {
    if (os_remove(path) == 0)
        return 0;
    return os_rmdir(path);
}

// Tries the growth for real, extending the file and then cutting it back to its old length. A
// missing file is created and stays. Setting a length commonly reserves no blocks, so this tests
// size limits, not free space.
int os_file_save_space_check(const char *path, int64_t size) {
    PL_CHK_ASSERT(path && size >= 0, -1);
    fd_guard g{open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
    if (g.fd < 0)
        return -1;
    struct stat st;
    if (fstat(g.fd, &st) != 0)
        return -1;
    if (st.st_size >= size)
        return 0;
    if (ftruncate(g.fd, static_cast<off_t>(size)) != 0)
        return -1;
    if (ftruncate(g.fd, st.st_size) != 0)
        log2_printf(nullptr, LOG_L_ERR | LOG_F_ERRNO, "pal", "src/lib/libpal/os/os_file3", __LINE__, __func__,
                    "ftruncate error:");
    return 0;
}

int os_file_free_space_check(const char *path, uint64_t need, char *text) {
    PL_CHK_ASSERT(path && text, -1);
    char dir[PATH_BUF_SIZE];
    if (str_safecopy(dir, sizeof(dir), path) != 0)
        return -1;
    path_cut_name(dir);
    if (!dir[0])
        str_safecopy(dir, sizeof(dir), ".");
    // A directory still to be made counts as its nearest existing parent.
    os_vol_info vi;
    if (get_popen_val(dir, &vi) != 0)
        return -1;
    uint64_t avail = vi.avail_bytes;
    if (avail >= need)
        return 0;
    char a[64], n[64];
    str_fmt_size_buf(avail, 0, a, sizeof(a));
    str_fmt_size_buf(need, 0, n, sizeof(n));
    // A long directory name may be cut; the sizes come last but stay short.
    int len = snprintf(text, OS_FILE_SPACE_TEXT_SIZE, "%s free=[%s]  need=[%s] not enough space", dir, a, n);
    if (len < 0)
        text[0] = 0;
    return 1;
}

static const unsigned char k_utf8_bom[3] = {0xEF, 0xBB, 0xBF};

// Expects a seekable stream at its start. It ends at byte 3 after a mark and at byte 0 otherwise,
// so a file shorter than three bytes is still read whole; fseek also clears the end-of-file state
// that the short read set.
int os_fskip_utf8_bom(FILE *f) {
    PL_CHK_ASSERT(f, -1);
    unsigned char b[3];
    size_t n = fread(b, 1, 3, f);
    if (n == 3 && memcmp(b, k_utf8_bom, 3) == 0)
        return fseek(f, 3, SEEK_SET);
    return fseek(f, 0, SEEK_SET);
}

size_t os_fwrite_utf8_bom(FILE *f) {
    PL_CHK_ASSERT(f, 0);
    return fwrite(k_utf8_bom, 3, 1, f);
}

// st_blocks counts 512-byte units. A 16385-byte file holding one 4096-byte block has 8 units, and
// 4096 < 16385 means holes; stored in five such blocks it has 40 units, 20480 bytes, and counts as
// dense.
static int st_is_sparse(const struct stat *st) {
    return static_cast<int64_t>(st->st_blocks) * 512 < static_cast<int64_t>(st->st_size);
}

int os_fs_is_sparse_supported(const char *path) {
    PL_CHK_ASSERT(path, -1);
    struct stat st;
    if (stat(path, &st) == 0 && st_is_sparse(&st))
        return 1;
    char tmp[PATH_BUF_SIZE];
    if (!path_tmp_name(path, tmp, sizeof(tmp)))
        return -1;
    int fd = open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // One byte behind a 16384-byte gap: where holes are kept, the gap takes no blocks and
    // st_is_sparse sees the difference.
    int ok = lseek(fd, 16384, SEEK_SET) == 16384 && write(fd, "x", 1) == 1;
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = stat(tmp, &st) == 0;
    // The probe file is ours: never leave it behind.
    int e = errno;
    unlink(tmp);
    errno = e;
    if (!ok)
        return -1;
    return st_is_sparse(&st) ? 1 : 0;
}

// Folds failure into 0 for callers that want a plain yes or no.
int os_fs_sparse_check(const char *path) { return os_fs_is_sparse_supported(path) == 1 ? 1 : 0; }
