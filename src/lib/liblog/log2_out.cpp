#include "liblog/log2_out.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_log.h"
#include "libbsvf/bsvf_pcap.h"
#include "liblog/log2.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_sig.h"
#include "libpal/env/os_malloc.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_expand.h"
#include "libpal/string/url_parser.h"
#include "libpal/vfile/vfile.h"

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
    // Colour codes only for a terminal, and never with NO_COLOR set.
    const char *no = getenv("NO_COLOR");
    bool colour = ctx && (ctx->flags & LOG_LF_COLOR) && !(no && no[0]) && isatty(fileno(stderr));
    const char *col = colour ? log_level_2_color(level) : "";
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

// ---- file names and clean-up ----

// A mark in pat stands for one or more characters; everything else is
// literal (no glob characters: a name like "vz*.log" means just that).
static bool lf_match(const char *pat, const char *s)
{
    size_t pl = strlen(pat), sl = strlen(s);
    std::vector<char> prev(sl + 1, 0), cur(sl + 1, 0);
    prev[0] = 1;
    for (size_t i = 1; i <= pl; i++) {
        cur[0] = 0;
        for (size_t j = 1; j <= sl; j++) {
            if (pat[i - 1] == LOG_FILE_VAR_MARK)
                cur[j] = prev[j - 1] || cur[j - 1];
            else
                cur[j] = prev[j - 1] && pat[i - 1] == s[j - 1];
        }
        prev.swap(cur);
    }
    return prev[sl] != 0;
}

// name is base + "." + a number as rotation writes it (no leading zero);
// the number, or -1.
static long lf_rot_index(const char *name, const char *base)
{
    size_t bl = strlen(base);
    if (strncmp(name, base, bl) != 0 || name[bl] != '.')
        return -1;
    const char *d = name + bl + 1;
    if (d[0] < '1' || d[0] > '9')
        return -1;
    long v = 0;
    for (const char *p = d; *p; p++) {
        if (*p < '0' || *p > '9' || p - d >= 9)
            return -1;
        v = v * 10 + (*p - '0');
    }
    return v;
}

// Splits a full path into its folder and last part; false when it has none.
static bool lf_split(const char *path, std::string &folder, std::string &name)
{
    const char *sl = strrchr(path, '/');
    if (!sl || !sl[1])
        return false;
    folder = sl == path ? std::string("/") : std::string(path, (size_t)(sl - path));
    name = sl + 1;
    return true;
}

struct lf_entry {
    std::string name;
    std::string base; // the name without its rotation number
    long idx;         // 0 for the base file itself
    int64_t mtime;    // ns
};

// Regular files of the folder, links and everything else left out, fed to
// keep(); the folder stays open so removals stay inside it.
template <typename F>
static int lf_scan(const char *folder, F keep, std::vector<lf_entry> &out, int *dfd_out)
{
    int dfd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return -1;
    int dup_fd = dup(dfd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        if (dup_fd >= 0)
            close(dup_fd);
        close(dfd);
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        lf_entry le;
        le.name = e->d_name;
        le.idx = 0;
        le.mtime = 0;
        if (!keep(le))
            continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        le.mtime = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
        out.push_back(std::move(le));
    }
    closedir(d);
    *dfd_out = dfd;
    return 0;
}

