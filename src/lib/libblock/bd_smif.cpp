// The image driver over the format tables. Reads go straight to the
// library; an EWF output goes through the chunk pipeline, in order only,
// and is finished (digests stored, metadata written) at the end of the copy
// so that a failure there fails the copy.
#include "libblock/bd_smif.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "libblock/bd_ewfw.h"
#include "libblock/bd_smif2.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_path.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"

#define BD_TAG "block2"

namespace {

struct smif_state {
    void *handle;
    const smif_ops *ops;
    uint32_t flags;
    ewfw *writer;   // an EWF image being written
    bool finished;  // its digests and metadata are written
    // A set with segments missing or corrupt: each chunk is asked for as
    // stored before it is read (probed marks those asked for).
    uint8_t *probed;
    uint8_t *chunk_buf;
    uint32_t chunk;
};

bd_drv g_smif_drv = {
    BD_DRV_SMIF, NULL, "smif", NULL, 0, bdrv_smif_probe, bdrv_smif_open, bdrv_smif_close,
    bdrv_smif_read, NULL, bdrv_smif_write, NULL, bdrv_smif_size, bdrv_smif_ioctl,
    BD_DRV_CAP_READ_AHEAD | BD_DRV_CAP_LOCAL_IMAGE,
};

// qcow images are read by the qcow driver, which checks what libqcow did not.
const char SMIF_PROBE_LIST[] = "*.000|*.001|*.vmdk|*.vhd|*.vhdx|*.s01|*.e01|*.ex01|*.l01|*.lx01";
const char SMIF_DASHES[] = "--------------------------------------------";

// URL option -> libewf header value.
struct smif_header_opt {
    const char *opt;
    const char *id;
};
constexpr smif_header_opt SMIF_HEADERS[] = {
    {"case_number", "case_number"},
    {"evidence_number", "evidence_number"},
    {"description", "description"},
    {"examiner", "examiner_name"},
    {"ewf_notes", "notes"},
    {"acquiry_os_ver", "acquiry_operating_system"},
    {"acquiry_soft_ver", "acquiry_software_version"},
};

bool smif_is_write(uint32_t flags) { return (flags & (OS_O_WRONLY | OS_O_RDWR)) != 0; }

// Fills the device's record with the library's last message and logs the
// whole backtrace; frees the error object.
void smif_lib_fail(bd_dev *dev, const smif_ops *ops, void **err, const char *step)
{
    char bt[8192], text[4096];
    smif_err_text(ops, *err, bt, sizeof bt, 1);
    smif_err_text(ops, *err, text, sizeof text, 0);
    if (step)
        log_dbg(BD_TAG, "%s", step);
    log_err(BD_TAG, "%s\n", SMIF_DASHES);
    log_err(BD_TAG, "%s", bt);
    log_err(BD_TAG, "%s\n", SMIF_DASHES);
    const char *msg = smif_skip_prefix(text);
    while (*msg == ' ')
        msg++;
    if (*msg == '\0')
        msg = step ? step : "image library call failed";
    ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "%s", msg);
    smif_err_free(ops, err);
}

int smif_close_state(smif_state *st);

// Stores a digest under its name; 0 or -1 with the library's text.
int smif_store_hash(smif_state *st, const char *name, const uint8_t *bin, size_t n, char *why, size_t why_size)
{
    char hex[64];
    str_bin_encode_hex(bin, (ssize_t)n, hex, sizeof hex);
    void *err = NULL;
    if (st->ops->set_utf8_hash_value(st->handle, name, strlen(name), hex, 2 * n, &err) == 1)
        return 0;
    char text[4096];
    smif_err_text(st->ops, err, text, sizeof text, 0);
    snprintf(why, why_size, "set hash %s failed: %s", name, smif_skip_prefix(text));
    log_err(BD_TAG, "%s\n", why);
    smif_err_free(st->ops, &err);
    return -1;
}

