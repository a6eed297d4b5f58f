// Driver registry and opening of block devices.
#include "libblock/block.h"

#include <errno.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "libblock/bd_aff4.h"
#include "libblock/bd_curl.h"
#include "libblock/bd_qcow.h"
#include "libblock/bd_smif.h"
#include "libblock/bd_vdi.h"
#include "libblock/bd_vhd.h"
#include "libblock/bd_vmdk2.h"
#include "libblock/bd_vzsd.h"
#include "libblock/bd_vzz.h"
#include "libblock/bdrv_file.h"
#include "libblock/bdrv_kmem.h"
#include "libblock/bdrv_mem.h"
#include "libblock/bdrv_plugin.h"
#include "libpart/libpart.h"
#include "libvzi/libvzi.h"
#include "libcrypt/crypt_bs2.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/pl_init.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"
#include "libvzcli/vzcli.h"

#define BD_TAG "block"

namespace {

struct bd_registry {
    pl_vector drvs;
    pl_vector plugins;
    bd_drv *def;
    bd_drv *first;  // the write-cache overlay, asked before anyone else
    char exe_dir[4096];
    bool inited;
    bool lists_live;
};

bd_registry g_bd;

// Wipes a key buffer on every way out of the open.
struct key_guard {
    uint8_t key[64] = {};
    ~key_guard() { explicit_bzero(key, sizeof key); }
};

// The open's display form: no credentials, no key.
const char *bd_url_show(const char *url, char *out, size_t size)
{
    return url_safe_hide_fmt(url, out, size);
}

}  // namespace

// ---- registry ----

int bd_init(void)
{
    if (g_bd.inited)
        return 0;
    pl_init();
    g_bd.inited = true;
    pl_vector_init(&g_bd.drvs);
    pl_vector_init(&g_bd.plugins);
    g_bd.lists_live = true;
    if (os_exe_get_dir(g_bd.exe_dir, sizeof g_bd.exe_dir) != 0)
        g_bd.exe_dir[0] = '\0';
    vz_conf_init();

    // Fixed order: file, mem, kmem, vzsd, vzz, vzi, curl, vdi, smif, qcow,
    // vhd, vmdk2, aff4 (the last registered is asked first: qcow and vhd
    // paths are theirs, not smif's).
    bd_drv_register(bdrv_file_get());
    bd_drv_register(bdrv_mem_get());
    bd_drv_register(bdrv_kmem_get());
    bd_drv_register(bdrv_vzsd_get());
    bd_drv_register(bdrv_vzz_get());
    bd_drv_register(bdrv_vzi_get());
    bd_drv_register(bdrv_curl_get());
    bd_drv_register(bdrv_vdi_get());
    bd_drv_register(bdrv_smif_get());
    bd_drv_register(bdrv_qcow_get());
    bd_drv_register(bdrv_vhd_get());
    bd_drv_register(bdrv_vmdk2_get());
    bd_drv_register(bdrv_aff4_get());
    g_bd.def = bdrv_file_get();
    g_bd.first = bdrv_vzi_get();
    return 0;
}

int bd_exit(void)
{
    bdrv_file_exit();
    bdrv_mem_exit();
    bdrv_vzz_exit();
    bdrv_curl_exit();
    bdrv_vzi_exit();
    bdrv_aff4_exit();
    bdrv_vzsd_exit();
    if (g_bd.lists_live) {
        for (uint32_t i = 0; i < g_bd.plugins.count; i++)
            libplugin_free(static_cast<bd_drv *>(pl_vector_get(&g_bd.plugins, i)));
        pl_vector_exit(&g_bd.plugins);
        pl_vector_exit(&g_bd.drvs);
        g_bd.lists_live = false;
    }
    return 0;
}

int bd_drv_register(bd_drv *drv)
{
    if (drv == NULL)
        return VERR_INVALID_PARAMETER;
    if (!g_bd.lists_live)
        return VERR_INVALID_PARAMETER;
    return pl_vector_push_back(&g_bd.drvs, drv) < 0 ? VERR_NO_MEMORY : 0;
}

int bd_plugin_register(bd_drv *drv)
{
    if (drv == NULL || !g_bd.lists_live)
        return VERR_INVALID_PARAMETER;
    return pl_vector_push_back(&g_bd.plugins, drv) < 0 ? VERR_NO_MEMORY : 0;
}

pl_vector *bd_drv_list(void) { return &g_bd.drvs; }

