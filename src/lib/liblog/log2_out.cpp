#include "liblog/log2_out.h"

#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_time_str.h"

// ---- console ----

const char *log_level_2_color(int level)
{
    switch (level) {
    case LOG_L_CRIT: return "\x1b[01;07;31m";
    case LOG_L_ERR: return "\x1b[01;31m";
    case LOG_L_WARN: return "\x1b[01;33m";
    case LOG_L_NOTI: return "\x1b[07;37m";
    case LOG_L_DBG: return "\x1b[36m";
    case LOG_L_VERB: return "\x1b[32m";
    default: return "";
    }
}

int log_stderr_write(struct log2_ctx *ctx, int level, const char *tag, const char *line, int len)
{
    (void)tag;
    if (!line)
        return 0;
    if (len < 0)
        len = (int)strlen(line);
    const char *col = (ctx && (ctx->flags & LOG_LF_COLOR)) ? log_level_2_color(level) : "";
    if (*col) {
        // One write per line, so that lines of other writers do not split it.
        char buf[LOG2_LINE_MAX + 32];
        size_t cl = strlen(col);
        size_t n = (size_t)len < sizeof(buf) - cl - 5 ? (size_t)len : sizeof(buf) - cl - 5;
        memcpy(buf, col, cl);
        memcpy(buf + cl, line, n);
        memcpy(buf + cl + n, "\x1b[0m", 4);
        fwrite(buf, 1, cl + n + 4, stderr);
    } else {
        fwrite(line, 1, (size_t)len, stderr);
    }
    fflush(stderr);
    return 0;
}

// ---- path helpers ----

// Absolute, with "." and ".." and doubled slashes folded away.
static int lf_full_path(const char *in, char *out, size_t size)
{
    char tmp[8192];
    int k;
    if (in[0] == '/') {
        k = snprintf(tmp, sizeof(tmp), "%s", in);
    } else {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd)))
            return -1;
        k = snprintf(tmp, sizeof(tmp), "%s/%s", cwd, in);
    }
    // A cut path would name another file.
    if (k < 0 || size_t(k) >= sizeof(tmp))
        return -1;
    size_t n = 0;
    out[0] = 0;
    char *save = nullptr;
    for (char *seg = strtok_r(tmp, "/", &save); seg; seg = strtok_r(nullptr, "/", &save)) {
        if (strcmp(seg, ".") == 0)
            continue;
        if (strcmp(seg, "..") == 0) {
            while (n > 0 && out[n - 1] != '/')
                n--;
            if (n > 0)
                n--;
            out[n] = 0;
            continue;
        }
        size_t sl = strlen(seg);
        if (n + 1 + sl + 1 > size)
            return -1;
        out[n++] = '/';
        memcpy(out + n, seg, sl);
        n += sl;
        out[n] = 0;
    }
    if (n == 0) {
        if (size < 2)
            return -1;
        out[0] = '/';
        out[1] = 0;
    }
    return 0;
}

static int lf_exe_dir(char *buf, size_t size)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0)
        return -1;
    exe[n] = 0;
    char *sl = strrchr(exe, '/');
    if (!sl)
        return -1;
    *sl = 0;
    snprintf(buf, size, "%s", exe[0] ? exe : "/");
    return 0;
}

// $NAME, ${NAME}: with glob set every reference becomes "?*".
static void lf_expand(const char *in, char *out, size_t size, bool glob)
{
    size_t n = 0;
    auto put = [&](const char *s, size_t l) {
        for (size_t i = 0; i < l && n + 1 < size; i++)
            out[n++] = s[i];
    };
    for (const char *p = in; *p;) {
        if (*p == '$' && (p[1] == '{' || p[1] == '_' || (p[1] >= 'A' && p[1] <= 'Z') ||
                          (p[1] >= 'a' && p[1] <= 'z'))) {
            const char *s = p + 1;
            const char *e;
            bool brace = *s == '{';
            if (brace) {
                s++;
                e = strchr(s, '}');
                if (!e) {
                    put(p, strlen(p));
                    break;
                }
            } else {
                e = s;
                while (*e == '_' || (*e >= 'A' && *e <= 'Z') || (*e >= 'a' && *e <= 'z') ||
                       (*e >= '0' && *e <= '9'))
                    e++;
            }
            char name[256];
            snprintf(name, sizeof(name), "%.*s", (int)(e - s), s);
            if (glob) {
                put("?*", 2);
            } else {
                const char *v = getenv(name);
                if (v)
                    put(v, strlen(v));
            }
            p = brace ? e + 1 : e;
            continue;
        }
        put(p, 1);
        p++;
    }
    out[n] = 0;
}