// Writes the rest of the data, stores both digests and lets the library
// write its closing metadata. 0, or -1 with the reason in why.
int smif_ewf_finish(smif_state *st, char *why, size_t why_size)
{
    st->finished = true;
    uint8_t md5[16], sha1[20];
    uint64_t stored = 0;
    uint32_t pad = 0;
    errp_rec e = {};
    if (ewfw_finish(st->writer, md5, sha1, &stored, &pad, &e) != 0) {
        // A digest over chunks the image lacks would lie: store none.
        snprintf(why, why_size, "%s", errp_msg(&e));
        return -1;
    }
    // The user must learn that the image's digests are not those of the
    // source: shown like an error, though the image is sound.
    if (pad)
        log_err(BD_TAG, "EWF holds whole sectors: %u zero bytes follow the %lld bytes written; the stored MD5 and "
                "SHA-1 cover them\n", pad, (long long)(stored - pad));
    if (smif_store_hash(st, "MD5", md5, sizeof md5, why, why_size) != 0 ||
        smif_store_hash(st, "SHA1", sha1, sizeof sha1, why, why_size) != 0)
        return -1;
    void *err = NULL;
    if (st->ops->write_finalize(st->handle, &err) < 0) {
        char text[4096];
        smif_err_text(st->ops, err, text, sizeof text, 0);
        snprintf(why, why_size, "finishing the image failed: %s", smif_skip_prefix(text));
        log_err(BD_TAG, "%s\n", why);
        smif_err_free(st->ops, &err);
        return -1;
    }
    log_dbg(BD_TAG, "image finished: %llu bytes\n", (unsigned long long)stored);
    return 0;
}

int smif_close_state(smif_state *st)
{
    if (st == NULL)
        return 0;
    int r = 0;
    if (st->writer && !st->finished) {
        char why[ERRP_MSG_SIZE];
        if (smif_ewf_finish(st, why, sizeof why) != 0)
            r = -1;
    }
    if (st->handle) {
        void *err = NULL;
        if (st->ops->close(st->handle, &err) != 0) {
            char bt[8192];
            log_err(BD_TAG, "%s\n", smif_err_text(st->ops, err, bt, sizeof bt, 1));
            r = -1;
        }
        smif_err_free(st->ops, &err);
        st->ops->handle_free(&st->handle, &err);
        smif_err_free(st->ops, &err);
    }
    ewfw_free(st->writer);
    os_free(st->probed);
    os_free(st->chunk_buf);
    os_free(st);
    return r;
}

// Opens the segment list the library's glob finds for path.
int smif_open_glob(bd_dev *dev, smif_state *st, const char *path)
{
    const smif_ops *o = st->ops;
    char **names = NULL;
    int count = 0;
    void *err = NULL;
    int r = o->kind == SMIF_KIND_EWF ? o->glob_ewf(path, strlen(path), 0, &names, &count, &err)
                                     : o->glob_smraw(path, strlen(path), &names, &count, &err);
    if (r != 1) {
        smif_lib_fail(dev, o, &err, o->kind == SMIF_KIND_EWF ? "ewf_glob failed\n" : "smraw_glob failed\n");
        return -1;
    }
    r = o->open_list(st->handle, names, count, SMIF_ACCESS_READ, &err);
    if (r != 1)
        smif_lib_fail(dev, o, &err, "handle_glob_open failed\n");
    void *gerr = NULL;
    o->glob_free(names, count, &gerr);
    smif_err_free(o, &gerr);
    return r == 1 ? 0 : -1;
}

// The segments of an image that lies at base + ".E01" or at the path given.
void smif_ewf_existing(const smif_ops *o, const char *path, const char *base, char *found, size_t size)
{
    found[0] = '\0';
    char first[4096 + 8];
    snprintf(first, sizeof first, "%s.E01", base);
    if (os_file_exist(path) == 1)
        str_safecopy(found, size, path);
    else if (os_file_exist(first) == 1)
        str_safecopy(found, size, first);
    (void)o;
}

// A new image replaces an old one only when the open truncates: removing
// the data of a copy that is being continued would lose it for good.
int smif_ewf_clear_old(bd_dev *dev, smif_state *st, const char *path, const char *base)
{
    const smif_ops *o = st->ops;
    char old[4096];
    smif_ewf_existing(o, path, base, old, sizeof old);
    if (old[0] == '\0')
        return 0;
    if (!(st->flags & OS_O_TRUNC)) {
        ERRP_SET(&dev->last_err, VERR_ALREADY_EXISTS,
                 "an image is already at [%s]: EWF images are written whole and never continued", old);
        return -1;
    }
    char **names = NULL;
    int count = 0;
    void *err = NULL;
    if (o->glob_ewf(old, strlen(old), 0, &names, &count, &err) == 1) {
        for (int i = 0; i < count; i++) {
            log_dbg(BD_TAG, "remove old segment [%s]\n", names[i]);
            os_remove(names[i]);
        }
        o->glob_free(names, count, &err);
    }
    smif_err_free(o, &err);
    if (os_file_exist(old) == 1 && os_remove(old) != 0) {
        char text[256];
        ERRP_SET(&dev->last_err, os_verr_get(errno), "remove [%s] failed: %s", old,
                 os_errno_str_r(errno, text, sizeof text));
        return -1;
    }
    return 0;
}

