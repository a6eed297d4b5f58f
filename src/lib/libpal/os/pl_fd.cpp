/*
 * Maps small descriptor numbers to os_file handles through one handle table and offers read,
 * write, seek and path calls on top. pl_fd_table_init has to run before a descriptor can be handed
 * out, and pl_fd_table_exit closes what is left. Opening, closing, moving and the final emptying
 * change slots under s_fd_lock, while the data calls look their file up without it. Whenever a
 * number from 0 to 2 changes its file, the matching buffered stream is pointed at the new one.
 * Current standard files are left open by pl_close and pl_dup2.
 */
#include "libpal/os/pl_fd.h"

#include <errno.h>

#include <mutex>

#include "liblog/log2.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_path.h"
#include "libpal/os/posix/os_file_std.h"
#include "libpal/vfile/vfile.h"

static pl_handle_table s_fds = {nullptr, 0, 0, 1, nullptr};
static bool s_fds_ready;
// Moves between slots take more than one table step: keep them whole.
static std::mutex s_fd_lock;

// The buffered standard streams follow descriptors 0, 1 and 2.
static void fd_rebind_std(int fd, os_file *file) {
    if (fd >= 0 && fd < 3)
        vzfile_set_std(fd, file);
}

// A current standard file belongs to the standard files' shut-down, in
// whichever slot it sits now.
static void fd_close_unless_std(os_file *file) {
    if (file && os_std_file_which(file) < 0)
        os_file_close(file);
}

int pl_fd_table_init(void) {
    // A repeated call succeeds and leaves the present table and its files alone.
    if (s_fds_ready)
        return 0;
    s_fds.locked = 1;
    if (pl_handle_table_init(&s_fds) != 0)
        return -1;
    s_fds_ready = true;
    return 0;
}

// Neither this function nor pl_fd_get and pl_fd_take locks s_fd_lock, so they can be called with
// it held; std::mutex is not recursive, and locking it again would hang.
int pl_fd_add(os_file *file) {
    if (!s_fds_ready)
        return -1;
    int fd = -1;
    return pl_handle_table_add_idx(&s_fds, file, &fd) == 0 ? fd : -1;
}

os_file *pl_fd_get(int fd) {
    if (!s_fds_ready)
        return nullptr;
    return static_cast<os_file *>(pl_handle_table_get(&s_fds, fd));
}

os_file *pl_fd_take(int fd) {
    void *p = nullptr;
    if (!s_fds_ready || pl_handle_table_take(&s_fds, fd, &p) != 0)
        return nullptr;
    return static_cast<os_file *>(p);
}

void pl_fd_table_exit(void) {
    if (!s_fds_ready)
        return;
    std::lock_guard<std::mutex> g(s_fd_lock);
    for (uint32_t i = 0; i < s_fds.len; i++) {
        os_file *f = pl_fd_take((int)i);
        if (!f)
            continue;
        // The role as a standard file is given up before the close, while the handle still belongs
        // to an open file.
        int w = os_std_file_which(f);
        if (w >= 0)
            os_std_file_forget(w);
        os_file_close(f);
    }
    pl_handle_table_exit(&s_fds);
    s_fds_ready = false;
}

int pl_open(const char *path, int flags, int mode) {
    if (!path)
        return -1;
    // The file is opened before the lock is taken, so a slow open does not hold up other
    // descriptors.
    os_file *f = os_file_open3(path, flags, mode);
    if (!f)
        return -1;
    std::lock_guard<std::mutex> g(s_fd_lock);
    int fd = pl_fd_add(f);
    if (fd < 0) {
        os_file_close(f);
        // Set after the close, which could otherwise replace it with an error of its own.
        errno = EMFILE;
        return -1;
    }
    // When one of the numbers 0 to 2 was free, the new file may land there, and the buffered
    // stream has to follow it.
    fd_rebind_std(fd, f);
    return fd;
}

int pl_close(int fd) {
    if (!s_fds_ready || fd < 0 || (uint32_t)fd >= s_fds.len)
        return -1;
    os_file *f;
    {
        // Only taking the file out of its slot needs the lock. Of two threads closing the same
        // number, one gets the file and the other gets null, so it is closed once.
        std::lock_guard<std::mutex> g(s_fd_lock);
        f = pl_fd_take(fd);
    }
    // A standard file loses its number but stays open. An empty slot within the table's range
    // counts as closed already and gives 0.
    if (!f || os_std_file_which(f) >= 0)
        return 0;
    // The buffered stream of this number must not keep the closed file.
    fd_rebind_std(fd, os_std_file_get(fd));
    // os_file_close reports success as nonzero, the reverse of the result here.
    return os_file_close(f) ? 0 : -1;
}

