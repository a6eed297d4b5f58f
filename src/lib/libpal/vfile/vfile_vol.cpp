/*
 * Routes paths into mounted volumes and archives, and holds the cipher hooks that transform a
 * stream's bytes. One registered volume driver does the mounting and opening. vzfile_vfs_open
 * chooses between a numbered volume, a mount made just for an archive named inside the path, and
 * an answer of -1 that leaves the path to some other route. The cipher hooks are shared by all
 * streams, while the context they work on is kept in each stream's crypt word. vzfile_vol_init has
 * to run before a volume can be mounted by number.
 */
#include "libpal/vfile/vfile_vol.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"

// The position in the vector is the number of "d:" paths. Emptied entries
// are never kept: unmounting removes the entry, so every index holds a
// live volume.
pl_vector *g_vfs_mount_array = nullptr;
static pl_vector g_vfs_mount_vec;
static vzfile_drv *g_vfs_drv = nullptr;

static vzfile_crypt_open_fn g_crypt_open = nullptr;
static vzfile_crypt_close_fn g_crypt_close = nullptr;
static vzfile_crypt_fn g_crypt = nullptr;

int vzfile_vol_init(void) {
    if (g_vfs_mount_array) return 0;
    if (pl_vector_init_cap(&g_vfs_mount_vec, 8) != 0) return -1;
    g_vfs_mount_array = &g_vfs_mount_vec;
    return 0;
}

void vzfile_vol_exit(void) {
    if (g_vfs_mount_array) {
        // Comes before the driver is forgotten, since unmounting goes through it. Streams with a
        // cipher should be closed earlier still: once the hooks are cleared, vzfile_crypt_close
        // can no longer release their contexts.
        vzfile_vfs_umount_all();
        pl_vector_exit(&g_vfs_mount_vec);
        g_vfs_mount_array = nullptr;
    }
    g_vfs_drv = nullptr;
    g_crypt_open = nullptr;
    g_crypt_close = nullptr;
    g_crypt = nullptr;
}

void vzfile_vfs_set_drv(vzfile_drv *drv) {
    PL_ASSERT(drv != NULL);
    PL_ASSERT(drv->mount != NULL);
    PL_ASSERT(drv->umount != NULL);
    g_vfs_drv = drv;
}

vzfile_drv *vzfile_vfs_get_drv(void) { return g_vfs_drv; }

int vzfile_vfs_count(void) {
    return g_vfs_mount_array ? static_cast<int>(g_vfs_mount_array->count) : 0;
}

static uintptr_t vfs_volume(int idx) {
    if (!g_vfs_mount_array || idx < 0 || idx >= vzfile_vfs_count()) return 0;
    return reinterpret_cast<uintptr_t>(pl_vector_get(g_vfs_mount_array, idx));
}

// First occurrence of ext (any case) when a separator follows it.
static char *find_archive_ext(char *s, const char *ext) {
    size_t n = strlen(ext);
    for (char *p = s; *p; p++) {
        // The text before the separator names the archive and the rest the member:
        // "/d/a.ZIP/x.txt" is cut after "ZIP", giving "/d/a.ZIP" and "x.txt".
        if (strncasecmp(p, ext, n) == 0) return p[n] == '/' || p[n] == '\\' ? p + n : nullptr;
    }
    return nullptr;
}