// "pack_level": 0 none, 1 fast, 2 best; anything else refuses the open.
int smif_pack_level(bd_dev *dev, const char *url, int *level)
{
    char val[URL_FIELD_SIZE];
    url_get_query(url, "pack_level", "0", val, sizeof val);
    char *end = NULL;
    errno = 0;
    long v = strtol(val, &end, 10);
    if (val[0] == '\0' || *end != '\0' || errno != 0 || v < 0 || v > 2) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "url param %s=%s invalid", "pack_level", val);
        return -1;
    }
    *level = (int)v;
    return 0;
}

int smif_ewf_headers(bd_dev *dev, smif_state *st, const char *url)
{
    for (const smif_header_opt &h : SMIF_HEADERS) {
        char val[URL_BUF_SIZE];
        url_get_query(url, h.opt, "", val, sizeof val);
        if (val[0] == '\0')
            continue;
        void *err = NULL;
        if (st->ops->set_utf8_header_value(st->handle, h.id, strlen(h.id), val, strlen(val), &err) != 1) {
            smif_lib_fail(dev, st->ops, &err, NULL);
            char msg[ERRP_MSG_SIZE];
            snprintf(msg, sizeof msg, "set header value %s failed: %s", h.id, errp_msg(&dev->last_err));
            ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "%s", msg);
            return -1;
        }
    }
    return 0;
}

// The writer's set-up after the library opened the new image.
int smif_ewf_writer_setup(bd_dev *dev, smif_state *st, const char *url)
{
    const smif_ops *o = st->ops;
    void *err = NULL;
    if (o->set_format(st->handle, SMIF_EWF_FORMAT_ENCASE6, &err) != 1) {
        smif_lib_fail(dev, o, &err, NULL);
        return -1;
    }
    uint32_t ss = bd_sector_size_check(dev->sector_size) ? (uint32_t)dev->sector_size : 512;
    if (o->set_bytes_per_sector(st->handle, ss, &err) != 1) {
        smif_lib_fail(dev, o, &err, "set_bytes_per_sector failed\n");
        return -1;
    }
    dev->sector_size = (int32_t)ss;
    if (o->set_maximum_segment_size(st->handle, 0, &err) != 1) {
        smif_lib_fail(dev, o, &err, "ewf_set_maximum_segment_size failed\n");
        return -1;
    }
    int level = 0;
    if (smif_pack_level(dev, url, &level) != 0)
        return -1;
    if (o->set_compression_values(st->handle, (int8_t)level, 1, &err) != 1) {
        smif_lib_fail(dev, o, &err, NULL);
        return -1;
    }
    if (smif_ewf_headers(dev, st, url) != 0)
        return -1;
    uint32_t chunk = 0;
    if (o->get_chunk_size(st->handle, &chunk, &err) != 1) {
        smif_lib_fail(dev, o, &err, NULL);
        return -1;
    }
    st->writer = ewfw_new(o, st->handle, chunk, ss, level, &dev->last_err);
    if (st->writer == NULL)
        return -1;
    dev->size = 0;
    log_dbg(BD_TAG, "fsize=%lld ###\n", (long long)url_get_query_i64(url, "fsize", 0));
    return 0;
}

int smif_open_ewf_write(bd_dev *dev, smif_state *st, const char *path, const char *url)
{
    if (st->flags & OS_O_APPEND) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "This format does not support resume");
        return -1;
    }
    if (!(st->flags & OS_O_CREAT)) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only supports creating and writing files");
        return -1;
    }
    char base[4096];
    if (str_safecopy(base, sizeof base, path) != 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "path too long");
        return -1;
    }
    path_cut_ext(base);
    if (smif_ewf_clear_old(dev, st, path, base) != 0)
        return -1;
    void *err = NULL;
    char *names[1] = {base};
    if (st->ops->open_list(st->handle, names, 1, SMIF_ACCESS_WRITE, &err) != 1) {
        smif_lib_fail(dev, st->ops, &err, "handle_glob_open failed\n");
        return -1;
    }
    return smif_ewf_writer_setup(dev, st, url);
}

