/*
 * Copies, appends and formats text into fixed buffers without writing past their size. The short
 * forms pass a count and a check flag to three workers, str_safecopy_imp, str_safecat_imp and
 * str_vsprintf_s_imp, which either reject text that is too long or cut it. Rejected copies and
 * appends meet in str_overflow, which logs, empties the destination and sets errno. The appending
 * print forms find the end of the text first and format into the space that remains.
 */
#include "libpal/string/str_safe.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"

// Includes the terminator, so a log line shows at most 31 characters of the source.
#define STR_HEAD_SIZE 32

// A broken invariant of the caller: same ending as a failed hard assertion.
#define STR_FATAL(expr_text)                                                        \
    do {                                                                            \
        log2_printf(NULL, LOG_L_ERR, "pal", __FILE__, __LINE__, __func__,           \
                    "expr[%s]: %s\n", "_Expr_val", expr_text);                      \
        pl_assert_trap();                                                           \
    } while (0)

// NULL is a macro: spell the expression out so it prints as written
#define STR_ASSERT_FAIL(expr_text)                                                  \
    do {                                                                            \
        log2_printf(NULL, LOG_L_ERR, "pal", __FILE__, __LINE__, __func__,           \
                    "expr[%s]: assert failed\n", expr_text);                        \
        pl_assert_trap();                                                           \
    } while (0)

// Size 0 is refused like NULL, because even an empty result needs room for its terminator.
#define STR_CHECK_DEST(dest, size)                                                  \
    do {                                                                            \
        if ((dest) == NULL || (size) == 0)                                          \
            STR_FATAL("(dest) != NULL && (size) > 0");                              \
    } while (0)

// Use only after STR_CHECK_DEST, since it writes to dest before stopping.
#define STR_CHECK_SRC(dest, src)                                                    \
    do {                                                                            \
        if ((src) == NULL) {                                                        \
            (dest)[0] = 0;                                                          \
            STR_FATAL("(src) != NULL");                                             \
        }                                                                           \
    } while (0)

// Head of at most limit source bytes (the source of a counted copy need not be
// terminated), without CR and LF.
static void str_head_n(const char *src, size_t limit, char *head)
{
    size_t n = 0;
    // limit is tested before src[i] is read, so a counted source is not read past its count.
    // Skipped line breaks take no room in head.
    for (size_t i = 0; i < limit && src[i] != 0 && n < STR_HEAD_SIZE - 1; i++) {
        if (src[i] != '\r' && src[i] != '\n')
            head[n++] = src[i];
    }
    head[n] = 0;
}

// need is the size that would have been enough, terminator included. The whole destination is
// emptied, for an append also the text that was there before.
static int str_overflow(char *dest, size_t size, size_t need, const char *src, size_t src_limit)
{
    char head[STR_HEAD_SIZE];
    str_head_n(src, src_limit, head);
    log_err("pal", "buf_size=%zu need_size=%zu head=[%s]\n", size, need, head);
    pl_dump_stack();
    dest[0] = 0;
    // Set after the logging and the stack dump, which could change errno.
    errno = ERANGE;
    return STR_SAFE_OVERFLOW;
}

int str_safecopy_imp(char *dest, size_t size, const char *src, ssize_t count, int check)
{
    // Copying a buffer onto itself succeeds before any check and changes nothing, even when count
    // is shorter than the text.
    if (src == dest)
        return 0;
    STR_CHECK_DEST(dest, size);
    STR_CHECK_SRC(dest, src);

    if (count < 0) {
        // Copies and looks for the terminator in one pass. With size 4, "abc" fits with its
        // terminator; "abcd" fills all 4 bytes without one and falls through to be rejected with a
        // need of 5 or cut to "abc".
        for (size_t i = 0; i < size; i++) {
            dest[i] = src[i];
            if (src[i] == 0)
                return 0;
        }
        if (check)
            return str_overflow(dest, size, strlen(src) + 1, src, (size_t)-1);
        dest[size - 1] = 0;
        return 0;
    }

    // A counted copy takes exactly count bytes without looking for a terminator, so the source
    // must have that many readable bytes. memmove allows the two to overlap.
    size_t n = (size_t)count;
    if (n + 1 > size) {
        if (check)
            return str_overflow(dest, size, n + 1, src, n);
        memmove(dest, src, size - 1);
        dest[size - 1] = 0;
        return 0;
    }
    memmove(dest, src, n);
    dest[n] = 0;
    return 0;
}

int str_safecopy(char *dest, size_t size, const char *src)
{
    return str_safecopy_imp(dest, size, src, -1, 1);
}

int str_safecopy_trunc(char *dest, size_t size, const char *src)
{
    return str_safecopy_imp(dest, size, src, -1, 0);
}

int str_safencopy(char *dest, size_t size, const char *src, ssize_t count)
{
    return str_safecopy_imp(dest, size, src, count, 1);
}

// Returns the length stored after any cut, not that of the source. Note the argument order: size
// comes last.
size_t str_copy_len(char *dest, const char *src, size_t size)
{
    str_safecopy_imp(dest, size, src, -1, 0);
    return strlen(dest);
}