// ---- file output ----

int log_file_init(log_file *out)
{
    if (!out)
        return -1;
    memset(out, 0, sizeof(*out));
    out->max_size = LOG_FILE_DEF_MAX_SIZE;
    out->kind = LOG_FILE_KIND_TEXT;
    out->mode[0] = 'w';
    return 0;
}

static int lf_reopen(log_file *out, const char *mode)
{
    out->stream = fopen(out->path, mode);
    if (!out->stream) {
        log2_debug_print("fopen [%s] failed\n", out->path);
        return -1;
    }
    // Without a stream cipher registered the file stays plain text.
    return 0;
}

int log_file_open(log_file *out, const char *name)
{
    PL_ASSERT(name!=NULL);
    if (!out)
        return -1;
    log_file_close(out);

    char expanded[4096];
    lf_expand(name, expanded, sizeof(expanded), false);
    lf_expand(name, out->pattern, sizeof(out->pattern), true);

    char joined[8192];
    if (expanded[0] != '/' && out->dir[0])
        snprintf(joined, sizeof(joined), "%s%c%s", out->dir, '/', expanded);
    else
        snprintf(joined, sizeof(joined), "%s", expanded);
    char full[4096];
    if (lf_full_path(joined, full, sizeof(full)) != 0) {
        log2_debug_print("log_file_path=[%s] failed\n", joined);
        return -1;
    }
    log2_debug_print("log_file_path=[%s] buf=[%s]\n", full, joined);

    size_t fl = strlen(full);
    out->kind = (fl >= 5 && strcmp(full + fl - 5, ".pcap") == 0) ? LOG_FILE_KIND_PCAP : LOG_FILE_KIND_TEXT;
    if (out->kind == LOG_FILE_KIND_PCAP) {
        // Capture files of binary records are not linked in yet.
        log2_debug_print("bsvf_pcap_file %s err\n", full);
        return -1;
    }
    // Readable as well, so the size cap can read the tail back.
    const char *m = out->mode[0] == 'a' ? "a+" : "w+";
    out->stream = fopen(full, m);
    if (!out->stream) {
        log2_debug_print("fopen [%s] failed\n", full);
        return -1;
    }
    snprintf(out->path, sizeof(out->path), "%s", full);
    return 0;
}

int log_file_set_dir(log_file *out, const char *dir)
{
    if (!out || !dir)
        return -1;
    char buf[8192];
    char exe[4096];
    if (dir[0] != '/' && dir[0] && lf_exe_dir(exe, sizeof(exe)) == 0)
        snprintf(buf, sizeof(buf), "%s/%s", exe, dir);
    else
        snprintf(buf, sizeof(buf), "%s", dir);
    // A cut directory would put the log somewhere else.
    if (strlen(buf) >= sizeof(out->dir)) {
        log2_debug_print("log dir too long [%s]\n", buf);
        return -1;
    }
    if (buf[0] && os_mkdirs(buf) != 0)
        log2_debug_print("os_mkdirs %s failed\n", buf);
    memcpy(out->dir, buf, strlen(buf) + 1);
    return 0;
}

int log_file_set_mode(log_file *out, const char *mode)
{
    if (!out || !mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_debug_print("mode %s err\n", mode ? mode : "(null)");
        return -1;
    }
    out->mode[0] = mode[0];
    out->mode[1] = 0;
    return 0;
}

int log_file_set_size(log_file *out, int32_t bytes)
{
    if (!out)
        return -1;
    out->max_size = bytes < 1024 ? 1024 : bytes;
    return 0;
}

int log_keep_newest(const char *dir, const char *pattern, int n)
{
    if (!dir || !*dir || !pattern || !*pattern || n < 1)
        return 0;
    char pat[8192];
    if (pattern[0] == '/')
        snprintf(pat, sizeof(pat), "%s", pattern);
    else
        snprintf(pat, sizeof(pat), "%s/%s", dir, pattern);
    glob_t g;
    if (glob(pat, 0, nullptr, &g) != 0)
        return 0;
    // glob sorts by name; the newest files come last.
    size_t regular = 0;
    for (size_t i = 0; i < g.gl_pathc; i++) {
        struct stat st;
        if (stat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode))
            regular++;
    }
    size_t drop = regular > (size_t)n ? regular - (size_t)n : 0;
    for (size_t i = 0; i < g.gl_pathc && drop; i++) {
        struct stat st;
        if (stat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode)) {
            unlink(g.gl_pathv[i]);
            drop--;
        }
    }
    globfree(&g);
    return 0;
}

