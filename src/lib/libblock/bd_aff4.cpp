// AFF4 images over the outside library. Loading code by a bare name would
// let the loader's search path (or a file beside the evidence) choose what
// runs: only a configured absolute path to a file that no one else may
// change is loaded, and only once.
#include "libblock/bd_aff4.h"

#include <errno.h>
#include <string.h>

#include <mutex>

#include "libblock/bdrv_plugin.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"

// Reads AFF4 images through functions looked up at run time in an outside library. The first open
// triggers the load, which fills the one table g_aff4; later opens reuse its outcome, good or bad.
// Each open device keeps just the library's handle, while its size goes into the bd_dev, where
// reads, size queries and ioctls find it. Reads are bounded by that stored size before the library
// is called.
#define BD_TAG "block2"

namespace {

// These signatures must match the library's exports exactly: the symbols are cast to them, so
// neither compiler nor loader notices a difference.
typedef const char *(*aff4_version_fn)(void);
typedef void (*aff4_init_fn)(void);
typedef int (*aff4_open_fn)(const char *path);
typedef int (*aff4_close_fn)(int handle);
typedef uint64_t (*aff4_size_fn)(int handle);
typedef int (*aff4_read_fn)(int handle, uint64_t off, void *buf, int len);

enum { AFF4_NOT_TRIED = 0, AFF4_LOADED = 1, AFF4_FAILED = 2 };

// Written only inside the call_once run; callers that have passed call_once may read it without a
// lock.
struct aff4_lib {
    std::once_flag once;
    int state;
    aff4_version_fn version;
    aff4_init_fn init;
    aff4_open_fn open;
    aff4_close_fn close;
    aff4_size_fn size;
    aff4_read_fn read;
};
aff4_lib g_aff4;

struct bdrv_aff4_state {
    int handle;
};

bd_drv g_aff4_drv = {
    BD_DRV_AFF4, NULL, "aff4", NULL, 0, bdrv_aff4_probe, bdrv_aff4_open, bdrv_aff4_close,
    bdrv_aff4_read, NULL, NULL, NULL, bdrv_aff4_size, bdrv_aff4_ioctl, BD_DRV_CAP_LOCAL_IMAGE,
};

void aff4_sys_err(errp_rec *errp, int eno) { errp_set_errno(errp, eno, VERR_GENERAL_FAILURE, NULL, "failed"); }

// Stores the symbol as a typed pointer; on failure *out stays untouched, so the caller must give
// up on the load.
template <typename F>
bool aff4_sym(void *h, const char *name, F *out)
{
    void *p = os_dlsym(h, name);
    if (p == NULL) {
        log_dbg(BD_TAG, "os_dlsym %s failed\n", name);
        return false;
    }
    *out = reinterpret_cast<F>(p);
    return true;
}

void aff4_load(void)
{
    // Failure is assumed first, so every early return below leaves the right state; only the last
    // step changes it.
    g_aff4.state = AFF4_FAILED;
    log_dbg(BD_TAG, "==>\n");
    const char *path = os_getenv(BD_AFF4_LIB_ENV);
    const char *why = libaff4_path_refusal(path);
    if (why) {
        log_err(BD_TAG, "%s=[%s]: %s\n", BD_AFF4_LIB_ENV, path ? path : "", why);
        return;
    }
    void *h = os_dlopen2(path);
    if (h == NULL) {
        log_err(BD_TAG, "os_dlopen2 %s error: %s\n", path, os_dlerror() ? os_dlerror() : "");
        return;
    }
    if (!aff4_sym(h, "AFF4_version", &g_aff4.version))
        return;
    log_dbg(BD_TAG, "aff4_version=[%s]\n", g_aff4.version() ? g_aff4.version() : "");
    if (!aff4_sym(h, "AFF4_init", &g_aff4.init))
        return;
    // Runs before the remaining symbols are looked up, so a library lacking one of those has
    // already been initialised when the load fails.
    g_aff4.init();
    if (!aff4_sym(h, "AFF4_open", &g_aff4.open) || !aff4_sym(h, "AFF4_close", &g_aff4.close) ||
        !aff4_sym(h, "AFF4_object_size", &g_aff4.size) || !aff4_sym(h, "AFF4_read", &g_aff4.read))
        return;
    g_aff4.state = AFF4_LOADED;
    log_dbg(BD_TAG, "<==\n");
}

}  // namespace

