// The overlay as a block driver: its probe, its plug-in record, the two
// ways of naming it, the default cache name and the project file.
#include "libvzi/libvzi.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "libblock/bdrv_plugin.h"
#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_crc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libvzi/fcache.h"

namespace {

// One static record serves the whole process: bdrv_vzi_get fills it and returns a pointer to the
// driver inside it, so it must not move or be freed.
bd_plug_ops g_vzi_ops;
const vzi_type_ops *g_vzi_type;

// One overlay type exists; it is registered with the driver record.
void vzi_type_init(void)
{
    // Both bdrv_vzi_get and vzi_open_type come through here, so an open finds the type even if the
    // driver record was never asked for.
    if (g_vzi_type == NULL)
        g_vzi_type = libfcache_get_ops();
}

// A failed lookup gives an empty string, so callers cannot tell it from an option without text.
// max counts the terminating zero.
std::string vzi_query_text(const char *url, const char *key, size_t max)
{
    std::string v(max, '\0');
    if (url_get_query_imp(url, key, "", v.data(), v.size()) < 0)
        return "";
    // The buffer was made max bytes long; without this cut the string would carry its zero padding
    // into comparisons and joins.
    v.resize(strlen(v.c_str()));
    return v;
}

}  // namespace

bd_drv *bdrv_vzi_get(void)
{
    bd_plug_ops &o = g_vzi_ops;
    o.kind = BD_PLUG_KIND_OPS;
    o.open = vzi_open;
    o.close = vzi_close;
    o.fsize = vzi_fsize;
    o.sector_size = vzi_sector_size;
    o.size_kind = NULL;  // a fixed-size device
    o.pread = vzi_pread;
    o.pwrite = vzi_pwrite;
    o.sync = vzi_sync;
    bd_drv &d = o.drv;
    d.type = BD_DRV_VZI;
    // Leads from the embedded driver back to the record around it, where the vzi_ functions are.
    d.opaque = &o;
    d.name = "vzi";
    d.exts = NULL;
    d.support_open = 0;
    d.probe = bdrv_vzi_probe;
    comm_plugin_fill_drv(&d);
    vzi_type_init();
    return &d;
}

void bdrv_vzi_exit(void) {}

int bdrv_vzi_probe_ext(const char *url)
{
    char path[4096];
    if (url_get_path(url, path, sizeof path) != 0)
        return -1;
    size_t n = strlen(path);
    // The length test keeps path + n - 4 inside the buffer. Case does not matter, so "disk.VZI"
    // matches as well.
    return n >= 4 && strcasecmp(path + n - 4, ".vzi") == 0 ? 0 : -1;
}

int vzi_url_has_wcache(const char *url)
{
    if (url == NULL)
        return 0;
    if (url_has_query(url, "wcache"))
        return 1;
    // "?wcache" written without "=": an overlay with the default name too.
    const char *q = strchr(url, '?');
    // p stands on a separator, so the name starts at p + 1 and p[7] is the character after its six
    // letters. In "?a=1&wcache" the second round finds the end of the string there;
    // "&wcache_read=1" has '_' there and does not match.
    for (const char *p = q; p != NULL; p = strchr(p + 1, '&'))
        if (strncmp(p + 1, "wcache", 6) == 0 && (p[7] == '\0' || p[7] == '&'))
            return 1;
    return 0;
}

// Returns 0 to claim the location and -1 to leave it. The wcache option claims a source of any URL
// type; without it only a local file ending in .vzi is taken. vzi_open repeats the wcache test to
// choose the form, so the two must stay in step.
int bdrv_vzi_probe(const char *url, uint32_t, void *)
{
    if (url == NULL)
        return -1;
    if (vzi_url_has_wcache(url))
        return 0;
    if (url_get_type(url) == URL_TYPE_FILE)
        return bdrv_vzi_probe_ext(url);
    return -1;
}

// ---- open ----