int smif_probe_setup(bd_dev *dev, smif_state *st)
{
    const smif_ops *o = st->ops;
    if (o->get_chunk_size == NULL || o->read_chunk == NULL || o->seek_offset == NULL ||
        o->append_checksum_error == NULL)
        return 0;
    void *err = NULL;
    uint32_t chunk = 0;
    if (o->get_chunk_size(st->handle, &chunk, &err) != 1 || chunk == 0 || dev->sector_size <= 0 ||
        chunk % (uint32_t)dev->sector_size != 0) {
        smif_lib_fail(dev, o, &err, "get_chunk_size failed\n");
        return -1;
    }
    uint64_t chunks = ((uint64_t)dev->size + chunk - 1) / chunk;
    st->probed = static_cast<uint8_t *>(os_zalloc((size_t)(chunks / 8 + 1)));
    // A stored chunk may be a little larger than its data, packed.
    st->chunk_buf = static_cast<uint8_t *>(os_malloc((size_t)chunk * 2 + 64));
    if (st->probed == NULL || st->chunk_buf == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return -1;
    }
    st->chunk = chunk;
    return 0;
}

uint64_t smif_le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The section chain of an EWF segment (EWF-E01, SMART, L01) stays inside
// its file: a section's size or next offset beyond the file's end is
// refused here, since the library sizes its buffers from them unchecked.
// Other layouts and short files are the library's to judge.
bool smif_ewf_sections_fit(const char *path)
{
    static const uint8_t k_evf[8] = {'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    static const uint8_t k_lvf[8] = {'L', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00};
    struct closer {
        void operator()(os_file *f) const { os_file_close(f); }
    };
    std::unique_ptr<os_file, closer> f(os_file_open(path, OS_O_RDONLY));
    if (!f)
        return true;
    const int64_t fsize = os_file_size(f.get());
    uint8_t d[76];
    if (fsize < 13 + 76 || os_file_pread_full(f.get(), d, 8, 0) != 8 || (memcmp(d, k_evf, 8) && memcmp(d, k_lvf, 8)))
        return true;
    const uint64_t end = (uint64_t)fsize;
    uint64_t at = 13;
    for (int n = 0; n < 1000000 && at + 76 <= end; n++) {
        if (os_file_pread_full(f.get(), d, sizeof d, (int64_t)at) != (ssize_t)sizeof d)
            return true;
        const uint64_t next = smif_le64(d + 16), size = smif_le64(d + 24);
        if (size > end - at || next > end)
            return false;
        if (next == at || !memcmp(d, "done", 5) || !memcmp(d, "next", 5))
            return true;
        if (next < at)
            return false;
        at = next;
    }
    return true;
}

int smif_open_read(bd_dev *dev, smif_state *st, const char *path)
{
    const smif_ops *o = st->ops;
    void *err = NULL;
    if (o->kind == SMIF_KIND_EWF && !smif_ewf_sections_fit(path)) {
        ERRP_SET(&dev->last_err, VERR_INVALID_FILE_HEAD, "[%s]: a section reaches past the end of the file", path);
        return -1;
    }
    if (o->kind == SMIF_KIND_EWF || o->kind == SMIF_KIND_SMRAW) {
        if (smif_open_glob(dev, st, path) != 0)
            return -1;
    } else if (o->open(st->handle, path, SMIF_ACCESS_READ, &err) != 1) {
        smif_lib_fail(dev, o, &err, "handle_open failed\n");
        return -1;
    }
    if (o->kind == SMIF_KIND_VMDK && o->open_extent_data_files(st->handle, &err) != 1) {
        smif_lib_fail(dev, o, &err, "handle_openex failed\n");
        return -1;
    }
    uint64_t size = 0;
    if (o->get_media_size(st->handle, &size, &err) != 1) {
        smif_lib_fail(dev, o, &err, "get_msize failed\n");
        return -1;
    }
    if (size > (uint64_t)INT64_MAX) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "media size %llu too large", (unsigned long long)size);
        return -1;
    }
    dev->size = (int64_t)size;
    bool corrupt = o->segment_files_corrupted && o->segment_files_corrupted(st->handle, &err) == 1;
    smif_err_free(o, &err);
    if (o->get_bytes_per_sector) {
        uint32_t bps = 0;
        if (o->get_bytes_per_sector(st->handle, &bps, &err) != 1) {
            smif_lib_fail(dev, o, &err, "get_sector_size failed\n");
            return -1;
        }
        dev->sector_size = (int32_t)bps;
    }
    if (corrupt) {
        log_warn(BD_TAG, "[%s]: segment files missing or corrupt; reads of what they hold fail\n", path);
        if (smif_probe_setup(dev, st) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

bd_drv *bdrv_smif_get(void)
{
    libyal_smif_init();
    return &g_smif_drv;
}

void bdrv_smif_exit(void) {}

int bdrv_smif_probe(const char *url, uint32_t, void *)
{
    char path[URL_BUF_SIZE];
    if (url == NULL || url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof path) != 0)
        return -1;
    return pl_glob_match_list_icase(path, SMIF_PROBE_LIST) ? 0 : -1;
}

void *bdrv_smif_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    char path[URL_BUF_SIZE];
    if (url_get_path(url, path, sizeof path) != 0)
        return NULL;
    path_normalize(path);
    const smif_ops *ops = smif_ops_find(path);
    if (ops == NULL) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "libyal drv init failed\n");
        return NULL;
    }
    uint32_t flags = args->flags;
    bool write = smif_is_write(flags);
    if (ops->kind != SMIF_KIND_EWF && (flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    if (ops->kind == SMIF_KIND_EWF && write && (flags & OS_O_APPEND)) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "This format does not support resume");
        return NULL;
    }
    auto *st = static_cast<smif_state *>(os_zalloc(sizeof(smif_state)));
    if (st == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    st->ops = ops;
    st->flags = flags;
    void *err = NULL;
    if (ops->handle_init(&st->handle, &err) != 1) {
        st->handle = NULL;
        smif_lib_fail(dev, ops, &err, "handle_init failed\n");
        smif_close_state(st);
        return NULL;
    }
    int r = write ? smif_open_ewf_write(dev, st, path, url) : smif_open_read(dev, st, path);
    if (r != 0) {
        // Nothing of a failed open may be finished as an image.
        if (st->writer)
            st->finished = true;
        smif_close_state(st);
        return NULL;
    }
    return st;
}

