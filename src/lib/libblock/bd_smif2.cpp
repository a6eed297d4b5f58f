// The five format tables over libvmdk, libvhdi, libewf, libsmraw and
// libqcow. Each slot is a thin wrapper with the library's exact types, so
// no function is ever called through a pointer of another type.
#include "libblock/bd_smif2.h"

#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <string.h>

#include <mutex>

#include "liblog/log2.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/str_safe.h"

// Builds one table of function pointers per image format and keeps pointers to the tables in a
// small registry. libyal_smif_init fills and registers them once, and smif_ops_find then picks a
// table by matching the file name against each table's patterns, newest registration first.
// Callers work through the table's slots, with the library's handle and error objects passed as
// void pointers. An error object can be turned into text by smif_err_text and is released by
// smif_err_free. The registry has no lock of its own, so initialisation has to finish before
// lookups start.
#define BD_TAG "block2"

namespace {

// Wrappers common to every library; P is the prefix, T "handle" or "file".
#define SMIF_COMMON(P, T)                                                                       \
    const char *P##_w_version(void) { return P##_get_version(); }                               \
    int P##_w_esprint(void *e, char *b, size_t n)                                               \
    {                                                                                           \
        return P##_error_sprint(static_cast<P##_error_t *>(e), b, n);                           \
    }                                                                                           \
    int P##_w_ebt(void *e, char *b, size_t n)                                                   \
    {                                                                                           \
        return P##_error_backtrace_sprint(static_cast<P##_error_t *>(e), b, n);                 \
    }                                                                                           \
    void P##_w_efree(void **e) { P##_error_free(reinterpret_cast<P##_error_t **>(e)); }         \
    int P##_w_init(void **h, void **e)                                                          \
    {                                                                                           \
        return P##_##T##_initialize(reinterpret_cast<P##_##T##_t **>(h),                         \
                                    reinterpret_cast<P##_error_t **>(e));                       \
    }                                                                                           \
    int P##_w_free(void **h, void **e)                                                          \
    {                                                                                           \
        return P##_##T##_free(reinterpret_cast<P##_##T##_t **>(h), reinterpret_cast<P##_error_t **>(e)); \
    }                                                                                           \
    int P##_w_close(void *h, void **e)                                                          \
    {                                                                                           \
        return P##_##T##_close(static_cast<P##_##T##_t *>(h), reinterpret_cast<P##_error_t **>(e)); \
    }                                                                                           \
    int P##_w_msize(void *h, uint64_t *s, void **e)                                             \
    {                                                                                           \
        size64_t v = 0;                                                                         \
        int r = P##_##T##_get_media_size(static_cast<P##_##T##_t *>(h), &v,                     \
                                         reinterpret_cast<P##_error_t **>(e));                  \
        *s = (uint64_t)v;                                                                       \
        return r;                                                                               \
    }

// FN is a parameter because the libraries do not agree on the name of this call. The result is
// signed: a byte count, or -1 on error.
#define SMIF_READ_AT(P, T, FN)                                                                  \
    ssize_t P##_w_read(void *h, void *b, size_t n, int64_t off, void **e)                       \
    {                                                                                           \
        return P##_##T##_##FN(static_cast<P##_##T##_t *>(h), b, n, (off64_t)off,                \
                              reinterpret_cast<P##_error_t **>(e));                             \
    }

// For libraries that open an image from a single path. T is needed here because some of them call
// their main object a handle and others a file.
#define SMIF_OPEN_ONE(P, T)                                                                     \
    int P##_w_open(void *h, const char *path, int access, void **e)                             \
    {                                                                                           \
        return P##_##T##_open(static_cast<P##_##T##_t *>(h), path, access,                      \
                              reinterpret_cast<P##_error_t **>(e));                             \
    }

// For libraries that open an image from a list of segment names. The list that a library's glob
// wrapper hands out has to go back through glob_free of the same library, which also needs the
// count to release each name.
#define SMIF_OPEN_LIST(P)                                                                       \
    int P##_w_open_list(void *h, char *const names[], int count, int access, void **e)          \
    {                                                                                           \
        return P##_handle_open(static_cast<P##_handle_t *>(h), names, count, access,             \
                               reinterpret_cast<P##_error_t **>(e));                            \
    }                                                                                           \
    int P##_w_glob_free(char **names, int count, void **e)                                      \
    {                                                                                           \
        return P##_glob_free(names, count, reinterpret_cast<P##_error_t **>(e));                \
    }

// The slots SMIF_COMMON and SMIF_READ_AT fill in a table.
#define SMIF_FILL_COMMON(o, P)                     \
    do {                                           \
        (o)->get_version = P##_w_version;          \
        (o)->error_sprint = P##_w_esprint;         \
        (o)->error_backtrace_sprint = P##_w_ebt;   \
        (o)->handle_init = P##_w_init;             \
        (o)->handle_free = P##_w_free;             \
        (o)->close = P##_w_close;                  \
        (o)->get_media_size = P##_w_msize;         \
        (o)->read_at = P##_w_read;                 \
        (o)->error_free = P##_w_efree;             \
    } while (0)

// Both short casts rely on the parameter names of the function they stand in: e must be the void
// ** error and h the void * handle.
#define SMIF_E(P) reinterpret_cast<P##_error_t **>(e)
// Fits only libraries whose main type is called handle. libvhdi calls it file, so libvhdi_w_bps
// spells out its cast.
#define SMIF_H(P) static_cast<P##_handle_t *>(h)

// With P libvmdk and T handle, the macros produce names such as libvmdk_w_close, which calls
// libvmdk_handle_close. SMIF_FILL_COMMON pastes the same names together later, so a new library
// needs both SMIF_COMMON and SMIF_READ_AT before its table can be filled.
SMIF_COMMON(libvmdk, handle)
SMIF_READ_AT(libvmdk, handle, read_buffer_at_offset)
SMIF_OPEN_ONE(libvmdk, handle)
int libvmdk_w_openex(void *h, void **e) { return libvmdk_handle_open_extent_data_files(SMIF_H(libvmdk), SMIF_E(libvmdk)); }
// A VMDK opens in two steps: open reads the descriptor, then libvmdk_w_openex opens the extents it
// names. A path set here has to be in place before that second step. The length n does not count
// the terminator.
int libvmdk_w_expath(void *h, const char *p, size_t n, void **e)
{
    return libvmdk_handle_set_extent_data_files_path(SMIF_H(libvmdk), p, n, SMIF_E(libvmdk));
}

SMIF_COMMON(libvhdi, file)
SMIF_READ_AT(libvhdi, file, read_buffer_at_offset)
SMIF_OPEN_ONE(libvhdi, file)
int libvhdi_w_bps(void *h, uint32_t *v, void **e)
{
    return libvhdi_file_get_bytes_per_sector(static_cast<libvhdi_file_t *>(h), v, SMIF_E(libvhdi));
}

SMIF_COMMON(libqcow, file)
SMIF_READ_AT(libqcow, file, read_buffer_at_offset)
SMIF_OPEN_ONE(libqcow, file)

SMIF_COMMON(libsmraw, handle)
SMIF_READ_AT(libsmraw, handle, read_buffer_at_offset)
SMIF_OPEN_LIST(libsmraw)
int libsmraw_w_glob(const char *path, size_t len, char ***names, int *count, void **e)
{
    // The library allocates the names array, so the caller owns it until it is passed to
    // libsmraw_w_glob_free.
    return libsmraw_glob(path, len, names, count, SMIF_E(libsmraw));
}

// libewf of this build names its offset calls read_random and write_random.
SMIF_COMMON(libewf, handle)
SMIF_READ_AT(libewf, handle, read_random)
SMIF_OPEN_LIST(libewf)
int libewf_w_glob(const char *path, size_t len, uint8_t fmt, char ***names, int *count, void **e)
{
    // The extra format byte makes this signature differ from the libsmraw one, which is why the
    // table has separate glob_ewf and glob_smraw slots.
    return libewf_glob(path, len, fmt, names, count, SMIF_E(libewf));
}
int libewf_w_bps(void *h, uint32_t *v, void **e) { return libewf_handle_get_bytes_per_sector(SMIF_H(libewf), v, SMIF_E(libewf)); }
int libewf_w_set_bps(void *h, uint32_t v, void **e) { return libewf_handle_set_bytes_per_sector(SMIF_H(libewf), v, SMIF_E(libewf)); }
ssize_t libewf_w_write(void *h, const void *b, size_t n, int64_t off, void **e)
{
    return libewf_handle_write_random(SMIF_H(libewf), b, n, (off64_t)off, SMIF_E(libewf));
}
int libewf_w_set_msize(void *h, uint64_t v, void **e) { return libewf_handle_set_media_size(SMIF_H(libewf), v, SMIF_E(libewf)); }
// Completes the segment files after the last write, so an image written as a stream is not
// finished until this has run. The result is a byte count or -1, not the 1 for success that most
// libewf calls give.
ssize_t libewf_w_finalize(void *h, void **e) { return libewf_handle_write_finalize(SMIF_H(libewf), SMIF_E(libewf)); }
int libewf_w_get_hv(void *h, const char *id, size_t idl, char *v, size_t vs, void **e)
{
    // The identifier length leaves out the terminator, while vs is the full size of the output
    // buffer. A result of 0 means the value is not present, which is different from the -1 of an
    // error.
    return libewf_handle_get_utf8_header_value(SMIF_H(libewf), reinterpret_cast<const uint8_t *>(id), idl,
                                               reinterpret_cast<uint8_t *>(v), vs, SMIF_E(libewf));
}
int libewf_w_set_hv(void *h, const char *id, size_t idl, const char *v, size_t vl, void **e)
{
    return libewf_handle_set_utf8_header_value(SMIF_H(libewf), reinterpret_cast<const uint8_t *>(id), idl,
                                               reinterpret_cast<const uint8_t *>(v), vl, SMIF_E(libewf));
}
int libewf_w_get_hash(void *h, const char *id, size_t idl, char *v, size_t vs, void **e)
{
    return libewf_handle_get_utf8_hash_value(SMIF_H(libewf), reinterpret_cast<const uint8_t *>(id), idl,
                                             reinterpret_cast<uint8_t *>(v), vs, SMIF_E(libewf));
}
int libewf_w_set_hash(void *h, const char *id, size_t idl, const char *v, size_t vl, void **e)
{
    return libewf_handle_set_utf8_hash_value(SMIF_H(libewf), reinterpret_cast<const uint8_t *>(id), idl,
                                             reinterpret_cast<const uint8_t *>(v), vl, SMIF_E(libewf));
}
int libewf_w_set_segsize(void *h, uint64_t v, void **e)
{
    return libewf_handle_set_maximum_segment_size(SMIF_H(libewf), v, SMIF_E(libewf));
}
int libewf_w_offset(void *h, int64_t *off, void **e)
{
    // The local has the library's exact type and starts at zero, so *off receives a defined value
    // even when the call fails. Only the return value tells the two cases apart.
    off64_t v = 0;
    int r = libewf_handle_get_offset(SMIF_H(libewf), &v, SMIF_E(libewf));
    *off = (int64_t)v;
    return r;
}
int libewf_w_set_cvalues(void *h, int8_t level, uint8_t flags, void **e)
{
    return libewf_handle_set_compression_values(SMIF_H(libewf), level, flags, SMIF_E(libewf));
}
int libewf_w_chunk_size(void *h, uint32_t *v, void **e)
{
    // Same pattern as libewf_w_offset: on failure the caller sees a size of 0 together with the
    // failing result.
    size32_t s = 0;
    int r = libewf_handle_get_chunk_size(SMIF_H(libewf), &s, SMIF_E(libewf));
    *v = (uint32_t)s;
    return r;
}
int libewf_w_set_format(void *h, uint8_t f, void **e) { return libewf_handle_set_format(SMIF_H(libewf), f, SMIF_E(libewf)); }
int libewf_w_ck_errors(void *h, uint32_t *n, void **e)
{
    return libewf_handle_get_number_of_checksum_errors(SMIF_H(libewf), n, SMIF_E(libewf));
}
// The index i runs from 0 to one less than the number given by libewf_w_ck_errors. The range comes
// back as a first sector and a count of sectors, not as bytes.
int libewf_w_ck_error(void *h, uint32_t i, uint64_t *start, uint64_t *n, void **e)
{
    return libewf_handle_get_checksum_error(SMIF_H(libewf), i, start, n, SMIF_E(libewf));
}
// Here 1 means that segment files are corrupted and 0 that they are not, so the result must not be
// read as success or failure. An error is still -1.
int libewf_w_corrupted(void *h, void **e) { return libewf_handle_segment_files_corrupted(SMIF_H(libewf), SMIF_E(libewf)); }
ssize_t libewf_w_write_chunk(void *h, const void *c, size_t cs, size_t ds, int8_t z, void *ckb, uint32_t ck, int8_t wck,
                             void **e)
{
    // The chunk arrives already prepared: cs is its size as stored, ds the size of the data it
    // represents, and z tells whether it is compressed.
    return libewf_handle_write_chunk(SMIF_H(libewf), c, cs, ds, z, ckb, ck, wck, SMIF_E(libewf));
}

// The registry stores the addresses of these tables, so they need static storage. Until
// smif_init_once has run, their slots are null.
smif_ops g_vmdk_ops, g_vhdi_ops, g_ewf_ops, g_smraw_ops, g_qcow_ops;

// Entries 0 to count - 1 are valid, in order of registration. Nothing here removes an entry.
struct smif_registry {
    const smif_ops *slots[SMIF_OPS_SLOTS];
    int32_t count;
};
smif_registry g_reg;
std::once_flag g_init_once;

// Clearing the table first leaves every slot that the library does not support null. Callers must
// therefore test the optional slots before calling them; this table, for example, has no write_at
// and no open_list.
void smif_fill_vmdk(smif_ops *o)
{
    *o = {};
    o->kind = SMIF_KIND_VMDK;
    o->name = "vmdk";
    o->patterns = "*.vmdk";
    SMIF_FILL_COMMON(o, libvmdk);
    o->open = libvmdk_w_open;
    o->open_extent_data_files = libvmdk_w_openex;
    o->set_extent_data_files_path = libvmdk_w_expath;
}

void smif_fill_vhdi(smif_ops *o)
{
    *o = {};
    o->kind = SMIF_KIND_VHDI;
    o->name = "vhdi";
    // Both extensions share one table, as libvhdi handles the two formats through the same calls.
    o->patterns = "*.vhd;*.vhdx";
    SMIF_FILL_COMMON(o, libvhdi);
    o->open = libvhdi_w_open;
    o->get_bytes_per_sector = libvhdi_w_bps;
}

// Of the five tables, only this one gets the writing slots. It opens through open_list, and its
// plain open slot stays null.
void smif_fill_ewf(smif_ops *o)
{
    *o = {};
    o->kind = SMIF_KIND_EWF;
    o->name = "ewf";
    // Only names of a first segment are listed: disk.E01 matches, as case is ignored, but disk.e02
    // does not. The glob call finds the later segments from the first one.
    o->patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01";
    SMIF_FILL_COMMON(o, libewf);
    o->glob_ewf = libewf_w_glob;
    o->glob_free = libewf_w_glob_free;
    o->open_list = libewf_w_open_list;
    o->get_bytes_per_sector = libewf_w_bps;
    o->write_at = libewf_w_write;
    o->set_media_size = libewf_w_set_msize;
    o->write_finalize = libewf_w_finalize;
    o->get_utf8_header_value = libewf_w_get_hv;
    o->set_utf8_header_value = libewf_w_set_hv;
    o->get_utf8_hash_value = libewf_w_get_hash;
    o->set_utf8_hash_value = libewf_w_set_hash;
    o->set_maximum_segment_size = libewf_w_set_segsize;
    o->get_offset = libewf_w_offset;
    o->set_bytes_per_sector = libewf_w_set_bps;
    o->set_compression_values = libewf_w_set_cvalues;
    o->get_chunk_size = libewf_w_chunk_size;
    o->write_chunk = libewf_w_write_chunk;
    o->set_format = libewf_w_set_format;
    o->get_checksum_errors = libewf_w_ck_errors;
    o->get_checksum_error = libewf_w_ck_error;
    o->segment_files_corrupted = libewf_w_corrupted;
}

void smif_fill_smraw(smif_ops *o)
{
    *o = {};
    o->kind = SMIF_KIND_SMRAW;
    o->name = "smraw";
    // Split raw images are recognised by the number of the first piece, counted from 0 or from 1,
    // so disk.001 matches and disk.002 does not.
    o->patterns = "*.000;*.001";
    SMIF_FILL_COMMON(o, libsmraw);
    o->glob_smraw = libsmraw_w_glob;
    o->glob_free = libsmraw_w_glob_free;
    o->open_list = libsmraw_w_open_list;
}

void smif_fill_qcow(smif_ops *o)
{
    *o = {};
    o->kind = SMIF_KIND_QCOW;
    o->name = "qcow";
    o->patterns = "*.qcow;*.qcow2;*.qcow3";
    SMIF_FILL_COMMON(o, libqcow);
    o->open = libqcow_w_open;
}

// Runs under g_init_once. The tables must be filled before the version lines, since those already
// call through the get_version slots.
void smif_init_once(void)
{
    smif_fill_vmdk(&g_vmdk_ops);
    smif_fill_vhdi(&g_vhdi_ops);
    smif_fill_ewf(&g_ewf_ops);
    smif_fill_smraw(&g_smraw_ops);
    smif_fill_qcow(&g_qcow_ops);
    log_verb(BD_TAG, "libvmdk ver=%s\n", g_vmdk_ops.get_version());
    log_verb(BD_TAG, "libvhdi ver=%s\n", g_vhdi_ops.get_version());
    log_verb(BD_TAG, "libewf ver=%s\n", g_ewf_ops.get_version());
    log_verb(BD_TAG, "libsmraw ver=%s\n", g_smraw_ops.get_version());
    log_verb(BD_TAG, "libqcow ver=%s\n", g_qcow_ops.get_version());
    // Registration order sets search order in reverse: qcow, registered last, is tried first and
    // vmdk last. The patterns of these five do not overlap, so the order only matters for tables
    // registered later.
    for (const smif_ops *o : {&g_vmdk_ops, &g_vhdi_ops, &g_ewf_ops, &g_smraw_ops, &g_qcow_ops})
        smif_ops_register(o);
}

// "*.a;*.b" -> "*.a|*.b", the list form of the wildcard matcher.
bool smif_list_form(const char *patterns, char *out, size_t size)
{
    // A failed copy makes smif_ops_find pass over this table.
    if (str_safecopy(out, size, patterns) != 0)
        return false;
    // One character replaces another, so the length stays the same: "*.vhd;*.vhdx" becomes
    // "*.vhd|*.vhdx".
    for (char *p = out; *p; p++)
        if (*p == ';')
            *p = '|';
    return true;
}

}  // namespace