int log_rotate_files(const char *path, int keep)
{
    if (!path || !*path)
        return -1;
    if (keep < 2)
        keep = 2;
    std::string folder, name;
    if (!lf_split(path, folder, name))
        return -1;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    std::vector<lf_entry> older;
    int dfd = -1;
    auto own = [&](lf_entry &e) {
        e.idx = lf_rot_index(e.name.c_str(), name.c_str());
        return e.idx > 0;
    };
    if (lf_scan(folder.c_str(), own, older, &dfd) != 0)
        return -1;
    // Oldest first, so every rename lands on a free name.
    std::sort(older.begin(), older.end(), [](const lf_entry &a, const lf_entry &b) { return a.idx > b.idx; });
    for (const lf_entry &e : older) {
        if (e.idx >= keep - 1) {
            unlinkat(dfd, e.name.c_str(), 0);
            continue;
        }
        std::string to = name + "." + std::to_string(e.idx + 1);
        if (renameat(dfd, e.name.c_str(), dfd, to.c_str()) != 0)
            log2_debug_print("rename [%s] failed\n", e.name.c_str());
    }
    std::string first = name + ".1";
    int r = renameat(dfd, name.c_str(), dfd, first.c_str()) == 0 ? 0 : -1;
    close(dfd);
    return r;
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
    // glob sorts by name; the newest files come last. A link is neither
    // followed nor removed.
    std::vector<const char *> files;
    for (size_t i = 0; i < g.gl_pathc; i++) {
        struct stat st;
        if (lstat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode))
            files.push_back(g.gl_pathv[i]);
    }
    size_t drop = files.size() > (size_t)n ? files.size() - (size_t)n : 0;
    for (size_t i = 0; i < drop; i++)
        unlink(files[i]);
    globfree(&g);
    return 0;
}

// The configured name's last part with its variables marked, for matching
// older files of the same log.
static void lf_set_match(log_file *out, const char *name)
{
    out->match[0] = 0;
    if (strchr(name, LOG_FILE_VAR_MARK))
        return;
    char *marked = str_expand_vars_imp(
        name,
        [](const char *, void *) -> char * {
            static const char mark[2] = {LOG_FILE_VAR_MARK, 0};
            return os_strdup(mark);
        },
        nullptr);
    if (!marked)
        return;
    const char *last = strrchr(marked, '/');
    last = last ? last + 1 : marked;
    if (strlen(last) < sizeof(out->match))
        memcpy(out->match, last, strlen(last) + 1);
    os_free(marked);
}

// The fixed text before the first variable must name the log: a pattern
// that starts with a variable would match other programs' files too.
static bool lf_has_base_name(const char *match)
{
    for (const char *p = match; *p && *p != LOG_FILE_VAR_MARK; p++)
        if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))
            return true;
    return false;
}

