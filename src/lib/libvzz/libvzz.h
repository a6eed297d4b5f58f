#pragma once
// vzz images: a 64-byte head, then the data cut into blocks of one length,
// each packed with the head's codec and stored as a length-framed record
// (zlen, packed bytes, zero padding to 4, zlen again), appended in order;
// optionally a trailing table of record positions. The last character of
// the magic names the byte order of every integer: "VZZ1" little-endian,
// "VZZ0" big-endian; new files are "VZZ1".
//
// One vzz_file is used by one thread at a time. Failures go into the
// caller's error record as well as into the result.
#include <stddef.h>
#include <stdint.h>

#include "libpack/pack_ex.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_file.h"
#include "libvzz/off_cache.h"
#include "libvzz/woff_cache.h"

#define VZZ_HEAD_SIZE 64
#define VZZ_REC_START 64
#define VZZ_MAGIC_LE "VZZ1"
#define VZZ_MAGIC_BE "VZZ0"
#define VZZ_BLOCK_LEN_READ_MAX 0x40000000u  // what a reader accepts
#define VZZ_BLOCK_LEN_SET_MAX 0x8000000u    // what a new image may be given (exclusive)
#define VZZ_OFF_BLKSIZE_DEF 0x8000000u
#define VZZ_TABLE_MAX 0x6400000u
#define VZZ_END_BIT 0x80000000u
#define VZZ_SECTOR_DEF 512

// Head field offsets.
#define VZZ_H_MAJOR 4
#define VZZ_H_MINOR 6
#define VZZ_H_PACK_TYPE 8
#define VZZ_H_BLOCK_LEN 12
#define VZZ_H_SECTOR 16
#define VZZ_H_FILE_LEN 24
#define VZZ_H_OFF_BLKSIZE 32
#define VZZ_H_OFF_CACHE 40
#define VZZ_H_GUID 48

// Size types of vzz_get_size_type.
#define VZZ_SIZE_GROWS 2
#define VZZ_SIZE_FIXED 5

typedef struct vzz_head {
    char magic[4];
    uint16_t major_ver;
    uint16_t minor_ver;
    uint32_t pack_type;
    uint32_t block_len;
    uint32_t sector_size;
    int64_t file_len;
    uint32_t off_blksize;
    int64_t off_cache;
    uint8_t guid[16];
} vzz_head;

struct vzz_wpack;

typedef struct vzz_file {
    os_file *file;
    uint32_t flags;
    uint32_t endian;  // the head's word: 1 "VZZ1", 0 "VZZ0"
    int32_t order;    // mem_get_*/mem_set_* flag made from endian
    errp_rec *errp;
    char *woff_name;
    uint8_t read_only;     // no block may be appended
    uint8_t is_new;        // empty at open: codec, block length, sector size open to choice
    uint8_t head_pending;  // the head is not on disk yet
    uint8_t cache_loaded;
    uint8_t end_seen;
    uint8_t woff_open;
    uint8_t len_dirty;
    uint8_t damaged;     // records do not match the head or the file's end: nothing is appended
    uint8_t tail_fixed;  // bytes after the chain (old table, torn record) are gone
    uint32_t table_len;  // bytes of positions in a valid trailing table, 0 when none
    uint64_t write_pos;  // where the next record goes: the end of the chain
    uint64_t fcursor;    // record that an in-order read takes next
    uint64_t dcursor;
    uint64_t cur_off;
    vzz_head head;  // host order; head.file_len counts queued blocks too
    int64_t commit_len;  // data length of the records on disk
    uint8_t codec_ready;
    zcomp_ex codec;
    uint8_t *block_buf;  // block_len bytes
    uint8_t *pack_buf;   // 2 x block_len bytes
    uint8_t mem_valid;
    uint64_t mem_off;
    uint32_t mem_len;
    off_cache cache;        // read-only opens
    write_cache_info woff;  // side file while writing
    // Writable opens: record positions per stride, in order, for the side
    // file and for reads.
    uint64_t *known;
    uint32_t known_count;
    uint32_t known_size;
    struct vzz_wpack *wpack;  // packing threads, NULL while blocks pack in the caller
    int32_t pack_threads;     // -1: as many as the machine offers
} vzz_file;

vzz_file *vzz_open(const char *path, uint32_t flags, errp_rec *errp);
// 0; -1 when blocks still waiting to be written or the head could not be
// brought up to date (the error record says which).
int vzz_close(vzz_file *f);
int64_t vzz_size(vzz_file *f);

// Packed transfer: cap is the data length the caller can take; its buffer
// holds 2 x cap bytes (room for any valid record of such a block).
int vzz_preadz(vzz_file *f, int64_t off, void *buf, uint32_t cap, int32_t *packed_len);
int vzz_pread_block(vzz_file *f, uint64_t off, void *dst, uint32_t cap);
int vzz_pread(vzz_file *f, int64_t off, void *buf, uint32_t len);
int vzz_pwritez(vzz_file *f, int64_t off, const void *data, uint32_t len, int32_t packed_len);
int vzz_pwrite(vzz_file *f, int64_t off, const void *data, uint32_t len);
int vzz_update_len(vzz_file *f, int64_t len);
int vzz_truncate(vzz_file *f, int64_t len);
int vzz_sync(vzz_file *f);
int vzz_set_offset(vzz_file *f, int64_t off);
int64_t vzz_get_offset(vzz_file *f);
int vzz_pack_init(vzz_file *f);
int vzz_is_new(vzz_file *f);
uint32_t vzz_get_pack_type(vzz_file *f);
int vzz_set_pack_type(vzz_file *f, uint32_t type);
uint32_t vzz_get_block_len(vzz_file *f);
int vzz_set_block_len(vzz_file *f, uint32_t len);
uint32_t vzz_get_sector_size(vzz_file *f);
int vzz_set_sector_size(vzz_file *f, uint32_t size);
int vzz_get_size_type(vzz_file *f);
// Packing threads for unpacked full blocks: 0 packs in the caller, -1 (the
// default) as many as the machine offers. Takes effect at the next write.
int vzz_set_pack_threads(vzz_file *f, int32_t n);

// ---- head and records (also used by the offset tables) ----
// The 64 bytes: magic and order first, then the fields; -3 for a magic
// that is not ours.
int vzz_head_decode(const uint8_t *buf, vzz_head *h, uint32_t *endian);
void vzz_head_encode(const vzz_head *h, int32_t order, uint8_t *buf);
// Fields a reader needs before it may trust the rest; -147 with errp filled.
int vzz_head_check(const vzz_head *h, errp_rec *errp);
// Size in the file of a record of zlen packed bytes.
uint64_t vzz_rec_size(uint32_t zlen);
ssize_t vzz_file_pread(vzz_file *f, void *buf, size_t len, uint64_t off);
int vzz_write_at(vzz_file *f, const void *buf, size_t len, uint64_t off);
void vzz_os_error(vzz_file *f, int eno, const char *what);
void vzz_errp_os(errp_rec *errp, int eno, const char *what);
// Before the first record of an open: the head of a new image, the old
// table or a cut record dropped so the records stay one walkable chain,
// and the side file carrying every position known.
int vzz_prepare_append(vzz_file *f);
// One packed record at the end of the prepared chain, its position kept;
// a failure cuts the file back and goes into errp.
int vzz_commit_record(vzz_file *f, const void *packed, int32_t zlen, uint32_t len, errp_rec *errp);
// Both, for the caller's thread; the caller has checked that it may.
int vzz_append_record(vzz_file *f, const void *packed, int32_t zlen, uint32_t len);
int vzz_is_writable(const vzz_file *f);
