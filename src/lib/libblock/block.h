#pragma once
// Block devices: one record per open source or target, a driver behind it,
// the registry that chooses the driver by path or URL, and the I/O and
// control codes every caller goes through. Offsets handed to bd_* calls are
// relative to the device's window (vol_start); drivers only ever see
// absolute offsets, or -1 when they keep their own position.
#include <stddef.h>
#include <stdint.h>

#include "libpal/comm/verr.h"
#include "libpal/memory/pl_vector.h"
#include "libpal/tframe/pwritex.h"

// Driver type ids.
#define BD_DRV_FILE 1
#define BD_DRV_KMEM 2
#define BD_DRV_MEM 3
#define BD_DRV_VZSD 4
#define BD_DRV_CURL 5
#define BD_DRV_VZZ 6
#define BD_DRV_VZI 7
#define BD_DRV_VDI 8
#define BD_DRV_VMDK2 9
#define BD_DRV_SMIF 10
#define BD_DRV_AFF4 11
#define BD_DRV_PLUGIN 12
#define BD_DRV_QCOW 13
#define BD_DRV_VHD 14

// Open flags beyond the OS_O_* family.
#define BD_O_INPUT 0x80
#define BD_O_PROBE 0x8000  // look inside image files even for a plain path

// Control codes of bd_ioctl.
#define BLOCK_SYNC 5
#define BLOCK_SET_OFFSET 6
#define BLOCK_GET_OFFSET 7
#define BLOCK_SET_SIZE 8
#define BLOCK_GET_SECTOR_SIZE 9
#define BLOCK_GET_SIZE_TYPE 10
#define BLOCK_SET_END 11
#define BLOCK_GET_PACK_TYPE 12
#define BLOCK_GET_PACK_INFO 13
#define BLOCK_SET_PACK_INFO 14
#define BLOCK_GET_VOLUME 15
#define BLOCK_IS_FILE 16
#define BLOCK_CHAIN_PREAD 17
#define BLOCK_CHAIN_PWRITE 18
#define BLOCK_PWRITEX 19
#define BLOCK_HASH_INIT 20
#define BLOCK_HASH_CAL 21
#define BLOCK_HASH_GET 22
#define BLOCK_HASH_BS_GET 23
#define BLOCK_BCOUNT_INIT 24
#define BLOCK_BCOUNT_CAL 25
#define BLOCK_PWRITEX_INIT 26
#define BLOCK_GET_HASH_ALGO 27
#define BLOCK_GET_DRV_INFO 28
#define BLOCK_GET_DEV_INFO 29
#define BLOCK_GET_LAST_ERROR 30
#define BLOCK_GET_PATH 31
#define BLOCK_GET_CACHE_NAME 32

// What a driver lets its callers do (bd_drv.caps).
// Its reads cost processor time (unpacking, table walks in an image
// library) and its handle is not thread-safe: a copy may read ahead on one
// thread of its own while it writes, never reading from two at once.
#define BD_DRV_CAP_READ_AHEAD 0x1u
// It reads an image file on this machine: damage found there does not
// heal (a copy fills it and never retries), and a file that is not there
// gets the file driver's answer, whatever library would have been asked.
#define BD_DRV_CAP_LOCAL_IMAGE 0x2u

// Size types.
#define BLOCK_SIZE_FIXED 1
#define BLOCK_SIZE_EXTENSIBLE 2
#define BLOCK_SIZE_UNLIMITED 3

// Device kinds of bd_drv_info beyond the platform's file kinds.
#define BD_KIND_FIXED 6

#define BD_HASH_ALGO_ALL 4095ULL

// Default network time-outs in seconds, added to every opened URL.
#define BD_CONNECT_TIMEOUT_DEF 6
#define BD_READ_TIMEOUT_DEF 15
#define BD_WRITE_TIMEOUT_DEF 8

typedef struct bd_dev bd_dev;
typedef struct bd_open_args bd_open_args;
struct net_abort;
struct cipher_bs_ctx;
struct file_hash_ctx;
struct file_bcount_ctx;
struct pwritex_ctx;

