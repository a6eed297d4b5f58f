#include "libpal/string/dstr.h"

#include <cstdint>
#include <cstring>

#include "libpal/env/os_malloc.h"
#include "libpal/string/str_tool.h"

dstr *dstr_new(void)
{
    dstr *d = static_cast<dstr *>(os_zalloc(sizeof(dstr)));
    if (d == NULL)
        return NULL;
    d->data = static_cast<char *>(os_zalloc(DSTR_INIT_SIZE));
    if (d->data == NULL) {
        os_free(d);
        return NULL;
    }
    d->capacity = DSTR_INIT_SIZE;
    return d;
}

void dstr_free(dstr *d)
{
    if (d == NULL)
        return;
    os_free(d->data);
    os_free(d);
}

void dstr_free_wipe(dstr *d)
{
    if (d == NULL)
        return;
    if (d->data != NULL && d->len > 0) {
        // volatile so the wipe of a dead buffer is not optimised away
        volatile char *p = d->data;
        for (size_t i = 0; i < d->len; i++)
            p[i] = 0;
    }
    dstr_free(d);
}

char *dstr_detach(dstr *d)
{
    if (d == NULL)
        return NULL;
    char *text = d->data;
    size_t len = d->len;
    os_free(d);
    if (len == 0) {
        os_free(text);
        return NULL;
    }
    return text;
}

char *dstr_detach_or_empty(dstr *d)
{
    char *text = dstr_detach(d);
    if (text == NULL)
        text = os_strdup("");
    return text;
}

void dstr_clear(dstr *d)
{
    if (d == NULL || d->data == NULL)
        return;
    // keep the tail zeroed, as growth leaves it
    memset(d->data, 0, d->len);
    d->len = 0;
}

char *dstr_get(const dstr *d)
{
    if (d == NULL || d->len == 0)
        return NULL;
    return d->data;
}

// Makes room for n more bytes and a terminator. Sizes are size_t and every
// step is checked, so a text near the address-space limit fails instead of
// wrapping.
static int dstr_grow(dstr *d, size_t n)
{
    if (n > SIZE_MAX - 1 - d->len)
        return -1;
    size_t need = d->len + n + 1;
    if (d->capacity >= need)
        return 0;
    size_t cap = d->capacity ? d->capacity : DSTR_INIT_SIZE;
    while (cap <= need) {
        size_t mul = cap < 65536 ? 4 : 2;
        if (cap > SIZE_MAX / mul)
            return -1;
        cap *= mul;
    }
    char *p = static_cast<char *>(os_realloc(d->data, cap));
    if (p == NULL)
        return -1;
    memset(p + d->capacity, 0, cap - d->capacity);
    d->data = p;
    d->capacity = cap;
    return 0;
}

int dstr_append_mem(dstr *d, const void *p, size_t n)
{
    if (d == NULL)
        return -1;
    if (n == 0)
        return 0;
    if (p == NULL)
        return -1;
    // the bytes may come from this text itself; growth can move it
    const char *src = static_cast<const char *>(p);
    bool self = src >= d->data && src < d->data + d->capacity;
    size_t off = self ? static_cast<size_t>(src - d->data) : 0;
    if (dstr_grow(d, n) != 0)
        return -1;
    if (self)
        src = d->data + off;
    memmove(d->data + d->len, src, n);
    d->len += n;
    d->data[d->len] = 0;
    return 0;
}

int dstr_append(dstr *d, const char *s)
{
    if (s == NULL)
        return -1;
    return dstr_append_mem(d, s, strlen(s));
}

int dstr_append_chr(dstr *d, char c)
{
    return dstr_append_mem(d, &c, 1);
}

int dstr_append_chr_once(dstr *d, char c)
{
    if (d == NULL)
        return -1;
    if (d->len > 0 && d->data[d->len - 1] == c)
        return 0;
    return dstr_append_mem(d, &c, 1);
}

int dstr_vprintf(dstr *d, const char *fmt, va_list ap)
{
    if (d == NULL || fmt == NULL)
        return -1;
    char *out = NULL;
    int n = os_vasprintf(&out, fmt, ap);
    if (n > 0 && dstr_append_mem(d, out, static_cast<size_t>(n)) != 0)
        n = -1;
    os_free(out);
    return n;
}

int dstr_printf(dstr *d, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = dstr_vprintf(d, fmt, ap);
    va_end(ap);
    return n;
}

int dstr_del_last_chr(dstr *d)
{
    if (d == NULL)
        return -1;
    if (d->len > 0)
        d->data[--d->len] = 0;
    return 0;
}

int dstr_cut_tail(dstr *d, size_t n)
{
    if (d == NULL)
        return -1;
    if (n > d->len)
        n = d->len;
    d->len -= n;
    memset(d->data + d->len, 0, n);
    return 0;
}

int dstr_replace(dstr *d, const char *from, const char *to)
{
    if (d == NULL || from == NULL || to == NULL)
        return -1;
    if (d->len == 0 || from[0] == 0)
        return 0;
    char *r;
    size_t rlen;
    if (memchr(d->data, 0, d->len) == NULL) {
        r = str_replace(d->data, from, to);
        if (r == NULL)
            return -1;
        rlen = strlen(r);
    } else {
        // binary text: replace within each NUL-ended run, or the bytes
        // after the first NUL would be lost (no match spans a NUL)
        dstr *t = dstr_new();
        if (t == NULL)
            return -1;
        size_t at = 0;
        while (at < d->len) {
            char *seg = str_replace(d->data + at, from, to);
            int rc = seg != NULL ? dstr_append(t, seg) : -1;
            os_free(seg);
            at += strlen(d->data + at);
            if (rc == 0 && at < d->len)
                rc = dstr_append_chr(t, 0);
            if (rc != 0) {
                dstr_free(t);
                return -1;
            }
            at++;
        }
        rlen = t->len;
        r = t->data;
        os_free(t);
    }
    // grow before touching the text so a failure leaves it as it was
    if (rlen > d->len && dstr_grow(d, rlen - d->len) != 0) {
        os_free(r);
        return -1;
    }
    memset(d->data, 0, d->len);
    memcpy(d->data, r, rlen);  // r may hold NULs: never strcpy
    d->len = rlen;
    d->data[rlen] = 0;
    os_free(r);
    return 0;
}
