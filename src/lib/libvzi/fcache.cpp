// The cache file and its block engine: written blocks (and, with read
// caching, blocks read) get a copy; the index in the head says where.
#include "libvzi/fcache.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/memory/mem_field.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"

namespace {

const vzi_type_ops g_fcache_ops = {
    VZI_TYPE_CACHE_WFILE, libfcache_open,  libfcache_close,  libfcache_fsize,
    libfcache_sector_size, libfcache_pread, libfcache_pwrite, libfcache_sync,
};

// The overlay device's own options, and the cipher, which acts on the
// overlay device as a whole: deciphering the source as well would apply it
// twice to every block that is not cached.
const char *const kOverlayOnly[] = {"wcache", "wcache_read", "wcache_max_size", "flags",
                                    "sector_off", "vol_idx", "alg", "key"};

void fc_err_os(errp_rec *errp, const char *fmt, const char *a, const char *b)
{
    int eno = errno;
    int code = os_verr_get(eno);
    ERRP_SET(errp, code ? code : VERR_GENERAL_FAILURE, fmt, a, b ? b : strerror(eno));
}

// The location names a place of its own (a URL or a session), not a path
// to be taken relative to the project.
bool fc_is_location(const std::string &s) { return s.find("://") != std::string::npos || s.rfind("///", 0) == 0; }

std::string fc_dir_of(const std::string &path)
{
    size_t cut = path.rfind('/');
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string fc_project_path(const libfcache_param *p)
{
    char path[URL_BUF_SIZE];
    if (p->project == NULL || url_get_path(p->project, path, sizeof path) != 0)
        return "";
    return path;
}

// The project file beside a cache: its name with ".vzi" in place of the
// extension of the name (not of a folder above it); never the cache itself.
std::string fc_project_beside(const std::string &cache)
{
    size_t slash = cache.rfind('/');
    size_t dot = cache.rfind('.');
    std::string proj = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? cache.substr(0, dot)
                                                                                                 : cache;
    proj += ".vzi";
    if (proj == cache)
        proj += ".vzi";
    return proj;
}

// The cache file's path: "memory" (empty), a given name, or the default;
// a relative one goes into VZ_CACHE or the project's folder.
int fc_cache_path(const libfcache_param *p, std::string &out)
{
    char buf[URL_BUF_SIZE];
    const char *name = p->cache_file ? p->cache_file : "";
    if (name[0] != '\0') {
        if (str_expand_pct_vars_buf(name, buf, sizeof buf) == NULL) {
            ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "cache_file=[%s] cannot be expanded", name);
            return -1;
        }
    } else {
        log_dbg(VZI_TAG, "cache_file= use default\n");
        const char *from = p->project ? p->raw_file : p->caller_path;
        if (vzi_cache_name(from ? from : "", buf, sizeof buf) != 0)
            return -1;
    }
    path_normalize(buf);
    std::string path = buf;
    if (!path_is_absolute(buf)) {
        std::string dir;
        if (p->project) {
            dir = fc_dir_of(fc_project_path(p));
        } else {
            const char *env = os_getenv("VZ_CACHE");
            dir = env ? env : "";
        }
        if (!dir.empty()) {
            path = dir + "/" + path;
            if (str_safecopy(buf, sizeof buf, path.c_str()) != 0)
                return -1;
            path_normalize(buf);
            path = buf;
        }
    }
    out = path;
    return 0;
}

// Takes the overlay's options out of a location's query, items written
// without a value too.
int fc_strip_options(char *url, size_t size)
{
    std::string s = url;
    size_t q = s.find('?');
    if (q == std::string::npos)
        return 0;
    std::string query = s.substr(q + 1), kept;
    for (size_t pos = 0; pos < query.size();) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos)
            end = query.size();
        std::string item = query.substr(pos, end - pos);
        std::string key = item.substr(0, item.find('='));
        bool drop = item.empty();
        for (const char *k : kOverlayOnly)
            drop = drop || key == k;
        if (!drop)
            kept += (kept.empty() ? "" : "&") + item;
        pos = end + 1;
    }
    s = kept.empty() ? s.substr(0, q) : s.substr(0, q + 1) + kept;
    return str_safecopy(url, size, s.c_str()) == 0 ? 0 : -1;
}