int log_file_set_max_num(log_file *out, int n)
{
    if (!out || n < 2 || !out->dir[0])
        return 0;
    return log_keep_newest(out->dir, out->pattern, n);
}

int log_file_set_key(log_file *out, const char *key)
{
    if (!out)
        return -1;
    if (!key || strlen(key) >= sizeof(out->key))
        out->key[0] = 0;
    else
        snprintf(out->key, sizeof(out->key), "%s", key);
    // No stream cipher is registered: the key cannot be applied.
    return -1;
}

// Writes all of one piece and flushes; 0 or -1.
static int lf_put(FILE *f, const char *p, size_t n)
{
    if (n && fwrite(p, 1, n, f) != n)
        return -1;
    if (fflush(f) != 0 || ferror(f))
        return -1;
    return 0;
}

int log_keep_tail(FILE **stream, const char *path, int64_t max_size)
{
    FILE *f = *stream;
    if (!f || max_size <= 0)
        return 0;
    if (fseeko(f, 0, SEEK_END) != 0)
        return -1;
    off_t size = ftello(f);
    if (size < max_size)
        return 0;
    size_t half = (size_t)(max_size / 2);
    char *blk = (char *)malloc(half ? half : 1);
    if (!blk)
        return -1;
    size_t got = 0;
    if (fseeko(f, size - (off_t)half, SEEK_SET) == 0)
        got = fread(blk, 1, half, f);
    if (got > 0) {
        fclose(f);
        *stream = f = fopen(path, "w+");
        if (!f) {
            free(blk);
            return -1;
        }
        const char *nl = (const char *)memchr(blk, '\n', got);
        const char *keep = nl ? nl + 1 : blk;
        lf_put(f, keep, got - (size_t)(keep - blk));
    }
    free(blk);
    fseeko(f, 0, SEEK_END);
    return 0;
}

int log_file_write(log_file *out, int level, const char *tag, const char *text, int len)
{
    if (!out || !out->path[0] || out->kind == LOG_FILE_KIND_PCAP)
        return 0;
    if (!text)
        return 0;
    if (len < 0)
        len = (int)strlen(text);
    struct stat st;
    if (!out->stream || stat(out->path, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (out->stream) {
            fclose(out->stream);
            out->stream = nullptr;
        }
        if (lf_reopen(out, "a+") != 0)
            return -1;
    }

    char head[8192];
    char ts[64];
    char tn[128];
    os_time_now_str(OS_TIME_DATETIME_US, ts, sizeof(ts));
    int hl = snprintf(head, sizeof(head), "%s %-5s %d --- [%s] %s ", ts, log_level_2_prefix(level),
                      (int)getpid(), os_thread_name_get(tn, sizeof(tn)), tag ? tag : "");
    if (hl < 0)
        hl = 0;
    if (hl >= (int)sizeof(head))
        hl = (int)sizeof(head) - 1;

    fseeko(out->stream, 0, SEEK_END);
    if (lf_put(out->stream, head, (size_t)hl) != 0 || lf_put(out->stream, text, (size_t)len) != 0) {
        log2_debug_print("log_file_write: fwrite error\n");
        fclose(out->stream);
        out->stream = nullptr;
        if (lf_reopen(out, "a+") != 0)
            return -1;
        if (lf_put(out->stream, head, (size_t)hl) != 0 || lf_put(out->stream, text, (size_t)len) != 0) {
            fclose(out->stream);
            out->stream = nullptr;
            return -1;
        }
    }
    log_keep_tail(&out->stream, out->path, out->max_size);
    return 0;
}

int log_file_close(log_file *out)
{
    if (!out)
        return 0;
    if (out->stream) {
        fclose(out->stream);
        out->stream = nullptr;
    }
    out->pcap = nullptr;
    return 0;
}

const char *log_file_get_path(log_file *out)
{
    return out ? out->path : "";
}

int32_t log_file_get_max_size(log_file *out)
{
    return out ? out->max_size : 0;
}

int log_file_get_fd(log_file *out)
{
    return out && out->stream ? fileno(out->stream) : -1;
}
