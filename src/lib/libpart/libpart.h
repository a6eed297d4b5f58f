#pragma once
// Partition tables: the partitions of a disk or disk image, so that a
// device can be opened on one of them ("vol_idx"). Five formats are tried
// in turn: SGI volume header, Amiga rigid disk block, Apple partition map,
// MBR with its extended chain (handing over to GPT on a protective entry).
// A disk with no table known here is one whole-disk entry. Only reads.
#include <stddef.h>
#include <stdint.h>

#define LIBPART_VOLUME 0
#define LIBPART_MBR 1
#define LIBPART_GPT 2
#define LIBPART_APPLE 3
#define LIBPART_AMIGA 4
#define LIBPART_DVH 5

// A table holds at most this many partitions here; walks stop at it.
#define LIBPART_MAX_ENTRIES 1024

typedef struct libpart_entry {
    uint64_t start;  // device sectors (bytes from libpart_get_vol)
    uint64_t len;
    char name[256];
    char type[40];  // as the table gives it: an MBR type byte, a GPT type GUID
} libpart_entry;

typedef struct libpart_list {
    libpart_entry **entries;
    int count;
    int64_t size;  // bytes, as the device information gives it
    int sector_bytes;
    int kind;
    const char *kind_name;
    char disk_name[128];
} libpart_list;

// 0, -1 (the reason in err, 4096 bytes), or -2 when a table read failed.
// A table that fails its own checks is refused (-1) rather than guessed at.
int libpart_get(const char *path, libpart_list *list, char *err);
// Partition vol_idx (from 1) with start and length in bytes.
int libpart_get_vol(const char *path, int vol_idx, libpart_entry *entry, char *err);
void libpart_free(libpart_list *list);
const char *libpart_type_name(int kind);
const char *dos_part_type_name(uint8_t type);