struct fc_buf {
    uint8_t *p;
    ~fc_buf() { os_free(p); }
};

bool fc_whole_block(const libfcache_ctx *c, uint64_t j, uint32_t in, uint32_t n)
{
    uint64_t start = j * c->head.block_size;
    uint64_t fill = c->head.file_size - start < c->head.block_size ? c->head.file_size - start : c->head.block_size;
    return in == 0 && n >= fill;
}

int32_t fc_order(const libfcache_ctx *c) { return mem_endian_2_order((uint32_t)c->endian); }

}  // namespace

const vzi_type_ops *libfcache_get_ops(void) { return &g_fcache_ops; }

// ---- head ----

int libfcache_head_parse(const uint8_t *b, libfcache_head *h, int *endian, const char *name, errp_rec *errp)
{
    if (memcmp(b, "VZI1", 4) == 0) {
        *endian = 1;
    } else if (memcmp(b, "VZI0", 4) == 0) {
        *endian = 0;
    } else {
        ERRP_SET(errp, VERR_INVALID_MAGIC, "[%s] invalid magic", name);
        return VERR_INVALID_MAGIC;
    }
    log_dbg(VZI_TAG, "endian=%d\n", *endian);
    int32_t o = mem_endian_2_order((uint32_t)*endian);
    memcpy(h->magic, b, 4);
    h->ver = mem_get_u16(o, b, 4);
    h->ver2 = mem_get_u16(o, b, 6);
    h->sector_size = mem_get_u32(o, b, 8);
    h->block_size = mem_get_u32(o, b, 12);
    h->file_size = mem_get_u64(o, b, 16);
    // Both divide every offset: 0 or odd sizes, or blocks no cache has,
    // would divide by zero or size a huge buffer.
    if (!bd_sector_size_check((int)h->sector_size)) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head: sector size %u", name, h->sector_size);
        return VERR_INVALID_FILE_HEAD;
    }
    uint32_t bs = h->block_size;
    if (bs < h->sector_size || bs > FCACHE_BLOCK_MAX || (bs & (bs - 1)) != 0) {
        ERRP_SET(errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head: block size %u", name, bs);
        return VERR_INVALID_FILE_HEAD;
    }
    return 0;
}

void libfcache_head_build(const libfcache_head *h, int endian, uint8_t *b)
{
    int32_t o = mem_endian_2_order((uint32_t)endian);
    memcpy(b, endian ? "VZI1" : "VZI0", 4);
    mem_set_u16(o, b, 4, h->ver);
    mem_set_u16(o, b, 6, h->ver2);
    mem_set_u32(o, b, 8, h->sector_size);
    mem_set_u32(o, b, 12, h->block_size);
    mem_set_u64(o, b, 16, h->file_size);
}

int libfcache_source_url(const libfcache_param *p, char *out, size_t size)
{
    if (size < URL_BUF_SIZE)
        return -1;
    std::string src = p->raw_file ? p->raw_file : "";
    if (p->project) {
        if (!fc_is_location(src) && !path_is_absolute(src.c_str()))
            src = fc_dir_of(fc_project_path(p)) + "/" + src;
    }
    if (str_safecopy(out, size, src.c_str()) != 0)
        return -1;
    if (p->project && p->extra_opts && p->extra_opts[0] && url_add_query_str(out, p->extra_opts) != 0)
        return -1;
    return fc_strip_options(out, size);
}

// ---- open ----