namespace {

// Both forms: the overlay's own options (on the project's URL as on a
// source's) and the caller's, then the open.
void *vzi_open_type(libfcache_param *p, const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp)
{
    // Read from the location the caller opened. In the project form that is the project's URL, so
    // the same options inside raw_file have no effect here.
    p->wcache_read = url_get_query_int(url, "wcache_read", 0);
    p->wcache_max_size = url_get_query_size(url, "wcache_max_size", 0);
    p->flags = flags;
    p->abort = abort;
    p->errp = errp;
    vzi_type_init();
    // The strings in p belong to the callers' stack frames and are gone once they return, so the
    // type's open has to copy whatever it needs later.
    void *h = g_vzi_type->open(p);
    if (h == NULL)
        return NULL;
    auto *v = static_cast<vzi_handle *>(os_zalloc(sizeof(vzi_handle)));
    if (v == NULL) {
        // Nobody else holds h yet, so it has to be closed here or it would leak.
        g_vzi_type->close(h);
        ERRP_SET(p->errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    v->type = g_vzi_type;
    v->h = h;
    return v;
}

void *vzi_open_url_form(const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp,
                        const char *caller_path)
{
    std::string cache = vzi_query_text(url, "wcache", 4096);
    libfcache_param p = {};
    // Still carries the overlay's own options; libfcache_source_url is the function that takes
    // them out.
    p.raw_file = url;
    p.caller_path = caller_path ? caller_path : url;
    p.cache_file = cache.c_str();
    return vzi_open_type(&p, url, flags, abort, errp);
}

// Closes the project on every way out of the function, with NULL too when the load failed. Do not
// copy a guard: both copies would close the same handle.
struct conf_guard {
    conf_handle *c;
    ~conf_guard() { conf_close(c); }
};

void *vzi_open_project_form(const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp)
{
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return NULL;
    }
    // Cleared so that the errno read below comes from this load and not from an earlier failure.
    os_errno_reset();
    conf_guard g{conf_load(path)};
    if (g.c == NULL) {
        // Taken before log_err, which may change errno. If the load failed without setting it, the
        // error becomes VERR_FILE_NOT_FOUND.
        int code = os_verr_get(errno);
        log_err(VZI_TAG, "conf_load [%s] failed\n", path);
        ERRP_SET(errp, code ? code : VERR_FILE_NOT_FOUND, "conf_load [%s] failed", path);
        return NULL;
    }
    const char *type = conf_get_str(g.c, "base", "type", "");
    // A project with no type line reads as an empty type and is refused here too.
    if (strcmp(type, VZI_TYPE_CACHE_WFILE) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "Unsupported type=[%s]", type);
        return NULL;
    }
    std::string raw = conf_get_str(g.c, VZI_TYPE_CACHE_WFILE, "raw_file", "");
    std::string cache = conf_get_str(g.c, VZI_TYPE_CACHE_WFILE, "cache_file", "");
    const char *q = strchr(url, '?');
    libfcache_param p = {};
    p.raw_file = raw.c_str();
    p.cache_file = cache.c_str();
    // Set only in this form, while caller_path is set only in the URL form; the zeroed struct
    // leaves the other one NULL.
    p.project = url;
    // The text after the '?', pointing into url: "disk.vzi?flags=1" gives "flags=1".
    p.extra_opts = q ? q + 1 : "";
    return vzi_open_type(&p, url, flags, abort, errp);
}

}  // namespace

void *vzi_open(const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp, const char *caller_path)
{
    url_buf u;
    // A location that does not fit is refused, not cut short, since a shortened one could name
    // another file.
    if (url == NULL || str_safecopy(u, u.size, url) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "location too long");
        return NULL;
    }
    if (vzi_url_has_wcache(u))
        return vzi_open_url_form(u, flags, abort, errp, caller_path);
    return vzi_open_project_form(u, flags, abort, errp);
}

int vzi_close(void *h)
{
    auto *v = static_cast<vzi_handle *>(h);
    if (v == NULL)
        return 0;
    // The wrapper is freed whatever the type's close returns, so after an error the handle is gone
    // as well and must not be closed again.
    int r = v->type->close(v->h);
    os_free(v);
    return r;
}

int64_t vzi_fsize(void *h)
{
    auto *v = static_cast<vzi_handle *>(h);
    // Unlike vzi_close, this and the calls below do not test for NULL: h must come from a
    // successful vzi_open.
    return v->type->fsize(v->h);
}

int vzi_sector_size(void *h)
{
    auto *v = static_cast<vzi_handle *>(h);
    return v->type->sector_size(v->h);
}

int vzi_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *v = static_cast<vzi_handle *>(h);
    return v->type->pread(v->h, buf, len, off);
}

int vzi_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *v = static_cast<vzi_handle *>(h);
    return v->type->pwrite(v->h, buf, len, off);
}

int vzi_sync(void *h)
{
    auto *v = static_cast<vzi_handle *>(h);
    return v->type->sync(v->h);
}

// ---- names and the project file ----

int vzi_cache_name(const char *text, char *out, size_t size)
{
    if (text == NULL || out == NULL || size == 0)
        return -1;
    // The CRC in hex without leading zeros, so at most 8 digits, 6 characters of suffix and the
    // zero: 15 bytes always suffice. The same text always gives the same name; changing the seed
    // or format would give existing caches a different default name.
    int n = snprintf(out, size, "%x.cache", hash_crc32(text, strlen(text), 0));
    return n > 0 && (size_t)n < size ? 0 : -1;
}

namespace {

// Options of the overlay itself, and the cipher, which acts on the overlay
// device: none belongs in the source a project names.
bool vzi_proj_drops(const std::string &key)
{
    static const char *const own[] = {"flags", "wcache", "wcache_read", "wcache_max_size", "alg", "key"};
    for (const char *k : own)
        if (key == k)
            return true;
    return false;
}

}  // namespace

