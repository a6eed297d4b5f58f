/*
 * Replaces variable references in a text with values fetched through a getter callback, which
 * reads the environment, gives a fixed wildcard or comes from the caller. Two scanners do the
 * work: a small state machine for $NAME and ${NAME}, and a loop that pairs up percent signs. Both
 * append literal runs and values to a growing dstr, gather append failures in one flag and hand
 * the result over through detach_or_empty. The _buf variants run the same expansion, then copy the
 * allocated result into the caller's buffer and free it.
 */
#include "libpal/string/str_expand.h"

#include <stdlib.h>
#include <string.h>

#include "libpal/env/os_malloc.h"
#include "libpal/string/dstr.h"
#include "libpal/string/str_safe.h"
#include "liblog/log2.h"

char *str_env_var_dup(const char *name, void *user)
{
    (void)user;
    const char *v = name ? getenv(name) : NULL;
    // getenv returns storage owned by the environment, so a copy is made that str_var_get can
    // release with os_free.
    return v ? os_strdup(v) : NULL;
}

static char *glob_var_dup(const char *name, void *user)
{
    (void)name;
    (void)user;
    return os_strdup("?*");
}

// The getter's value belongs to this function, which frees it whether or not the append worked. An
// unknown variable is not a failure: -1 means that the output is incomplete.
int str_var_get(const char *s, dstr *out, str_var_getter get, const char *name, void *user)
{
    char *v = get ? get(name, user) : NULL;
    if (v) {
        int r = dstr_append(out, v);
        os_free(v);
        return r;
    }
    log_err("pal", "[%s] var=[%s] get_failed", s, name);
    // keep the reference in the output so nothing silently disappears
    return dstr_printf(out, "${%s}", name) < 0 ? -1 : 0;
}

// A text with a part missing is not handed out: any failed append
// turns the result into the empty string.
static char *detach_or_empty(dstr *d, bool failed = false)
{
    if (d && failed) {
        dstr_free(d);
        d = NULL;
    }
    if (!d)
        return os_strdup("");
    return dstr_detach_or_empty(d);
}

namespace {
// Variable name collector with the fixed 4095-character limit.
struct name_buf {
    char txt[4096];
    size_t len = 0;
    bool overlong = false;
    void clear() { len = 0; txt[0] = '\0'; overlong = false; }
    void add(char c)
    {
        // One byte stays reserved for the terminator: at len 4094 a character still goes in, at
        // 4095 it is dropped and overlong is set.
        if (len + 1 < sizeof(txt)) {
            txt[len++] = c;
            txt[len] = '\0';
        } else {
            overlong = true;
        }
    }
};
}  // namespace

static int put_var(const char *s, dstr *out, str_var_getter get, name_buf &nb, void *user)
{
    if (nb.overlong)
        log_err("pal", "[%s] var name longer than %zu characters", s, sizeof(nb.txt) - 1);
    return str_var_get(s, out, get, nb.txt, user);
}