namespace {

int fc_open_source(libfcache_ctx *c, const libfcache_param *p)
{
    url_buf url, show;
    if (libfcache_source_url(p, url, url.size) != 0) {
        ERRP_SET(p->errp, VERR_INVALID_PARAMETER, "source location too long");
        return -1;
    }
    // Read-only, whatever the overlay's access; the other flags pass.
    uint32_t flags = (p->flags & ~0x3Fu) | OS_O_RDONLY;
    c->src = bd_open2s(url, flags, p->abort, p->errp);
    if (c->src == NULL) {
        log_err(VZI_TAG, "bd_open2s url=%s oflag=0x%x error: %s\n", url_safe_hide_fmt(url, show, show.size), flags,
                errp_msg(p->errp));
        return -1;
    }
    return 0;
}

// A side file of the overlay (the cache, the project beside it) is made by
// it: a link, a device or another user's file at its name is refused
// before anything is written, so nothing is written through it.
int fc_side_file_check(const libfcache_param *p, const char *what, const char *path)
{
    if (os_file_is_own(path) >= 0)
        return 0;
    log_err(VZI_TAG, "%s=[%s] exists and is not a regular file of this user: refused\n", what, path);
    ERRP_SET(p->errp, VERR_ACCESS_DENIED, "%s=[%s] exists and is not a regular file of this user (a link, a device "
             "or another user's file): refused", what, path);
    return -1;
}

int fc_open_file(libfcache_ctx *c, const libfcache_param *p)
{
    os_file_stat st;
    bool exists = os_stat(c->path, &st) == 0;
    if (exists && S_ISDIR(st.mode)) {
        log_err(VZI_TAG, "cache_file=[%s] is_dir\n", c->path);
        ERRP_SET(p->errp, VERR_IS_A_DIRECTORY, "cache_file=[%s] is_dir", c->path);
        return -1;
    }
    if (fc_side_file_check(p, "cache_file", c->path) != 0)
        return -1;
    exists = os_file_is_own(c->path) == 1;
    if (!exists && c->read_only) {
        c->is_new = 1;  // nothing cached: every read comes from the source
        return 0;
    }
    // A link put in its place meanwhile is not followed either.
    int fl = (c->read_only ? PL_O_RDONLY : PL_O_RDWR) | PL_O_NOFOLLOW;
    if (!exists) {
        os_mkdirs_parent(c->path);
        fl |= PL_O_CREAT | PL_O_EXCL;
    }
    os_errno_reset();
    // The copies are the source's bytes: for the owner only, like the source.
    c->file = os_file_open3(c->path, fl, 0600);
    if (c->file == NULL) {
        log2_printf(NULL, LOG_L_ERR | LOG_F_ERRNO, VZI_TAG, __FILE__, __LINE__, __func__,
                    "os_file_open url=%s oflag=0x%x error: ", c->path, (unsigned)fl);
        fc_err_os(p->errp, "open %s failed [%s]", c->path, NULL);
        return -1;
    }
    c->is_new = os_file_size(c->file) <= 0;
    return 0;
}

int fc_read_head(libfcache_ctx *c)
{
    uint8_t b[FCACHE_HEAD_SIZE];
    os_errno_reset();
    ssize_t n = os_file_pread(c->file, b, sizeof b, 0);
    if (n < 0) {
        log2_printf(NULL, LOG_L_ERR | LOG_F_ERRNO, VZI_TAG, __FILE__, __LINE__, __func__, "os_file_pread url=%s error: ",
                    c->path);
        fc_err_os(c->errp, "read [%s] failed [%s]", c->path, NULL);
        return -1;
    }
    if (n < (ssize_t)sizeof b) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head", c->path);
        return -1;
    }
    if (libfcache_head_parse(b, &c->head, &c->endian, c->path, c->errp) != 0)
        return -1;
    uint64_t size = (uint64_t)bd_size(c->src);
    if (c->head.file_size != size) {
        ERRP_SET(c->errp, VERR_VERSION_MISMATCH, "[%s] mismatch file_size", c->path);
        return -1;
    }
    return 0;
}

void fc_new_head(libfcache_ctx *c, const bd_dev_info &info)
{
    memcpy(c->head.magic, "VZI1", 4);
    c->endian = 1;
    c->head.ver = 1;
    c->head.ver2 = 0;
    c->head.sector_size = info.sector_size;
    c->head.block_size = FCACHE_BLOCK_SIZE;
    c->head.file_size = info.size;
}

