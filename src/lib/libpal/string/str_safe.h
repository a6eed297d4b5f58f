#pragma once
// Bounded strings: every write into a fixed buffer passes the buffer's size.
// Checking forms (check = 1) log an overflow, empty the destination and report
// it (34 = ERANGE for copy and append, the needed length for print); the
// truncating forms (check = 0, the *_trunc and *2 names) cut silently.
// A null destination, a size of 0 or a null source stops the process.
// Counts are byte counts of the source; -1 means up to its terminator.

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>

#define STR_SAFE_OVERFLOW 34

int str_safecopy(char *dest, size_t size, const char *src);
int str_safecopy_trunc(char *dest, size_t size, const char *src);
int str_safencopy(char *dest, size_t size, const char *src, ssize_t count);
size_t str_copy_len(char *dest, const char *src, size_t size);
int str_safecopy_imp(char *dest, size_t size, const char *src, ssize_t count, int check);

int str_safecat(char *dest, size_t size, const char *src);
int str_safecat_trunc(char *dest, size_t size, const char *src);
int str_safencat(char *dest, size_t size, const char *src, ssize_t count);
int str_safecat_chr(char *dest, size_t size, char c);
int str_safecat_imp(char *dest, size_t size, const char *src, ssize_t count, int check);

int str_sprintf_s(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int str_sprintf_s2(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int check)
    __attribute__((format(printf, 3, 0)));

int strcat_printf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_printf2(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int strcat_vprintf(char *buf, size_t size, const char *fmt, va_list ap, int check)
    __attribute__((format(printf, 3, 0)));

char *str_get_head(const char *text, char *buf, size_t size);
