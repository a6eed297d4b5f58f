#include "liblog/flog.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "libpal/os/os_time_str.h"

static int fl_reopen(flog *lg)
{
    if (lg->stream)
        fclose(lg->stream);
    lg->stream = fopen(lg->path, "a+");
    return lg->stream ? 0 : -1;
}

// One piece: write and flush, once more on a fresh stream after an error.
static int fl_put(flog *lg, const void *p, size_t n)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!lg->stream && fl_reopen(lg) != 0)
            return -1;
        bool ok = (n == 0 || fwrite(p, 1, n, lg->stream) == n) && fflush(lg->stream) == 0 &&
                  !ferror(lg->stream);
        if (ok)
            return 0;
        if (attempt == 0 && fl_reopen(lg) != 0)
            return -1;
    }
    return -1;
}

flog *flog_open(const char *path, const flog_conf *conf)
{
    if (!path)
        return nullptr;
    FILE *f = fopen(path, "a+");
    if (!f) {
        int e = errno;
        log_dbg("tag", "fopen %s error: %s\n", path, strerror(e));
        return nullptr;
    }
    auto *lg = (flog *)calloc(1, sizeof(flog));
    char *p = strdup(path);
    auto *m = (pthread_mutex_t *)calloc(1, sizeof(pthread_mutex_t));
    if (!lg || !p || !m) {
        fclose(f);
        free(lg);
        free(p);
        free(m);
        return nullptr;
    }
    pthread_mutex_init(m, nullptr);
    lg->stream = f;
    lg->path = p;
    lg->max_size = conf ? conf->max_size : 0;
    lg->flags = conf ? conf->flags : 0;
    lg->mutex = (struct os_mutex_t *)m;
    return lg;
}

int flog_write(flog *lg, const void *data, size_t len)
{
    if (!lg)
        return -1;
    auto *m = (pthread_mutex_t *)lg->mutex;
    pthread_mutex_lock(m);
    if (lg->flags & FLOG_F_TIME) {
        char ts[64];
        os_time_now_str(OS_TIME_DATETIME, ts, sizeof(ts));
        size_t n = strlen(ts);
        ts[n++] = ' ';
        ts[n] = 0;
        fl_put(lg, ts, (size_t)n);
    }
    int r = data ? fl_put(lg, data, len) : -1;
    if (r == 0 && lg->max_size > 0)
        log_keep_tail(&lg->stream, lg->path, lg->max_size);
    lg->last_result = r;
    pthread_mutex_unlock(m);
    return r;
}

int flog_printf(flog *lg, const char *fmt, ...)
{
    if (!lg || !fmt)
        return -1;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    if (n >= (int)sizeof(buf))
        n = (int)sizeof(buf) - 1;
    return flog_write(lg, buf, (size_t)n);
}

int flog_last_result(flog *lg)
{
    return lg ? lg->last_result : -1;
}

int flog_close(flog *lg)
{
    if (!lg)
        return -1;
    if (lg->stream)
        fclose(lg->stream);
    free(lg->path);
    auto *m = (pthread_mutex_t *)lg->mutex;
    if (m) {
        pthread_mutex_destroy(m);
        free(m);
    }
    free(lg);
    return 0;
}