uintptr_t vzfile_vfs_open(const char *path, uint32_t flags, vzfile_drv **drv, uintptr_t *vol) {
    PL_CHK_ASSERT(path && drv && vol, 0);
    // "2:dir/a.txt" opens "dir/a.txt" in volume 2. A single digit is read, so this form reaches
    // volumes 0 to 9.
    if (isdigit(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        int d = path[0] - '0';
        int count = vzfile_vfs_count();
        uintptr_t v = vfs_volume(d);
        if (d >= count || !v || !g_vfs_drv || !g_vfs_drv->open) {
            log_err("pal", "vol_idx=%d > max_vol_count=%d", d, count);
            return 0;
        }
        uintptr_t h = g_vfs_drv->open(v, path + 2, flags);
        if (h) {
            *drv = g_vfs_drv;
            *vol = v;
        }
        return h;
    }
    // -1 says that this path is not for a volume, while 0 says that it was and the open failed;
    // callers must test for both.
    if (!g_vfs_drv || !g_vfs_drv->open) return static_cast<uintptr_t>(-1);
    char copy[4096];
    if (str_safecopy(copy, sizeof(copy), path) != 0) return 0;
    char *cut = find_archive_ext(copy, ".zip");
    if (!cut) cut = find_archive_ext(copy, ".7z");
    if (!cut) return static_cast<uintptr_t>(-1);
    *cut = '\0';
    errp_rec err;
    memset(&err, 0, sizeof(err));
    // This mount serves one open. If the member cannot be opened it is undone below; on success
    // the volume handle passes to the caller through *vol.
    uintptr_t v = g_vfs_drv->mount(copy, &err, nullptr);
    if (!v) return 0;
    uintptr_t h = g_vfs_drv->open(v, cut + 1, flags);
    if (!h) {
        g_vfs_drv->umount(v);
        return 0;
    }
    *drv = g_vfs_drv;
    *vol = v;
    return h;
}

int vzfile_vfs_mount(const char *path, char *out, void *arg) {
    PL_CHK_ASSERT(path && out, -1);
    if (!g_vfs_drv || !g_vfs_mount_array) {
        log_err("pal", "mount [%s] error: %s", path, verr2str(VERR_NOT_SUPPORTED));
        return -1;
    }
    errp_rec err;
    memset(&err, 0, sizeof(err));
    uintptr_t v = g_vfs_drv->mount(path, &err, arg);
    if (!v) {
        log_err("pal", "mount [%s] error: %s", path, verr2str(err.code));
        return -1;
    }
    uint32_t idx = 0;
    if (pl_vector_push_back_idx(g_vfs_mount_array, reinterpret_cast<void *>(v), &idx) != 0) {
        // Without an entry nothing could reach the volume later, so it is released at once.
        g_vfs_drv->umount(v);
        log_err("pal", "mount [%s] error: %s", path, verr2str(VERR_NO_MEMORY));
        return -1;
    }
    snprintf(out, 4096, "%d", static_cast<int>(idx));
    return 0;
}

int vzfile_vfs_umount(const char *num) {
    PL_CHK_ASSERT(num, -1);
    int idx = str_atoi(num);
    if (idx < 0 || idx >= vzfile_vfs_count()) return -1;
    uintptr_t v = vfs_volume(idx);
    if (v && g_vfs_drv) g_vfs_drv->umount(v);
    pl_vector_erase(g_vfs_mount_array, idx);
    return 0;
}

// Drops the entries too: a later "d:" path must find no volume, not a null.
int vzfile_vfs_umount_all(void) {
    if (!g_vfs_mount_array) return 0;
    for (int i = 0; i < vzfile_vfs_count(); i++) {
        uintptr_t v = vfs_volume(i);
        // Entries stay in place during the loop, which keeps the indexes steady; the vector is
        // cleared afterwards.
        if (v && g_vfs_drv) g_vfs_drv->umount(v);
    }
    pl_vector_clear(g_vfs_mount_array);
    return 0;
}

int vzfile_set_crypt_func(vzfile_crypt_open_fn _o, vzfile_crypt_close_fn _c, vzfile_crypt_fn _d) {
    PL_ASSERT(_o!=NULL);
    PL_ASSERT(_c!=NULL);
    PL_ASSERT(_d!=NULL);
    g_crypt_open = _o;
    g_crypt_close = _c;
    g_crypt = _d;
    return 0;
}

// Asks for both the open and the transform hook, since a context without a transform would be of
// no use.
int vzfile_has_crypt(void) { return g_crypt_open && g_crypt ? 1 : 0; }

int vzfile_crypt_open(VFILE *f, const char *alg, const char *key) {
    PL_CHK_ASSERT(f, -1);
    if (!g_crypt_open) return -1;
    uintptr_t ctx = g_crypt_open(alg ? alg : "", key ? key : "");
    if (!ctx) return -1;
    f->crypt = ctx;
    return 0;
}

int vzfile_crypt_close(VFILE *f) {
    PL_CHK_ASSERT(f, -1);
    // The word is zeroed after release, so a second close returns -1 and does not release the
    // context twice.
    if (!g_crypt_close || !f->crypt) return -1;
    g_crypt_close(f->crypt);
    f->crypt = 0;
    return 0;
}

int vzfile_crypt_apply(VFILE *f, int dir, void *data, size_t n, int64_t pos) {
    if (!f->crypt || !g_crypt) return -1;
    // A negative result from the hook is a failure; zero and positive results both count as
    // success.
    return g_crypt(f->crypt, dir, data, n, pos) < 0 ? -1 : 0;
}