// Keeps the n newest files of this log in the folder of the current file:
// its own older copies and, when the name has a fixed base part, files of
// earlier runs that match the name. The current file is never removed.
static int lf_prune(log_file *out, int n)
{
    std::string folder, cur;
    if (!lf_split(out->path, folder, cur))
        return 0;
    bool others = out->match[0] && lf_has_base_name(out->match);
    if (!others)
        log2_debug_print("log file [%s]: no fixed base name, only its own copies are cleaned\n", out->match);
    auto ours = [&](lf_entry &e) {
        if (e.name == cur)
            return false;
        long idx = lf_rot_index(e.name.c_str(), cur.c_str());
        if (idx > 0) {
            e.base = cur;
            e.idx = idx;
            return true;
        }
        if (!others)
            return false;
        if (lf_match(out->match, e.name.c_str())) {
            e.base = e.name;
            return true;
        }
        // an older copy of an earlier run's file
        size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return false;
        std::string base = e.name.substr(0, dot);
        idx = lf_rot_index(e.name.c_str(), base.c_str());
        if (idx <= 0 || !lf_match(out->match, base.c_str()))
            return false;
        e.base = base;
        e.idx = idx;
        return true;
    };
    std::vector<lf_entry> files;
    int dfd = -1;
    if (lf_scan(folder.c_str(), ours, files, &dfd) != 0)
        return 0;
    // Newest first; within one log the lower number is the newer copy.
    std::sort(files.begin(), files.end(), [](const lf_entry &a, const lf_entry &b) {
        if (a.mtime != b.mtime)
            return a.mtime > b.mtime;
        if (a.base != b.base)
            return a.base > b.base;
        return a.idx < b.idx;
    });
    for (size_t i = (size_t)(n - 1); i < files.size(); i++)
        unlinkat(dfd, files[i].name.c_str(), 0);
    close(dfd);
    return 0;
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

#define LF_KEY_REFUSED (-2)

// A log output is a regular file: a FIFO with no reader would hold up the
// open (and one with a reader every line once it has gone), and neither a
// FIFO nor a device can be rotated. Nothing else is written to, and the
// open never waits. The descriptor, or -1 with errno (EINVAL: not a
// regular file).
static int lf_open_fd(const char *path, bool append)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0), 0644);
    if (fd < 0)
        return errno == ENXIO ? (errno = EINVAL, -1) : -1;  // a FIFO with no reader
    struct stat st;
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // emptied only now that it is known to be a file
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 || (!append && ftruncate(fd, 0) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Anything but a regular file in the output's place, told before the
// capture layer opens it (which would wait on a FIFO).
static bool lf_place_irregular(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// The one line a user sees when the log output set up cannot be used; the
// job goes on without it.
static void lf_warn_unopened(const char *path, const char *why)
{
    fprintf(stderr, "warning: log file [%s] not opened: %s; logging to it is off\n", path, why);
}

// Opens the stream on path. With a key the stream layer must encipher it:
// when it cannot, nothing is opened or created and -2 comes back. The key
// text goes nowhere but the stream layer.
static int lf_open_stream(log_file *out, const char *path, const char *mode)
{
    // A log file may be set up before the platform is; the streams are all
    // it needs of it.
    if (!vzfile_is_inited())
        vzfile_init();
    if (!out->key[0]) {
        // The exact name, no query options read from it.
        int fd = lf_open_fd(path, mode[0] == 'a');
        out->stream = fd >= 0 ? vzfdopen(fd, mode) : nullptr;
        if (!out->stream) {
            int e = errno;
            if (fd >= 0)
                close(fd);
            log2_debug_print("fopen [%s] failed\n", path);
            errno = e;
            return -1;
        }
        // the crash handler may add its last lines to a plain file only
        log2_sig_set_text_file(out, path);
        return 0;
    }
    if (strpbrk(path, "?#")) {
        fprintf(stderr, "error: log file [%s] not opened: a key cannot be applied to a name with '?' or '#'\n",
                path);
        return LF_KEY_REFUSED;
    }
    char esc[3 * sizeof(out->key) + 1];
    char url[URL_BUF_SIZE];
    int r = -1;
    if (str_escape_url_args(out->key, esc, sizeof(esc)) == 0 &&
        (size_t)snprintf(url, sizeof(url), "%s?key=%s", path, esc) < sizeof(url)) {
        out->stream = vzopen_share(url, mode, 0x20);
        r = out->stream ? 0 : LF_KEY_REFUSED;
    }
    explicit_bzero(esc, sizeof(esc));
    explicit_bzero(url, sizeof(url));
    if (r != 0)
        fprintf(stderr, "error: log file [%s] not opened: %s\n", path,
                vzfile_has_crypt() ? "the key was refused"
                                   : "a key was given but no cipher is available, refusing to write it in clear");
    return r;
}

static void lf_close_stream(log_file *out)
{
    if (out->stream) {
        log2_sig_set_text_file(out, nullptr);
        vzclose(out->stream);
        out->stream = nullptr;
    }
}

// ---- capture-file output ----

// The record hook: runs under the binary records' hook lock, which also
// keeps it from running once log_file_close has unregistered it.
static int log_file_pcap_write(int word, const void *rec, size_t len, void *arg)
{
    (void)word;
    auto *out = (log_file *)arg;
    auto *f = (bsvf_pcap *)out->pcap;
    if (!f)
        return -1;
    int r = bsvf_pcap_write(f, rec, len);
    if (bsvf_pcap_set_fsize(f, out->max_size) == 1)
        log2_sig_set_pcap_file(out, out->path, f->head->be);
    bsvf_pcap_flush(f);
    return r;
}

static int lf_open_pcap(log_file *out, const char *full)
{
    if (out->key[0]) {
        fprintf(stderr, "error: log file [%s] not opened: a capture file cannot be enciphered, refusing to write it in clear\n",
                full);
        return -1;
    }
    if (lf_place_irregular(full)) {
        lf_warn_unopened(full, "not a regular file");
        return -1;
    }
    const int type = bsv_reg_log_type();
    bsvf_pcap *f = out->mode[0] == 'a' ? bsvf_pcap_append(full, type) : bsvf_pcap_create(full, type);
    if (!f) {
        log2_debug_print("bsvf_pcap_file %s err\n", full);
        lf_warn_unopened(full, out->mode[0] == 'a' ? "cannot be appended to (not a capture file, or one of "
                                                     "another byte order or link type, or not writable)"
                                                   : strerror(errno));
        return -1;
    }
    out->pcap = f;
    log2_sig_set_pcap_file(out, full, f->head->be);
    bsv_set_log_hook(log_file_pcap_write, out);
    return 0;
}

static void lf_close_pcap(log_file *out)
{
    if (!out->pcap)
        return;
    // no record is being written once this returns
    bsv_unset_log_hook(out);
    log2_sig_set_pcap_file(out, nullptr, 0);
    bsvf_pcap_close((bsvf_pcap *)out->pcap);
    out->pcap = nullptr;
}

// Reopens path for appending; a refused key ends the file output rather
// than letting it write in clear.
static int lf_reopen(log_file *out)
{
    lf_close_stream(out);
    int r = lf_open_stream(out, out->path, "a");
    if (r == LF_KEY_REFUSED)
        out->path[0] = 0;
    return r == 0 ? 0 : -1;
}

int log_file_open(log_file *out, const char *name)
{
    PL_ASSERT(name!=NULL);
    if (!out)
        return -1;
    log_file_close(out);
    // Nothing logged while opening may reach the old file.
    out->path[0] = 0;

    char expanded[4096];
    str_expand_vars_buf(name, expanded, sizeof(expanded));
    str_expand_vars_glob_buf(name, out->pattern, sizeof(out->pattern));
    lf_set_match(out, name);
    if (!expanded[0])
        return -1;

    char joined[8192];
    if (expanded[0] != '/' && out->dir[0])
        snprintf(joined, sizeof(joined), "%s%c%s", out->dir, '/', expanded);
    else
        snprintf(joined, sizeof(joined), "%s", expanded);
    char full[4096];
    if (lf_full_path(joined, full, sizeof(full)) != 0) {
        log2_debug_print("log_file_path=[%s] failed\n", joined);
        lf_warn_unopened(joined, "the path is too long");
        return -1;
    }
    log2_debug_print("log_file_path=[%s] buf=[%s]\n", full, joined);

    size_t fl = strlen(full);
    out->kind = (fl >= 5 && strcmp(full + fl - 5, ".pcap") == 0) ? LOG_FILE_KIND_PCAP : LOG_FILE_KIND_TEXT;
    if (out->kind == LOG_FILE_KIND_PCAP) {
        if (lf_open_pcap(out, full) != 0)
            return -1;
        memcpy(out->path, full, fl + 1);
        return 0;
    }
    errno = 0;
    int r = lf_open_stream(out, full, out->mode[0] == 'a' ? "a" : "w");
    if (r != 0) {
        // (a refused key has said why)
        if (r != LF_KEY_REFUSED)
            lf_warn_unopened(full, errno == EINVAL ? "not a regular file" : strerror(errno ? errno : EIO));
        return -1;
    }
    memcpy(out->path, full, fl + 1);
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

int log_file_set_max_num(log_file *out, int n)
{
    if (!out || n < 2)
        return 0;
    // Kept for rotation as well: every rotation holds the log to n files.
    out->max_num = n;
    if (!out->dir[0] || !out->path[0])
        return 0;
    return lf_prune(out, n);
}

int log_file_set_key(log_file *out, const char *key)
{
    if (!out)
        return -1;
    explicit_bzero(out->key, sizeof(out->key));
    if (key && strlen(key) < sizeof(out->key))
        memcpy(out->key, key, strlen(key) + 1);
    if (!out->stream || !out->key[0])
        return -1;
    // From here on the file is written through the cipher.
    return lf_reopen(out);
}

// Head and text as one flushed write; 0 or -1.
static int lf_put(VFILE *f, const char *head, size_t hl, const char *text, size_t tl)
{
    if (hl && vzwrite(head, 1, hl, f) != hl)
        return -1;
    if (tl && vzwrite(text, 1, tl, f) != tl)
        return -1;
    if (vzflush(f) != 0 || vzerror(f))
        return -1;
    return 0;
}

// The stream still writes the file that path names (not deleted, not
// replaced by another file).
static bool lf_stream_current(log_file *out)
{
    struct stat ps, fs;
    if (stat(out->path, &ps) != 0 || !S_ISREG(ps.st_mode))
        return false;
    int fd = vzfileno(out->stream);
    if (fd >= 0 && fstat(fd, &fs) == 0)
        return fs.st_dev == ps.st_dev && fs.st_ino == ps.st_ino;
    return true;
}

// Size cap: the full file moves aside by rename and a new one starts, so
// every entry already written stays on disk whatever happens next. Only
// public stream calls are used, never under the stream's own lock, so
// this cannot cross a concurrent vzflush(NULL).
static void lf_rotate(log_file *out)
{
    lf_close_stream(out);
    int keep = out->max_num >= 2 ? out->max_num : LOG_FILE_DEF_KEEP;
    if (log_rotate_files(out->path, keep) != 0)
        log2_debug_print("log rotate [%s] failed\n", out->path);
    // On failure the next entry reopens.
    lf_reopen(out);
}

int log_file_write(log_file *out, int level, const char *tag, const char *text, int len)
{
    if (!out || !out->path[0] || out->kind == LOG_FILE_KIND_PCAP)
        return 0;
    if (!text)
        return 0;
    if (len < 0)
        len = (int)strlen(text);
    if (!out->stream || !lf_stream_current(out)) {
        if (lf_reopen(out) != 0)
            return -1;
    }

    char head[8192];
    char ts[64];
    char tn[128];
    os_time_now_str(OS_TIME_DATETIME_US, ts, sizeof(ts));
    {
        time_t now = time(nullptr);
        struct tm tm;
        if (localtime_r(&now, &tm))
            log2_sig_note_tz(tm.tm_gmtoff);
    }
    int hl = snprintf(head, sizeof(head), "%s %-5s %d --- [%s] %s ", ts, log_level_2_prefix(level),
                      (int)getpid(), os_thread_name_get(tn, sizeof(tn)), tag ? tag : "");
    if (hl < 0)
        hl = 0;
    if (hl >= (int)sizeof(head))
        hl = (int)sizeof(head) - 1;

    // Rotate before the entry that would pass the cap: no file grows past
    // it (but for a single larger entry) and the newest entry is always in
    // the current file.
    int64_t size = vzfile_size(out->stream);
    if (size > 0 && size + hl + len > (int64_t)out->max_size) {
        lf_rotate(out);
        if (!out->stream)
            return -1;
    }
    if (lf_put(out->stream, head, (size_t)hl, text, (size_t)len) != 0) {
        log2_debug_print("log_file_write: fwrite error\n");
        if (lf_reopen(out) != 0)
            return -1;
        // the reopened file is held to the cap as well
        size = vzfile_size(out->stream);
        if (size > 0 && size + hl + len > (int64_t)out->max_size) {
            lf_rotate(out);
            if (!out->stream)
                return -1;
        }
        if (lf_put(out->stream, head, (size_t)hl, text, (size_t)len) != 0) {
            lf_close_stream(out);
            return -1;
        }
    }
    return 0;
}

int log_file_close(log_file *out)
{
    if (!out)
        return 0;
    lf_close_stream(out);
    lf_close_pcap(out);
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
    return out && out->stream ? vzfileno(out->stream) : -1;
}
