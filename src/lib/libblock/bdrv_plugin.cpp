// The plug-in frame: the common driver slots over an in-program record or a
// loaded disk plug-in, and the loader.
#include "libblock/bdrv_plugin.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_dl.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

#define BD_TAG "block"

// The comma before the arguments appears only when there are some, so a plain message or a NULL
// format also works.
#define PLUG_ERR(dev, code, fmt, ...) ERRP_SET(&(dev)->last_err, (code), fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Tells the two record types apart by the int they start with. The kind must therefore stay the
// first member of both, since callers hold the record as a void pointer.
bool plug_is_ops(const void *rec) { return *static_cast<const int *>(rec) == BD_PLUG_KIND_OPS; }

// The error a loaded plug-in reports for its handle, as the system's code.
void plug_loaded_err(bd_dev *dev, const bd_plugin *p, void *h, const char *what)
{
    // If no usable code comes out, a general failure is recorded, so last_err does not read as "no
    // error" after a failed call.
    int eno = p->last_errno_fn ? p->last_errno_fn(h) : 0;
    int code = os_verr_get(eno);
    if (code == 0)
        code = VERR_GENERAL_FAILURE;
    PLUG_ERR(dev, code, "%s: %s", what, verr2str(code));
}

int plug_not_supported(bd_dev *dev)
{
    PLUG_ERR(dev, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

}  // namespace

// ---- common driver slots ----

void comm_plugin_fill_drv(bd_drv *drv)
{
    // Sets the transfer and control slots only; type, name, probe and opaque stay with the caller.
    // The packed slots are NULL because plug-ins move plain data, which agrees with the pack type
    // 0 that the ioctl reports.
    drv->open = comm_plugin_open;
    drv->close = comm_plugin_close;
    drv->pread = comm_plugin_read;
    drv->bdrv_readz = NULL;
    drv->pwrite = comm_plugin_write;
    drv->bdrv_writez = NULL;
    drv->size = comm_plugin_size;
    drv->ioctl = comm_plugin_ioctl;
}

// Opens the url through whichever kind of record args->opaque points to, then wraps the plug-in's
// own handle with its record and size kind, so that the other slots can find the right functions.
// The size and sector size are asked once, here, and kept in the device.
void *comm_plugin_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    void *rec = args->opaque;
    if (rec == NULL) {
        PLUG_ERR(dev, VERR_INVALID_PARAMETER, "plug-in driver without its record");
        return NULL;
    }
    void *h = NULL;
    int size_kind = BD_PLUG_SIZE_FIXED;
    int64_t size = 0;
    int ss = 0;
    if (plug_is_ops(rec)) {
        auto *ops = static_cast<bd_plug_ops *>(rec);
        h = ops->open(url, args->flags, args->abort, &dev->last_err, args->path);
        if (h == NULL) {
            // An in-program driver gets last_err to fill itself; the general message is used only
            // when it left the code at 0.
            if (dev->last_err.code == 0)
                PLUG_ERR(dev, VERR_GENERAL_FAILURE, "%s open failed", ops->drv.name);
            return NULL;
        }
        // The size_kind entry may be absent; the disk then counts as fixed in size.
        if (ops->size_kind)
            size_kind = ops->size_kind(h);
        size = ops->fsize(h);
        ss = ops->sector_size(h);
    } else {
        auto *p = static_cast<bd_plugin *>(rec);
        char err[VZ_DISK_PLUG_ERR_SIZE] = {};
        h = p->open_fn(url, args->flags, err);
        if (h == NULL) {
            // The plug-in wrote this buffer, so its end is forced before it is read as a string.
            // An empty one falls back to the stock text.
            err[sizeof err - 1] = '\0';
            PLUG_ERR(dev, VERR_GENERAL_FAILURE, "%s", err[0] ? err : "plug-in open failed");
            return NULL;
        }
        size_kind = p->is_fixed_size_fn(h) ? BD_PLUG_SIZE_FIXED : BD_PLUG_SIZE_GROWABLE;
        size = p->fsize_fn(h);
        ss = p->sector_size_fn(h);
    }
    auto *ch = static_cast<comm_plugin_handle *>(os_zalloc(sizeof(comm_plugin_handle)));
    // The plug-in's handle is already open at this point, so it has to be closed through its own
    // record or it would leak.
    if (ch == NULL) {
        if (plug_is_ops(rec))
            static_cast<bd_plug_ops *>(rec)->close(h);
        else
            static_cast<bd_plugin *>(rec)->close_fn(h);
        PLUG_ERR(dev, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    ch->h = h;
    ch->size_kind = size_kind;
    // The record is borrowed, not copied: read, write, sync and close all go through it, so it
    // must outlive the open handle.
    ch->rec = rec;
    // A negative size would make every clamp below pass.
    dev->size = size > 0 ? size : 0;
    dev->sector_size = ss;
    return ch;
}

int comm_plugin_close(void *state)
{
    auto *ch = static_cast<comm_plugin_handle *>(state);
    if (ch == NULL)
        return 0;
    // The plug-in's handle is closed first, since both the function and its argument are found
    // through ch. The close result is not passed on.
    if (plug_is_ops(ch->rec))
        static_cast<bd_plug_ops *>(ch->rec)->close(ch->h);
    else
        static_cast<bd_plugin *>(ch->rec)->close_fn(ch->h);
    os_free(ch);
    return 0;
}

int comm_plugin_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *ch = static_cast<comm_plugin_handle *>(state);
    if (off < 0) {
        PLUG_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    // Reads are clamped to dev->size for both size kinds. With a size of 1000, 200 bytes at 900
    // ask the plug-in for 100, and an offset of 1000 returns 0 as the end.
    if (off >= dev->size)
        return 0;
    uint64_t left = (uint64_t)(dev->size - off);
    if (left < len)
        len = (uint32_t)left;
    if (plug_is_ops(ch->rec)) {
        // In-program drivers were given last_err at open, so only the return value is evened out
        // to -1. A loaded plug-in has no such access; its error number is fetched after the
        // failure.
        int r = static_cast<bd_plug_ops *>(ch->rec)->pread(ch->h, buf, len, off);
        return r < 0 ? -1 : r;
    }
    auto *p = static_cast<bd_plugin *>(ch->rec);
    int r = p->pread_fn(ch->h, buf, len, off);
    if (r < 0) {
        plug_loaded_err(dev, p, ch->h, "plug-in read");
        return -1;
    }
    return r;
}

int comm_plugin_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *ch = static_cast<comm_plugin_handle *>(state);
    if (off < 0) {
        PLUG_ERR(dev, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    // Only a fixed disk cuts a write at its end; a growable one gets the whole request, so that it
    // can extend.
    if (ch->size_kind == BD_PLUG_SIZE_FIXED) {
        // Tested before the subtraction: a negative remainder cast to unsigned would look huge and
        // pass the clamp. Past the end is logged, exactly at the end is quiet, and both return 0
        // bytes.
        if (off > dev->size) {
            log_err(BD_TAG, "roffset=%lld > fsize=%lld\n", (long long)off, (long long)dev->size);
            return 0;
        }
        uint64_t left = (uint64_t)(dev->size - off);
        if (left == 0)
            return 0;
        if (left < len)
            len = (uint32_t)left;
    }
    if (plug_is_ops(ch->rec)) {
        int r = static_cast<bd_plug_ops *>(ch->rec)->pwrite(ch->h, buf, len, off);
        return r < 0 ? -1 : r;
    }
    auto *p = static_cast<bd_plugin *>(ch->rec);
    int r = p->pwrite_fn(ch->h, buf, len, off);
    if (r < 0) {
        plug_loaded_err(dev, p, ch->h, "plug-in write");
        return -1;
    }
    return r;
}

int64_t comm_plugin_size(bd_dev *dev, void *) { return dev->size; }

static int comm_plugin_sync(bd_dev *dev, comm_plugin_handle *ch)
{
    if (plug_is_ops(ch->rec)) {
        auto *ops = static_cast<bd_plug_ops *>(ch->rec);
        // Sync is optional in both record types. A missing one is reported as not supported
        // instead of success, so the caller does not take the data for flushed.
        if (ops->sync == NULL)
            return plug_not_supported(dev);
        if (ops->sync(ch->h) < 0) {
            // Keeps a more exact error if the driver has already recorded one.
            if (dev->last_err.code == 0)
                PLUG_ERR(dev, VERR_GENERAL_FAILURE, "%s sync failed", ops->drv.name);
            return -1;
        }
        return 0;
    }
    auto *p = static_cast<bd_plugin *>(ch->rec);
    if (p->sync_fn == NULL)
        return plug_not_supported(dev);
    if (p->sync_fn(ch->h) < 0) {
        plug_loaded_err(dev, p, ch->h, "plug-in sync");
        return -1;
    }
    return 0;
}

int comm_plugin_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len)
{
    auto *ch = static_cast<comm_plugin_handle *>(state);
    switch (cmd) {
    case BLOCK_SYNC:
        return comm_plugin_sync(dev, ch);
    // Pack type 0 goes with the NULL packed slots: blocks pass through as plain data.
    case BLOCK_GET_PACK_TYPE:
        if (buf == NULL || len < sizeof(uint32_t)) {
            PLUG_ERR(dev, VERR_INVALID_PARAMETER, NULL);
            return -1;
        }
        *static_cast<uint32_t *>(buf) = 0;
        return 0;
    case BLOCK_GET_DRV_INFO: {
        if (buf == NULL || len < sizeof(struct bd_drv_info)) {
            PLUG_ERR(dev, VERR_INVALID_PARAMETER, NULL);
            return -1;
        }
        auto *info = static_cast<struct bd_drv_info *>(buf);
        // Only kind and text are written; the other fields keep what the caller had in them.
        info->kind = (uint32_t)ch->size_kind;
        const char *name = plug_is_ops(ch->rec) ? static_cast<bd_plug_ops *>(ch->rec)->drv.name
                                                : static_cast<bd_plugin *>(ch->rec)->name;
        str_sprintf_s2(info->text, sizeof info->text, "bd_type=%s", name ? name : "plugin");
        return 0;
    }
    default:
        return plug_not_supported(dev);
    }
}

// ---- loader ----

namespace {

// Accepts root and the effective user, whose rights loaded code would run with.
bool plug_owner_ok(uint32_t uid) { return uid == 0 || uid == (uint32_t)geteuid(); }

// One component of the path: its owner must be trusted, and nobody else
// may write it (a directory above may be world-writable only when sticky,
// like /tmp, where others cannot rename what they do not own).
bool plug_component_ok(const std::string &p, bool allow_sticky, std::string &why)
{
    os_file_stat st;
    if (os_stat(p.c_str(), &st) != 0) {
        why = "cannot examine [" + p + "]";
        return false;
    }
    if (!plug_owner_ok(st.uid)) {
        why = "[" + p + "] is owned by another user";
        return false;
    }
    // The sticky bit counts on directories only; on a file it excuses nothing.
    bool sticky = S_ISDIR(st.mode) && (st.mode & S_ISVTX);
    // Mode 0755 passes and 0775 is refused. Mode 1777 passes only for a directory where the caller
    // allows sticky.
    if ((st.mode & (S_IWGRP | S_IWOTH)) && !(allow_sticky && sticky)) {
        why = "[" + p + "] is writable by others";
        return false;
    }
    return true;
}

}  // namespace

// Resolves the path, requires a regular file, then checks owner and mode of the file and of each
// directory up to the root. Returns 0 with the resolved path in real, or -1 with the reason in
// why; both outputs may be NULL.
int libplugin_path_check(const char *path, char *real, size_t real_size, char *why, size_t why_size)
{
    std::string reason;
    auto fail = [&](const std::string &r) {
        if (why && why_size)
            str_safecopy_trunc(why, why_size, r.c_str());
        return -1;
    };
    if (path == NULL || !path_is_absolute(path))
        return fail("not an absolute path");
    char buf[PATH_BUF_SIZE];
    // Resolved before any check, so that the walk below covers the directories that really hold
    // the file and not those of a link to it. Failure shows as an empty result.
    if (os_realpath(path, buf, sizeof buf)[0] == '\0')
        return fail("cannot resolve the path");
    os_file_stat st;
    if (os_stat(buf, &st) != 0 || !S_ISREG(st.mode))
        return fail("not a regular file");
    std::string p = buf;
    if (!plug_component_ok(p, false, reason))
        return fail(reason);
    // The directory that holds it, then every one above it.
    bool first = true;
    // For /opt/x/a.so this checks /opt/x, /opt and then /. The directory holding the file may not
    // be writable by others even when sticky, because new files could be put beside it; those
    // above may. A cut at 0 yields "/", whose length of 1 ends the loop after it was checked.
    while (p.size() > 1) {
        size_t cut = p.rfind('/');
        p = cut == 0 ? "/" : p.substr(0, cut);
        if (!plug_component_ok(p, !first, reason))
            return fail(reason);
        first = false;
    }
    // The caller gets the resolved path and should load that one, so that what is opened is what
    // was checked.
    if (real && real_size && str_safecopy(real, real_size, buf) != 0)
        return fail("path too long");
    return 0;
}

namespace {

// Ties an exported symbol to the place in bd_plugin where its address goes; optional ones may be
// missing without failing the load.
struct plug_sym {
    const char *name;
    size_t off;
    bool optional;
};

// The function name is turned into the string that is looked up, so it must match the exported
// symbol letter for letter.
#define PLUG_SYM(fn, field, opt) {#fn, offsetof(bd_plugin, field), opt}

// The order matters: plug_on_found picks its action by index, so the first five entries must keep
// their places. New entries belong after them, or the switch has to change too.
const plug_sym g_plug_syms[] = {
    PLUG_SYM(vz_disk_plug_name, name_fn, false),
    PLUG_SYM(vz_disk_plug_version, version_fn, false),
    PLUG_SYM(vz_disk_plug_support_exts, support_exts_fn, false),
    PLUG_SYM(vz_disk_plug_support_open, support_open_fn, false),
    PLUG_SYM(vz_disk_plug_init, init_fn, false),
    PLUG_SYM(vz_disk_plug_probe, probe_fn, false),
    PLUG_SYM(vz_disk_plug_open, open_fn, false),
    PLUG_SYM(vz_disk_plug_close, close_fn, false),
    PLUG_SYM(vz_disk_plug_last_errno, last_errno_fn, false),
    PLUG_SYM(vz_disk_plug_fsize, fsize_fn, false),
    PLUG_SYM(vz_disk_plug_sector_size, sector_size_fn, false),
    PLUG_SYM(vz_disk_plug_is_fixed_size, is_fixed_size_fn, false),
    PLUG_SYM(vz_disk_plug_pread, pread_fn, false),
    PLUG_SYM(vz_disk_plug_pwrite, pwrite_fn, false),
    PLUG_SYM(vz_disk_plug_sync, sync_fn, true),
};

// Has static lifetime, so the pointer handed to init stays valid for the whole run.
const vz_disk_plug_init_rec g_plug_init = {sizeof(vz_disk_plug_init_rec), log2_plugin_log};

// Runs the entry points that describe the plug-in as soon as each is found.
void plug_on_found(bd_plugin *p, size_t idx)
{
    // The index is the position in g_plug_syms. Each case calls the entry just stored, so the
    // address must be in the record before this runs.
    switch (idx) {
    case 0:
        // The pointer is kept, not the text: the string must stay in place for as long as the
        // record is used. The same goes for exts below.
        p->name = p->name_fn();
        log_dbg(BD_TAG, "plugin_name=[%s]\n", p->name ? p->name : "");
        break;
    case 1: {
        const char *v = p->version_fn();
        log_dbg(BD_TAG, "plugin_version=[%s]\n", v ? v : "");
        break;
    }
    case 2:
        p->drv.exts = p->support_exts_fn();
        log_dbg(BD_TAG, "exts=[%s]\n", p->drv.exts ? p->drv.exts : "");
        break;
    case 3:
        p->drv.support_open = p->support_open_fn();
        log_dbg(BD_TAG, "support_open=[%d]\n", p->drv.support_open);
        break;
    case 4:
        // Init runs before the probe and transfer symbols are looked up, so a plug-in that lacks
        // one of those has already been initialised when the load fails.
        p->init_fn(&g_plug_init);
        break;
    default:
        break;
    }
}

}  // namespace

// Checks the path, loads the object, binds its symbols and returns the driver embedded in a new
// record, or NULL. The result is not a block of its own: it must be released with libplugin_free.
bd_drv *libplugin_init(const char *path)
{
    log_dbg(BD_TAG, "[%s] ==>\n", path ? path : "");
    char real[PATH_BUF_SIZE], why[512];
    // Code loaded from a place others can write runs with our rights.
    if (libplugin_path_check(path, real, sizeof real, why, sizeof why) != 0) {
        log_err(BD_TAG, "plugin [%s] refused: %s\n", path ? path : "", why);
        return NULL;
    }
    // The zeroed memory is relied on: an optional entry that is not found stays NULL, which is how
    // comm_plugin_sync knows it is missing.
    auto *p = static_cast<bd_plugin *>(os_zalloc(sizeof(bd_plugin)));
    if (p == NULL)
        return NULL;
    p->kind = BD_PLUG_KIND_LOADED;
    // Loads the resolved path from the check, not the one passed in.
    void *so = os_dlopen2(real);
    if (so == NULL) {
        log2_printf(NULL, LOG_L_DBG | LOG_F_ERRNO, BD_TAG, __FILE__, __LINE__, __func__,
                    "os_dlopen2 [%s] error: ", real);
        os_free(p);
        return NULL;
    }
    for (size_t i = 0; i < sizeof g_plug_syms / sizeof g_plug_syms[0]; i++) {
        const plug_sym &s = g_plug_syms[i];
        void *fn = os_dlsym(so, s.name);
        if (fn == NULL) {
            if (i == 0)
                log_dbg(BD_TAG, "os_dlsym [%s] %s failed\n", real, s.name);
            else
                log_dbg(BD_TAG, "os_dlsym %s failed\n", s.name);
            if (s.optional)
                continue;
            // The object stays loaded: code of it may already have run.
            os_free(p);
            return NULL;
        }
        // Copies the address as bytes, because the fields have different function types and are
        // reached only by offset.
        memcpy(reinterpret_cast<char *>(p) + s.off, &fn, sizeof fn);
        plug_on_found(p, i);
    }
    // Needs its own copy, as real is a local buffer; libplugin_free releases it.
    p->path = os_strdup(real);
    if (p->path == NULL) {
        os_free(p);
        return NULL;
    }
    p->used = 0;
    bd_drv *d = &p->drv;
    d->type = BD_DRV_PLUGIN;
    // Points back to the enclosing record: bdrv_plugin_probe casts it back, and libplugin_free
    // uses it to recognise its own records.
    d->opaque = p;
    d->name = p->name ? p->name : "plugin";
    d->probe = bdrv_plugin_probe;
    comm_plugin_fill_drv(d);
    log_info(BD_TAG, "loaded plugin [%s] name=[%s]\n", real, d->name);
    return d;
}

void libplugin_free(bd_drv *drv)
{
    if (drv == NULL || drv->type != BD_DRV_PLUGIN)
        return;
    auto *p = static_cast<bd_plugin *>(drv->opaque);
    // In-program records may sit in the plug-in list too; they are not ours.
    if (p == NULL || p->kind != BD_PLUG_KIND_LOADED || &p->drv != drv)
        return;
    // The driver sits inside the record, so drv is invalid after this too. The shared object is
    // not unloaded.
    os_free(p->path);
    os_free(p);
}

int bdrv_plugin_probe(const char *url, uint32_t flags, void *opaque)
{
    auto *p = static_cast<bd_plugin *>(opaque);
    if (p == NULL || url == NULL)
        return -1;
    // The plug-in's answer is passed on unchanged, with 0 meaning that it takes the url. The first
    // such match is logged and marked in used, so later ones stay quiet.
    int r = p->probe_fn(url, flags, p);
    if (r == 0 && !p->used) {
        log2_printf(NULL, LOG_L_DBG | LOG_F_BSV, BD_TAG, __FILE__, __LINE__, __func__,
                    "use plugin [%s] [%s]\n", p->path, p->name ? p->name : "");
        p->used = 1;
    }
    return r;
}

// Loads the paths of a list such as "/a.so|/b.so" in order. A plug-in that fails is skipped and
// the rest still load; the result is 0 either way, so failures show only in the log.
int bd_load_plugins(const char *list)
{
    if (list == NULL || list[0] == '\0')
        return 0;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_OWN | STR_VECTOR_F_SKIP_EMPTY);
    str_split(list, "|", &v);
    for (int i = 0; i < v.count; i++) {
        bd_drv *d = libplugin_init(v.items[i]);
        // A driver that could not be registered has no other owner, so it is freed here.
        if (d && bd_plugin_register(d) != 0)
            libplugin_free(d);
    }
    str_vector_exit(&v);
    return 0;
}

// Returns -1 only when the configuration cannot be loaded. A missing or empty plug-in array is not
// an error, and neither is a plug-in that fails to load.
int bd_load_conf_plugins(const char *ini_path)
{
    conf_handle *c = ini_path ? conf_load(ini_path) : NULL;
    if (c == NULL) {
        log_verb(BD_TAG, "load [%s] failed\n", ini_path ? ini_path : "");
        return -1;
    }
    std::string list;
    // The array is joined into the '|' form that bd_load_plugins splits again, so an element that
    // itself contains '|' is read as several paths.
    if (str_vector *a = conf_get_array(c, "bd_plugins_load")) {
        for (int i = 0; i < a->count; i++) {
            if (!list.empty())
                list += '|';
            list += a->items[i];
        }
        // The array is released apart from the configuration; its texts were copied into list,
        // which stays usable after both are gone.
        str_vector_free(a);
    }
    conf_close(c);
    log_verb(BD_TAG, "bd_plug_list=[%s]\n", list.c_str());
    if (!list.empty())
        bd_load_plugins(list.c_str());
    return 0;
}
