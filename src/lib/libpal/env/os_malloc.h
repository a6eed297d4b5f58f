#pragma once
// Every allocation of the system goes through one replaceable hook table.
// Whatever these functions return is released with os_free (os_free_align for
// the aligned forms). The safe_ forms never return null: failure ends the
// process.

#include <stdarg.h>
#include <stddef.h>

typedef void (*pl_free_fn)(void *ptr);
typedef void *(*pl_realloc_fn)(void *ptr, size_t size);
typedef void *(*pl_malloc_fn)(size_t size);

struct pl_malloc_hooks {
    pl_free_fn free;
    pl_realloc_fn realloc;
    pl_malloc_fn malloc;
};

// Allocator for os_vasprintf_imp; ctx is whatever the caller passed (maybe null).
typedef void *(*os_alloc_fn)(void *ctx, size_t size);

void pl_malloc_init(pl_malloc_fn m, pl_realloc_fn r, pl_free_fn f);

void *os_malloc(size_t size);
void *os_zalloc(size_t size);
void *os_zalloc2(size_t size);
void *os_calloc(size_t count, size_t size);
void *os_realloc(void *ptr, size_t size);
void *os_realloc0(void *ptr, size_t size);
void *os_realloc_zero(void *ptr, size_t old_size, size_t new_size);
void os_free(void *ptr);

void *os_malloc_align(size_t size, size_t alignment);
void *os_zalloc_align(size_t size, size_t alignment);
void os_free_align(void *ptr);

void *os_memdup(const void *src, size_t count);
char *os_strdup(const char *s);
char *os_strdup_empty(void);
size_t os_strnlen(const char *s, size_t limit);
char *os_strndup(const char *s, size_t limit);

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int os_vasprintf_imp(char **strp, const char *fmt, va_list ap, os_alloc_fn alloc, void *ctx)
    __attribute__((format(printf, 2, 0)));
int os_vasprintf(char **strp, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_vasprintf2(char **strp, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int os_asprintf(char **strp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void *safe_malloc(size_t size);
void *safe_calloc(size_t count, size_t size);
void *safe_realloc(void *ptr, size_t size);
char *safe_strdup(const char *s);
int safe_vasprintf(char **strp, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int safe_asprintf(char **strp, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