// The index: allocated for every block, read and checked for a cache on
// disk (a copy must lie behind the index and inside the file).
int fc_load_index(libfcache_ctx *c)
{
    uint64_t bs = c->head.block_size;
    c->blocks = c->head.file_size / bs + (c->head.file_size % bs != 0);
    uint64_t bytes = c->blocks * 8;
    if (bytes > FCACHE_INDEX_MAX || bytes > (uint64_t)SIZE_MAX) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] index of %llu blocks too large", c->path,
                 (unsigned long long)c->blocks);
        return -1;
    }
    c->index = static_cast<uint64_t *>(os_zalloc(bytes ? (size_t)bytes : 8));
    if (c->index == NULL) {
        log_err(VZI_TAG, "malloc blen=%zu alloc failed\n", (size_t)bytes);
        ERRP_SET(c->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    if (c->file == NULL || c->is_new || bytes == 0)
        return 0;
    // Through the platform's allocator: a large index fails as a code, not
    // as an exception.
    fc_buf raw{static_cast<uint8_t *>(os_malloc((size_t)bytes))};
    if (raw.p == NULL) {
        log_err(VZI_TAG, "malloc blen=%zu alloc failed\n", (size_t)bytes);
        ERRP_SET(c->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    os_errno_reset();
    ssize_t n = os_file_pread(c->file, raw.p, (size_t)bytes, FCACHE_HEAD_SIZE);
    if (n < 0) {
        fc_err_os(c->errp, "read [%s] failed [%s]", c->path, NULL);
        return -1;
    }
    if ((uint64_t)n < bytes) {
        ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] invalid head_2", c->path);
        return -1;
    }
    uint64_t fsize = (uint64_t)os_file_size(c->file);
    uint64_t first = FCACHE_HEAD_SIZE + bytes;
    int32_t o = fc_order(c);
    for (uint64_t j = 0; j < c->blocks; j++) {
        uint64_t e = mem_get_u64(o, raw.p, (int32_t)(j * 8));
        if (e != 0 && (e < first || e > fsize || fsize - e < bs)) {
            ERRP_SET(c->errp, VERR_INVALID_FILE_HEAD, "[%s] index entry %llu points outside the copies", c->path,
                     (unsigned long long)j);
            return -1;
        }
        c->index[j] = e;
    }
    return 0;
}

// ---- the source's identity in the project file ----

void fc_id_read(conf_handle *cf, vzi_source_id *id, bool *has)
{
    const char *s = conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "raw_size", CONF_NOT_EXIST_VAL);
    *has = strcmp(s, CONF_NOT_EXIST_VAL) != 0;
    if (!*has)
        return;
    memset(id, 0, sizeof *id);
    id->size = strtoull(s, NULL, 10);
    str_safecopy_trunc(id->id, sizeof id->id, conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "raw_id", ""));
    id->dev = strtoull(conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "raw_dev", "0"), NULL, 10);
    id->ino = strtoull(conf_get_str(cf, VZI_TYPE_CACHE_WFILE, "raw_ino", "0"), NULL, 10);
}

bool fc_id_same(const vzi_source_id &a, const vzi_source_id &b)
{
    return strcmp(a.id, b.id) == 0 && a.size == b.size && a.dev == b.dev && a.ino == b.ino;
}

// A cache with copies in it serves only the source it was made over.
int fc_check_identity(libfcache_ctx *c, const std::string &proj, const vzi_source_id &now)
{
    conf_handle *cf = proj.empty() || os_file_exist(proj.c_str()) != 1 ? NULL : conf_load(proj.c_str());
    vzi_source_id was;
    bool has = false;
    if (cf) {
        fc_id_read(cf, &was, &has);
        conf_close(cf);
    }
    if (!has) {
        log_warn(VZI_TAG, "cache [%s] records no source: not checked\n", c->path);
        return 0;
    }
    if (!fc_id_same(was, now)) {
        log_err(VZI_TAG, "cache [%s] was made over [%s] size=%llu, not [%s] size=%llu\n", c->path, was.id,
                (unsigned long long)was.size, now.id, (unsigned long long)now.size);
        ERRP_SET(c->errp, VERR_VERSION_MISMATCH, "cache [%s] belongs to another source [%s]", c->path, was.id);
        return -1;
    }
    return 0;
}