int bdrv_smif_close(void *state) { return smif_close_state(static_cast<smif_state *>(state)); }

namespace {

// The first damaged or missing range the library has reported (it keeps
// every one it met) that meets [off, off + len): true with it in *bad.
bool smif_damage_in(const bd_dev *dev, const smif_state *st, int64_t off, uint64_t len, uint64_t bad[2])
{
    const smif_ops *o = st->ops;
    if (o->get_checksum_errors == NULL || o->get_checksum_error == NULL || len == 0)
        return false;
    void *err = NULL;
    uint32_t count = 0;
    if (o->get_checksum_errors(st->handle, &count, &err) != 1)
        count = 0;
    uint64_t ss = dev->sector_size > 0 ? (uint64_t)dev->sector_size : 512;
    uint64_t from = (uint64_t)off, to = (uint64_t)off + len;
    bool hit = false;
    for (uint32_t i = 0; i < count && !hit; i++) {
        uint64_t start = 0, n = 0;
        if (o->get_checksum_error(st->handle, i, &start, &n, &err) != 1)
            break;
        uint64_t b = start * ss, e = (start + n) * ss;
        if (b < to && e > from) {
            bad[0] = b;
            bad[1] = e - b;
            hit = true;
        }
    }
    smif_err_free(o, &err);
    return hit;
}

// Asks for each chunk of [off, off + len) not asked for yet as stored; one
// that is not there is counted as damaged, so the read below never reaches
// it (reads seek for themselves: where this leaves the library's position
// does not matter).
void smif_probe(const bd_dev *dev, smif_state *st, int64_t off, uint32_t len)
{
    const smif_ops *o = st->ops;
    if (st->probed == NULL || len == 0)
        return;
    void *err = NULL;
    const uint64_t spc = st->chunk / (uint32_t)dev->sector_size;
    for (uint64_t c = (uint64_t)off / st->chunk; c <= ((uint64_t)off + len - 1) / st->chunk; c++) {
        if (st->probed[c / 8] & (1u << (c % 8)))
            continue;
        st->probed[c / 8] = (uint8_t)(st->probed[c / 8] | (1u << (c % 8)));
        int8_t z = 0, rck = 0;
        uint32_t ck = 0;
        uint8_t ckb[4];
        if (o->seek_offset(st->handle, (int64_t)(c * st->chunk), &err) < 0 ||
            o->read_chunk(st->handle, st->chunk_buf, (size_t)st->chunk * 2 + 64, &z, ckb, &ck, &rck, &err) < 0) {
            smif_err_free(o, &err);
            if (o->append_checksum_error(st->handle, c * spc, spc, &err) != 1)
                log_err(BD_TAG, "chunk %llu: not there, and cannot be counted as damaged\n", (unsigned long long)c);
        }
        smif_err_free(o, &err);
    }
}

// Damage inside an image is a media error: the copy fills it and passes
// on, and reading it again cannot mend it.
int smif_damaged(bd_dev *dev, int64_t off, uint32_t len, const uint64_t bad[2])
{
    ERRP_SET(&dev->last_err, VERR_IO_CRC,
             "offset=%lld len=%u: damaged or missing chunk in the image at bytes %llu-%llu (segment files "
             "missing or corrupt)",
             (long long)off, len, (unsigned long long)bad[0], (unsigned long long)(bad[0] + bad[1] - 1));
    return -1;
}

}  // namespace

