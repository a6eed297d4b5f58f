#pragma once
// The write-cache overlay ("vzi"): any source the block layer opens can be
// written without changing it. Written blocks go to a cache file (or to
// memory) and are read back from there; every other block comes from the
// source. Named by the option "wcache" on the source's URL (a cache file,
// empty for a default name, or "memory"), or by a ".vzi" project file. The
// overlay is a block driver through the plug-in frame. A cipher ("alg",
// "key") acts on the overlay device as a whole, never on its source too.
#include <stddef.h>
#include <stdint.h>

#include "libblock/block.h"

#define VZI_TAG "vzi"
#define VZI_TYPE_CACHE_WFILE "cache_wfile"

// What the overlay type's open receives.
typedef struct libfcache_param {
    const char *raw_file;     // the source as named (URL form: the whole URL)
    const char *caller_path;  // URL form: the path the caller opened
    const char *cache_file;   // may be empty, or "memory"
    const char *project;      // project form: the project's URL
    const char *extra_opts;   // project form: the project URL's query
    uint32_t flags;
    uint64_t wcache_max_size;  // read caching stops here; 0: no limit
    int wcache_read;
    struct net_abort *abort;
    errp_rec *errp;
} libfcache_param;

typedef struct vzi_type_ops {
    const char *name;
    void *(*open)(const libfcache_param *param);
    int (*close)(void *h);
    int64_t (*fsize)(void *h);
    int (*sector_size)(void *h);
    int (*pread)(void *h, void *buf, uint32_t len, int64_t off);
    int (*pwrite)(void *h, const void *buf, uint32_t len, int64_t off);
    int (*sync)(void *h);
} vzi_type_ops;

typedef struct vzi_handle {
    const vzi_type_ops *type;
    void *h;
} vzi_handle;

// Where a cache came from, recorded in its project file so that a cache is
// never served over another source (two names whose default cache names
// collide, a project edited to name another source).
typedef struct vzi_source_id {
    char id[4096];  // a local file's full path, else the location without password or options
    uint64_t size;
    uint64_t dev;  // files only, else 0
    uint64_t ino;
} vzi_source_id;

bd_drv *bdrv_vzi_get(void);
void bdrv_vzi_exit(void);
int bdrv_vzi_probe(const char *url, uint32_t flags, void *opaque);
int bdrv_vzi_probe_ext(const char *url);
// 1 when the location asks for a write cache ("wcache", with or without a value).
int vzi_url_has_wcache(const char *url);

void *vzi_open(const char *url, uint32_t flags, struct net_abort *abort, errp_rec *errp, const char *caller_path);
int vzi_close(void *h);
int64_t vzi_fsize(void *h);
int vzi_sector_size(void *h);
int vzi_pread(void *h, void *buf, uint32_t len, int64_t off);
int vzi_pwrite(void *h, const void *buf, uint32_t len, int64_t off);
int vzi_sync(void *h);

// "%x.cache" of the CRC-32 of text; 0, or -1 when it does not fit.
int vzi_cache_name(const char *text, char *out, size_t size);
// The project text of a source and its cache (the cache as its bare name
// when both lie in one folder), with the source's identity when id is set;
// written 0600. The source must hold no secret: see vzi_proj_source.
int vzi_create_wcache_proj(const char *proj_path, const char *source, const char *cache_path,
                           const vzi_source_id *id);
// The source as a project file may keep it: no "flags", "wcache", cipher
// or other secret options, no password. 0, or -1 when it does not fit.
// *dropped is set when a secret was left out.
int vzi_proj_source(const char *source, char *out, size_t size, int *dropped);
// The identity of an open source named by url.
int vzi_source_identity(const char *url, bd_dev *src, vzi_source_id *id);
