#pragma once
// The two open-ended channels of the remote protocol and the client
// operations over them: the handle control (command 20: data to the
// server, a status back) and the second control (command 8: data and a
// reply), per-handle time-outs, server-side hashing and byte counting, the
// server configuration, the SMART tool, shadow-copy mounting, the
// pass-through codes, and the operations that arm, drive and stop the
// reconnect machinery. Every operation takes any handle (connection, file
// or directory), records its status in the connection's error record and
// returns 0 (or a count) or -1.
#include <stddef.h>
#include <stdint.h>

#include "libpal/os/os_dir.h"
#include "libpal/os/os_file.h"
#include "libvzsd/sd_client.h"
#include "libvzsd/sd_dir.h"

// Codes of vzsd_cli_ioctl below 8 that the client answers or maps itself.
#define VZSD_CTL_DISK_INFO 0  // os_file_info (160 bytes)
#define VZSD_CTL_ERR_CLASS 1  // uint32_t, no request
#define VZSD_CTL_FSTAT 2      // os_file_stat
#define VZSD_CTL_SET_TIMES 6  // os_file_times
#define VZSD_CTL_RANGE 7      // vzsd_range_rec

// len -1: buf is a text, sent with its NUL.
int vzsd_cli_ioctl(const void *handle, int32_t code, void *buf, int32_t len);
// count: bytes of the reply copied into reply (at most reply_size).
int vzsd_cli_ioctl2(const void *handle, int32_t code, const void *data, int32_t len, void *reply, int32_t reply_size,
                    int32_t *count);
// The reply stays in the connection's buffer until the next exchange.
int vzsd_cli_ioctl2_alloc(const void *handle, int32_t code, const void *data, int32_t len, const void **reply,
                          int32_t reply_size, int32_t *count);

int vzsd_cli_set_fd_read_timeout(const void *handle, int ms);
int vzsd_cli_set_fd_write_timeout(const void *handle, int ms);
int vzsd_cli_rmdir2(vzsd_cli_ctx *ctx, const char *path, int32_t number);
int vzsd_cli_remove2(vzsd_cli_ctx *ctx, const char *path, int32_t number);

// ---- pass-through codes: the client only forms the text ----
// Each checks that the code has its form (else -1 with -2).
int vzsd_cli_ctl_text(const void *handle, int32_t code, const char *a);                    // 10013-10015, 10042
int vzsd_cli_ctl_text2_num(const void *handle, int32_t code, const char *a, const char *b, uint32_t n);  // 10016
int vzsd_cli_ctl_text_num(const void *handle, int32_t code, const char *a, uint32_t n);    // 10018..10026, 10101
int vzsd_cli_ctl_text_num_u64(const void *handle, int32_t code, const char *a, uint32_t n, uint64_t v);  // 10021
// 10023, 10024: the second text goes first.
int vzsd_cli_ctl_text2(const void *handle, int32_t code, const char *a, const char *b);
int vzsd_cli_ctl_text_num2(const void *handle, int32_t code, const char *a, uint32_t n1, uint32_t n2);  // 10027, 10028
int vzsd_cli_ctl_path_times(const void *handle, int32_t code, const char *path, const os_file_times *t);  // 10029, 10030
int vzsd_cli_ctl_text_i64(const void *handle, int32_t code, const char *a, int64_t v);     // 10035
int vzsd_cli_ctl_num(const void *handle, int32_t code, uint32_t n);                        // 10102, 10104
int vzsd_cli_ctl_num2(const void *handle, int32_t code, uint32_t n1, uint32_t n2);         // 10103
int vzsd_cli_ctl_none(const void *handle, int32_t code);                                   // 10200
// Second channel. size: in the reply's room, out its length. Reply length or -1.
int vzsd_cli_ctl2_text(const void *handle, int32_t code, const char *a, void *reply, int32_t *size);  // 10002, 10003, 10101
int vzsd_cli_ctl2_text2(const void *handle, int32_t code, const char *a, const char *b, void *reply,
                        int32_t *size);  // 12, 10004, 10005 (no reply), 10008