int bdrv_smif_read(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<smif_state *>(state);
    if (st->writer) {
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, "an image being written cannot be read");
        return -1;
    }
    if (off < 0 || off >= dev->size)
        return 0;
    uint64_t left = (uint64_t)(dev->size - off);
    if (left < len)
        len = (uint32_t)left;
    // Nothing known bad is read: libewf would make up a missing chunk and
    // lose the buffer it made, and give a damaged one as it is.
    uint64_t bad[2];
    smif_probe(dev, st, off, len);
    if (smif_damage_in(dev, st, off, len, bad))
        return smif_damaged(dev, off, len, bad);
    void *err = NULL;
    ssize_t n = st->ops->read_at(st->handle, buf, len, off, &err);
    if (n < 0) {
        char text[4096];
        smif_err_text(st->ops, err, text, sizeof text, 0);
        ERRP_SET(&dev->last_err, VERR_DEV_IO_ERROR, "offset=%lld len=%u: %s", (long long)off, len,
                 smif_skip_prefix(text));
        smif_err_free(st->ops, &err);
        return -1;
    }
    smif_err_free(st->ops, &err);
    // The library filled damaged or missing chunks itself: those bytes are
    // not the evidence's.
    if (smif_damage_in(dev, st, off, (uint64_t)n, bad))
        return smif_damaged(dev, off, len, bad);
    return (int)n;
}

int bdrv_smif_write(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len)
{
    auto *st = static_cast<smif_state *>(state);
    if (st->writer == NULL) {
        ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
        return -1;
    }
    if (st->finished) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "the image is finished: nothing more can be written");
        return -1;
    }
    // The digests are of the bytes in order: a write elsewhere would leave
    // them describing data the image does not hold.
    int64_t end = ewfw_taken(st->writer);
    if (off != end) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER,
                 "EWF images are written in order: offset=%lld, the image ends at %lld", (long long)off,
                 (long long)end);
        return -1;
    }
    if (ewfw_write(st->writer, buf, len, &dev->last_err) != 0)
        return -1;
    dev->size = ewfw_taken(st->writer);
    return (int)len;
}

int64_t bdrv_smif_size(bd_dev *dev, void *state)
{
    auto *st = static_cast<smif_state *>(state);
    return st && st->writer ? ewfw_taken(st->writer) : dev->size;
}

int bdrv_smif_ioctl(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len)
{
    auto *st = static_cast<smif_state *>(state);
    switch (cmd) {
    case BLOCK_SET_END: {
        if (st->writer == NULL || st->finished)
            return 0;
        char why[ERRP_MSG_SIZE];
        if (smif_ewf_finish(st, why, sizeof why) != 0) {
            ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "%s", why);
            return -1;
        }
        return 0;
    }
    default: {
        char type[sizeof(bd_drv_info::text)];
        snprintf(type, sizeof type, "bd_type=%s", st->ops->name);
        return bd_drv_plain_ioctl(dev, cmd, buf, len, st->writer ? 2 : BD_KIND_FIXED,
                                  (uint64_t)bdrv_smif_size(dev, st), type);
    }
    }
}
