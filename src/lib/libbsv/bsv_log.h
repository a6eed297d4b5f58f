#pragma once
// Log messages as binary records (type 2: big-endian, the "log" channel's
// schema): every message that passes the log's level filter is packed here,
// offered to the record hook (the capture-file sink), written to the
// readers of the "log" channel and, for messages marked LOG_F_BSV or
// LOG_F_BSV_ONLY, sent as a packet through the registered sender.
#include <stddef.h>
#include <stdint.h>

#include "libbsv/bsv_value.h"

// Fixed part of a log record; texts start here (24 in the extended form).
#define BSV_LOG_FIXED 21
#define BSV_LOG_EX_FIXED 24
#define BSV_LOG_TEXT_MAX 1449
#define BSV_LOG_REC_MAX (BSV_LOG_EX_FIXED + BSV_LOG_TEXT_MAX)
// Ends a message that was cut to fit a record or a packet.
#define BSV_LOG_CUT_MARK "...[cut]"

typedef struct bsv_log_fields {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    int line;
    const char *func;
    const char *msg;
} bsv_log_fields;

typedef struct bsv_log_rec {
    uint64_t sec;
    uint32_t usec;
    uint32_t pid;
    uint32_t tid;
    uint16_t cpu_num;  // extended records only
    uint8_t irql;      // extended records only
    uint8_t level;
    const char *tag;
    const char *tid_name;
    const char *file;
    const char *line;
    const char *func;
    const char *msg;
} bsv_log_rec;

typedef int (*bsv_send_fn)(int word, const void *pkt, size_t len, void *arg);
typedef int (*bsv_rec_hook_fn)(int word, const void *rec, size_t len, void *arg);

void bsv_log_hook(int word, const char *tag, const char *file, int line, const char *func, const char *msg);
// NULL unregisters; a sender or hook is never called after its removal
// returns.
void bsv_set_net_send_hook(bsv_send_fn fn, void *arg);
void bsv_set_log_hook(bsv_rec_hook_fn fn, void *arg);
// Removes the sender / hook only when it was registered with arg.
void bsv_unset_net_send_hook(void *arg);
void bsv_unset_log_hook(void *arg);

// Records in buf (BSV_LOG_REC_MAX bytes): length, or -1.
int bsv_log_pack(void *buf, int level, const char *tag, const char *file, int line, const char *func,
                 const char *msg);
int bsv_log_pack_ex(void *buf, int level, const char *tag, const char *file, int line, const char *func,
                    const char *msg);
// The packer itself: texts within text_max bytes, every text kept with its
// NUL (the others cut first to 255 characters when all do not fit, then
// the message cut and marked). Touches nothing but its arguments, so the
// crash handler may use it. be 1 gives a type-2 record, 0 a type-1 one.
int bsv_log_pack_fields(void *buf, size_t text_max, int be, const bsv_log_fields *f);

// 0, or -1 (counted) when a field lies outside the record.
int bsv_log_parse(const void *rec, size_t len, bsv_value *layout, bsv_log_rec *out);
int bsv_log_parse_ex(const void *rec, size_t len, bsv_value *layout, bsv_log_rec *out);
// The source file name without the build's source-tree prefix.
const char *bsv_log_short_file(const char *file);
// Records refused as malformed since start.
uint64_t bsv_log_bad_count(void);
