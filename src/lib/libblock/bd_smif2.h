#pragma once
// Format tables of the image libraries (libvmdk, libvhdi, libewf, libsmraw,
// libqcow) and their registry: one record of entry points per library, so
// that the image driver's code is the same for all five. Handles and error
// objects are the libraries' own, passed as opaque pointers.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define SMIF_KIND_VMDK 1
#define SMIF_KIND_VHDI 2
#define SMIF_KIND_EWF 3
#define SMIF_KIND_SMRAW 4
#define SMIF_KIND_QCOW 5

#define SMIF_OPS_SLOTS 8

// Access values of the libraries' open.
#define SMIF_ACCESS_READ 1
#define SMIF_ACCESS_WRITE 2

// The EWF format written: EnCase 6 (libewf's code).
#define SMIF_EWF_FORMAT_ENCASE6 0x06

typedef struct smif_ops {
    int32_t kind;
    const char *name;
    const char *patterns;  // ";"-separated
    const char *(*get_version)(void);
    int (*error_sprint)(void *err, char *buf, size_t size);
    int (*error_backtrace_sprint)(void *err, char *buf, size_t size);
    int (*handle_init)(void **h, void **err);
    int (*handle_free)(void **h, void **err);
    int (*glob_smraw)(const char *path, size_t len, char ***names, int *count, void **err);
    int (*glob_ewf)(const char *path, size_t len, uint8_t format, char ***names, int *count, void **err);
    int (*glob_free)(char **names, int count, void **err);
    int (*open)(void *h, const char *path, int access, void **err);
    int (*open_list)(void *h, char *const names[], int count, int access, void **err);
    int (*open_extent_data_files)(void *h, void **err);
    int (*close)(void *h, void **err);
    int (*set_extent_data_files_path)(void *h, const char *path, size_t len, void **err);
    int (*get_bytes_per_sector)(void *h, uint32_t *bps, void **err);
    int (*get_media_size)(void *h, uint64_t *size, void **err);
    ssize_t (*read_at)(void *h, void *buf, size_t len, int64_t off, void **err);
    ssize_t (*write_at)(void *h, const void *buf, size_t len, int64_t off, void **err);
    int (*set_media_size)(void *h, uint64_t size, void **err);
    ssize_t (*write_finalize)(void *h, void **err);
    int (*get_utf8_header_value)(void *h, const char *id, size_t idlen, char *val, size_t vsize, void **err);
    int (*set_utf8_header_value)(void *h, const char *id, size_t idlen, const char *val, size_t vlen,
                                 void **err);
    int (*get_utf8_hash_value)(void *h, const char *id, size_t idlen, char *val, size_t vsize, void **err);
    int (*set_utf8_hash_value)(void *h, const char *id, size_t idlen, const char *val, size_t vlen, void **err);
    int (*set_maximum_segment_size)(void *h, uint64_t size, void **err);
    int (*get_offset)(void *h, int64_t *off, void **err);
    int (*set_bytes_per_sector)(void *h, uint32_t bps, void **err);
    // libewf of this build has deflate only and no method call: stays empty.
    int (*set_compression_method)(void *h, uint16_t method, void **err);
    int (*set_compression_values)(void *h, int8_t level, uint8_t flags, void **err);
    // Beyond the common slots: releasing error objects, and the chunk calls
    // through which a writer hands libewf chunks it prepared itself.
    void (*error_free)(void **err);
    int (*get_chunk_size)(void *h, uint32_t *size, void **err);
    // libewf gives the bytes of a damaged or missing chunk without failing
    // the read; these tell that it did.
    int (*get_checksum_errors)(void *h, uint32_t *count, void **err);
    // The sectors of damaged or missing chunk run index: a read that
    // touches them fails every time, not only the first.
    int (*get_checksum_error)(void *h, uint32_t index, uint64_t *start_sector, uint64_t *sectors, void **err);
    int (*segment_files_corrupted)(void *h, void **err);
    // EnCase 6 is the oldest format that stores a SHA-1 beside the MD5.
    int (*set_format)(void *h, uint8_t format, void **err);
    ssize_t (*write_chunk)(void *h, const void *chunk, size_t chunk_size, size_t data_size, int8_t compressed,
                           void *checksum_buf, uint32_t checksum, int8_t write_checksum, void **err);
} smif_ops;

// Fills the five tables, logs the library versions and registers them once.
int libyal_smif_init(void);
// 0, or -1 when all slots are taken.
int smif_ops_register(const smif_ops *ops);
// The table whose patterns match the path (last slot first), or null.
const smif_ops *smif_ops_find(const char *path);
// ";pattern" for every pattern of every table, last slot first.
char *smif_ops_patterns(char *buf, size_t size);
// The text after the first ":", or the whole text.
const char *smif_skip_prefix(const char *text);
// The library's last message (4096 bytes) or whole backtrace (8192 bytes)
// of an error object; the empty text without one.
char *smif_err_text(const smif_ops *ops, void *err, char *buf, size_t size, int backtrace);
// Releases an error object and clears the pointer.
void smif_err_free(const smif_ops *ops, void **err);
