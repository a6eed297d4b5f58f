#pragma once
// Record channels: named streams of binary records of one schema inside the
// process. Each reader owns a ring buffer that gets a copy of every record
// its rule set does not drop; a full ring drops its oldest record and
// counts it. The one channel of the system is "log".
#include <stddef.h>
#include <stdint.h>

#include "libbsv/bsv_value.h"

struct rbuf;
struct qexpr;

#define BSV_CHANNEL_MAX 8
#define BSV_ERR_SIZE 4096
#define BSV_LOG_READERS 8
#define BSV_LOG_REC_LIMIT 1472
#define BSV_LOG_BATCH 4096

struct bsv_reader;

typedef struct bsv_channel {
    const char *name;
    const char *schema;
    int32_t type;
    int32_t endian;
    int32_t rec_max;
    int32_t slots;
    int32_t open;                 // readers in places; read without the lock
    struct bsv_reader **readers;  // slots places, made at registration
} bsv_channel;

typedef struct bsv_reader {
    struct rbuf *ring;
    bsv_value *layout;   // the channel's schema, for the rule filter
    struct qexpr *rules;
    int32_t state;       // 1 running, 0 paused
    bsv_channel *channel;
    int32_t place;       // index in the channel's places, -1 outside
} bsv_reader;

typedef struct bsv_log_reader {
    bsv_reader *reader;
    bsv_value *layout;
    uint8_t batch[BSV_LOG_BATCH];
    size_t fill;
    size_t pos;
} bsv_log_reader;

int bsv_reg_channel(bsv_channel *ch);
int bsv_reg_log(void);
int bsv_reg_log_type(void);
bsv_channel *bsv_log_channel(void);
int bsv_channel_has_readers(bsv_channel *ch);

// name[?bsv_rbuf_size=size]; NULL with the reason in err: an unknown name,
// no memory, or every reader place of the channel taken.
bsv_reader *bsv_reader_open(const char *text, char *err);
void bsv_reader_close(bsv_reader *r);
int bsv_reader_start(bsv_reader *r);
int bsv_reader_stop(bsv_reader *r);
int bsv_reader_set_rules(bsv_reader *r, const char *text, char *err);
int bsv_reader_filter(bsv_value *layout, const void *rec, size_t len, struct qexpr *rules);
int bsv_reader_find(bsv_reader *r);
int bsv_channel_write(bsv_channel *ch, const void *rec, size_t len);
// 1 while this thread delivers a record (hooks, channel writers).
int bsv_in_delivery(void);
struct bsv_delivery_guard {
    bsv_delivery_guard();
    ~bsv_delivery_guard();
    bsv_delivery_guard(const bsv_delivery_guard &) = delete;
    bsv_delivery_guard &operator=(const bsv_delivery_guard &) = delete;
};
int bsv_exit(void);
int bsv_nop(void);

bsv_log_reader *bsv_open_log(void);
int bsv_close_log(bsv_log_reader *h);
int bsv_read_raw_log(bsv_log_reader *h, const void **rec);
int bsv_read_log(bsv_log_reader *h, int *level, char *buf, size_t size);
// Ring counters of the reader as text lines (os_free it), or NULL.
char *bsv_get_stat_str(bsv_log_reader *h);