int str_safecat_imp(char *dest, size_t size, const char *src, ssize_t count, int check)
{
    STR_CHECK_DEST(dest, size);
    STR_CHECK_SRC(dest, src);
    // The search stops at size, so a destination without a terminator is found without reading
    // beyond it.
    const char *end = (const char *)memchr(dest, 0, size);
    if (end == NULL) {
        dest[0] = 0;
        STR_FATAL("(\"String is not null terminated\" && 0)");
    }
    size_t len = (size_t)(end - dest);
    // At least 1, as the old terminator lies inside the buffer; room - 1 below therefore cannot
    // wrap. With "ab" in 6 bytes room is 4: "cde" fits, while "cdef" needs 7.
    size_t room = size - len;
    char *tail = dest + len;

    if (count < 0) {
        for (size_t i = 0; i < room; i++) {
            tail[i] = src[i];
            if (src[i] == 0)
                return 0;
        }
        if (check)
            return str_overflow(dest, size, len + strlen(src) + 1, src, (size_t)-1);
        dest[size - 1] = 0;
        return 0;
    }

    size_t n = (size_t)count;
    // Takes what fits and leaves one byte for the terminator. If that is less than n, the checking
    // form then empties everything.
    size_t copy = n < room - 1 ? n : room - 1;
    memmove(tail, src, copy);
    tail[copy] = 0;
    if (copy == n)
        return 0;
    if (check)
        return str_overflow(dest, size, len + n + 1, src, n);
    return 0;
}

int str_safecat(char *dest, size_t size, const char *src)
{
    return str_safecat_imp(dest, size, src, -1, 1);
}

int str_safecat_trunc(char *dest, size_t size, const char *src)
{
    return str_safecat_imp(dest, size, src, -1, 0);
}

int str_safencat(char *dest, size_t size, const char *src, ssize_t count)
{
    return str_safecat_imp(dest, size, src, count, 1);
}

// A c of 0 makes empty text, so nothing is appended and the call succeeds.
int str_safecat_chr(char *dest, size_t size, char c)
{
    const char one[2] = {c, 0};
    return str_safecat_imp(dest, size, one, -1, 1);
}

// Returns the length written when the text fits. For "hello" in 4 bytes the checking form empties
// buf and returns 5, so a result of at least size means overflow; the cutting form stores "hel"
// and returns 3. A formatting error gives a negative result in both.
int str_vsprintf_s_imp(char *buf, size_t size, const char *fmt, va_list ap, int check)
{
    int r = vsnprintf(buf, size, fmt, ap);
    if (r < 0) {
        // Saved first, as the calls below may change errno before it is printed.
        int eno = errno;
        // The va_list forms arrive here without STR_CHECK_DEST, so buf may be NULL or size 0.
        if (buf != NULL && size > 0)
            buf[0] = 0;
        log_err("pal", "buf_size=%zu fmt=[%s] eno=[%d] [%s]\n", size, fmt, eno, strerror(eno));
        pl_dump_stack();
        return r;
    }
    if ((size_t)r < size)
        return r;
    if (check) {
        if (buf != NULL && size > 0)
            buf[0] = 0;
        log_err("pal", "buf_size=%zu need_size=%zu fmt=[%s]\n", size, (size_t)r + 1, fmt);
        pl_dump_stack();
        return r;
    }
    // vsnprintf has already cut and terminated the text
    return size > 0 ? (int)(size - 1) : 0;
}

int str_vsprintf_s(char *buf, size_t size, const char *fmt, va_list ap)
{
    return str_vsprintf_s_imp(buf, size, fmt, ap, 1);
}

int str_vsprintf_s2(char *buf, size_t size, const char *fmt, va_list ap)
{
    return str_vsprintf_s_imp(buf, size, fmt, ap, 0);
}

int str_sprintf_s(char *buf, size_t size, const char *fmt, ...)
{
    STR_CHECK_DEST(buf, size);
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(buf, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int str_sprintf_s2(char *buf, size_t size, const char *fmt, ...)
{
    STR_CHECK_DEST(buf, size);
    va_list ap;
    va_start(ap, fmt);
    int r = str_vsprintf_s_imp(buf, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

// Returns the total text length, or -1 when buf has no terminator within size.
int strcat_vprintf(char *buf, size_t size, const char *fmt, va_list ap, int check)
{
    // an unterminated buffer counts as full
    size_t pos = strnlen(buf, size);
    if (pos >= size)
        return -1;
    size_t clen = size - pos;
    // a formatting error (negative) becomes huge here and fails the check too
    size_t ret = (size_t)(ssize_t)str_vsprintf_s_imp(buf + pos, clen, fmt, ap, check);
    // A checked overflow ends here instead of being returned. With "abc" in 8 bytes clen is 5:
    // adding "hello" gives 5 and fails, while the cutting form gives 4 and the total is 7.
    PL_ASSERT(ret<clen);
    return (int)(pos + ret);
}

int strcat_printf(char *buf, size_t size, const char *fmt, ...)
{
    STR_CHECK_DEST(buf, size);
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(buf, size, fmt, ap, 1);
    va_end(ap);
    return r;
}

int strcat_printf2(char *buf, size_t size, const char *fmt, ...)
{
    STR_CHECK_DEST(buf, size);
    va_list ap;
    va_start(ap, fmt);
    int r = strcat_vprintf(buf, size, fmt, ap, 0);
    va_end(ap);
    return r;
}

// Copies the start of info without line breaks, for use on one line.
char *str_get_head(const char *info, char *buf, size_t blen)
{
    if (info == NULL)
        STR_ASSERT_FAIL("info!=NULL");
    if (buf == NULL)
        STR_ASSERT_FAIL("buf!=NULL");
    PL_ASSERT(blen>0);
    // The limit applies to source bytes before line breaks are dropped, so the result can be
    // shorter than the buffer allows: with blen 5, "a\r\nbcd" gives "ab".
    size_t len = strnlen(info, blen - 1);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (info[i] != '\r' && info[i] != '\n')
            buf[n++] = info[i];
    }
    buf[n] = 0;
    return buf;
}
