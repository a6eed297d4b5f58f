#pragma once
// The options of one job: what the tool reads from its command line and
// hands to the engine (dd_work), with the engine's defaults.
#include <stdint.h>

#define DD_MODE_COPY 0
#define DD_MODE_CLEAR 1
#define DD_MODE_HASH 2
#define DD_MODE_DIFF_AUTO 3
#define DD_MODE_DIFF_BS 4
#define DD_MODE_DIFF_BIN 5
#define DD_MODE_SYNC 6
#define DD_MODE_BCOUNT 7

// conv
#define DD_F_NOTRUNC 0x1u
#define DD_F_SYNC 0x2u
#define DD_F_NOERROR 0x4u
#define DD_F_FSYNC 0x8u
#define DD_F_SWAB 0x10u
#define DD_F_RESUME 0x20u
#define DD_F_BAD_READ 0x40u
#define DD_F_OFF_BLOCKS 0x80u
#define DD_F_CAL_ONE_TASK 0x100u
#define DD_F_CAL_FORCE_LOCAL 0x200u
// iflag
#define DD_F_SKIP_BYTES 0x10000u
#define DD_F_IDIRECT 0x20000u
#define DD_F_IPROBE 0x40000u
#define DD_F_IVSS 0x80000u
// oflag
#define DD_F_SEEK_BYTES 0x100000u
#define DD_F_ODIRECT 0x200000u
#define DD_F_OPROBE 0x400000u
// status
#define DD_F_ST_NONE 0x1000000u
#define DD_F_ST_NOXFER 0x2000000u
#define DD_F_ST_MD5 0x4000000u
#define DD_F_ST_SHA1 0x8000000u
// set by the engine or the reader
#define DD_F_OBUF 0x10000000u
#define DD_F_COUNT 0x20000000u
#define DD_F_STOP 0x40000000u

#define DD_CONV_SHIFT 0
#define DD_IFLAG_SHIFT 16
#define DD_OFLAG_SHIFT 20
#define DD_STATUS_SHIFT 24

#define DD_BLOCK_DEF 2097152
#define DD_BS_COUNT_MAX 4096
#define DD_DIFF_MAX_COUNT_MAX 8192

typedef struct dd_opt {
    int32_t mode;
    uint32_t flags;
    char *in_file;   // null: "/dev/stdin"
    char *out_file;  // null: "/dev/stdout"
    char *proxy;
    char *proxy_url;
    int64_t count;
    int64_t seek;
    int64_t skip;
    int32_t ibs;
    int32_t obs;
    int32_t mbs;
    int32_t bs_count;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    char bad_fill_str[33];
    int32_t retry_kind;
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_down_work_ms;
    int64_t cool_down_rest_ms;
    int32_t clear_chr;   // 256: random data
    uint32_t hash_mode;
    uint32_t bcount_option;
    int32_t diff_unit;
    int32_t diff_max_count;
    void *thread_attr;
} dd_opt;

// The defaults of a job.
void dd_opt_init(dd_opt *o);
// Frees the texts the record owns.
void dd_opt_free(dd_opt *o);