// URL form: the project beside the cache, so the overlay can be opened by
// its name later. Never with a secret in it.
void fc_write_project(libfcache_ctx *c, const libfcache_param *p, const std::string &proj, const vzi_source_id &id)
{
    url_buf src;
    int dropped = 0;
    if (vzi_proj_source(p->caller_path, src, src.size, &dropped) != 0) {
        log_err(VZI_TAG, "vzi_create_wcache_proj error: source location too long\n");
        return;
    }
    if (dropped)
        log_warn(VZI_TAG, "project [%s] holds no password or key: give them again when it is opened\n", proj.c_str());
    // A relative path would be taken relative to the project's folder.
    if (!fc_is_location(src.get()) && !path_is_absolute(src)) {
        url_buf full;
        if (path_get_full_posix(src, NULL, full, full.size) == NULL ||
            str_safecopy(src, src.size, full) != 0) {
            log_err(VZI_TAG, "vzi_create_wcache_proj error: source location too long\n");
            return;
        }
    }
    if (vzi_create_wcache_proj(proj.c_str(), src, c->path, &id) != 0)
        log2_printf(NULL, LOG_L_ERR | LOG_F_ERRNO, VZI_TAG, __FILE__, __LINE__, __func__,
                    "vzi_create_wcache_proj error: ");
}

// Project form: a new cache records its source in the project.
void fc_record_identity(const std::string &proj, const vzi_source_id &id)
{
    conf_handle *cf = conf_load(proj.c_str());
    if (cf == NULL)
        return;
    vzi_source_id was;
    bool has = false;
    fc_id_read(cf, &was, &has);
    if (!has) {
        conf_set_str(cf, VZI_TYPE_CACHE_WFILE, "raw_id", id.id);
        conf_set_str(cf, VZI_TYPE_CACHE_WFILE, "raw_size", std::to_string(id.size).c_str());
        conf_set_str(cf, VZI_TYPE_CACHE_WFILE, "raw_dev", std::to_string(id.dev).c_str());
        conf_set_str(cf, VZI_TYPE_CACHE_WFILE, "raw_ino", std::to_string(id.ino).c_str());
        if (conf_save(cf) != 0)
            log_warn(VZI_TAG, "project [%s]: the source's identity could not be recorded\n", proj.c_str());
    }
    conf_close(cf);
}

int fc_identity(libfcache_ctx *c, const libfcache_param *p)
{
    if (c->memory)
        return 0;
    url_buf url;
    vzi_source_id id;
    if (libfcache_source_url(p, url, url.size) != 0 || vzi_source_identity(url, c->src, &id) != 0) {
        ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "source location too long");
        return -1;
    }
    std::string proj = p->project ? fc_project_path(p) : fc_project_beside(c->path);
    if (!c->is_new && fc_check_identity(c, proj, id) != 0)
        return -1;
    // A read-only open changes nothing on disk.
    if (c->read_only)
        return 0;
    if (p->project == NULL)
        fc_write_project(c, p, proj, id);
    else if (c->is_new)
        fc_record_identity(proj, id);
    return 0;
}

int fc_open_steps(libfcache_ctx *c, const libfcache_param *p)
{
    if (fc_open_source(c, p) != 0)
        return -1;
    bd_dev_info info;
    if (bd_info(c->src, &info) < 0) {
        bd_last_vperror(c->src, c->errp);
        return -1;
    }
    std::string path;
    if (fc_cache_path(p, path) != 0 || str_safecopy(c->path, sizeof c->path, path.c_str()) != 0) {
        if (c->errp->code == 0)
            ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "cache path too long");
        return -1;
    }
    c->memory = strcmp(p->cache_file ? p->cache_file : "", "memory") == 0;
    // The project written beside the cache must have its place free too.
    if (!c->memory && !c->read_only && p->project == NULL &&
        fc_side_file_check(p, "project", fc_project_beside(c->path).c_str()) != 0)
        return -1;
    if (c->memory)
        c->is_new = 1;
    else if (fc_open_file(c, p) != 0)
        return -1;
    if (c->is_new)
        fc_new_head(c, info);
    else if (fc_read_head(c) != 0)
        return -1;
    if (fc_load_index(c) != 0)
        return -1;
    // The fill of a block copy (file mode) and the sectors around a piece
    // of the source that ends inside one (both modes).
    c->block_buf = static_cast<uint8_t *>(os_zalloc(c->head.block_size));
    if (c->block_buf == NULL) {
        ERRP_SET(c->errp, VERR_NO_MEMORY, NULL);
        return -1;
    }
    return fc_identity(c, p);
}

}  // namespace

