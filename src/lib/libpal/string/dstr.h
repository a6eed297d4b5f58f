#pragma once
// Growable text builder: always NUL-terminated, 4096 bytes at first,
// growing fourfold below 64 KiB and twofold from there on.

#include <cstdarg>
#include <cstddef>

typedef struct dstr {
    char *data;       // owned, always terminated
    size_t len;       // length of the text
    size_t capacity;  // bytes allocated for data
} dstr;
typedef dstr dstr_t;

#define DSTR_INIT_SIZE 4096

// NULL when memory runs out.
dstr *dstr_new(void);
void dstr_free(dstr *d);
// Zeroes the text first (it may have held a password).
void dstr_free_wipe(dstr *d);
// Frees the record and hands the text over (caller frees with os_free);
// an empty text is freed and NULL returned.
char *dstr_detach(dstr *d);
// As dstr_detach, but an allocated empty string instead of NULL.
char *dstr_detach_or_empty(dstr *d);
void dstr_clear(dstr *d);
// The text, or NULL when it is empty.
char *dstr_get(const dstr *d);

// 0 or -1 (memory); on failure the text is unchanged.
int dstr_append_mem(dstr *d, const void *p, size_t n);
int dstr_append(dstr *d, const char *s);
int dstr_append_chr(dstr *d, char c);
int dstr_append_chr_once(dstr *d, char c);
// Formatted length (nothing appended when <= 0); -1 when memory runs out.
int dstr_vprintf(dstr *d, const char *fmt, va_list ap);
int dstr_printf(dstr *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int dstr_del_last_chr(dstr *d);
int dstr_cut_tail(dstr *d, size_t n);
// Every occurrence of from replaced by to; -1 when that fails.
int dstr_replace(dstr *d, const char *from, const char *to);