// 10007: the buffer's own text, a tab and the text; the reply into the buffer.
int vzsd_cli_ctl2_append(const void *handle, char *buf, int32_t size, const char *text);
// 10009: the number in hex; the reply read as a hexadecimal 32-bit number.
int vzsd_cli_ctl2_num(const void *handle, uint32_t n, uint32_t *out);
int vzsd_cli_ctl2_none(const void *handle);  // 10112

// ---- server configuration ----
int vzsd_cli_conf_get(vzsd_cli_ctx *ctx, char *buf, int32_t size);
// key=value lines. A "passwd" value crosses only a TLS connection, and a
// user and password only scrambled with the key of a key login: over plain
// TCP, or after a password login (no key), a text that carries them is
// refused and nothing is sent.
int vzsd_cli_conf_set(const void *handle, const char *text);
int vzsd_cli_allow_set_readonly(vzsd_cli_ctx *ctx, int *flag);
int vzsd_cli_counters(const void *handle, const char *text, uint64_t out[11]);

// ---- SMART tool and shadow copies ----
// Devices are device paths ("/dev/..."; on a Windows server also "X:" and
// "\\?\..." or "\\.\..." names) of letters, digits and . _ - / , : + only,
// and test kinds one of offline, short, long, conveyance: the server puts
// them on a command line, so nothing else may become an argument there.
bool vzsd_cli_device_ok(const char *dev, bool windows);
int vzsd_cli_smart_scan(const void *handle, char *buf, int32_t *size);
int vzsd_cli_smart_info(const void *handle, const char *dev, char *buf, int32_t *size);
int vzsd_cli_smart_test(const void *handle, const char *kind, const char *dev, char *buf, int32_t *size);
int vzsd_cli_smart_abort(const void *handle, const char *dev, char *buf, int32_t *size);
int vzsd_cli_vss_mount(const void *handle, const char *text, char *reply, int32_t *size);

// ---- hashing and counting on the server ----
int vzsd_cli_hash_init(const void *handle, uint32_t hash_mode, uint32_t block_size, uint32_t use_pool,
                       const char *state);
// The running state text after the range into out.
int vzsd_cli_hash_cal(const void *handle, int64_t off, uint32_t len, char *out, uint32_t size);
int vzsd_cli_hash_get(const void *handle, uint32_t bit, void *out, uint32_t size);
int vzsd_cli_hash_get2(const void *handle, char *out, uint32_t size);
int vzsd_cli_hash_algo(const void *handle, uint64_t *mask);
int vzsd_cli_bcount_init(const void *handle, int32_t opt, uint32_t block_size, int32_t use_pool, const char *counters);
int vzsd_cli_bcount_cal(const void *handle, int64_t off, uint32_t len, char *out, uint32_t size);

// ---- reconnect and replay ----
int vzsd_cli_ctx_attach(vzsd_cli_ctx *ctx);
int vzsd_cli_ctx_detach(vzsd_cli_ctx *ctx);
// A new connection and login on the same context (the repair's first step).
int vzsd_cli_reconnect(vzsd_cli_ctx *ctx);
// From any thread: the waiting read or write ends with -70.
int vzsd_cli_stop(vzsd_cli_ctx *ctx);
int vzsd_cli_set_sim_state(vzsd_cli_ctx *ctx, int32_t value);
void vzsd_cli_clear_abort(vzsd_cli_ctx *ctx);

// ---- directory and file-system control family ----
int vzsd_cli_rdir_open(vzsd_cli_ctx *ctx, const char *path, const vzsd_rdir_walk *walk);
int vzsd_cli_rdir_code(const void *handle, int32_t code);
int vzsd_cli_rdir_text(const void *handle, int32_t code, const char *text);
// The answer's length, or -1.
int vzsd_cli_rdir_read(const void *handle, int32_t code, const char *text, void *buf, int32_t size);
int vzsd_cli_rdir_vals(const void *handle, const uint32_t vals[7]);
int vzsd_cli_rdir_two(const void *handle, int32_t code, const char *a, const char *b);
int vzsd_cli_rdir_one_tab(const void *handle, int32_t code, const char *a);
int vzsd_cli_rdir_stat(const void *handle, const char *path, uint32_t flag, os_dirent *entry);
int vzsd_cli_rdir_rec(const void *handle, int32_t code, const char *path, const vzsd_rdir_rec *rec);
int vzsd_cli_rdir_stub(const void *handle);