const char *bd_exe_dir(void) { return g_bd.exe_dir; }

static bool bd_drv_takes(bd_drv *d, const char *url, uint32_t flags)
{
    return d && d->probe && d->probe(url, flags, d->opaque) == 0;
}

bd_drv *bd_drv_probe(const char *url, uint32_t flags)
{
    if (url == NULL)
        return NULL;
    if (!g_bd.inited)
        bd_init();
    if (bd_drv_takes(g_bd.first, url, flags))
        return g_bd.first;
    if (!g_bd.lists_live)
        return NULL;
    for (uint32_t i = 0; i < g_bd.plugins.count; i++) {
        auto *d = static_cast<bd_drv *>(pl_vector_get(&g_bd.plugins, i));
        if (bd_drv_takes(d, url, flags))
            return d;
    }
    for (uint32_t i = g_bd.drvs.count; i-- > 0;) {
        auto *d = static_cast<bd_drv *>(pl_vector_get(&g_bd.drvs, i));
        if (bd_drv_takes(d, url, flags))
            return d;
    }
    return NULL;
}

bd_drv *bd_drv_find(const char *path)
{
    if (path == NULL)
        return NULL;
    url_buf url;
    errp_rec err = {};
    if (conf_client_path_to_url(path, url, &err) != 0)
        return NULL;
    return bd_drv_probe(url, OS_O_RDONLY);
}

int bd_drv_type(const char *path)
{
    bd_drv *d = bd_drv_find(path);
    return d ? d->type : 0;
}

const char *bd_drv_name(const char *path)
{
    bd_drv *d = bd_drv_find(path);
    return d && d->name ? d->name : "unkown";
}

int bd_dev_drv_type(const bd_dev *dev) { return dev ? dev->drv.type : 0; }

uint32_t bd_dev_drv_caps(const bd_dev *dev) { return dev ? dev->drv.caps : 0; }

const char *bd_dev_drv_name(const bd_dev *dev)
{
    return dev && dev->drv.name ? dev->drv.name : "unkown";
}

// ---- opening ----

uint64_t bd_vol_size_clamp(uint64_t dev_size, uint64_t start, uint64_t size)
{
    if (start >= dev_size)
        return 0;
    uint64_t left = dev_size - start;
    return size < left ? size : left;
}

int bd_sector_size_check(int size)
{
    return size == 512 || size == 1024 || size == 2048 || size == 4096;
}

int bd_sector_size_by_index(int idx)
{
    return idx >= 1 && idx <= 4 ? 512 << (idx - 1) : 0;
}

const char *bd_sector_size_names(void) { return "512 1024 2048 4096"; }