char *str_expand_vars_imp(const char *s, str_var_getter get, void *user)
{
    dstr *out = dstr_new();
    if (!out || !s)
        return detach_or_empty(out);
    enum { ST_TEXT, ST_DOLLAR, ST_BRACE } st = ST_TEXT;
    name_buf nb;
    nb.clear();
    const char *lit = s;  // start of pending literal text
    bool failed = false;

    for (const char *p = s; *p; p++) {
        char c = *p;
        switch (st) {
        case ST_TEXT:
            if (c == '$') {
                // Literal text goes out in runs, and before the name is looked up, so in "ab$X"
                // the "ab" precedes the value of X.
                failed |= dstr_append_mem(out, lit, (size_t)(p - lit)) != 0;
                st = ST_DOLLAR;
                nb.clear();
            }
            break;
        case ST_DOLLAR:
            if (c == '{') {
                st = ST_BRACE;
            } else if (c == '$') {
                // A "$" right after a name ends it and starts the next, so "$A$B" yields both
                // values. In "$$" no name was collected and nothing is output.
                if (nb.len)
                    failed |= put_var(s, out, get, nb, user) != 0;
                nb.clear();
            } else if (c == '\\' || c == '-' || c == '/' || c == ':' || c == '=') {
                // These five characters end an unbraced name and are kept; others, such as a dot,
                // join the name. With A set to x, "$A/b" appends "x", then "/", and lit moves on
                // to "b".
                if (nb.len)
                    failed |= put_var(s, out, get, nb, user) != 0;
                failed |= dstr_append_chr(out, c) != 0;
                st = ST_TEXT;
                lit = p + 1;
            } else {
                nb.add(c);
            }
            break;
        case ST_BRACE:
            if (c == '}') {
                if (nb.len)
                    failed |= put_var(s, out, get, nb, user) != 0;
                st = ST_TEXT;
                lit = p + 1;
            } else {
                nb.add(c);
            }
            break;
        }
    }
    if (st == ST_TEXT) {
        failed |= dstr_append(out, lit) != 0;
    } else if (st == ST_DOLLAR) {
        // The text can end inside an unbraced name that no delimiter has flushed yet.
        if (nb.len)
            failed |= put_var(s, out, get, nb, user) != 0;
    } else {
        log_err("pal", "[%s] syntax error", s);
        // An unclosed brace is put back as text, so "a${B" comes out as "a${B".
        failed |= dstr_append(out, "${") != 0;
        failed |= dstr_append(out, nb.txt) != 0;
    }
    return detach_or_empty(out, failed);
}

char *str_expand_vars(const char *s) { return str_expand_vars_imp(s, str_env_var_dup, NULL); }

static char *copy_out(char *r, char *buf, size_t size)
{
    if (r) {
        str_safecopy(buf, size, r);
        os_free(r);
    } else {
        // r is NULL when even the empty string could not be allocated; buf still gets a valid
        // empty text.
        str_safecopy(buf, size, "");
    }
    return buf;
}

char *str_expand_vars_buf(const char *s, char *buf, size_t size)
{
    return copy_out(str_expand_vars(s), buf, size);
}

char *str_expand_vars_glob(const char *s) { return str_expand_vars_imp(s, glob_var_dup, NULL); }

char *str_expand_vars_glob_buf(const char *s, char *buf, size_t size)
{
    return copy_out(str_expand_vars_glob(s), buf, size);
}

// start marks the literal text outside a reference and the name inside one. With X set to 1,
// "a%X%b" appends "a", then "1", and the final append adds "b".
char *str_expand_pct_vars_imp(const char *s, str_var_getter get, void *user)
{
    dstr *out = dstr_new();
    if (!out || !s)
        return detach_or_empty(out);
    bool in_ref = false;
    bool failed = false;
    const char *start = s;  // literal text or the name being collected
    const char *p = s;
    for (; *p; p++) {
        if (*p != '%')
            continue;
        if (!in_ref) {
            failed |= dstr_append_mem(out, start, (size_t)(p - start)) != 0;
            in_ref = true;
        } else {
            size_t n = (size_t)(p - start);
            // An empty name, as in "%%", adds nothing to the output.
            if (n) {
                char *name = os_strndup(start, n);
                failed |= name == NULL;
                char *v = (name && get) ? get(name, user) : NULL;
                if (v) {
                    failed |= dstr_append(out, v) != 0;
                    os_free(v);
                } else {
                    // An unknown name goes back with both percent signs, so the reference reads as
                    // it did in the input.
                    failed |= dstr_append_chr(out, '%') != 0;
                    failed |= dstr_append_mem(out, start, n) != 0;
                    failed |= dstr_append_chr(out, '%') != 0;
                }
                os_free(name);
            }
            in_ref = false;
        }
        start = p + 1;
    }
    // An unpaired "%" was held back when the reference opened; it is restored here, so "50% off"
    // stays "50% off".
    if (in_ref)
        failed |= dstr_append_chr(out, '%') != 0;
    failed |= dstr_append(out, start) != 0;
    return detach_or_empty(out, failed);
}

char *str_expand_pct_vars(const char *s) { return str_expand_pct_vars_imp(s, str_env_var_dup, NULL); }

char *str_expand_pct_vars_buf(const char *s, char *buf, size_t size)
{
    return copy_out(str_expand_pct_vars(s), buf, size);
}
