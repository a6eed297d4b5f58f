#pragma once
// A small size-capped file logger, independent of the log contexts.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define FLOG_F_TIME 0x1 // prefix each write with the local time

typedef struct flog_conf {
    int32_t max_size; // 0: no limit
    uint32_t flags;
} flog_conf;

typedef struct flog {
    FILE *stream;
    char *path;
    int32_t max_size;
    int last_result;
    uint32_t flags;
    struct os_mutex_t *mutex;
} flog;

flog *flog_open(const char *path, const flog_conf *conf);
int flog_write(flog *lg, const void *data, size_t len);
int flog_printf(flog *lg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int flog_last_result(flog *lg);
int flog_close(flog *lg);