namespace {

// What the steps of one open share.
struct bd_open_job {
    const char *path;
    errp_rec *errp;
    url_buf url;
    bd_dev *dev;
    bd_open_args args;
    bd_drv *drv;
    // The partition chosen by "vol_idx": byte start and size (size 0: none).
    uint64_t part_start, part_size;
    ~bd_open_job() { explicit_bzero(url, url.size); }  // it holds the key
};

// Frees a device whose driver never opened.
void bd_dev_discard(bd_dev *dev)
{
    cipher_bs_close(dev->cipher);
    os_free(dev->path);
    os_free(dev);
}

// Session expansion and the client configuration's time-outs.
int bd_open_url(bd_open_job *job)
{
    if (conf_client_path_to_url(job->path, job->url, job->errp) != 0)
        return -1;
    if (url_get_type(job->url) == URL_TYPE_NAME) {
        // An unexpanded session path must never become the local "/name/...".
        ERRP_SET(job->errp, VERR_NOT_SUPPORTED, "session path not expanded");
        return -1;
    }
    vz_conf_url_timeouts(job->url);
    return 0;
}

int bd_open_alloc(bd_open_job *job, uint32_t flags, struct net_abort *abort)
{
    job->dev = static_cast<bd_dev *>(os_zalloc(sizeof(bd_dev)));
    if (job->dev == NULL) {
        ERRP_SET(job->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    job->dev->sector_size = 512;
    job->args.flags = flags;
    job->args.abort = abort;
    return 0;
}

// The device cipher ("alg", "key"). Every way this can fail fails the
// open: nothing the user asked to encipher may be written in the clear.
int bd_open_cipher(bd_open_job *job)
{
    errp_rec *errp = job->errp;
    const char *url = job->url;
    char alg[64];
    if (url_get_query_imp(url, "alg", "", alg, sizeof alg) < 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", "(too long)");
        return -1;
    }
    if (alg[0] == '\0')
        return 0;
    if (bd_drv_type(url) == BD_DRV_KMEM) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "KMEM_DISK Unsupported encryption");
        return -1;
    }
    key_guard k;
    // As long as a location can be, so an over-long key is seen whole; on
    // the heap, as this path runs deep in a worker's stack.
    url_buf hex;
    int got = url_get_query_imp(url, "key", "", hex, hex.size);
    // The cipher takes one 256-bit key for both XTS halves: a longer key
    // (a 512-bit XTS key, say) would be cut short without a word.
    const size_t digits = got < 0 ? 0 : strlen(hex);
    const bool too_long = digits > 2 * CIPHER_KEY_SIZE;
    ssize_t n = got < 0 || too_long ? -1 : (hex[0] ? str_hex_decode_bin(hex, 0, k.key, sizeof k.key) : 0);
    explicit_bzero(hex, hex.size);
    cipher_bs_ctx *c = cipher_bs_open(alg);
    if (c == nullptr) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: %s", alg);
        return -1;
    }
    if (too_long) {
        cipher_bs_close(c);
        ERRP_SET(errp, VERR_INVALID_PARAMETER,
                 "invalid encryption key: more than 64 hex digits; alg=%s takes one 256-bit key (64 hex digits) "
                 "for both XTS halves, not a 512-bit XTS key",
                 alg);
        return -1;
    }
    if (n < 0) {
        cipher_bs_close(c);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key");
        return -1;
    }
    bool zero = true;
    for (uint8_t b : k.key)
        zero = zero && b == 0;
    if (zero) {
        // An all-zero key enciphers with a key anyone knows.
        cipher_bs_close(c);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "invalid encryption key: alg=%s needs a non-zero key", alg);
        return -1;
    }
    if (cipher_setkey(c, k.key) != 0) {
        cipher_bs_close(c);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "cipher_setkey failed");
        return -1;
    }
    job->dev->cipher = c;
    if (n < CIPHER_KEY_SIZE) {
        job->dev->cipher_key_short = 1;
        log_warn(BD_TAG, "encryption key of %d hex digits: the rest of its 256 bits are zeros\n", (int)digits);
    }
    return 0;
}

// "flags" and "sector_size".
void bd_open_flags(bd_open_job *job)
{
    char fl[256];
    if (url_get_query_imp(job->url, "flags", "", fl, sizeof fl) == 0 && fl[0])
        job->args.flags |= os_sflag2pf(fl);
    job->dev->sector_size = url_get_query_int(job->url, "sector_size", 0);
}

int bd_open_missing(const char *url, uint32_t flags, errp_rec *errp);

// The partition window ("vol_idx"): fills part_start and part_size. The
// reader opens the same URL, so the index is taken out of it meanwhile.
int bd_open_partition(bd_open_job *job)
{
    job->args.vol_idx = url_get_query_int(job->url, "vol_idx", 0);
    if (job->args.vol_idx == 0)
        return 0;
    // The table of a file that is not there is no damaged table.
    if (bd_open_missing(job->url, job->args.flags, job->errp) != 0)
        return -1;
    url_set_query_int_mode(job->url, "vol_idx", 0, STR_SET_EXIST);
    libpart_entry e;
    char why[ERRP_MSG_SIZE] = "";
    int r = libpart_get_vol(job->url, job->args.vol_idx, &e, why);
    url_set_query_int_mode(job->url, "vol_idx", job->args.vol_idx, STR_SET_EXIST);
    if (r != 0) {
        log_err(BD_TAG, "libpart_get_vol vol_idx=%d error: %s\n", job->args.vol_idx, why);
        ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "%s", why);
        return -1;
    }
    // A size of 0 means "no partition" below: an empty one must not become
    // the whole disk.
    if (e.len == 0) {
        ERRP_SET(job->errp, VERR_INVALID_PARAMETER, "vol_idx=%d is an empty partition", job->args.vol_idx);
        return -1;
    }
    job->part_start = e.start;
    job->part_size = e.len;
    return 0;
}

