#pragma once
// File and disk requests of the remote protocol: one exchange each, a
// status of sd_proto.h as result. "fd" is the server's 64-bit handle (0
// names the connection). Read and write data travel packed by the
// connection's codec; "len" beside the data is its length before packing.
// An offset of -1 means the current position.
#include <stddef.h>
#include <stdint.h>

#include "libpal/os/os_file.h"
#include "libpal/os/os_sysinfo.h"
#include "libvzsd/sd_client.h"

// Writes of commands 13 (offset -1) and 30. Unpacked forms pack into the
// message; packed forms (already packed) take data packed by the same
// codec, of packed_len bytes. written: the count the server reports, never
// more than len.
int cli_write_imp(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written,
                  int32_t packed_len, bool already_packed, int64_t offset);
int cli_write(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written);
int cli_pwrite(vzsd_cli_ctx *ctx, uint64_t fd, const void *data, int32_t len, int32_t *written, int64_t offset);
int cli_writez(vzsd_cli_ctx *ctx, uint64_t fd, const void *packed, int32_t packed_len, int32_t len,
               int32_t *written);
int cli_pwritez(vzsd_cli_ctx *ctx, uint64_t fd, const void *packed, int32_t packed_len, int32_t len,
                int32_t *written, int64_t offset);

// Reads of commands 12 (offset -1) and 29. Unpacking forms fill buf (len
// bytes) and give the unpacked count. Packed forms: buf holds 2 * len
// bytes and gets the packed data as it came, count its unpacked length,
// packed_len its packed length. A reply that claims more than len bytes,
// or whose data does not unpack to exactly what it claims, is refused (7).
int cli_read_imp(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len,
                 bool keep_packed, int64_t offset);
// The two halves of a read, for reads sent ahead of their reply: the
// request alone (no earlier reply is taken first), and the next reply
// read and checked as a read's.
int cli_read_send(vzsd_cli_ctx *ctx, uint64_t fd, int32_t len, int64_t offset);
int cli_read_take(vzsd_cli_ctx *ctx, void *buf, int32_t len, int32_t *count, int32_t *packed_len, bool keep_packed);
// The read reply now in ctx->rbuf.
int cli_read_reply(vzsd_cli_ctx *ctx, void *buf, int32_t len, int32_t *count, int32_t *packed_len, bool keep_packed);
int cli_read(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count);
int cli_pread(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int64_t offset);
int cli_readz(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len);
int cli_preadz(vzsd_cli_ctx *ctx, uint64_t fd, void *buf, int32_t len, int32_t *count, int32_t *packed_len,
               int64_t offset);

int cli_seek(vzsd_cli_ctx *ctx, uint64_t fd, int64_t offset, int mode, int64_t *pos);
int cli_flush(vzsd_cli_ctx *ctx, uint64_t fd);
int cli_set_size(vzsd_cli_ctx *ctx, uint64_t fd, int64_t size);

// mode: the open-flag word (OS_O_*); with OS_O_SUBSTREAM path is a list of
// NUL-separated names ended by an empty one.
int cli_open(vzsd_cli_ctx *ctx, const char *path, int32_t mode, uint64_t *fd);
int cli_open2(vzsd_cli_ctx *ctx, const char *path, int32_t flag, int32_t mode, uint64_t *fd);
int cli_wopen(vzsd_cli_ctx *ctx, const char *path, int32_t desire_access, int32_t share_mode, int32_t creat_disp,
              int32_t flag_attrib, uint32_t temp_handle, uint64_t *fd);
int cli_close(vzsd_cli_ctx *ctx, uint64_t fd);

int cli_stat(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st);
int cli_stat2(vzsd_cli_ctx *ctx, const char *path, os_file_stat *st);
int cli_fstat(vzsd_cli_ctx *ctx, uint64_t fd, os_file_stat *st);
// The stat fields of the reply just read into st.
int cli_stat_get(vzsd_cli_ctx *ctx, os_file_stat *st);

int cli_statfs(vzsd_cli_ctx *ctx, const char *path, os_vol_info *info);
int cli_disk_info(vzsd_cli_ctx *ctx, uint64_t fd, os_file_info *info);
int cli_set_times(vzsd_cli_ctx *ctx, uint64_t fd, const os_file_times *times);
int cli_lock(vzsd_cli_ctx *ctx, uint64_t fd, const os_file_range_lock *lock);
int cli_set_xattr(vzsd_cli_ctx *ctx, const char *path, const char *name, const void *data, int32_t len,
                  int32_t flags);
int cli_pwritex(vzsd_cli_ctx *ctx, uint64_t fd, int32_t mode, int32_t len, int64_t offset, int32_t *filled);

// Command 20. len -1: data is a text, sent with its NUL. Code 10001 names
// the codec: on success both ends switch to it.
int cli_file_ioctl(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len);
// Command 8: olen is the room for the answer; count = min(answer, olen).
// Copy form fills buf; pointer form hands back the answer inside the
// reply buffer (valid until the next exchange).
int cli_ioctl2_imp(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, void *buf,
                   int32_t olen, int32_t *count, const void **ptr, bool copy);
int cli_ioctl2(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, void *buf, int32_t olen,
               int32_t *count);
int cli_ioctl2_alloc(vzsd_cli_ctx *ctx, uint64_t fd, int32_t code, const void *data, int32_t len, const void **ptr,
                     int32_t olen, int32_t *count);

int cli_lsblk(vzsd_cli_ctx *ctx, char *buf, size_t size);
// The goodbye: sent, no reply read.
int cli_exit(vzsd_cli_ctx *ctx);

// Puts a packed "data" field of len bytes (5 when the message cannot grow,
// 7 when the codec fails); used by the writes and the named attributes.
int cli_put_packed(vzsd_cli_ctx *ctx, const void *data, int32_t len);