// The text may sit in a per-thread buffer: do not free it, and use it before the same thread asks
// again.
const char *libaff4_path_refusal(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return "not set: no AFF4 library is loaded";
    static thread_local char why[512];
    char real[4096];
    if (libplugin_path_check(path, real, sizeof real, why, sizeof why) != 0)
        return why;
    return NULL;
}

int libaff4_init(void)
{
    // Threads arriving during the load wait here for its result. Changing the setting after a
    // failure has no effect.
    std::call_once(g_aff4.once, aff4_load);
    return g_aff4.state == AFF4_LOADED ? 0 : -1;
}

bd_drv *bdrv_aff4_get(void) { return &g_aff4_drv; }

// The library stays loaded, since the used once flag would not let it be loaded again.
void bdrv_aff4_exit(void) {}

// Judges by the file name alone, ignoring case, so "disk.AFF4" matches and probing never loads the
// library.
int bdrv_aff4_probe(const char *url, uint32_t, void *)
{
    char path[URL_FIELD_SIZE];
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0)
        return -1;
    return str_iends_with(path, ".aff4") ? 0 : -1;
}

void *bdrv_aff4_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    log_dbg(BD_TAG, "==>\n");
    if ((args->flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    if (libaff4_init() != 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "libaff4 init failed\n");
        return NULL;
    }
    char path[URL_FIELD_SIZE];
    if (url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0)
        return NULL;
    path_normalize(path);
    // Cleared so an old errno is not blamed on this call, and copied right after it, before
    // logging can change it.
    errno = 0;
    int h = g_aff4.open(path);
    int eno = errno;
    log_dbg(BD_TAG, "open [%s] h=%d errno=%d\n", path, h, eno);
    if (h < 0) {
        aff4_sys_err(&dev->last_err, eno);
        return NULL;
    }
    auto *st = static_cast<bdrv_aff4_state *>(os_zalloc(sizeof(bdrv_aff4_state)));
    if (st == NULL) {
        // No state exists yet to carry the handle to the close function, so it is released here.
        g_aff4.close(h);
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    st->handle = h;
    uint64_t size = g_aff4.size(h);
    // Keeps the signed size from turning negative: 2^63 would be stored as 2^63 - 1.
    dev->size = size > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)size;
    return st;
}

int bdrv_aff4_close(void *state)
{
    auto *st = static_cast<bdrv_aff4_state *>(state);
    if (st == NULL)
        return 0;
    g_aff4.close(st->handle);
    os_free(st);
    return 0;
}

int bdrv_aff4_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<bdrv_aff4_state *>(state);
    // Starting at or past the end gives 0 bytes, not an error.
    if (off < 0 || off >= dev->size)
        return 0;
    uint64_t left = (uint64_t)(dev->size - off);
    // With size 1000, offset 900 and len 200, left is 100 and len becomes 100. The cast loses
    // nothing, as left is below a 32-bit value here.
    if (left < len)
        len = (uint32_t)left;
    errno = 0;
    int n = g_aff4.read(st->handle, (uint64_t)off, buf, (int)len);
    if (n < 0) {
        aff4_sys_err(&dev->last_err, errno);
        return -1;
    }
    // A count above the request cannot be passed on, as the caller would take bytes beyond its
    // buffer as data. A smaller count is returned as it is.
    if ((uint32_t)n > len) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "AFF4_read gave %d bytes for %u", n, len);
        return -1;
    }
    return n;
}

int64_t bdrv_aff4_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_aff4_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=aff4");
}