// Options are kept or dropped whole and in order: "disk.img?wcache=c&x=1&flags=2" becomes
// "disk.img?x=1", if x is no secret key. dropped reports only that a secret was removed, not an
// overlay option, and is not written on failure.
int vzi_proj_source(const char *source, char *out, size_t size, int *dropped)
{
    int secret = 0;
    std::string s = source ? source : "";
    size_t q = s.find('?');
    std::string base = s.substr(0, q), query = q == std::string::npos ? "" : s.substr(q + 1), kept;
    // After the last item pos is size + 1, which ends the loop. A trailing '&' gives one more
    // round with an empty item, which is skipped below.
    for (size_t pos = 0; pos <= query.size() && !query.empty();) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        std::string item = query.substr(pos, end - pos);
        std::string key = item.substr(0, item.find('='));
        // alg is dropped in any case, but leaving it out must not be reported as a removed secret.
        bool is_secret = key != "alg" && url_query_key_is_secret(key.c_str());
        secret |= is_secret;
        if (!item.empty() && !vzi_proj_drops(key) && !is_secret)
            kept += (kept.empty() ? "" : "&") + item;
        pos = end + 1;
    }
    // A password in the location: left out, asked for again at open.
    if (base.find("://") != std::string::npos && base.find('@') != std::string::npos) {
        url_parser_t u;
        url_buf st, rebuilt;
        if (url_parser(&u, st, st.size, base.c_str()) != 0)
            return -1;
        // An '@' may also stand in the path, so only a parsed, non-empty password changes the
        // base. The user name stays.
        if (u.passwd && u.passwd[0]) {
            secret = 1;
            u.passwd = NULL;
            u.query = NULL;
            u.hash = NULL;
            if (url_build(&u, rebuilt, rebuilt.size) != 0)
                return -1;
            base = rebuilt;
        }
    }
    if (dropped)
        *dropped = secret;
    std::string r = kept.empty() ? base : base + "?" + kept;
    return str_safecopy(out, size, r.c_str()) == 0 ? 0 : -1;
}

int vzi_source_identity(const char *url, bd_dev *src, vzi_source_id *id)
{
    // dev and ino stay 0 for sources that are not files found on this system.
    memset(id, 0, sizeof *id);
    id->size = (uint64_t)(bd_size(src) > 0 ? bd_size(src) : 0);
    if (url_get_type(url) == URL_TYPE_FILE) {
        url_buf path;
        if (url_get_path(url, path, path.size) != 0)
            return -1;
        os_file_stat st;
        // The resolved path is stored and examined, so a symbolic link and its target give the
        // same identity.
        if (os_realpath(path, id->id, sizeof id->id)[0] && os_stat(id->id, &st) == 0) {
            id->dev = st.dev;
            id->ino = st.ino;
            return 0;
        }
        // Not a file of this system's tree (a standard stream, say).
        return str_safecopy(id->id, sizeof id->id, path) == 0 ? 0 : -1;
    }
    // Other locations by their text, without password and options.
    url_buf clean;
    int dropped = 0;
    std::string u = url;
    u = u.substr(0, u.find('?'));
    if (vzi_proj_source(u.c_str(), clean, clean.size, &dropped) != 0)
        return -1;
    return str_safecopy(id->id, sizeof id->id, clean) == 0 ? 0 : -1;
}

// Writes source as given: the caller must run it through vzi_proj_source first to keep secrets
// out. Without id the raw_ lines are left out.
int vzi_create_wcache_proj(const char *proj_path, const char *source, const char *cache_path,
                           const vzi_source_id *id)
{
    if (proj_path == NULL || source == NULL || cache_path == NULL)
        return -1;
    // A cache beside the project is stored by its bare name, so the entry does not depend on where
    // that directory is.
    const char *cache = path_same_dir(proj_path, cache_path) ? path_get_name(cache_path) : cache_path;
    // A line break or quote in a value would start lines of its own.
    for (const char *v : {source, cache, id ? id->id : ""})
        if (strpbrk(v, "\r\n\"") != NULL) {
            log_err(VZI_TAG, "project [%s] not written: a name holds a line break or quote\n", proj_path);
            return -1;
        }
    // Off the stack: this runs at the bottom of a deep open.
    std::vector<char> qs(URL_BUF_SIZE + 2), qc(URL_BUF_SIZE + 2), qi(4096 + 2);
    str_quote_ini(source, qs.data(), qs.size());
    str_quote_ini(cache, qc.data(), qc.size());
    // Section and key names must match what vzi_open_project_form reads, and the type must equal
    // VZI_TYPE_CACHE_WFILE, or the project will not open.
    std::string text = std::string("[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=") + qs.data() +
                       "\ncache_file=" + qc.data() + "\n";
    if (id) {
        str_quote_ini(id->id, qi.data(), qi.size());
        text += std::string("raw_id=") + qi.data() + "\nraw_size=" + std::to_string(id->size) +
                "\nraw_dev=" + std::to_string(id->dev) + "\nraw_ino=" + std::to_string(id->ino) + "\n";
    }
    // It names the source and where its changes are: for its owner only,
    // and never written through a link or into another's file.
    return os_file_save_own(proj_path, text.c_str(), 0600) == 0 ? 0 : -1;
}