void *libfcache_open(const libfcache_param *p)
{
    log_dbg(VZI_TAG, "==>\n");
    auto *c = static_cast<libfcache_ctx *>(os_zalloc(sizeof(libfcache_ctx)));
    if (c == NULL) {
        ERRP_SET(p->errp, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    c->errp = p->errp;
    c->endian = -1;
    c->read_only = !(p->flags & (OS_O_WRONLY | OS_O_RDWR));
    if (fc_open_steps(c, p) != 0) {
        libfcache_close(c);
        return NULL;
    }
    // Copies cannot be kept through a read-only open: no read caching then.
    c->cache_read = p->wcache_read != 0 && !c->read_only;
    c->read_limit = p->wcache_max_size;
    log_dbg(VZI_TAG, "cache_read=%d block_size=%d", c->cache_read, (int)c->head.block_size);
    return c;
}

int libfcache_close(void *h)
{
    log_dbg(VZI_TAG, "==>\n");
    auto *c = static_cast<libfcache_ctx *>(h);
    if (c == NULL)
        return 0;
    if (c->src)
        bd_close(c->src);
    if (c->file)
        os_file_close(c->file);
    if (c->memory && c->index)
        for (uint64_t j = 0; j < c->blocks; j++)
            os_free(reinterpret_cast<void *>((uintptr_t)c->index[j]));
    os_free(c->index);
    os_free(c->block_buf);
    os_free(c);
    return 0;
}

int64_t libfcache_fsize(void *h) { return (int64_t) static_cast<libfcache_ctx *>(h)->head.file_size; }

int libfcache_sector_size(void *h) { return (int)static_cast<libfcache_ctx *>(h)->head.sector_size; }

// ---- I/O ----

namespace {

// Any byte range of the blocks: the overlay stands for a file, and every
// block is copied whole, so a write of a few bytes lands as on the file.
bool fc_range_ok(libfcache_ctx *c, uint32_t len, int64_t off)
{
    if (off < 0 || (uint64_t)off + len > c->blocks * (uint64_t)c->head.block_size) {
        ERRP_SET(c->errp, VERR_INVALID_PARAMETER, "offset=%lld len=%u beyond the %llu bytes of the overlay",
                 (long long)off, len, (unsigned long long)c->head.file_size);
        return false;
    }
    return true;
}

// Calls piece(block, offset in it, bytes done, piece length) for each block
// the range touches; a non-zero result stops the walk and is returned.
template <typename Piece>
int fc_walk(const libfcache_ctx *c, int64_t off, uint32_t len, Piece piece)
{
    uint32_t bs = c->head.block_size;
    for (uint32_t done = 0; done < len;) {
        uint64_t at = (uint64_t)off + done;
        uint32_t in = (uint32_t)(at % bs);
        uint32_t n = bs - in < len - done ? bs - in : len - done;
        int r = piece(at / bs, in, done, n);
        if (r != 0)
            return r;
        done += n;
    }
    return 0;
}

int fc_disk_full(libfcache_ctx *c, const char *what)
{
    log2_printf(NULL, LOG_L_ERR | LOG_F_ERRNO, VZI_TAG, __FILE__, __LINE__, __func__, "%s", what);
    ERRP_SET(c->errp, VERR_DISK_FULL, "[%s] %s", c->path, what);
    return -1;
}

int fc_write_all(libfcache_ctx *c, const void *buf, size_t len, int64_t off)
{
    os_errno_reset();
    ssize_t n = os_file_pwrit(c->file, buf, len, off);
    return n == (ssize_t)len ? 0 : fc_disk_full(c, "pwrit error: ");
}

int fc_write_head(libfcache_ctx *c)
{
    uint8_t b[FCACHE_HEAD_SIZE];
    libfcache_head_build(&c->head, c->endian, b);
    if (fc_write_all(c, b, sizeof b, 0) != 0)
        return -1;
    size_t bytes = (size_t)(c->blocks * 8);
    fc_buf idx{static_cast<uint8_t *>(os_zalloc(bytes ? bytes : 8))};
    if (idx.p == NULL)
        return fc_disk_full(c, "index buffer: ");
    int32_t o = fc_order(c);
    for (uint64_t j = 0; j < c->blocks; j++)
        mem_set_u64(o, idx.p, (int32_t)(j * 8), c->index[j]);
    if (bytes && fc_write_all(c, idx.p, bytes, FCACHE_HEAD_SIZE) != 0)
        return -1;
    c->is_new = 0;
    return 0;
}

// n source bytes at at (inside one block), read as the source reads them:
// whole sectors, or up to its end. A piece that starts or ends inside a
// sector is read through the block buffer with the sectors around it, for
// sources that take nothing else (a disk opened for direct I/O).
int fc_read_source(libfcache_ctx *c, uint8_t *buf, uint32_t n, uint64_t at)
{
    uint64_t ss = c->head.sector_size, size = c->head.file_size;
    uint64_t end = at + n;
    if (at % ss == 0 && (end % ss == 0 || end == size)) {
        if (bd_pread(c->src, buf, n, (int64_t)at) != (int)n) {
            bd_last_vperror(c->src, c->errp);
            return -1;
        }
        return 0;
    }
    uint64_t from = at - at % ss;
    uint64_t to = end % ss ? end + (ss - end % ss) : end;
    if (to > size && end <= size)
        to = size;
    auto want = (uint32_t)(to - from);
    if (bd_pread(c->src, c->block_buf, want, (int64_t)from) != (int)want) {
        bd_last_vperror(c->src, c->errp);
        return -1;
    }
    memcpy(buf, c->block_buf + (at - from), n);
    return 0;
}

// Reads the source's bytes of block j (those below its size) into buf.
int fc_fill_from_source(libfcache_ctx *c, uint64_t j, uint8_t *buf)
{
    uint64_t start = j * c->head.block_size;
    uint64_t n = c->head.file_size - start < c->head.block_size ? c->head.file_size - start : c->head.block_size;
    memset(buf + n, 0, c->head.block_size - n);
    if (bd_pread(c->src, buf, (uint32_t)n, (int64_t)start) != (int)n) {
        bd_last_vperror(c->src, c->errp);
        return -1;
    }
    return (int)n;
}

// Makes room for a copy of block j and fills it from the source: *slot is
// its file position (or address). A write that covers the whole block
// needs nothing of the source, so a damaged source block can be written.
int fc_make_copy(libfcache_ctx *c, uint64_t j, bool whole, uint64_t *slot)
{
    uint32_t bs = c->head.block_size;
    if (c->memory) {
        auto *m = static_cast<uint8_t *>(os_zalloc(bs));
        if (m == NULL) {
            log_err(VZI_TAG, "malloc %d failed\n", (int)bs);
            ERRP_SET(c->errp, VERR_DISK_FULL, NULL);
            return -1;
        }
        if (!whole && fc_fill_from_source(c, j, m) < 0) {
            os_free(m);
            return -1;
        }
        *slot = (uint64_t)(uintptr_t)m;
        return 0;
    }
    int64_t pos = os_file_size(c->file);
    os_errno_reset();
    if (pos < 0 || !os_file_ftruncate(c->file, pos + bs))
        return fc_disk_full(c, "ftruncate error: ");
    if (!whole) {
        int n = fc_fill_from_source(c, j, c->block_buf);
        if (n < 0 || fc_write_all(c, c->block_buf, (size_t)n, pos) != 0)
            return -1;
    }
    *slot = (uint64_t)pos;
    return 0;
}

int fc_write_piece(libfcache_ctx *c, uint64_t slot, uint32_t in, const uint8_t *p, uint32_t n)
{
    if (c->memory) {
        memcpy(reinterpret_cast<uint8_t *>((uintptr_t)slot) + in, p, n);
        return 0;
    }
    return fc_write_all(c, p, n, (int64_t)(slot + in));
}

int fc_write_entry(libfcache_ctx *c, uint64_t j)
{
    if (c->memory)
        return 0;
    uint8_t e[8];
    mem_set_u64(fc_order(c), e, 0, c->index[j]);
    return fc_write_all(c, e, sizeof e, (int64_t)(FCACHE_HEAD_SIZE + j * 8));
}

// One block's piece of a write; a block gets its index entry only once its
// copy holds what it must.
int fc_write_block(libfcache_ctx *c, uint64_t j, uint32_t in, const uint8_t *p, uint32_t n)
{
    if (c->index[j] != 0)
        return fc_write_piece(c, c->index[j], in, p, n) == 0 ? fc_write_entry(c, j) : -1;
    uint64_t slot = 0;
    bool whole = fc_whole_block(c, j, in, n);
    if (fc_make_copy(c, j, whole, &slot) != 0)
        return -1;
    if (!whole)
        c->index[j] = slot;  // the source's bytes: a valid copy already
    if (fc_write_piece(c, slot, in, p, n) != 0) {
        if (c->memory && whole)
            os_free(reinterpret_cast<void *>((uintptr_t)slot));
        return -1;
    }
    c->index[j] = slot;
    return fc_write_entry(c, j);
}

}  // namespace

int libfcache_pwrite(void *h, const void *buf, uint32_t len, int64_t off)
{
    auto *c = static_cast<libfcache_ctx *>(h);
    if (c->read_only) {
        ERRP_SET(c->errp, VERR_WRITE_PROTECT, "[%s] overlay opened read-only", c->path);
        return -1;
    }
    if (!fc_range_ok(c, len, off))
        return -1;
    if (c->file && c->is_new && fc_write_head(c) != 0)
        return -1;
    auto *p = static_cast<const uint8_t *>(buf);
    int r = fc_walk(c, off, len, [&](uint64_t j, uint32_t in, uint32_t done, uint32_t n) {
        return fc_write_block(c, j, in, p + done, n) != 0 ? -1 : 0;
    });
    return r != 0 ? r : (int)len;
}

int libfcache_pread(void *h, void *buf, uint32_t len, int64_t off)
{
    auto *c = static_cast<libfcache_ctx *>(h);
    if (!fc_range_ok(c, len, off))
        return -1;
    auto *p = static_cast<uint8_t *>(buf);
    const char *fn = __func__;
    int res = fc_walk(c, off, len, [&](uint64_t j, uint32_t in, uint32_t done, uint32_t n) {
        uint64_t at = (uint64_t)off + done;
        if (c->index[j] != 0 && c->memory) {
            memcpy(p + done, reinterpret_cast<uint8_t *>((uintptr_t)c->index[j]) + in, n);
        } else if (c->index[j] != 0) {
            os_errno_reset();
            ssize_t r = os_file_pread(c->file, p + done, n, (int64_t)(c->index[j] + in));
            if (r != (ssize_t)n) {
                log2_printf(NULL, LOG_L_ERR | LOG_F_ERRNO, VZI_TAG, __FILE__, __LINE__, fn,
                            "pread offset=%llilen=%d rlen=%d  error: ", (long long)(c->index[j] + in), (int)n, (int)r);
                ERRP_SET(c->errp, VERR_IO_NO_DEVICE, NULL);
                return -1;
            }
        } else {
            if (fc_read_source(c, p + done, n, at) != 0)
                return -1;
            if (c->cache_read && (c->read_limit == 0 || c->read_cached < c->read_limit)) {
                // A failed copy costs the cache, not the read.
                errp_rec keep = *c->errp;
                if (libfcache_pwrite(c, p + done, n, (int64_t)at) == (int)n)
                    c->read_cached += n;
                else
                    *c->errp = keep;
            }
        }
        return 0;
    });
    return res != 0 ? res : (int)len;
}

int libfcache_sync(void *h)
{
    auto *c = static_cast<libfcache_ctx *>(h);
    if (c->file == NULL)
        return 0;
    if (!os_file_fsync(c->file)) {
        fc_err_os(c->errp, "fsync [%s] failed [%s]", c->path, NULL);
        return -1;
    }
    return 0;
}
