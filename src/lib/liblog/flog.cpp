#include "liblog/flog.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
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

// A file the next entry would take past the cap moves aside to path.1 (the
// one older copy kept) and a new one starts: rewriting it in place would
// lose the log on a crash.
static void fl_cap(flog *lg, size_t need)
{
    struct stat st;
    if (lg->max_size <= 0 || !lg->stream || fstat(fileno(lg->stream), &st) != 0 || st.st_size == 0 ||
        st.st_size + (off_t)need <= lg->max_size)
        return;
    fclose(lg->stream);
    lg->stream = nullptr;
    log_rotate_files(lg->path, 2);
    // On failure the next write reopens.
    fl_reopen(lg);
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
    auto *lg = (flog *)os_zalloc(sizeof(flog));
    char *p = os_strdup(path);
    os_mutex_t *m = mutex_malloc();
    if (!lg || !p || !m) {
        fclose(f);
        os_free(lg);
        os_free(p);
        mutex_free(m);
        return nullptr;
    }
    lg->stream = f;
    lg->path = p;
    lg->max_size = conf ? conf->max_size : 0;
    lg->flags = conf ? conf->flags : 0;
    lg->mutex = m;
    return lg;
}

int flog_write(flog *lg, const void *data, size_t len)
{
    if (!lg)
        return -1;
    mutex_lock(lg->mutex);
    char ts[64] = "";
    size_t tl = 0;
    if (lg->flags & FLOG_F_TIME) {
        os_time_now_str(OS_TIME_DATETIME, ts, sizeof(ts) - 1);
        tl = strlen(ts);
        ts[tl++] = ' ';
        ts[tl] = 0;
    }
    // Before the entry, so that it never straddles two files.
    if (data)
        fl_cap(lg, tl + len);
    if (tl)
        fl_put(lg, ts, tl);
    int r = data ? fl_put(lg, data, len) : -1;
    lg->last_result = r;
    mutex_unlock(lg->mutex);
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
    os_free(lg->path);
    mutex_free(lg->mutex);
    os_free(lg);
    return 0;
}
