#pragma once
// The one log call of every module: log contexts, the level word, line
// prefixes, dispatch to hooks and outputs, recent lines.
#include <stdarg.h>
#include <stdint.h>
#include <stddef.h>

#include "liblog/log2_out.h"

// Level numbers (syslog severities, 8 added for verb).
#define LOG_L_CRIT 2
#define LOG_L_ERR 3
#define LOG_L_WARN 4
#define LOG_L_NOTI 5
#define LOG_L_INFO 6
#define LOG_L_DBG 7
#define LOG_L_VERB 8
#define LOG_L_MASK 0xff

// Flags of the level word.
#define LOG_F_ERRNO 0x100
#define LOG_F_NOEXIT 0x200
#define LOG_F_BSV 0x400
#define LOG_F_BSV_ONLY 0x800

// Line flags of a context.
#define LOG_LF_TID 0x01
#define LOG_LF_TIME 0x02
#define LOG_LF_FUNC 0x04
#define LOG_LF_FILE 0x08
#define LOG_LF_BASENAME 0x10
#define LOG_LF_COLOR 0x20
#define LOG_LF_TIME_MS 0x40
#define LOG_LF_TNAME 0x80
#define LOG_LF_DEFAULT 0x27

// log2_ioctl commands.
#define LOG2_IOC_LEVEL 1
#define LOG2_IOC_FLAGS 2
#define LOG2_IOC_LEVEL_STR 3
#define LOG2_IOC_STDERR_LEVEL_STR 4
#define LOG2_IOC_FLAGS_STR 5
#define LOG2_IOC_HOOK_HI 6
#define LOG2_IOC_HOOK_LO 7
#define LOG2_IOC_GET_LEVEL 8
#define LOG2_IOC_FILE_OPEN 20
#define LOG2_IOC_FILE_DIR 21
#define LOG2_IOC_FILE_SIZE 22
#define LOG2_IOC_FILE_MAX_NUM 23
#define LOG2_IOC_FILE_KEY 24
#define LOG2_IOC_BSV_URL 30
#define LOG2_IOC_SYSLOG_URL 31
#define LOG2_IOC_STDERR_ON 40
#define LOG2_IOC_FILE_ON 42
#define LOG2_IOC_SYSLOG_ON 43

#define LOG2_LINE_MAX 8192
#define LOG2_RECENT_SIZE 1024

typedef int (*log2_hook_fn)(int level, const char *tag, const char *line, int len);
typedef int (*log2_plugin_fn)(int word, const char *tag, const char *file, int line,
                              const char *func, int err, const char *fmt, va_list ap);

typedef struct log2_recent {
    char buf[LOG2_RECENT_SIZE];
    int cap;
    int len;
} log2_recent;

struct log_net_out; // syslog output
struct log_bsv_out; // binary-record network output

typedef struct log2_ctx {
    int32_t depth;          // calls in progress; atomic
    uint32_t owner;         // tid of the writer, 0 when none; atomic
    struct os_mutex_t *mutex;
    uint32_t flags;
    int32_t level;
    uint8_t stderr_on;
    int32_t stderr_level;
    uint8_t file_on;
    uint8_t syslog_on;
    log2_hook_fn hook_hi;
    log2_hook_fn hook_lo;
    log2_plugin_fn plugin_cb;
    log2_recent recent;
    struct dstr *builder;   // text for the file output
    log_file file;
    struct log_net_out *syslog;
    struct log_bsv_out *bsv;
    char syslog_url[256];
    char bsv_url[256];
    int32_t conf_bad;       // malformed values the last ini set-up found
} log2_ctx;

typedef struct log2_conf {
    int log_level;
    uint32_t flags;
    int log_shell_enale_out;
    int log_file_enale_out;
    const char *log_file_name;
    int log_file_max_size;
    int log_syslog_enale_out;
    const char *log_syslog_url;
    const char *log_bsvlog_url;
} log2_conf;