ssize_t pl_read(int fd, void *buf, size_t len) {
    os_file *f = pl_fd_get(fd);
    if (!f)
        return -1;
    ssize_t n = os_file_read(f, buf, len);
    // The layer below may report other negative values; callers of these functions see just -1.
    return n < 0 ? -1 : n;
}

ssize_t pl_write(int fd, const void *buf, size_t len) {
    os_file *f = pl_fd_get(fd);
    if (!f)
        return -1;
    ssize_t n = os_file_write(f, buf, len);
    return n < 0 ? -1 : n;
}

ssize_t pl_pread(int fd, void *buf, size_t len, int64_t off) {
    os_file *f = pl_fd_get(fd);
    if (!f)
        return -1;
    ssize_t n = os_file_pread(f, buf, len, off);
    return n < 0 ? -1 : n;
}

ssize_t pl_pwrite(int fd, const void *buf, size_t len, int64_t off) {
    os_file *f = pl_fd_get(fd);
    if (!f)
        return -1;
    ssize_t n = os_file_pwrit(f, buf, len, off);
    return n < 0 ? -1 : n;
}

int64_t pl_lseek(int fd, int64_t off, int whence) {
    os_file *f = pl_fd_get(fd);
    if (!f)
        return -1;
    int64_t n = os_file_seek(f, off, whence);
    return n < 0 ? -1 : n;
}

int pl_dup2(int old_fd, int new_fd) {
    std::unique_lock<std::mutex> g(s_fd_lock);
    os_file *fo = pl_fd_get(old_fd);
    // Checked before the two numbers are compared, so moving an empty slot onto itself still fails
    // with EBADF.
    if (!fo) {
        errno = EBADF;
        return -1;
    }
    // Onto itself it changes nothing; moving would empty the slot.
    if (old_fd == new_fd)
        return new_fd;
    os_file *fn = pl_fd_get(new_fd);
    // The target must already hold a file, unlike with the system's dup2. The old slot is emptied
    // only after this step has succeeded, so a failure leaves both slots as they were.
    if (!fn || pl_handle_table_set(&s_fds, new_fd, fo) != 0) {
        errno = EBADF;
        return -1;
    }
    fd_rebind_std(new_fd, fo);
    // In a move from 5 to 1, slot 1 now holds the file and stream 1 follows it; emptying slot 5
    // leaves the file under one number, so it cannot be closed through both.
    pl_fd_take(old_fd);
    // A buffered stream keeps no file that left its number.
    fd_rebind_std(old_fd, os_std_file_get(old_fd));
    // The displaced file is no longer reachable through the table, so it can be closed without
    // holding up other opens and moves.
    g.unlock();
    fd_close_unless_std(fn);
    return new_fd;
}

// Path functions: 0 or -1, whatever the layer below returns.
static int fd_res(int r) { return r < 0 ? -1 : 0; }

// In these wrappers a null path gives -1 without reaching the layer below.
int pl_access(const char *path, int mode) { return path ? fd_res(os_access(path, mode)) : -1; }
int pl_mkdir(const char *path, int mode) { return path ? fd_res(os_mkdir(path, (uint32_t)mode)) : -1; }
int pl_unlink(const char *path) { return path ? fd_res(os_unlink(path)) : -1; }
int pl_remove(const char *path) { return path ? fd_res(os_remove(path)) : -1; }
int pl_rmdir(const char *path) { return path ? fd_res(os_rmdir(path)) : -1; }

int pl_rename(const char *old_path, const char *new_path) {
    return old_path && new_path ? fd_res(os_rename(old_path, new_path)) : -1;
}

int pl_link(const char *old_path, const char *new_path) {
    return old_path && new_path ? fd_res(os_link(old_path, new_path)) : -1;
}

int pl_symlink(const char *target, const char *path) {
    return target && path ? fd_res(os_symlink(target, path)) : -1;
}

int pl_stat(const char *, struct stat *) {
    log2_printf(NULL, LOG_L_ERR, "pal", "src/lib/libpal/os/os_file5", __LINE__, __func__, "no imp!");
    return -1;
}

int pl_lstat(const char *, struct stat *) {
    log2_printf(NULL, LOG_L_ERR, "pal", "src/lib/libpal/os/os_file5", __LINE__, __func__, "no imp!");
    return -1;
}
