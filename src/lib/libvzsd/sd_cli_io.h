#pragma once
// The client's remote files and directories: handles on a connection,
// reads and writes cut into pieces of the connection's transfer block size,
// the packed forms, position and size, stat-like requests, chained and
// pattern writes, and directory listings. Every operation records its
// status in the connection's error record and returns a count, 0 or -1.
// An offset of -1 (all ones) means "at the current position".
#include <stddef.h>
#include <stdint.h>

#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libvzsd/sd_client.h"
#include "libvzsd/sd_dir.h"

typedef struct cli_file_ctx {
    int kind;  // VZSD_KIND_FILE
    vzsd_cli_ctx *ctx;
    char *path;
    int32_t flags;
    uint64_t fd;
    int64_t pos;
    uint8_t pending_read_timeout;
    uint8_t pending_write_timeout;
    // Where the last positional read ended, for reading ahead: only a
    // stream that goes on where it stopped gets its next blocks early.
    int64_t ra_next;
} cli_file_ctx;

typedef struct cli_dir_ctx {
    int kind;  // VZSD_KIND_DIR
    vzsd_cli_ctx *ctx;
    uint64_t fd;
    char *buf;
    int32_t buf_len;  // bytes of the current block
    int32_t cursor;   // -1: the next block must be fetched
    os_dirent entry;
    uint64_t count;
} cli_dir_ctx;

// A range request (code 7).
typedef struct vzsd_range_rec {
    uint32_t type;
    int64_t off;
    int64_t len;
} vzsd_range_rec;

// ---- file handles ----
cli_file_ctx *cli_file_ctx_new(vzsd_cli_ctx *ctx, const char *path, int32_t flags);
int cli_file_ctx_add(vzsd_cli_ctx *ctx, cli_file_ctx *h);
void cli_free_file_ctx(cli_file_ctx *h);

cli_file_ctx *vzsd_cli_open(vzsd_cli_ctx *ctx, const char *path, int32_t flags);
cli_file_ctx *vzsd_cli_open2(vzsd_cli_ctx *ctx, const char *path, int32_t flag, int32_t mode);
// The Windows-style create; the security attributes go as the empty text.
cli_file_ctx *vzsd_cli_wopen(vzsd_cli_ctx *ctx, const char *path, int32_t desire_access, int32_t share_mode,
                             int32_t creat_disp, int32_t flag_attrib, uint32_t temp_handle);
int vzsd_cli_close_imp(cli_file_ctx *h, const vzsd_rdir_rec *rec, int remove, int notify);
int vzsd_cli_close(cli_file_ctx *h);
int vzsd_cli_close_info(cli_file_ctx *h, const vzsd_rdir_rec *rec);

// Bytes read (fewer at the end of the file, or when a later piece failed:
// the pieces that arrived are reported, the failure is in the error
// record), or -1 when nothing arrived.
int vzsd_cli_pread(cli_file_ctx *h, void *buf, uint32_t len, int64_t off);
int vzsd_cli_pwrite(cli_file_ctx *h, const void *buf, uint32_t len, int64_t off);
// One request, whatever the block size. buf holds 2 * len bytes and gets
// the packed data; the result is its unpacked length.
int vzsd_cli_preadz(cli_file_ctx *h, void *buf, uint32_t len, int32_t *packed_len, int64_t off);
int vzsd_cli_pwritez(cli_file_ctx *h, const void *packed, uint32_t len, int32_t packed_len, int64_t off);

int64_t vzsd_cli_seek(cli_file_ctx *h, int64_t off, int whence);
int vzsd_cli_set_size(cli_file_ctx *h, int64_t size);
int vzsd_cli_flush(cli_file_ctx *h);
int64_t vzsd_cli_get_size(cli_file_ctx *h);
int64_t vzsd_cli_get_offset(cli_file_ctx *h);
int vzsd_cli_fstat(cli_file_ctx *h, os_file_stat *st);
int vzsd_cli_set_times(cli_file_ctx *h, const os_file_times *times);
int vzsd_cli_range(cli_file_ctx *h, uint32_t type, int64_t off, int64_t len);
// Reply length, or -1. Only for servers that chain (vzsd_cli_can_chain).
int vzsd_cli_chain_read(cli_file_ctx *h, const void *req, uint32_t req_len, void *reply, uint32_t reply_size);
int vzsd_cli_chain_write(cli_file_ctx *h, const void *req, uint32_t req_len, void *reply, uint32_t reply_size);
int vzsd_cli_pwritex_init(cli_file_ctx *h, uint32_t fill, uint32_t buf_size);
// Bytes written, or -1.
int vzsd_cli_pwritex(cli_file_ctx *h, uint32_t fill, uint32_t len, int64_t off);

// ---- path requests ----
int vzsd_cli_stat(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st);
int vzsd_cli_stat_ex(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st);
int vzsd_cli_set_attr(vzsd_cli_ctx *ctx, const char *name, const char *path, const void *value, int32_t len,
                      int32_t flags);

// ---- directory handles ----
cli_dir_ctx *vzsd_cli_opendir_ex(vzsd_cli_ctx *ctx, const char *path, const char *pattern, int32_t flag);
cli_dir_ctx *vzsd_cli_opendir(vzsd_cli_ctx *ctx, const char *path);
// The next entry, or null at the end (error record cleared) or on failure.
os_dirent *vzsd_cli_readdir(cli_dir_ctx *d);
uint64_t vzsd_cli_telldir(const cli_dir_ctx *d);
int vzsd_cli_seekdir(cli_dir_ctx *d, uint64_t pos);
int cli_dir_ctx_close(cli_dir_ctx *d, int remove, int notify);
void cli_free_dir_ctx(cli_dir_ctx *d);
int vzsd_cli_closedir(cli_dir_ctx *d);