// The block options carried in the query.
int bd_open_options(bd_open_job *job)
{
    if (strrchr(job->url, '?') == NULL)
        return 0;
    if (bd_open_cipher(job) != 0)
        return -1;
    bd_open_flags(job);
    if (bd_open_partition(job) != 0)
        return -1;
    // A window lies inside what the device already holds: truncating it at
    // open would wipe the data before the window, and a failed window check
    // afterwards would leave the image destroyed.
    bool window = job->part_size != 0 || url_get_query_i64(job->url, "sector_off", 0) != 0;
    if ((job->args.flags & OS_O_TRUNC) && window) {
        log_dbg(BD_TAG, "window asked: open without truncation\n");
        job->args.flags &= ~(uint32_t)OS_O_TRUNC;
    }
    return 0;
}

void bd_add_timeouts(char *url)
{
    url_set_query_int_mode(url, "connect_timeout", BD_CONNECT_TIMEOUT_DEF, STR_SET_NOT_EXIST);
    url_set_query_int_mode(url, "read_timeout", BD_READ_TIMEOUT_DEF, STR_SET_NOT_EXIST);
    url_set_query_int_mode(url, "write_timeout", BD_WRITE_TIMEOUT_DEF, STR_SET_NOT_EXIST);
}

// The write-cache overlay, asked before every other driver whenever the
// open probes.
bd_drv *bd_open_wcache_probe(const char *url, uint32_t flags)
{
    return bd_drv_takes(g_bd.first, url, flags) ? g_bd.first : NULL;
}

int bd_open_pick_drv(bd_open_job *job, uint32_t flags)
{
    // A plain path with a write cache still goes to the overlay: the file
    // driver would write (and truncate) the file the cache is to protect.
    bool wcache = vzi_url_has_wcache(job->url);
    if (url_is_local_path(job->url) && !(flags & BD_O_PROBE) && !wcache)
        job->drv = g_bd.def ? g_bd.def : bdrv_file_get();
    else if ((job->drv = bd_open_wcache_probe(job->url, flags)) == NULL)
        job->drv = bd_drv_probe(job->url, flags);
    if (job->drv != NULL)
        return 0;
    // Never hand an unknown scheme to the file driver: "fiel://x" or a
    // remote session must not turn into a local path of that name.
    url_buf show;
    ERRP_SET(job->errp, VERR_NOT_SUPPORTED, "no driver for [%s]", bd_url_show(job->url, show, show.size));
    return -1;
}

// A local file to be read that is not there: the one answer the file
// driver gives, whatever library would have been asked (libewf, for one,
// speaks of "invalid filenames").
int bd_open_missing(const char *url, uint32_t flags, errp_rec *errp)
{
    url_buf path;
    if ((flags & 7) != OS_O_RDONLY || (flags & OS_O_CREAT) || url_get_type(url) != URL_TYPE_FILE ||
        url_get_path(url, path, path.size) != 0)
        return 0;
    errno = 0;
    if (os_file_exist(path) >= 0 || (errno != ENOENT && errno != ENOTDIR))
        return 0;
    errp_set_errno(errp, errno, VERR_FILE_NOT_FOUND, NULL, NULL);
    return -1;
}

int bd_open_missing_image(bd_open_job *job)
{
    return (job->drv->caps & BD_DRV_CAP_LOCAL_IMAGE) ? bd_open_missing(job->url, job->args.flags, job->errp) : 0;
}

int bd_open_driver(bd_open_job *job)
{
    url_buf show;
    bd_drv *drv = job->drv;
    bd_dev *dev = job->dev;
    if (bd_open_missing_image(job) != 0)
        return -1;
    log_dbg(BD_TAG, "open [%s] flag=0x%x vol_idx=%d vol_start=%lld vol_size=%lld drv_type=[%s]\n",
            bd_url_show(job->url, show, show.size), job->args.flags, job->args.vol_idx,
            (long long)job->part_start, (long long)job->part_size, drv->name);
    job->args.opaque = drv->opaque;
    job->args.dev = dev;
    job->args.path = job->path;
    dev->drv = *drv;
    dev->state = drv->open(job->url, &job->args);
    if (dev->state != NULL)
        return 0;
    if (dev->last_err.code == 0)
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "open [%s] failed", bd_url_show(job->url, show, show.size));
    errp_assign(job->errp, &dev->last_err);
    return -1;
}

int bd_open_sector_size(bd_open_job *job)
{
    bd_dev *dev = job->dev;
    int32_t ss = 0;
    if (bd_ioctl(dev, BLOCK_GET_SECTOR_SIZE, &ss, sizeof ss) < 0) {
        errp_assign(job->errp, &dev->last_err);
        return -1;
    }
    dev->sector_size = ss;
    log_dbg(BD_TAG, "fsize=%lld sector_size=%d\n", (long long)dev->size, dev->sector_size);
    return 0;
}