int libyal_smif_init(void)
{
    // Threads that arrive during the first call wait until it has finished; later calls return at
    // once.
    std::call_once(g_init_once, smif_init_once);
    return 0;
}

// Keeps the pointer and copies nothing, so the table must outlive its use through the registry. A
// null table or a full registry gives -1. Registering the same table twice takes two slots.
int smif_ops_register(const smif_ops *ops)
{
    if (ops == NULL || g_reg.count >= SMIF_OPS_SLOTS)
        return -1;
    g_reg.slots[g_reg.count++] = ops;
    return 0;
}

const smif_ops *smif_ops_find(const char *path)
{
    if (path == NULL)
        return NULL;
    // The test compares before it decrements, so with a count of 5 the body sees 4, 3, 2, 1, 0.
    // With an empty registry it never runs and the result is NULL. Going backwards lets a later
    // registration override an earlier one for the same extension.
    for (int32_t i = g_reg.count; i-- > 0;) {
        char list[512];
        if (smif_list_form(g_reg.slots[i]->patterns, list, sizeof list) && pl_glob_match_list_icase(path, list))
            return g_reg.slots[i];
    }
    return NULL;
}

// Replaces what buf held with the patterns of all tables in search order. Each pattern is put in
// with a semicolon before it, so a result that is not empty starts with one: ";*.qcow;*.qcow2" and
// so on.
char *smif_ops_patterns(char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return buf;
    buf[0] = '\0';
    for (int32_t i = g_reg.count; i-- > 0;) {
        const char *p = g_reg.slots[i]->patterns;
        while (*p) {
            const char *end = strchr(p, ';');
            size_t n = end ? (size_t)(end - p) : strlen(p);
            size_t have = strlen(buf);
            // Counts the semicolon, the pattern and the terminator. With size 16, ";*.qcow" takes
            // 7 characters and "*.qcow2" gives 7 + 1 + 7 = 15, which just fits; the next pattern
            // gives 23 and ends the list. Patterns are never cut in the middle, and the first one
            // that does not fit stops the whole walk.
            if (have + 1 + n >= size)
                return buf;
            buf[have] = ';';
            memcpy(buf + have + 1, p, n);
            buf[have + 1 + n] = '\0';
            // p now stands on a semicolon or on the terminator. Only the semicolon is stepped
            // over, so the loop still sees the end of the string.
            p += n;
            if (*p == ';')
                p++;
        }
    }
    return buf;
}

