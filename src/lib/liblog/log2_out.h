#pragma once
// Local log outputs: the coloured console and the size-capped, rotating log
// file written through the buffered streams.
#include <stdint.h>
#include <stdio.h>

struct log2_ctx;
struct VFILE;

#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2
#define LOG_FILE_DEF_MAX_SIZE 0x200000
// Files a rotation keeps when no count was set: the current one and one older.
#define LOG_FILE_DEF_KEEP 2
// Stands for a variable in log_file.match.
#define LOG_FILE_VAR_MARK '\x01'

typedef struct log_file {
    char path[4096];    // full path of the open file, empty until opened
    char pattern[4096]; // configured name, variables replaced by "?*"
    char dir[4096];
    char key[128];
    char mode[2];       // "w" or "a"
    int32_t max_size;
    int kind;
    void *pcap;
    struct VFILE *stream;
    int32_t max_num;    // files kept, the current one included; 0 = default
    char match[4096];   // last part of the configured name, variables as LOG_FILE_VAR_MARK
} log_file;

int log_stderr_write(struct log2_ctx *ctx, int level, const char *tag, const char *line, int len);
// Escape text that starts a console line of this level ("" for none).
const char *log_level_2_color(int level);

int log_file_init(log_file *out);
int log_file_open(log_file *out, const char *name);
int log_file_set_dir(log_file *out, const char *dir);
int log_file_set_mode(log_file *out, const char *mode);
int log_file_set_size(log_file *out, int32_t bytes);
int log_file_set_max_num(log_file *out, int n);
int log_file_set_key(log_file *out, const char *key);
int log_file_write(log_file *out, int level, const char *tag, const char *text, int len);
int log_file_close(log_file *out);
const char *log_file_get_path(log_file *out);
int32_t log_file_get_max_size(log_file *out);
int log_file_get_fd(log_file *out);
