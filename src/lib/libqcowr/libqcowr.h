#pragma once
// Reader of qcow (version 1) and qcow2 (versions 2 and 3) images: positions
// of the virtual disk go through the image's L1 table, loaded whole at open,
// and its L2 tables, loaded as reads need them into a small cache. Every
// table entry a read uses is checked against the file before the file is
// read there: a damaged table or cluster is a read error at that offset,
// never bytes the file does not hold. Integers in the file are big-endian.
#include <stdint.h>

#include "libpal/comm/verr.h"

#define QCOWR_MAGIC 0x514649fbu  // "QFI\xfb"
// Bytes read for the head; a version 3 head may say it is longer, the
// reader needs only these.
#define QCOWR_HEAD_SIZE 112

typedef struct qcowr_handle qcowr_handle;

// The head fields the reader uses, as checked.
typedef struct qcowr_info {
    uint32_t version;       // 1, 2 or 3
    uint32_t cluster_bits;  // cluster size 1 << cluster_bits
    uint32_t l2_bits;       // entries of an L2 table 1 << l2_bits
    uint64_t disk_size;
    uint64_t l1_offset;
    uint32_t l1_entries;
    uint64_t incompat;      // version 3 incompatible features
    bool extended_l2;       // 32 subclusters per cluster, 16-byte L2 entries
} qcowr_info;

// Checks a head (len bytes, zeros past the file's end) against the size of
// its file: 0, or -1 with the reason in errp: -147 for a head that is no
// qcow head or is inconsistent, -37 for a valid image the reader does not
// read (encrypted, backing file, external data file, zstd).
int qcowr_head_parse(const uint8_t *head, uint32_t len, uint64_t file_size, qcowr_info *out, errp_rec *errp);

// Opens read-only whatever flags say beyond that.
qcowr_handle *qcowr_open(const char *path, errp_rec *errp);
int64_t qcowr_get_size(const qcowr_handle *h);
const qcowr_info *qcowr_get_info(const qcowr_handle *h);
// The whole length asked at off (the caller keeps it inside the disk), or
// -1 with the reason in the opener's record.
int64_t qcowr_pread(qcowr_handle *h, void *buf, uint64_t len, uint64_t off);
void qcowr_close(qcowr_handle *h);