// Cuts at the first colon only, and keeps any space after it: "open: a: b" gives " a: b". The
// result points into text, or to a constant empty string for null, so it must not be freed or used
// after text is gone.
const char *smif_skip_prefix(const char *text)
{
    if (text == NULL)
        return "";
    const char *c = strchr(text, ':');
    return c ? c + 1 : text;
}

// Leaves a terminated string in any buffer of at least one byte, empty when there is no error to
// describe. The error object is not released here; that is left to smif_err_free.
char *smif_err_text(const smif_ops *ops, void *err, char *buf, size_t size, int backtrace)
{
    if (buf == NULL || size == 0)
        return buf;
    buf[0] = '\0';
    if (ops == NULL || err == NULL)
        return buf;
    // The error must come from the same library as ops, because the wrappers cast it to that
    // library's type without a check.
    int r = backtrace ? ops->error_backtrace_sprint(err, buf, size) : ops->error_sprint(err, buf, size);
    if (r < 0)
        buf[0] = '\0';
    // Ends the string even if the library filled the buffer to its last byte.
    buf[size - 1] = '\0';
    return buf;
}

// Clears the caller's pointer, so a second call on the same variable does nothing and the variable
// can be passed to the next library call as an empty error.
void smif_err_free(const smif_ops *ops, void **err)
{
    if (err == NULL || *err == NULL)
        return;
    if (ops && ops->error_free)
        ops->error_free(err);
    *err = NULL;
}