typedef struct bd_drv {
    int type;
    void *opaque;
    const char *name;
    const char *exts;
    int support_open;
    int (*probe)(const char *url, uint32_t flags, void *opaque);
    void *(*open)(const char *url, bd_open_args *args);
    int (*close)(void *state);
    int (*pread)(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len);
    int (*bdrv_readz)(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len,
                      int32_t *packed_len);
    int (*pwrite)(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len);
    int (*bdrv_writez)(bd_dev *dev, void *state, int64_t off, const void *buf, uint32_t len,
                       int32_t packed_len);
    int64_t (*size)(bd_dev *dev, void *state);
    int (*ioctl)(bd_dev *dev, void *state, int cmd, void *buf, uint32_t len);
    uint32_t caps = 0;  // BD_DRV_CAP_*: a driver sets it last in its record
} bd_drv;

struct bd_open_args {
    struct net_abort *abort;
    uint32_t flags;  // caller's flags with the "flags" option added
    int vol_idx;
    bd_dev *dev;
    void *opaque;
    const char *path;  // as the caller gave it, before expansion
};

struct bd_dev {
    void *state;
    int64_t size;
    int32_t sector_size;
    char *path;
    uint8_t own_pos;
    int64_t pos;
    uint64_t vol_start;
    uint64_t vol_size;
    // Bytes of the window the device holds: below vol_size only where a
    // partition runs past the device's end.
    uint64_t vol_held;
    struct cipher_bs_ctx *cipher;
    uint8_t cipher_key_short;  // its key had fewer than 64 hex digits, zeros after them
    struct file_hash_ctx *hash;
    uint8_t hash_local;
    struct file_bcount_ctx *bcount;
    uint8_t bcount_local;
    pwritex_ctx pwx;  // the wipe: writes through bd_pwrite, so window and cipher apply
    bd_drv drv;
    uint8_t packed_read;
    uint8_t packed_write;
    errp_rec last_err;
    // With a cipher, writes hand the driver an enciphered copy made here.
    uint8_t *crypt_buf;
    uint32_t crypt_buf_size;
    // A chained request moved into the device's window for the driver.
    uint8_t *chain_buf;
    uint32_t chain_buf_size;
};

// The 160-byte device description a driver gives for code 28 (the layout
// of os_file_info).
// A struct tag only: the name is also the function of code 28.
struct bd_drv_info {
    uint32_t kind;
    uint32_t reserved;
    alignas(8) uint64_t size;  // i686 aligns 64-bit members to 4 alone
    uint64_t pos;
    uint32_t sector_size;
    char text[128];
};
static_assert(sizeof(struct bd_drv_info) == 160, "driver description is 160 bytes");

typedef struct bd_dev_info {
    uint32_t kind;
    uint32_t size_type;
    uint32_t sector_size;
    alignas(8) uint64_t vol_start;  // i686 aligns 64-bit members to 4 alone
    uint64_t size;
    uint64_t pos;
    const char *size_type_name;
    char drv_type[64];
    char dev_text[128];
} bd_dev_info;
static_assert(sizeof(bd_dev_info) == 240, "device description is 240 bytes");

typedef struct bd_pack_info {
    uint32_t new_image;
    uint32_t codec;
    uint32_t sector_size;
    uint32_t block_len;
} bd_pack_info;

typedef struct bd_pack_mode {
    uint32_t on;
    uint32_t sector_size;
    uint32_t block_len;
} bd_pack_mode;

// The leading part of the copy engine's hash and count records: what codes
// 20 and 24 carry.
typedef struct bd_hash_req {
    uint32_t mode;
    uint32_t block_size;
    uint8_t use_pool;
    uint8_t local;
    char state[8192];
} bd_hash_req;
static_assert(sizeof(bd_hash_req) == 8204, "hash set-up is 8204 bytes");

typedef struct bd_count_req {
    uint32_t opt;
    uint32_t block_size;
    uint8_t use_pool;
    uint8_t local;
    char counters[4096];
} bd_count_req;
static_assert(sizeof(bd_count_req) == 4108, "count set-up is 4108 bytes");

// Buffers of the codes that carry several arguments.
typedef struct bd_chain_arg {  // 17, 18
    const void *req;
    uint32_t req_len;
    void *reply;
    uint32_t reply_size;
} bd_chain_arg;

typedef struct bd_pwritex_arg {  // 19
    uint32_t fill;
    int64_t off;
    uint32_t len;
} bd_pwritex_arg;

