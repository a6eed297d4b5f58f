/*
 * Turns log calls into text lines and hands them to standard error, a log file, syslog and a bsv
 * network output, all held in a log2_ctx. log2_printf, log2_vprintf and log2_puts meet in
 * lg_write, which builds the line under the context's mutex and passes it to lg_dispatch. A null
 * handle means the default context, created on first use and not created again once log2_exit has
 * closed it. log2_ioctl changes settings and outputs under the same mutex, and log2_init_imp
 * drives it from an ini section. A message logged by a thread that already holds a log lock is
 * dropped.
 */
#include "liblog/log2.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "libbsv/bsv_chan.h"
#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "libconf/conf.h"
#include "liblog/log2_internal.h"
#include "liblog/log2_net.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_clock.h"
#include "libpal/env/os_mutex.h"
#include "libpal/os/os_time_str.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_size.h"
#include "libpal/string/url_parser.h"

static log2_ctx *g_log_def_peek(void);

uint32_t log2_tid(void)
{
    return (uint32_t)os_gettid();
}

// Unlike log2_get_ctx this has no side effect: the result is null before the default context is
// first needed and again after it is closed.
log2_ctx *log2_get_ctx_nocreate(void)
{
    return g_log_def_peek();
}

// Truncating append: the text is cut to what fits.
static size_t lg_cat(char *buf, size_t size, size_t len, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
static size_t lg_cat(char *buf, size_t size, size_t len, const char *fmt, ...)
{
    // At least one character and the terminating NUL must fit; this also keeps size - len below
    // from wrapping around.
    if (len + 1 >= size)
        return len;
    va_list ap;
    va_start(ap, fmt);
    int r = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (r < 0)
        return len;
    // vsnprintf returns the length the text needed, not what it wrote. With size 8, len 5 and a
    // text of 4 characters, two are stored, len becomes 9 and the result is 7, the index of the
    // NUL. The returned length can therefore be passed straight to the next append.
    len += (size_t)r;
    return len < size ? len : size - 1;
}

static const char *lg_hidden(const char *url, char *buf, size_t size)
{
    return url_safe_hide_fmt(url ? url : "", buf, size);
}

// (Re)opens a network output from its URL; an empty URL closes it.
static int log2_net_open(log2_ctx *c, int bsv, const char *url)
{
    // A nonzero bsv selects the bsv output, zero the syslog one. The caller holds the writers'
    // lock when the context is in use, since the pointers are swapped here.
    if (bsv) {
        // The old output is closed before the new one is tried, so a URL that fails to open leaves
        // the context without a bsv output rather than with the previous one.
        if (c->bsv) {
            log_bsv_udp_close(c->bsv);
            c->bsv = nullptr;
        }
        if (!url || !*url)
            return 0;
        log_bsv_out *o = log_bsv_new();
        if (!o)
            return -1;
        if (log_bsv_udp_open(o, url) != 0) {
            log_bsv_udp_close(o);
            return -1;
        }
        c->bsv = o;
        return 0;
    }
    // The syslog object is created once and kept: an empty URL only closes it, a later URL reopens
    // the same object, and log2_net_close frees it along with the context.
    if (!c->syslog)
        c->syslog = log_net_new(c);
    if (!c->syslog)
        return -1;
    if (!url || !*url) {
        log_net_close(c->syslog);
        return 0;
    }
    return log_net_open(c->syslog, url);
}

static void log2_net_write(log2_ctx *c, int level, const char *tag, const char *line, int len)
{
    // Serves syslog alone. The bsv side gets its messages from lg_write, through bsv_log_hook, and
    // not from lg_dispatch.
    if (c->syslog)
        syslog_write(c->syslog, level, tag, line, len);
}

static void log2_net_close(log2_ctx *c)
{
    if (c->bsv) {
        log_bsv_udp_close(c->bsv);
        c->bsv = nullptr;
    }
    log_net_free(c->syslog);
    c->syslog = nullptr;
}

// What closing the default context also takes down.
static void log2_close_hook(void)
{
    bsv_exit();
    os_thread_name_exit();
}

// ---- process-wide state ----

static std::atomic<log2_ctx *> g_log_def{nullptr};

static log2_ctx *g_log_def_peek(void)
{
    return g_log_def.load(std::memory_order_acquire);
}
// Goes from 0 to 1 at the first log2_exit of the default context and is never reset, so a null
// handle stays without a context for the rest of the process.
static std::atomic<int> g_log_closed{0};
// log2_new sets 1, and log2_init_imp sets 2 when it takes the default context for its settings.
// That is how it knows whether an existing default context was made by a mere log call and may
// still be configured.
static std::atomic<int> g_log_conf_state{0};
static std::atomic<int> g_log_dbg{0};
// Log locks this thread holds: a message logged while one is held (from an
// output, a hook or a record delivery) is dropped, whatever its context,
// so no thread ever waits for a second log lock while holding one.
static thread_local int t_log_held;

int log2_debug_enabled(void)
{
    return g_log_dbg.load();
}

void log2_debug_set(int on)
{
    g_log_dbg.store(on ? 1 : 0);
}

// Writes straight to standard error with no context and no log lock, so it can be used while a
// context is being set up or locked. Text past 4095 characters is cut.
int log2_debug_print(const char *fmt, ...)
{
    if (!g_log_dbg.load())
        return 0;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    fputs(buf, stderr);
    fflush(stderr);
    return 0;
}

// ---- level tables ----

struct lg_level_row {
    int level;
    const char *word;
    const char *prefix;
    const char *severity;
};

// Rows must stay in ascending level order without gaps from 2, because lg_row uses level - 2 as
// the index: level 4 gives k_levels[2], "warn". A smaller number is a more severe message.
static constexpr lg_level_row k_levels[] = {
    {2, "crit", "CRIT", "error"}, {3, "err", "ERROR", "error"},   {4, "warn", "WARN", "warning"},
    {5, "noti", "NOTI", "warning"}, {6, "info", "INFO", "info"}, {7, "dbg", "DEBUG", "debug"},
    {8, "verb", "VERB", "debug"},
};

static const lg_level_row *lg_row(int level)
{
    if (level < 2 || level > 8)
        return nullptr;
    return &k_levels[level - 2];
}

// The buffer belongs to the thread, so threads do not disturb each other, but the next unknown
// level on the same thread overwrites the text. Copy it before asking for another.
static const char *lg_unknown(int level)
{
    static thread_local char buf[32];
    snprintf(buf, sizeof(buf), "unkown(%d)", level);
    return buf;
}

// The level of a word, -1 for none; says nothing.
static int lg_level_find(const char *word)
{
    for (const auto &r : k_levels)
        if (strcmp(r.word, word) == 0)
            return r.level;
    return -1;
}

// A null word gives -1 silently, while an unmatched one is also reported on standard error.
// Callers that have already reported a bad word use lg_level_find instead. The match is exact,
// including case.
int log_level_2_int(const char *word)
{
    if (!word)
        return -1;
    if (int l = lg_level_find(word); l >= 0)
        return l;
    fprintf(stderr, "error: invalid level [%s]\n", word);
    return -1;
}

const char *log_level_2_str(int level)
{
    const lg_level_row *r = lg_row(level);
    return r ? r->word : lg_unknown(level);
}

int log_prefix_2_int(const char *prefix)
{
    if (!prefix)
        return -1;
    for (const auto &r : k_levels)
        if (strcmp(r.prefix, prefix) == 0)
            return r.level;
    fprintf(stderr, "error: invalid prefix [%s]\n", prefix);
    return -1;
}

const char *log_level_2_prefix(int level)
{
    const lg_level_row *r = lg_row(level);
    return r ? r->prefix : lg_unknown(level);
}

const char *log_level_2_severity(int level)
{
    const lg_level_row *r = lg_row(level);
    return r ? r->severity : lg_unknown(level);
}

// The result starts from colour alone, not from LOG_LF_DEFAULT, so the words replace the default
// flags instead of adding to them. For example "time_ms|file|no_colour" gives LOG_LF_TIME_MS,
// LOG_LF_FILE and LOG_LF_BASENAME without colour. An unknown word is reported and skipped, and the
// rest still count.
uint32_t log_flags_2_int(const char *words)
{
    uint32_t f = LOG_LF_COLOR;
    if (!words)
        return f;
    // strtok_r writes NULs into its input, so it works on a copy; the copy holds 1023 characters
    // and anything longer is cut. Empty items, as in "time||tid", are passed over by strtok_r.
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", words);
    char *save = nullptr;
    for (char *w = strtok_r(buf, "|", &save); w; w = strtok_r(nullptr, "|", &save)) {
        if (strcmp(w, "no_colour") == 0)
            f &= ~LOG_LF_COLOR;
        else if (strcmp(w, "time") == 0)
            f |= LOG_LF_TIME;
        else if (strcmp(w, "time_ms") == 0)
            f = (f & ~LOG_LF_TIME) | LOG_LF_TIME_MS;
        else if (strcmp(w, "func") == 0)
            f |= LOG_LF_FUNC;
        else if (strcmp(w, "tid") == 0)
            f |= LOG_LF_TID;
        else if (strcmp(w, "tid_name") == 0)
            f |= LOG_LF_TNAME;
        else if (strcmp(w, "file") == 0)
            f |= LOG_LF_FILE | LOG_LF_BASENAME;
        else
            fprintf(stderr, "Invalid tags: [%s]\n", w);
    }
    log2_debug_print("log_flags_2_int=%s 0x%x\n", words, f);
    return f;
}

const char *log2_level_words(void)
{
    return "verb|dbg|info|noti|warn|err|crit";
}

const char *log2_level_help(void)
{
    static char buf[128];
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    // The text is formatted once even if several threads ask together, and is only read
    // afterwards, so callers can share the static buffer without a lock.
    pthread_once(&once, [] {
        snprintf(buf, sizeof(buf),
                 "log.verb=%d\nlog.dbg=%d\nlog.info=%d\nlog.noti=%d\nlog.warn=%d\nlog.err=%d\nlog.crit=%d",
                 8, 7, 6, 5, 4, 3, 2);
    });
    return buf;
}

int log2_nop(void)
{
    return 0;
}

// A failure outranks the condition: the level is LOG_L_ERR whatever cond, level_a and level_b are.
int log2_level_by_result(int cond, int failed, int level_a, int level_b)
{
    if (failed)
        return LOG_L_ERR;
    return cond ? level_a : level_b;
}

// *start_ms is both input and output: it comes in as a start time on the monotonic clock and
// leaves as the elapsed milliseconds, so it must be set anew before another measurement. With
// start 1000 and now 4500 it becomes 3500 and the level is LOG_L_WARN; with now 2000 it becomes
// 1000 and the level is level_a. When cond is zero it is left untouched and level_b applies unless
// the call failed.
int log2_level_by_time(int cond, int failed, uint64_t *start_ms, int level_a, int level_b)
{
    if (!cond || !start_ms)
        return log2_level_by_result(0, failed, level_a, level_b);
    uint64_t now = os_monotonic_ms();
    // A start time later than now counts as no time at all; the unsigned subtraction would
    // otherwise give a huge value and a false warning.
    uint64_t elapsed = now >= *start_ms ? now - *start_ms : 0;
    *start_ms = elapsed;
    if (failed)
        return LOG_L_ERR;
    return elapsed >= 3000 ? LOG_L_WARN : level_a;
}

// ---- contexts ----

log2_ctx *log2_new(void)
{
    // The zeroed memory is what leaves the file and syslog outputs off, the hooks and plugin
    // callback unset and both network outputs absent; only the settings that differ from zero
    // follow.
    auto *c = (log2_ctx *)calloc(1, sizeof(log2_ctx));
    if (!c)
        return nullptr;
    c->mutex = mutex_malloc();
    c->flags = LOG_LF_DEFAULT;
    c->level = LOG_L_DBG;
    c->stderr_on = 1;
    c->stderr_level = LOG_L_DBG;
    c->recent.cap = LOG2_RECENT_SIZE;
    // A missing builder is tolerated: lg_write tests it at each use and the file output then gets
    // the size-limited line instead of the full text.
    c->builder = dstr_new();
    log_file_init(&c->file);
    g_log_conf_state.store(1);
    return c;
}

// Takes no lock, and destroys the mutex itself, so no other thread may still be using the context.
// The outputs are closed before the memory that holds them goes.
static void lg_ctx_free(log2_ctx *c)
{
    log2_net_close(c);
    log_file_close(&c->file);
    dstr_free(c->builder);
    mutex_free(c->mutex);
    free(c);
}

log2_ctx *log2_get_ctx(log2_ctx *h)
{
    if (h)
        return h;
    log2_ctx *d = g_log_def.load(std::memory_order_acquire);
    // Once the default context has been closed this returns null instead of making a new one.
    if (d || g_log_closed.load())
        return d;
    log2_ctx *n = log2_new();
    if (!n)
        return nullptr;
    // Several threads may get here at once and each build a context, but only one is installed.
    // The failed exchange puts the winner's pointer in d, so the loser frees its own and returns
    // the shared one.
    if (!g_log_def.compare_exchange_strong(d, n, std::memory_order_acq_rel)) {
        lg_ctx_free(n);
        return d;
    }
    return n;
}

// Null handle after close: no new context.
static log2_ctx *lg_peek(log2_ctx *h)
{
    // An explicit handle passes through even after the close. A null one gives null as soon as the
    // closed flag is up, even while the default pointer is still set, which is stricter than
    // log2_get_ctx.
    if (h)
        return h;
    if (g_log_closed.load())
        return nullptr;
    return log2_get_ctx(nullptr);
}

// Null closes the default context, and every such call after the first returns 1 and does nothing.
// Any other handle is freed at once, so the caller must be done with it in all threads.
int log2_exit(log2_ctx *h)
{
    if (!h) {
        // The flag goes up before the pointer is taken, so a caller that finds the pointer null
        // because of this close also finds the flag and creates no replacement.
        if (g_log_closed.exchange(1))
            return 1;
        log2_ctx *d = g_log_def.exchange(nullptr);
        log2_close_hook();
        if (d)
            lg_ctx_free(d);
        return 0;
    }
    // A default context passed by its address takes the null path as well; freeing it directly
    // would leave g_log_def pointing at freed memory.
    if (h == g_log_def.load())
        return log2_exit(nullptr);
    lg_ctx_free(h);
    return 0;
}

static bool lg_out_lock(log2_ctx *c);
static void lg_out_unlock(log2_ctx *c, bool locked);

// The settings a log call looks at: changed under the writers' lock (so a
// line goes out under one set of them) and stored atomically, since the
// level test before the lock and the crash handler read them without it.
template <class T> static void lg_set(log2_ctx *c, T *field, T v)
{
    bool locked = lg_out_lock(c);
    __atomic_store_n(field, v, __ATOMIC_RELAXED);
    lg_out_unlock(c, locked);
}

template <class T> static T lg_get(const T *field)
{
    return __atomic_load_n(field, __ATOMIC_RELAXED);
}

// Moves the general level and the standard error level together, unlike LOG2_IOC_LEVEL, which
// changes only the first. The number is stored as given, without a range check, and is returned
// even when there is no context to set.
int log2_set_level(log2_ctx *h, int level)
{
    log2_ctx *c = lg_peek(h);
    if (!c)
        return level;
    lg_set(c, &c->level, (int32_t)level);
    lg_set(c, &c->stderr_level, (int32_t)level);
    return level;
}

int log2_set_level_str(log2_ctx *h, const char *word)
{
    int l = log_level_2_int(word);
    if (l < 0)
        return -1;
    log2_set_level(h, l);
    return 0;
}

int log2_get_level(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? lg_get(&c->level) : 0;
}

const char *log2_get_level_str(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? log_level_2_str(lg_get(&c->level)) : "";
}

// The pointer leads into the context's live buffer, not to a copy: later messages shift and extend
// the text, and it ends with the context.
const char *log2_get_recent(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? c->recent.buf : "";
}

int log2_set_file(log2_ctx *h, const char *path)
{
    log2_ioctl(h, LOG2_IOC_FILE_OPEN, (intptr_t)path, 0);
    log2_ioctl(h, LOG2_IOC_FILE_ON, 1, 0);
    return 0;
}

log_file *log2_get_file_sink(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? &c->file : nullptr;
}

int log2_get_file_fd(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? log_file_get_fd(&c->file) : -1;
}

// While a callback is set, formatted messages go to it instead of the outputs; a null cb brings
// the outputs back. Texts given to log2_puts never reach it.
int log2_set_plugin_callback(log2_ctx *h, log2_plugin_fn cb)
{
    log2_ctx *c = lg_peek(h);
    if (c)
        c->plugin_cb = cb;
    return 0;
}

// Nonzero while some thread is inside the writers' lock. The depth does not count nesting, because
// a re-entrant call neither locks nor increments, so it is 0 or 1.
int log2_busy(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? __atomic_load_n(&c->depth, __ATOMIC_ACQUIRE) : 0;
}

int log2_get_conf(log2_ctx *h, log2_conf *conf)
{
    log2_ctx *c = lg_peek(h);
    if (!conf)
        return -1;
    // Cleared before the context is looked at, so that a failed call still leaves defined
    // contents; log2_dump_conf ignores the result and relies on this.
    memset(conf, 0, sizeof(*conf));
    if (!c)
        return -1;
    conf->log_level = lg_get(&c->level);
    conf->flags = lg_get(&c->flags);
    conf->log_shell_enale_out = lg_get(&c->stderr_on);
    conf->log_file_enale_out = lg_get(&c->file_on);
    // The path and URLs are borrowed from the context, so they are valid only as long as it lives
    // and the output is not set again.
    conf->log_file_name = c->file.path;
    conf->log_file_max_size = c->file.max_size;
    conf->log_syslog_enale_out = lg_get(&c->syslog_on);
    conf->log_syslog_url = c->syslog_url;
    conf->log_bsvlog_url = c->bsv_url;
    return 0;
}

// Quotes a value holding a space, a tab or a semicolon, so that it stays in one piece: "/tmp/a
// b.log" comes out as log_file_name='/tmp/a b.log'.
static void lg_quoted(dstr *d, const char *key, const char *v)
{
    if (strpbrk(v, " \t;"))
        dstr_printf(d, "%s='%s'\n", key, v);
    else
        dstr_printf(d, "%s=%s\n", key, v);
}

char *log2_dump_conf(log2_ctx *h)
{
    log2_conf cf;
    log2_get_conf(h, &cf);
    dstr *d = dstr_new();
    if (!d)
        return nullptr;
    dstr_printf(d, "log_level=%s\n", log_level_2_str(cf.log_level));
    dstr_printf(d, "log_shell_enale_out=%d\n", cf.log_shell_enale_out);
    dstr_printf(d, "log_file_enale_out=%d\n", cf.log_file_enale_out);
    lg_quoted(d, "log_file_name", cf.log_file_name ? cf.log_file_name : "");
    dstr_printf(d, "log_file_max_size=%d\n", cf.log_file_max_size);
    dstr_printf(d, "log_syslog_enale_out=%d\n", cf.log_syslog_enale_out);
    // locations only in their hidden form: they may carry credentials
    char sh[URL_BUF_SIZE];
    // One buffer serves both URLs because lg_quoted has copied the first hidden form into the text
    // before the second is made.
    lg_quoted(d, "log_syslog_url", cf.log_syslog_url && *cf.log_syslog_url ? lg_hidden(cf.log_syslog_url, sh, sizeof(sh)) : "");
    lg_quoted(d, "log_bsvlog_url", cf.log_bsvlog_url && *cf.log_bsvlog_url ? lg_hidden(cf.log_bsvlog_url, sh, sizeof(sh)) : "");
    return dstr_detach_or_empty(d);
}

// Outputs are swapped under the writers' lock, so that no writer is inside
// a stream being closed. From inside an output (this thread holds the lock
// already) the call goes straight through.
static bool lg_out_lock(log2_ctx *c)
{
    // The owner can be tested without the mutex because a thread stores only its own id there: if
    // it reads its own id it really is the holder, and any other value means it must lock. The
    // result says whether this call took the lock and must be given to lg_out_unlock, so that an
    // inner call does not release the outer one's lock.
    const uint32_t self = log2_tid();
    if (__atomic_load_n(&c->depth, __ATOMIC_ACQUIRE) != 0 &&
        __atomic_load_n(&c->owner, __ATOMIC_ACQUIRE) == self)
        return false;
    mutex_lock(c->mutex);
    t_log_held++;
    __atomic_add_fetch(&c->depth, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&c->owner, self, __ATOMIC_RELEASE);
    return true;
}

static void lg_out_unlock(log2_ctx *c, bool locked)
{
    if (!locked)
        return;
    // Undone in the reverse order of taking, with the mutex last: once it is released another
    // thread may set owner and depth, and a later store here would wipe out its marks.
    __atomic_store_n(&c->owner, 0u, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&c->depth, 1, __ATOMIC_ACQ_REL);
    t_log_held--;
    mutex_unlock(c->mutex);
}

// Runs with the writers' lock held by log2_ioctl. The value is a string address for some commands
// and a plain number for others, so s may be used only in the cases that expect text.
static int lg_ioctl_out(log2_ctx *c, int cmd, intptr_t value)
{
    const char *s = (const char *)value;
    switch (cmd) {
    case LOG2_IOC_FILE_OPEN:
        if (!s)
            return -1;
        return log_file_open(&c->file, s);
    case LOG2_IOC_FILE_DIR:
        return s ? log_file_set_dir(&c->file, s) : -1;
    case LOG2_IOC_FILE_SIZE:
        return log_file_set_size(&c->file, (int32_t)value);
    case LOG2_IOC_FILE_MAX_NUM:
        return log_file_set_max_num(&c->file, (int)value);
    case LOG2_IOC_FILE_KEY:
        return log_file_set_key(&c->file, s ? s : "");
    case LOG2_IOC_BSV_URL:
        // The URL is recorded before the open is tried, so log2_get_conf shows what was asked for
        // even if opening fails. The open itself gets the full string, not the stored copy, which
        // may be cut.
        snprintf(c->bsv_url, sizeof(c->bsv_url), "%s", s ? s : "");
        return log2_net_open(c, 1, s);
    default: // LOG2_IOC_SYSLOG_URL
        snprintf(c->syslog_url, sizeof(c->syslog_url), "%s", s ? s : "");
        return log2_net_open(c, 0, s);
    }
}

// The type of value depends on cmd: a number, a string, a hook function or, for
// LOG2_IOC_GET_LEVEL, the address of an int32_t whose size is passed in size. Other commands
// ignore size. Without a context the result is -1.
int log2_ioctl(log2_ctx *h, int cmd, intptr_t value, int size)
{
    log2_ctx *c = lg_peek(h);
    if (!c)
        return -1;
    const char *s = (const char *)value;
    switch (cmd) {
    case LOG2_IOC_LEVEL:
        lg_set(c, &c->level, (int32_t)value);
        return 0;
    case LOG2_IOC_FLAGS:
        lg_set(c, &c->flags, (uint32_t)value);
        return 0;
    case LOG2_IOC_LEVEL_STR: {
        int l = log_level_2_int(s);
        // An unknown word has been reported by log_level_2_int and leaves the present level in
        // force; the command still returns 0.
        if (l >= 0)
            lg_set(c, &c->level, (int32_t)l);
        return 0;
    }
    case LOG2_IOC_STDERR_LEVEL_STR: {
        int l = log_level_2_int(s);
        if (l >= 0)
            lg_set(c, &c->stderr_level, (int32_t)l);
        return 0;
    }
    case LOG2_IOC_FLAGS_STR:
        lg_set(c, &c->flags, (uint32_t)log_flags_2_int(s));
        return 0;
    case LOG2_IOC_HOOK_HI:
        lg_set(c, &c->hook_hi, (log2_hook_fn)value);
        return 0;
    case LOG2_IOC_HOOK_LO:
        lg_set(c, &c->hook_lo, (log2_hook_fn)value);
        return 0;
    case LOG2_IOC_GET_LEVEL:
        if (size < 4 || !value)
            return -1;
        *(int32_t *)value = lg_get(&c->level);
        return 0;
    case LOG2_IOC_FILE_OPEN:
    case LOG2_IOC_FILE_DIR:
    case LOG2_IOC_FILE_SIZE:
    case LOG2_IOC_FILE_MAX_NUM:
    case LOG2_IOC_FILE_KEY:
    case LOG2_IOC_BSV_URL:
    case LOG2_IOC_SYSLOG_URL: {
        bool locked = lg_out_lock(c);
        int r = lg_ioctl_out(c, cmd, value);
        lg_out_unlock(c, locked);
        // This warning has to come after lg_out_unlock, since lg_write drops whatever a thread
        // logs while it holds the lock. It is given only when the URL opened, encryption is on and
        // no key has been set.
        if (cmd == LOG2_IOC_BSV_URL && r == 0 && s && *s && bsv_net_get_crypt() && !bsv_net_has_key()) {
            char sh[URL_BUF_SIZE];
            log2_printf(c, LOG_L_WARN, "tag", __FILE__, __LINE__, __func__,
                        "bsvlog [%s]: no bsvlog_key is set, packets are sent in clear\n",
                        lg_hidden(s, sh, sizeof(sh)));
        }
        return r;
    }
    case LOG2_IOC_STDERR_ON:
        lg_set(c, &c->stderr_on, (uint8_t)(value ? 1 : 0));
        return 0;
    case LOG2_IOC_FILE_ON:
        lg_set(c, &c->file_on, (uint8_t)(value ? 1 : 0));
        return 0;
    case LOG2_IOC_SYSLOG_ON:
        lg_set(c, &c->syslog_on, (uint8_t)(value ? 1 : 0));
        return 0;
    default:
        fprintf(stderr, "Invalid command code=%d\n", cmd);
        return -1;
    }
}

// ---- dispatch ----

static void lg_recent_add(log2_recent *r, const char *line, int len)
{
    int cap = r->cap > 0 && r->cap <= LOG2_RECENT_SIZE ? r->cap : LOG2_RECENT_SIZE;
    if (r->len + len + 1 > cap) {
        // Drop whole lines from the front until the new one fits.
        int cut = 0;
        while (cut < len) {
            const char *nl = (const char *)memchr(r->buf + cut, '\n', (size_t)(r->len - cut));
            if (!nl)
                return; // ran out of whole lines: keep the buffer as it was
            cut = (int)(nl - r->buf) + 1;
        }
        memmove(r->buf, r->buf + cut, (size_t)(r->len - cut));
        r->len -= cut;
        // Freeing len bytes may still be too little when the buffer was not full enough to begin
        // with; the new line is then left out, but the old ones cut above are gone.
        if (r->len + len + 1 > cap)
            return;
    }
    memcpy(r->buf + r->len, line, (size_t)len);
    r->len += len;
    r->buf[r->len] = 0;
}

// Passes one finished line to the outputs; the caller holds the writers' lock. The low bits of
// word are the level and the others are flags. A negative len means that line ends at its NUL.
static int lg_dispatch(log2_ctx *c, int word, const char *tag, const char *line, int len,
                       const char *ftext)
{
    if (!line)
        return 0;
    int lvl = word & LOG_L_MASK;
    if (lvl > c->level)
        return 0;
    if (len < 0)
        len = (int)strlen(line);
    char tbuf[256];
    snprintf(tbuf, sizeof(tbuf), "%s", tag ? tag : "");

    // Both hooks must be set before either is called. Since larger numbers are less severe,
    // hook_hi gets notice, info, debug and verbose, while hook_lo gets warnings, errors and
    // critical messages.
    if (c->hook_hi && c->hook_lo) {
        if (lvl >= LOG_L_NOTI)
            c->hook_hi(lvl, tbuf, line, len);
        else
            c->hook_lo(lvl, tbuf, line, len);
    }
    if (c->stderr_on && lvl <= c->stderr_level)
        log_stderr_write(c, lvl, tbuf, line, len);
    if (c->file_on) {
        // The file takes ftext where there is one: lg_write passes the builder's text there, which
        // is not cut to LOG2_LINE_MAX and has no time, thread or source prefix.
        const char *t = ftext ? ftext : line;
        log_file_write(&c->file, lvl, tbuf, t, ftext ? (int)strlen(ftext) : len);
    }
    if (c->syslog_on)
        log2_net_write(c, lvl, tbuf, line, len);
    lg_recent_add(&c->recent, line, len);

    // A critical message ends the process, but only after the outputs above have received it.
    // LOG_F_NOEXIT prevents that, and a message filtered out by the level never gets this far.
    if (lvl == LOG_L_CRIT && !(word & LOG_F_NOEXIT))
        exit(1);
    return 0;
}

// From outside the log call the outputs are taken under the writers' lock
// as well; from inside (an output or hook of this thread) it is held already.
int log2_dispatch(log2_ctx *h, int word, const char *tag, const char *line, int len,
                  const char *ftext)
{
    log2_ctx *c = lg_peek(h);
    if (!c)
        return 0;
    bool locked = lg_out_lock(c);
    int r = lg_dispatch(c, word, tag, line, len, ftext);
    lg_out_unlock(c, locked);
    return r;
}

// The line doubles as the file text, whose length is taken with strlen, so it must be
// NUL-terminated even when len is given.
int log2_write_line(log2_ctx *h, int word, const char *tag, const char *line, int len)
{
    return log2_dispatch(h, word, tag, line, len, line);
}

// ---- the log call ----

static void lg_time_prefix(char *line, size_t size, size_t *len, uint32_t flags)
{
    char tb[64];
    // With both time flags set, as "time_ms|time" yields, LOG_LF_TIME wins and OS_TIME_CLOCK is
    // used.
    os_time_now_str((flags & LOG_LF_TIME) ? OS_TIME_CLOCK : OS_TIME_CLOCK_MS, tb, sizeof(tb));
    *len = lg_cat(line, size, *len, "%s ", tb);
}

static const char *lg_basename(const char *f)
{
    const char *b = f;
    for (const char *p = f; *p; p++)
        if (*p == '/' || *p == '\\')
            b = p + 1;
    return b;
}

// The body of the log call: text is either a format with its arguments or,
// with fmt null, a text used as it stands.
static int lg_write(log2_ctx *h, int word, const char *tag, const char *file, int line,
                    const char *func, const char *fmt, va_list *ap, const char *text)
{
    // Taken before anything else can change errno: it feeds LOG_F_ERRNO and the plugin callback,
    // and it is put back on each return so that logging does not disturb the caller's error
    // handling.
    const int saved_errno = errno;
    log2_ctx *c = lg_peek(h);
    if (!c) {
        errno = saved_errno;
        return -1;
    }
    if (tag && !*tag)
        tag = "tag";
    if (!tag)
        tag = "tag";
    // The callback is served before the level test and without the lock, so it sees messages of
    // every level and has to filter them itself. It gets a copy of the arguments, and nothing is
    // written to this context's outputs.
    if (fmt && c->plugin_cb) {
        va_list cp;
        va_copy(cp, *ap);
        c->plugin_cb(word, tag, file, line, func, saved_errno, fmt, cp);
        va_end(cp);
        errno = saved_errno;
        return 0;
    }
    const int lvl = word & LOG_L_MASK;
    if (lvl > lg_get(&c->level)) {
        errno = saved_errno;
        return 0;
    }
    const uint32_t self = log2_tid();
    // A dropped message returns 0, just like one filtered out by its level.
    if (t_log_held != 0 || (__atomic_load_n(&c->depth, __ATOMIC_ACQUIRE) != 0 &&
                            __atomic_load_n(&c->owner, __ATOMIC_ACQUIRE) == self)) {
        errno = saved_errno;
        return 0;
    }

    // The same steps as in lg_out_lock, without its re-entry test: the check above has already
    // returned if this thread were the holder. They must be undone below in the same way.
    mutex_lock(c->mutex);
    t_log_held++;
    __atomic_add_fetch(&c->depth, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&c->owner, self, __ATOMIC_RELEASE);
    if (c->builder)
        dstr_clear(c->builder);

    // Three texts grow side by side: lbuf is the prefixed line for the outputs, mbuf the bare
    // message for bsv_log_hook, and the builder the uncut text for the file. The first two stop at
    // LOG2_LINE_MAX.
    char lbuf[LOG2_LINE_MAX];
    char mbuf[LOG2_LINE_MAX];
    size_t ll = 0;
    lbuf[0] = 0;
    mbuf[0] = 0;
    const uint32_t fl = c->flags;

    if (fl & (LOG_LF_TIME | LOG_LF_TIME_MS))
        lg_time_prefix(lbuf, sizeof(lbuf), &ll, fl);
    if (fl & LOG_LF_TID)
        ll = lg_cat(lbuf, sizeof(lbuf), ll, "[%u] ", self);
    if (fl & LOG_LF_TNAME) {
        char tn[128];
        ll = lg_cat(lbuf, sizeof(lbuf), ll, "[%s] ", os_thread_name_get(tn, sizeof(tn)));
    }
    if ((fl & LOG_LF_FILE) && file)
        ll = lg_cat(lbuf, sizeof(lbuf), ll, "[%s:%d] ", (fl & LOG_LF_BASENAME) ? lg_basename(file) : file,
                    line);
    if ((fl & LOG_LF_FUNC) && func) {
        ll = lg_cat(lbuf, sizeof(lbuf), ll, "%s(): ", func);
        if (c->builder)
            dstr_printf(c->builder, "%s(): ", func);
    }

    int ret;
    if (fmt) {
        va_list cp;
        va_copy(cp, *ap);
        ret = vsnprintf(mbuf, sizeof(mbuf), fmt, cp);
        va_end(cp);
        if (ret < 0) {
            snprintf(mbuf, sizeof(mbuf), "!!! vasprintf faild not msg !!!");
            ret = -1;
            if (c->builder)
                dstr_append(c->builder, mbuf);
        } else if (c->builder) {
            // A result equal to sizeof(mbuf) already means a cut text, as the NUL needs one byte
            // too. Only then is the message formatted a second time, straight into the builder,
            // from a fresh copy because vsnprintf has used up the first.
            if ((size_t)ret < sizeof(mbuf)) {
                dstr_append_mem(c->builder, mbuf, (size_t)ret);
            } else {
                va_copy(cp, *ap);
                dstr_vprintf(c->builder, fmt, cp);
                va_end(cp);
            }
        }
    } else {
        snprintf(mbuf, sizeof(mbuf), "%s", text ? text : "");
        if (c->builder)
            dstr_append(c->builder, text ? text : "");
        ret = 0;
    }
    ll = lg_cat(lbuf, sizeof(lbuf), ll, "%s", mbuf);

    // The error text follows the message directly and brings its own newline, so the caller's
    // format should not end in one. It is made from saved_errno, as the calls above may have
    // changed errno.
    if (word & LOG_F_ERRNO) {
        char eb[256];
        os_errno_str_r(saved_errno, eb, sizeof(eb));
        ll = lg_cat(lbuf, sizeof(lbuf), ll, "%s\n", eb);
        size_t ml = strlen(mbuf);
        lg_cat(mbuf, sizeof(mbuf), ml, "%s\n", eb);
        if (c->builder)
            dstr_printf(c->builder, "%s\n", eb);
    }

    // Runs for each message that gets this far, before the LOG_F_BSV_ONLY test, so that flag skips
    // only the local line and syslog. It happens with the lock held, so a message logged from
    // inside it is dropped.
    bsv_log_hook(word, tag, file, line, func, mbuf);

    if (!(word & LOG_F_BSV_ONLY)) {
        // Lines must end in a newline, and lg_recent_add counts on it to find whole lines. In a
        // full buffer the last character is overwritten, because there is no room to add one.
        if (ll == 0 || lbuf[ll - 1] != '\n') {
            if (ll + 1 < sizeof(lbuf)) {
                lbuf[ll++] = '\n';
                lbuf[ll] = 0;
            } else {
                lbuf[ll - 1] = '\n';
            }
        }
        if (c->builder) {
            const char *bt = dstr_get(c->builder);
            if (!bt || bt[strlen(bt) - 1] != '\n')
                dstr_append_chr(c->builder, '\n');
        }
        const char *ft = c->builder ? dstr_get(c->builder) : nullptr;
        lg_dispatch(c, word, tag, lbuf, (int)ll, ft);
    }

    __atomic_store_n(&c->owner, 0u, __ATOMIC_RELEASE);
    __atomic_sub_fetch(&c->depth, 1, __ATOMIC_ACQ_REL);
    t_log_held--;
    mutex_unlock(c->mutex);
    errno = saved_errno;
    return ret;
}

int log2_vprintf(log2_ctx *h, int word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap)
{
    va_list cp;
    // On some platforms va_list is an array type, which makes the parameter a pointer, and &ap
    // would not then be a va_list pointer. A local copy has the right type everywhere.
    va_copy(cp, ap);
    int r = lg_write(h, word, tag, file, line, func, fmt ? fmt : "", &cp, nullptr);
    va_end(cp);
    return r;
}

int log2_printf(log2_ctx *h, int word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = lg_write(h, word, tag, file, line, func, fmt ? fmt : "", &ap, nullptr);
    va_end(ap);
    return r;
}

// The text is not treated as a format, so percent signs in it are harmless. Success is always 0,
// not a length as with log2_printf.
int log2_puts(log2_ctx *h, int word, const char *tag, const char *file, int line,
              const char *func, const char *text)
{
    int r = lg_write(h, word, tag, file, line, func, nullptr, nullptr, text);
    return r < 0 ? -1 : 0;
}

int log2_plugin_vlog(int word, const char *tag, const char *file, int line, const char *func,
                     int err, const char *fmt, va_list ap)
{
    // lg_write reads errno on entry, so the error captured with the original message is put there
    // for it to append.
    if (word & LOG_F_ERRNO)
        errno = err;
    return log2_vprintf(nullptr, word, tag, file, line, func, fmt, ap);
}

int log2_plugin_log(int word, const char *tag, const char *file, int line, const char *func,
                    int err, const char *fmt, ...)
{
    (void)err;
    va_list ap;
    va_start(ap, fmt);
    int r = log2_vprintf(nullptr, word, tag, file, line, func, fmt, ap);
    va_end(ap);
    return r;
}

// ---- set-up from an ini section ----

namespace {
// Closes the ini handle on whichever return log2_init_imp takes.
struct lg_conf_guard {
    conf_handle *c = nullptr;
    ~lg_conf_guard() { conf_close(c); }
};
}  // namespace

// The ini text as the debug print shows it: the value of a "key" line is
// a secret and becomes "_".
static std::string lg_conf_hide_key(const char *text)
{
    std::string out;
    const char *p = text;
    while (*p) {
        const char *e = strchr(p, '\n');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        std::string line(p, n);
        size_t b = line.find_first_not_of(" \t\r\v\f");
        size_t eq = line.find('=');
        // Lines without a name before "=" are copied unchanged. Otherwise the name is trimmed and
        // compared exactly, in any section: "  key = abc" becomes "  key =_". The two URL keys
        // keep their value in its hidden form, since a URL can hold a password.
        if (b != std::string::npos && eq != std::string::npos && eq > b) {
            std::string k = line.substr(b, eq - b);
            k.erase(k.find_last_not_of(" \t\r\v\f") + 1);
            if (k == "key" || k == "bsvlog_key") {
                line = line.substr(0, eq + 1) + "_";
            } else if (k == "syslog" || k == "bsvlog") {
                std::string val = line.substr(eq + 1);
                char sh[URL_BUF_SIZE];
                line = line.substr(0, eq + 1) + url_safe_hide_fmt(val.c_str(), sh, sizeof(sh));
            }
        }
        out += line;
        if (!e)
            break;
        out += '\n';
        p = e + 1;
    }
    return out;
}

// Limits of the numeric keys: a rotation keeps 2 to this many files, and
// the size cap is a signed 32-bit count.
constexpr uint64_t k_max_num_file = 65535;
constexpr uint64_t k_file_size_min = 2048;

// A decimal count of 2 to k_max_num_file, nothing else.
static bool lg_max_num_ok(const char *s)
{
    size_t n = strlen(s);
    // The limit of five digits comes first, so the conversion cannot overflow. "70000" passes here
    // and fails the range test, "1" is too small, and "+5" or "5 " fail because of the extra
    // character.
    if (n == 0 || n > 5 || strspn(s, "0123456789") != n)
        return false;
    unsigned long long v = strtoull(s, nullptr, 10);
    return v >= 2 && v <= k_max_num_file;
}

// Tells each malformed value of the section on standard error; their count.
// A value cut, wrapped or put in range would do something else than asked.
static int lg_conf_check(conf_handle *ini, const char *sec)
{
    // The sentinel default separates a key that is absent, which is fine and gives null, from one
    // that is present and has to be checked.
    auto val = [&](const char *key) -> const char * {
        const char *v = conf_get_str(ini, sec, key, CONF_NOT_EXIST_VAL);
        return v && strcmp(v, CONF_NOT_EXIST_VAL) != 0 ? v : nullptr;
    };
    int bad = 0;
    if (const char *v = val("level"); v && log_level_2_int(v) < 0)
        bad++;  // (told by the level table)
    if (const char *v = val("file_mode"); v && strcmp(v, "a") != 0 && strcmp(v, "w") != 0) {
        fprintf(stderr, "error: invalid value [%s] for [log.file_mode] (a or w)\n", v);
        bad++;
    }
    if (const char *v = val("max_num_file"); v && !lg_max_num_ok(v)) {
        fprintf(stderr, "error: invalid value [%s] for [log.max_num_file] (2 to %llu)\n", v,
                (unsigned long long)k_max_num_file);
        bad++;
    }
    if (const char *v = val("file_size")) {
        uint64_t sz = str_parse_size(v);
        // (below the minimum the set-up itself warns, as it always has)
        if (sz > (uint64_t)INT32_MAX)
            fprintf(stderr, "error: invalid value [%s] for [log.file_size] (%llu to %d bytes)\n", v,
                    (unsigned long long)k_file_size_min, INT32_MAX);
        // Both ends are counted, but only the upper one is reported here: 1024 adds to the count
        // and log2_init_imp warns about it, while 3000000000 is reported above.
        if (sz < k_file_size_min || sz > (uint64_t)INT32_MAX)
            bad++;
    }
    return bad;
}

// The count is from the last set-up that managed to load its ini source; zero means that no
// malformed value was found or that none was loaded.
int log2_conf_bad(log2_ctx *h)
{
    log2_ctx *c = lg_peek(h);
    return c ? c->conf_bad : 0;
}

// Returns a usable context even when the source is null, of unknown type or cannot be loaded; it
// then simply keeps the settings it had. Null means only that no context could be made. Malformed
// values are read through log2_conf_bad.
log2_ctx *log2_init_imp(const char *type, const char *src, const char *suffix)
{
    const char *dbg = getenv("VZ_LOG_DBG");
    if (dbg && atoi(dbg) != 0)
        log2_debug_set(1);

    log2_ctx *c;
    log2_ctx *d = g_log_def_peek();
    // The default context is configured if it does not exist yet or exists with state 1.
    // Otherwise, and after the default has been closed, a separate context is made, which is
    // reached only through the returned handle and must be closed with it.
    if (!d && !g_log_closed.load()) {
        c = log2_get_ctx(nullptr);
        g_log_conf_state.store(2);
    } else if (d && g_log_conf_state.load() == 1) {
        g_log_conf_state.store(2);
        c = d;
    } else {
        c = log2_new();
    }
    if (!c)
        return nullptr;

    // Only for "ini_str" is src the configuration itself, which may hold keys; for a file it is
    // just the path and can be shown as it is.
    if (type && src && strcmp(type, "ini_str") == 0 && log2_debug_enabled()) {
        std::string shown = lg_conf_hide_key(src);
        log2_debug_print("conf=[%s]\n", shown.c_str());
    } else {
        log2_debug_print("conf=[%s]\n", src ? src : "(null)");
    }
    if (!src)
        return c;
    lg_conf_guard ini;
    if (type && strcmp(type, "ini_file") == 0) {
        ini.c = conf_load(src);
        if (!ini.c) {
            log2_debug_print("conf_load [%s] failed\n", src);
            return c;
        }
    } else if (type && strcmp(type, "ini_str") == 0) {
        ini.c = conf_load_str(src, CONF_TYPE_INI);
        if (!ini.c) {
            log2_debug_print("conf_load_str [%s] failed\n", src);
            return c;
        }
    } else {
        log2_debug_print("type [%s] error\n", type ? type : "(null)");
        return c;
    }

    char sec[256];
    if (suffix && *suffix)
        snprintf(sec, sizeof(sec), "log_%s", suffix);
    else
        snprintf(sec, sizeof(sec), "log");
    c->conf_bad = lg_conf_check(ini.c, sec);
    // With a malformed value the run is not to start: nothing is opened,
    // nor a log file emptied.
    const bool open_outputs = c->conf_bad == 0;
    // One buffer holds each value in turn: a get overwrites the previous one, so a value must be
    // used before the next get. An absent key and an empty value both give false and leave v
    // empty.
    char v[4096];
    auto get = [&](const char *key) {
        const char *got = conf_get_str(ini.c, sec, key, "");
        snprintf(v, sizeof(v), "%s", got ? got : "");
        return v[0] != 0;
    };

    if (get("debug")) {
        log2_debug_print("log.debug=%s\n", v);
        if (strcmp(v, "1") == 0)
            log2_debug_set(1);
    } else {
        log2_debug_print("log.debug=%s\n", v);
    }
    bool has = get("level");
    log2_debug_print("log.level=%s\n", v);
    if (has && lg_level_find(v) >= 0)  // (a wrong word is told above)
        log2_ioctl(c, LOG2_IOC_LEVEL_STR, (intptr_t)v, 0);
    has = get("flags");
    log2_debug_print("log.flags=%s\n", v);
    if (has)
        log2_ioctl(c, LOG2_IOC_FLAGS_STR, (intptr_t)v, 0);
    char sh[URL_BUF_SIZE];
    has = get("syslog");
    log2_debug_print("log.syslog=%s\n", lg_hidden(v, sh, sizeof(sh)));
    // Malformed values hold back only the outputs; level, flags, keys and limits are still
    // applied.
    if (has && open_outputs) {
        log2_ioctl(c, LOG2_IOC_SYSLOG_URL, (intptr_t)v, 0);
        log2_ioctl(c, LOG2_IOC_SYSLOG_ON, 1, 0);
    }
    // the packet key before the output, so that no packet leaves in clear
    if (get("bsvlog_key") && bsv_net_set_key_hex(v) != 0)
        log2_printf(c, LOG_L_WARN, "tag", __FILE__, __LINE__, __func__,
                    "log.bsvlog_key must be 32 hex digits (16 bytes): not used\n");
    // Wipes the key digits from the stack. A plain memset could be removed by the compiler,
    // because v is overwritten before it is read again.
    explicit_bzero(v, sizeof(v));
    has = get("bsvlog");
    log2_debug_print("log.bsvlog=%s\n", lg_hidden(v, sh, sizeof(sh)));
    if (has && open_outputs)
        log2_ioctl(c, LOG2_IOC_BSV_URL, (intptr_t)v, 0);
    has = get("file_dir");
    log2_debug_print("log.file_dir=%s\n", v);
    if (has)
        log2_ioctl(c, LOG2_IOC_FILE_DIR, (intptr_t)v, 0);
    if (get("file_mode")) {
        // There is no ioctl command for the mode, so the lock is taken by hand. The mode is set
        // ahead of the file opening below.
        bool locked = lg_out_lock(c);
        log_file_set_mode(&c->file, v);
        lg_out_unlock(c, locked);
    }
    // The key is known before the file is opened: a file that is to be
    // enciphered must never be created, or written, in clear.
    if (get("key"))
        log2_ioctl(c, LOG2_IOC_FILE_KEY, (intptr_t)v, 0);
    explicit_bzero(v, sizeof(v));
    has = get("file");
    log2_debug_print("log.file=%s\n", v);
    if (has && open_outputs) {
        log2_ioctl(c, LOG2_IOC_FILE_OPEN, (intptr_t)v, 0);
        log2_ioctl(c, LOG2_IOC_FILE_ON, 1, 0);
    }
    has = get("max_num_file");
    log2_debug_print("log.max_num_file=%s\n", v);
    // Checked again because lg_conf_check only counts a bad value and does not remove it. The test
    // also guarantees that atoi gets at most five digits.
    if (has && lg_max_num_ok(v))
        log2_ioctl(c, LOG2_IOC_FILE_MAX_NUM, atoi(v), 0);
    has = get("file_size");
    log2_debug_print("log.file_size=%s\n", v);
    // (a size past the signed 32-bit cap is told and counted above)
    if (has && str_parse_size(v) <= (uint64_t)INT32_MAX) {
        int32_t n = (int32_t)str_parse_size(v);
        // A size that is too small is refused, not raised to the minimum, so the limit already in
        // the context stays.
        if (n < 2048) {
            log2_printf(c, LOG_L_WARN, "tag", __FILE__, __LINE__, __func__,
                        "log2_ioctl log.file_size=%d (must>=%d error)\n", n, 2048);
        } else {
            log2_debug_print("log2_ioctl log.file_size=%d\n", n);
            log2_ioctl(c, LOG2_IOC_FILE_SIZE, n, 0);
        }
    }
    return c;
}

log2_ctx *log2_init_ini_file(const char *path, const char *suffix)
{
    return log2_init_imp("ini_file", path, suffix);
}

log2_ctx *log2_init_ini_str(const char *text, const char *suffix)
{
    return log2_init_imp("ini_str", text, suffix);
}