int log2_printf(log2_ctx *h, int word, const char *tag, const char *file, int line,
                const char *func, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_vprintf(log2_ctx *h, int word, const char *tag, const char *file, int line,
                 const char *func, const char *fmt, va_list ap) __attribute__((format(printf, 7, 0)));
int log2_puts(log2_ctx *h, int word, const char *tag, const char *file, int line,
              const char *func, const char *text);
int log2_plugin_log(int word, const char *tag, const char *file, int line, const char *func,
                    int err, const char *fmt, ...) __attribute__((format(printf, 7, 8)));
int log2_plugin_vlog(int word, const char *tag, const char *file, int line, const char *func,
                     int err, const char *fmt, va_list ap) __attribute__((format(printf, 7, 0)));

log2_ctx *log2_get_ctx(log2_ctx *h);
log2_ctx *log2_new(void);
int log2_exit(log2_ctx *h);
// value: an integer, a text or a function, as the command says (see log2.cpp).
int log2_ioctl(log2_ctx *h, int cmd, intptr_t value, int size);
int log2_dispatch(log2_ctx *h, int word, const char *tag, const char *line, int len,
                  const char *ftext);
int log2_write_line(log2_ctx *h, int word, const char *tag, const char *line, int len);

log2_ctx *log2_init_imp(const char *type, const char *src, const char *suffix);
log2_ctx *log2_init_ini_file(const char *path, const char *suffix);
log2_ctx *log2_init_ini_str(const char *text, const char *suffix);
// Malformed values (each told on standard error) the last ini set-up of the
// context found; their keys were not applied, and with any of them no
// output (file, syslog, packets) was opened.
int log2_conf_bad(log2_ctx *h);

int log2_set_level(log2_ctx *h, int level);
int log2_set_level_str(log2_ctx *h, const char *word);
int log2_get_level(log2_ctx *h);
const char *log2_get_level_str(log2_ctx *h);
const char *log2_get_recent(log2_ctx *h);
int log2_set_file(log2_ctx *h, const char *path);
log_file *log2_get_file_sink(log2_ctx *h);
int log2_get_file_fd(log2_ctx *h);
int log2_get_conf(log2_ctx *h, log2_conf *conf);
char *log2_dump_conf(log2_ctx *h); // caller frees with os_free
int log2_set_plugin_callback(log2_ctx *h, log2_plugin_fn cb);
int log2_busy(log2_ctx *h);
void log2_thread_name_set(const char *name);
int log2_level_by_result(int cond, int failed, int level_a, int level_b);
int log2_level_by_time(int cond, int failed, uint64_t *start_ms, int level_a, int level_b);
int log2_debug_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int log2_debug_enabled(void);

int log_level_2_int(const char *word);
const char *log_level_2_str(int level);
int log_prefix_2_int(const char *prefix);
const char *log_level_2_prefix(int level);
const char *log_level_2_severity(int level);
uint32_t log_flags_2_int(const char *words);
const char *log2_level_words(void);
const char *log2_level_help(void);
int log2_nop(void);


#define log_lvl(word, tag, fmt, ...) \
    log2_printf(NULL, (word), (tag), __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define log_crit(tag, fmt, ...) log_lvl(LOG_L_CRIT, tag, fmt, ##__VA_ARGS__)
#define log_err(tag, fmt, ...) log_lvl(LOG_L_ERR, tag, fmt, ##__VA_ARGS__)
#define log_warn(tag, fmt, ...) log_lvl(LOG_L_WARN, tag, fmt, ##__VA_ARGS__)
#define log_noti(tag, fmt, ...) log_lvl(LOG_L_NOTI, tag, fmt, ##__VA_ARGS__)
#define log_info(tag, fmt, ...) log_lvl(LOG_L_INFO, tag, fmt, ##__VA_ARGS__)
#define log_dbg(tag, fmt, ...) log_lvl(LOG_L_DBG, tag, fmt, ##__VA_ARGS__)
#define log_verb(tag, fmt, ...) log_lvl(LOG_L_VERB, tag, fmt, ##__VA_ARGS__)