typedef struct bd_pwritex_init_arg {  // 26
    uint32_t fill;
    uint32_t buf_size;
} bd_pwritex_init_arg;

typedef struct bd_cal_arg {  // 21, 25: offset is absolute
    int64_t off;
    uint32_t len;
    char *out;
    uint32_t size;
    uint32_t zero;
} bd_cal_arg;

typedef struct bd_hash_get_arg {  // 22
    uint32_t algo;
    void *out;
    uint32_t size;
} bd_hash_get_arg;

typedef struct bd_hash_bs_arg {  // 23
    uint32_t zero;
    char *out;
    uint32_t size;
} bd_hash_bs_arg;

typedef struct bd_cache_name_arg {  // 32: no device
    const char *url;
    char *out;
    uint32_t size;
} bd_cache_name_arg;

typedef struct bd_volume {  // 15
    uint64_t vol_start;
    uint64_t vol_size;
} bd_volume;

// ---- registry ----
int bd_init(void);
int bd_exit(void);
int bd_drv_register(bd_drv *drv);
bd_drv *bd_drv_probe(const char *url, uint32_t flags);
bd_drv *bd_drv_find(const char *path);
int bd_drv_type(const char *path);
const char *bd_drv_name(const char *path);
int bd_dev_drv_type(const bd_dev *dev);
uint32_t bd_dev_drv_caps(const bd_dev *dev);
const char *bd_dev_drv_name(const bd_dev *dev);
// Loaded plug-ins are appended here by the plug-in frame.
int bd_plugin_register(bd_drv *drv);
// The registered drivers in registration order (read-only view).
pl_vector *bd_drv_list(void);
const char *bd_exe_dir(void);

// ---- opening ----
bd_dev *bd_open2s(const char *path, uint32_t flags, struct net_abort *abort, errp_rec *errp);
bd_dev *bd_open(const char *path, uint32_t flags, char *err /* 4096 bytes */);
bd_dev *bd_open2(const char *path, uint32_t flags, struct net_abort *abort,
                 char *err /* 4096 bytes */);
bd_dev *bd_opens(const char *path, uint32_t flags, errp_rec *errp);
uint64_t bd_vol_size_clamp(uint64_t dev_size, uint64_t start, uint64_t size);
int bd_sector_size_check(int size);
int bd_sector_size_by_index(int idx);
const char *bd_sector_size_names(void);

// ---- I/O ----
int64_t bd_offset_2_abs(const bd_dev *dev, int64_t off);
int64_t bd_offset_2_rel(uint64_t vol_start, int64_t abs_off);
int bd_pread(bd_dev *dev, void *buf, uint32_t len, int64_t off);
// With a cipher the driver gets an enciphered copy; buf is never changed.
int bd_pwrite(bd_dev *dev, void *buf, uint32_t len, int64_t off);
int bd_read(bd_dev *dev, void *buf, uint32_t len);
int bd_write(bd_dev *dev, void *buf, uint32_t len);
int bd_crypt_check(bd_dev *dev, uint32_t len, int64_t abs_off);
// What bd_pwrite of plain at off would hand a device with a cipher, made
// into enc ahead of the write, on any thread: it touches only the cipher's
// key and the window, never the device's error record. 0, or -1 (no
// cipher, unaligned, a failure): then write plain with bd_pwrite.
int bd_encrypt_for_write(bd_dev *dev, const void *plain, void *enc, uint32_t len, int64_t off);
// Writes what bd_encrypt_for_write made for the same off and len, as
// bd_pwrite would write the plain bytes.
int bd_pwrite_enciphered(bd_dev *dev, const void *enc, uint32_t len, int64_t off);
int bd_pread_buf(bd_dev *dev, void *buf, uint32_t len, int64_t off);
int bd_preadz(bd_dev *dev, void *buf, uint32_t len, int32_t *packed_len, int64_t off);
int bd_pwritez(bd_dev *dev, void *buf, uint32_t len, int32_t packed_len, int64_t off);
int bd_readz(bd_dev *dev, void *buf, uint32_t len, int32_t *packed_len);
int bd_writez(bd_dev *dev, void *buf, uint32_t len, int32_t packed_len);
int bd_get_pack_type(bd_dev *dev);
int bd_get_pack_info(bd_dev *dev, bd_pack_info *info);
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_mode *mode);
int bd_clear_pack_mode(bd_dev *in, bd_dev *out);