// The window from "sector_off" and the partition, checked against the
// device; the device then stands at the window's start.
int bd_open_window(bd_open_job *job)
{
    bd_dev *dev = job->dev;
    errp_rec *errp = job->errp;
    int64_t sector_off = url_get_query_i64(job->url, "sector_off", 0);
    log_dbg(BD_TAG, "sector_offset=%lld\n", (long long)sector_off);
    if (sector_off < 0 || sector_off > INT64_MAX / dev->sector_size) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "sector_off=%lld out of range", (long long)sector_off);
        return -1;
    }
    uint64_t dev_offset = (uint64_t)sector_off * (uint64_t)dev->sector_size;
    uint64_t dsize = dev->size > 0 ? (uint64_t)dev->size : 0;
    if (dev_offset != 0 && dev_offset >= dsize) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "dev_offset=%llu >= %llu", (unsigned long long)dev_offset,
                 (unsigned long long)dsize);
        return -1;
    }
    uint64_t vol_start, vol_size, held;
    if (job->part_size != 0) {
        vol_start = job->part_start + dev_offset;
        held = bd_vol_size_clamp(dsize, vol_start, job->part_size);
        if (held == 0) {
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "volume size error [start=%llu size=%llu]",
                     (unsigned long long)vol_start, 0ULL);
            return -1;
        }
        // The window keeps the size the table gives: a copy that asks for
        // the part the device lacks fails there, never ends short unseen.
        vol_size = job->part_size;
        log_dbg(BD_TAG, "1_vol_start=%lld vol_size=%lld\n", (long long)vol_start, (long long)vol_size);
    } else {
        vol_start = dev_offset;
        vol_size = held = dsize - dev_offset;
        log_dbg(BD_TAG, "2_vol_start=%lld vol_size=%lld\n", (long long)vol_start, (long long)vol_size);
    }
    // A fresh open stands at 0 already; seeking there anyway would refuse
    // pipes and FIFOs.
    if (dev->own_pos && vol_start != 0) {
        int64_t abs = (int64_t)vol_start;
        if (dev->drv.ioctl == NULL || dev->drv.ioctl(dev, dev->state, BLOCK_SET_OFFSET, &abs, sizeof abs) < 0) {
            errp_assign(errp, &dev->last_err);
            return -1;
        }
    }
    dev->vol_start = vol_start;
    dev->vol_size = vol_size;
    dev->vol_held = held;
    dev->pos = 0;
    return 0;
}

}  // namespace

bd_dev *bd_open2s(const char *path, uint32_t flags, struct net_abort *abort, errp_rec *errp)
{
    if (path == NULL) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    if (!g_bd.inited)
        bd_init();

    auto job = std::make_unique<bd_open_job>();
    job->path = path;
    job->errp = errp;
    if (bd_open_url(job.get()) != 0 || bd_open_alloc(job.get(), flags, abort) != 0)
        return NULL;
    // Before the driver's open: nothing to close yet.
    if (bd_open_options(job.get()) != 0) {
        bd_dev_discard(job->dev);
        return NULL;
    }
    bd_add_timeouts(job->url);
    if (bd_open_pick_drv(job.get(), flags) != 0 || bd_open_driver(job.get()) != 0) {
        bd_dev_discard(job->dev);
        return NULL;
    }
    // From here the driver is open: every failure closes it.
    bd_dev *dev = job->dev;
    if (bd_open_sector_size(job.get()) != 0 || bd_open_window(job.get()) != 0) {
        bd_close(dev);
        return NULL;
    }
    dev->path = os_strdup(path);
    if (dev->path == NULL) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        bd_close(dev);
        return NULL;
    }
    return dev;
}

bd_dev *bd_opens(const char *path, uint32_t flags, errp_rec *errp)
{
    return bd_open2s(path, flags, NULL, errp);
}

bd_dev *bd_open2(const char *path, uint32_t flags, struct net_abort *abort, char *err)
{
    errp_rec rec = {};
    bd_dev *dev = bd_open2s(path, flags, abort, &rec);
    if (dev == NULL && err != NULL)
        str_safecopy(err, ERRP_MSG_SIZE, errp_msg(&rec));
    return dev;
}

bd_dev *bd_open(const char *path, uint32_t flags, char *err)
{
    return bd_open2(path, flags, NULL, err);
}