int bd_set_offset(bd_dev *dev, int64_t off);
int bd_seek(bd_dev *dev, int64_t off);
int64_t bd_tell(bd_dev *dev);
int64_t bd_size(bd_dev *dev);
// size is relative to the window; the bytes before vol_start stay.
int bd_truncate(bd_dev *dev, int64_t size);
int bd_sync(bd_dev *dev);
int bd_extend_test(bd_dev *dev, int64_t off, int64_t len);

int bd_ioctl(bd_dev *dev, int cmd, void *buf, uint32_t len);
// For drivers of a disk that packs nothing: answers 12 (no packing) and 28
// (kind, size and type_text; the rest left as it is) and refuses any other
// code with "Not supported.".
int bd_drv_plain_ioctl(bd_dev *dev, int cmd, void *buf, uint32_t len, uint32_t kind, uint64_t size,
                       const char *type_text);
int bd_drv_info(bd_dev *dev, struct bd_drv_info *info);
int bd_info(bd_dev *dev, bd_dev_info *info);
int bd_size_type(uint32_t kind);
const char *bd_size_type_name(int type);
int bd_last_errno(const bd_dev *dev);
// 1 when reads of the device may run on several threads at once (files,
// memory disks, remote disks); image drivers and URLs keep one reader.
int bd_dev_parallel_reads(const bd_dev *dev);
// 1 when the last error lies in an image file that a driver reads on this
// machine (a driver with BD_DRV_CAP_LOCAL_IMAGE): its damage does not heal,
// so reading it again only gives the same answer.
int bd_last_error_lasting(const bd_dev *dev);
// A read of a local image's own reader failed: what it reported (a table
// entry or data the file does not hold) is damage of the image, a media
// error that a copy fills and passes over. Keeps the reason; returns -1.
int bd_dev_read_damaged(bd_dev *dev);
const char *bd_last_error(const bd_dev *dev);
int bd_last_vperror(bd_dev *dev, errp_rec *errp);
int bd_is_file(bd_dev *dev);
// Chained requests (the format of libpal/tframe/file_chain.h) with offsets
// relative to the window, served through the cipher like bd_pread and
// bd_pwrite; refused (-37) where that cannot be done.
int bd_chain_pread(bd_dev *dev, const void *req, uint32_t req_len, void *reply,
                   uint32_t reply_size);
int bd_chain_pwrite(bd_dev *dev, const void *req, uint32_t req_len, void *reply,
                    uint32_t reply_size);
int bd_get_volume(bd_dev *dev, void *buf /* 16 bytes */);
int bd_close(bd_dev *dev);

// fill 0-255 or 256 (random); buf_size bytes are written per piece.
int bd_pwritex_init(bd_dev *dev, uint32_t fill, uint32_t buf_size);
// Bytes written or -1; fill must be the one given to bd_pwritex_init.
int bd_pwritex(bd_dev *dev, uint32_t fill, uint32_t len, int64_t off);

// Hashing of the device's own bytes (on the server for a remote device
// unless req->local): set up with a state text to resume from, then one
// range per bd_hash_cal, which leaves the running state text in state. A
// failed read fails the call and every later one: resume from the last
// state text on a new set-up.
int bd_hash_init(bd_dev *dev, const bd_hash_req *req);
int bd_hash_cal(bd_dev *dev, int64_t off, uint32_t len, char *state, uint32_t size);
// Bytes the latest bd_hash_cal hashed on this machine (fewer than asked
// where the input ended inside the range); -1 where that is not known (a
// remote device hashing on its server).
int64_t bd_hash_last_len(const bd_dev *dev);
int bd_hash_get_digest(bd_dev *dev, uint32_t algo, void *out, uint32_t size);
int bd_hash_bs_get(bd_dev *dev, char *buf, uint32_t size);
int bd_count_init(bd_dev *dev, const bd_count_req *req);
int bd_count_cal(bd_dev *dev, int64_t off, uint32_t len, char *counters, uint32_t size);
// Bytes the latest bd_count_cal counted on this machine; -1 where that is
// not known (counted on a remote server).
int64_t bd_count_last_len(const bd_dev *dev);

int bd_is_cd_image(const char *path);
