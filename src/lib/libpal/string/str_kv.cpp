/*
 * Reads and edits small text formats: key/value lists, numbered fields, lines of fields and typed
 * field lists. The key lookups share kv_walk, which copies one item at a time into a stack buffer
 * that a callback may cut up, and the buffers holding values are wiped on return. Numbered fields
 * come from two finders, one that counts empty fields and one that merges runs of separators; both
 * return a pointer and a length into the text. Functions that build a text, such as str_kv_set and
 * the typed writer, assemble it in a std::string and touch the caller's buffer once the final size
 * is known.
 */
#include "libpal/string/str_kv.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/pl_idtab.h"

#define KV_TOKEN_SIZE 8192

namespace {
// Values are often passwords: the copies on the stack go when done.
struct kv_wipe {
    void *p;
    size_t n;
    // The destructor runs on every return path of the function that declares it. explicit_bzero is
    // used because a plain memset on a buffer about to go out of scope may be optimized away.
    ~kv_wipe() { explicit_bzero(p, n); }
};
}  // namespace

// Copies a value into out without ever logging it: values here are often
// passwords and keys. 0, or -1 with out emptied.
static int kv_copy_out(const char *v, char *out, size_t size, const char *key)
{
    size_t n = strlen(v);
    // size includes the terminator: with size 4, "abc" fits and "abcd" needs 5. The caller must
    // make sure that size is not 0, because out[0] is written on failure.
    if (n + 1 > size) {
        out[0] = '\0';
        log_err("pal", "value of [%s] too long: buf_size=%zu need_size=%zu\n", key ? key : "", size,
                n + 1);
        return -1;
    }
    memcpy(out, v, n + 1);
    return 0;
}

// Walks the items of text. fn(tok) returns 1 to stop with success, -1 to
// stop with failure, 0 to go on. A token of KV_TOKEN_SIZE or more ends the
// walk as a failure.
template <typename F>
static int kv_walk(const char *text, const char *seps, F fn)
{
    char tok[KV_TOKEN_SIZE];
    // The wiper covers the whole buffer, as a short item leaves the tail of an earlier, longer one
    // behind.
    kv_wipe wt{tok, sizeof(tok)};
    const char *p = text;
    while (*p) {
        size_t n = strcspn(p, seps);
        if (n >= sizeof(tok)) {
            log_err("pal", "need_len=%zu req_len=%zu\n", n + 1, sizeof(tok));
            return -1;
        }
        // fn gets a private copy, so it may write terminators into the item while text stays
        // untouched.
        memcpy(tok, p, n);
        tok[n] = '\0';
        p += n;
        // Steps over one separator, but not over the end of the text. In "a=1&&b=2" the second "&"
        // gives an empty token, which is skipped below.
        if (*p)
            p++;
        if (tok[0] == '\0')
            continue;
        int r = fn(tok);
        if (r)
            return r > 0 ? 0 : -1;
    }
    // Reaching the end means that no callback accepted an item, so "not found" and failure look
    // the same to the caller.
    return -1;
}

int str_kv_get_val(const char *text, const char *seps, char kv_sep, const char *key, char *out,
                   size_t size)
{
    if (text == NULL || seps == NULL || key == NULL || out == NULL || size == 0)
        return -1;
    // The first matching key wins, and the item is split at its first kv_sep, so "a=b=c" gives key
    // "a" and value "b=c". When the key is not found, out keeps its old content.
    return kv_walk(text, seps, [&](char *tok) {
        char *s = strchr(tok, kv_sep);
        if (s == NULL)
            return -1;
        *s = '\0';
        if (strcmp(str_trim(tok), key) != 0)
            return 0;
        return kv_copy_out(str_trim(s + 1), out, size, key) == 0 ? 1 : -1;
    });
}

int str_kv_get_key(const char *text, const char *seps, char kv_sep, const char *val, char *out,
                   size_t size)
{
    if (text == NULL || seps == NULL || val == NULL || out == NULL || size == 0)
        return -1;
    // The reverse lookup of str_kv_get_val, except that an item without kv_sep is skipped here and
    // does not end the search.
    return kv_walk(text, seps, [&](char *tok) {
        char *s = strchr(tok, kv_sep);
        if (s == NULL)
            return 0;
        *s = '\0';
        if (strcmp(str_trim(s + 1), val) != 0)
            return 0;
        return str_safecopy(out, size, str_trim(tok)) == 0 ? 1 : -1;
    });
}

int str_kv_get(const char *text, const char *seps, const char *key, char *out, size_t size)
{
    return str_kv_get_val(text, seps, '=', key, out, size);
}

int str_kv_get_line(const char *text, const char *key, char *out, size_t size)
{
    // Both line-end characters are separators; the empty item between "\r" and "\n" is dropped by
    // kv_walk.
    return str_kv_get(text, "\r\n", key, out, size);
}

int str_kv_get_query(const char *query, const char *key, char *out, size_t size)
{
    char raw[KV_TOKEN_SIZE];
    kv_wipe wr{raw, sizeof(raw)};
    // The list is split before decoding, so an encoded "&" inside a value does not end it:
    // "a=x%26y&b=2" gives "x%26y" for a, decoded below to "x&y". The key is compared with the
    // undecoded text.
    if (out == NULL || size == 0 || str_kv_get(query, "&", key, raw, sizeof(raw)) != 0)
        return -1;
    // decoded values are shorter than their text: the size that counts is
    // the decoded one
    char dec[KV_TOKEN_SIZE];
    kv_wipe wd{dec, sizeof(dec)};
    if (str_unescape_url_args(raw, dec, sizeof(dec)) != 0) {
        out[0] = '\0';
        return -1;
    }
    return kv_copy_out(dec, out, size, key);
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size)
{
    char raw[KV_TOKEN_SIZE];
    kv_wipe wr{raw, sizeof(raw)};
    if (out == NULL || size == 0 || str_kv_get(text, "\n", key, raw, sizeof(raw)) != 0)
        return -1;
    const char *open = strchr(raw, '[');
    const char *close = strrchr(raw, ']');
    // The order check rejects a value such as "]x[", where the length below would wrap around.
    if (open == NULL || close == NULL || close < open)
        return -1;
    // For "[ab]" open is at 0 and close at 3, so n is 2. "[]" gives 0 and an empty out.
    size_t n = (size_t)(close - open - 1);
    if (size < n + 1)
        return -1;
    memcpy(out, open + 1, n);
    out[n] = '\0';
    return 0;
}

int str_kv_get_val_unquote(const char *text, const char *seps, char kv_sep, const char *key,
                           char *out, size_t size)
{
    // The value is fetched with its quotes, so out must have room for them too: a quoted abc needs
    // 6 bytes, although 4 are used in the end.
    if (str_kv_get_val(text, seps, kv_sep, key, out, size) != 0)
        return -1;
    // One enclosing pair is removed at most; a pair nested inside it stays in the value.
    if (str_is_enclosed(out, '\'', '\'') || str_is_enclosed(out, '"', '"') ||
        str_is_enclosed(out, '[', ']'))
        str_strip_ends(out);
    return 0;
}

int str_kv_get_unquote(const char *text, const char *key, char *out, size_t size)
{
    return str_kv_get_val_unquote(text, "\n", '=', key, out, size);
}

int str_list_has_word(const char *text, const char *seps, const char *word)
{
    if (text == NULL || seps == NULL || word == NULL)
        return -1;
    // The result travels through found and the return value of the walk is ignored. An item too
    // long for the walk ends it, so words behind that item are not seen.
    int found = -1;
    kv_walk(text, seps, [&](char *tok) {
        char *t = str_trim(tok);
        if (*t && strcmp(t, word) == 0) {
            found = 0;
            return 1;
        }
        return 0;
    });
    return found;
}

int str_kv_set(char *buf, size_t size, const char *sep, int mode, const char *key, const char *val)
{
    if (buf == NULL || size == 0 || sep == NULL || key == NULL || val == NULL)
        return -1;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_SKIP_EMPTY);
    if (str_split(buf, sep, &v) < 0) {
        str_vector_exit(&v);
        return -1;
    }
    int rc = 0;
    // std::string can throw bad_alloc. It is caught here so that the vector is released and
    // callers see -1.
    try {
        // The "=" is part of the comparison, so key "ab" does not match the item "abc=1".
        std::string prefix = std::string(key) + "=";
        std::string out;
        bool matched = false;
        for (int i = 0; i < v.count; i++) {
            const char *item = v.items[i];
            // Every item with this key is treated alike, so duplicates are all replaced or all
            // removed. With STR_SET_NOT_EXIST the item falls through and is kept as it is.
            if (strncmp(item, prefix.c_str(), prefix.size()) == 0) {
                matched = true;
                if (mode == STR_DEL_EXIST)
                    continue;
                if (mode == STR_SET_ALWAYS || mode == STR_SET_EXIST) {
                    out += prefix + val + sep;
                    continue;
                }
            }
            out += std::string(item) + sep;
        }
        if (!matched && (mode == STR_SET_ALWAYS || mode == STR_SET_NOT_EXIST))
            out += prefix + val + sep;
        size_t sl = strlen(sep);
        // Each item was added with a separator behind it, and the last one is cut off here. After
        // a deletion that leaves no items, out is empty and there is nothing to cut.
        if (out.size() >= sl)
            out.resize(out.size() - sl);
        if (out.size() + 1 > size) {
            log_err("pal", "key=[%s] mode=[%s] error: buf_size=%zu need_size=%zu\n", key,
                    str_set_mode_name(mode), size, out.size() + 1);
            rc = -1;
        } else {
            // The first write to buf, after the size check, which is why a failure leaves the old
            // list intact.
            memcpy(buf, out.c_str(), out.size() + 1);
        }
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    str_vector_exit(&v);
    return rc;
}

char *str_kv_add_query(char *buf, size_t size, const char *key, const char *val)
{
    if (buf == NULL || size == 0 || key == NULL || val == NULL)
        return NULL;
    char enc[KV_TOKEN_SIZE];
    // The value is percent-encoded, while the key is written as given and must already suit a
    // query.
    if (str_escape_url_args(val, enc, sizeof(enc)) != 0)
        return NULL;
    size_t len = strnlen(buf, size);
    // No terminator within size bytes means that there is no valid end to append at.
    if (len >= size)
        return NULL;
    int n = snprintf(buf + len, size - len, "%s%s=%s", len ? "&" : "", key, enc);
    // snprintf returns the length it needed without the terminator. With "a=1" in 8 bytes, adding
    // "&b=2" needs 4 of the 5 left and fits; in 7 bytes 4 are left and it fails.
    if (n < 0 || (size_t)n >= size - len) {
        // snprintf may have written part of the new item, so the old end is put back.
        buf[len] = '\0';
        return NULL;
    }
    return buf;
}

// The names are used in log texts; a new str_set_mode value needs a row here.
static const pl_id_val g_set_mode_names[] = {
    {STR_SET_ALWAYS, "set_always"},
    {STR_SET_NOT_EXIST, "set_not_exist"},
    {STR_SET_EXIST, "set_exist"},
    {STR_DEL_EXIST, "del_exist"},
};

const char *str_set_mode_name(int mode)
{
    return (const char *)pl_id_2_val(mode, g_set_mode_names,
                                     sizeof(g_set_mode_names) / sizeof(g_set_mode_names[0]));
}

// Field n where every separator ends a field.
static bool field_each(const char *text, const char *seps, int n, const char **start, size_t *len)
{
    if (text == NULL || seps == NULL || n < 0)
        return false;
    const char *p = text;
    for (int i = 0;; i++) {
        // A field may be empty: in "a,,b" field 1 has length 0, and in "a," field 1 exists and is
        // empty too.
        size_t l = strcspn(p, seps);
        if (i == n) {
            *start = p;
            *len = l;
            return true;
        }
        // The text ended before field n. Without this check the next step would move past the
        // terminator.
        if (p[l] == '\0')
            return false;
        p += l + 1;
    }
}

// Field n where runs of separators count as one.
static bool field_run(const char *text, size_t tlen, const char *seps, int n, const char **start,
                      size_t *len)
{
    // The text is bounded by tlen and not by a terminator, so one line inside a larger text can be
    // searched. In ",,a,b" field 0 is "a", and trailing separators add no empty field.
    if (text == NULL || seps == NULL || n < 0)
        return false;
    const char *p = text;
    const char *end = text + tlen;
    // strchr also finds the terminator of seps, so '\0' has to be excluded by hand.
    auto is_sep = [&](char c) { return c != '\0' && strchr(seps, c) != NULL; };
    for (int i = 0;; i++) {
        while (p < end && is_sep(*p))
            p++;
        if (p >= end)
            return false;
        const char *f = p;
        while (p < end && !is_sep(*p))
            p++;
        if (i == n) {
            *start = f;
            *len = (size_t)(p - f);
            return true;
        }
    }
}

char *str_get_field_buf(const char *text, const char *seps, int n, char *buf, size_t size)
{
    const char *s;
    size_t l;
    // A missing field leaves buf unchanged, while one that does not fit empties it.
    if (buf == NULL || size == 0 || !field_each(text, seps, n, &s, &l))
        return NULL;
    if (l + 1 > size) {
        buf[0] = '\0';
        return NULL;
    }
    memcpy(buf, s, l);
    buf[l] = '\0';
    return buf;
}

int str_get_key_and_val(const char *text, const char *seps, char *key, size_t key_size, char *val,
                        size_t val_size)
{
    // Text behind the second field is ignored: "k:v:w" split at ":" gives "k" and "v". When the
    // second field fails, key has already been written.
    if (str_get_field_buf(text, seps, 0, key, key_size) == NULL ||
        str_get_field_buf(text, seps, 1, val, val_size) == NULL)
        return -1;
    return 0;
}

char *str_get_field_n(char *text, const char *seps, int n)
{
    const char *s;
    size_t l;
    if (text == NULL || !field_run(text, strlen(text), seps, n, &s, &l))
        return NULL;
    char *f = text + (s - text);
    // Overwrites the separator behind the field, which cuts the text for later calls: taking field
    // 1 of "a b c" leaves "a b".
    f[l] = '\0';
    return f;
}

char *str_get_field_n_dup(const char *text, const char *seps, int n)
{
    const char *s;
    size_t l;
    if (text == NULL || !field_run(text, strlen(text), seps, n, &s, &l))
        return NULL;
    return os_strndup(s, l);
}

static char *dup_trimmed(const char *s, size_t l)
{
    char *d = os_strndup(s, l);
    if (d == NULL)
        return NULL;
    char *t = str_trim(d);
    // The trimmed text is moved to the start of the block, because the caller frees the returned
    // pointer and it must be the allocated one. The ranges can overlap, hence memmove.
    if (t != d)
        memmove(d, t, strlen(t) + 1);
    return d;
}

// Calls fn(line, len) for each line (a trailing "\r" dropped) until it
// returns a result.
template <typename F>
static char *lines_find(const char *text, F fn)
{
    if (text == NULL)
        return NULL;
    const char *p = text;
    while (*p) {
        const char *nl = strchr(p, '\n');
        size_t l = nl ? (size_t)(nl - p) : strlen(p);
        // The callback gets the length without "\r", but the step to the next line goes by the
        // position of "\n".
        size_t ll = (l && p[l - 1] == '\r') ? l - 1 : l;
        char *r = fn(p, ll);
        if (r)
            return r;
        if (nl == NULL)
            break;
        p = nl + 1;
    }
    return NULL;
}

char *str_lines_find_field(const char *text, const char *seps, const char *match, int a, int b)
{
    if (match == NULL)
        return NULL;
    size_t ml = strlen(match);
    return lines_find(text, [&](const char *line, size_t len) -> char * {
        const char *fa, *fb;
        size_t la, lb;
        // The fields point into the line and have no terminator of their own, so lengths are
        // compared first and memcmp stays within the field. With match "eth0", a 0 and b 1, the
        // line "eth0 up" gives "up".
        if (!field_run(line, len, seps, a, &fa, &la) || la != ml || memcmp(fa, match, ml) != 0)
            return NULL;
        if (!field_run(line, len, seps, b, &fb, &lb))
            return NULL;
        return dup_trimmed(fb, lb);
    });
}

char *str_lines_find_substr_field(const char *text, const char *sub, const char *seps, int n)
{
    if (sub == NULL)
        return NULL;
    std::string line;
    return lines_find(text, [&](const char *p, size_t len) -> char * {
        // strstr needs a terminated text; on the original it would search on into the following
        // lines. The string is shared by the calls, so its memory can be reused.
        line.assign(p, len);
        if (strstr(line.c_str(), sub) == NULL)
            return NULL;
        const char *f;
        size_t l;
        if (!field_run(line.c_str(), len, seps, n, &f, &l))
            return NULL;
        // f points into line, which the next call overwrites, so the result is copied before
        // returning.
        return dup_trimmed(f, l);
    });
}

char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t blen)
{
    PL_ASSERT(blen>=2);
    PL_ASSERT(text != NULL && buf != NULL);
    size_t n = strlen(text);
    if (n <= blen - 1) {
        memcpy(buf, text, n + 1);
        return buf;
    }
    n = blen - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
    // For "aa,bb,cc" and blen 8 the copy holds "aa,bb,c", and cutting at the last comma leaves
    // "aa,bb". Without a separator the plain cut stays.
    char *last = strrchr(buf, sep);
    if (last)
        *last = '\0';
    return buf;
}

char *str_substr_buf(const char *srcstr, size_t off, size_t length, char *buf, size_t size)
{
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    PL_ASSERT(buf != NULL && size > 0);
    size_t n = strlen(srcstr);
    buf[0] = '\0';
    if (off >= n)
        return buf;
    // Works with the remaining length and not with off + length, which could overflow for a very
    // large length. For "abcdef", off 4, length 10 and size 2, l goes from 2 to 1 and the result
    // is "e".
    size_t l = n - off;
    if (l > length)
        l = length;
    if (l > size - 1)
        l = size - 1;
    memcpy(buf, srcstr + off, l);
    buf[l] = '\0';
    return buf;
}

char *str_substr(const char *srcstr, size_t off, size_t length)
{
    PL_ASSERT(length > 0);
    PL_ASSERT(srcstr != NULL);
    size_t n = strlen(srcstr);
    // An offset at or behind the end gives NULL here, where str_substr_buf gives an empty text.
    if (off >= n)
        return NULL;
    size_t l = n - off;
    if (l > length)
        l = length;
    return os_strndup(srcstr + off, l);
}

int str_to_bool(const char *text)
{
    // The longest listed word, "unavailable", has 11 characters and fits with its terminator.
    // Lowering the case in this copy leaves the caller's text alone.
    char w[16];
    if (text == NULL || str_safecopy(w, sizeof(w), text) != 0)
        return -1;
    str_tolower(w);
    if (str_in_list(w, "true,t,yes,y,on,up,running,enabled,available", ',') == 0)
        return 1;
    if (str_in_list(w, "false,f,no,n,off,down,unused,disabled,unavailable", ',') == 0)
        return 0;
    return -1;
}

static int scan_bad_param(void)
{
    // Sets errno and returns -1 in one step, so that callers can return the result directly.
    errno = verr_2_posix(VERR_INVALID_PARAMETER);
    return -1;
}

// Converts one field and stores it through out, whose real type must be the one named by type.
// With sizes set, vlen is compared with the size of the number types; str and estr do not look at
// it.
static int scan_one(const char *type, char *field, void *out, int sizes, size_t vlen, int copy)
{
    if (out == NULL)
        return scan_bad_param();
    if (strcmp(type, "u64") == 0 || strcmp(type, "x64") == 0) {
        if (sizes)
            PL_CHK_ASSERT(vlen==sizeof(uint64_t), -1);
        *(uint64_t *)out = type[0] == 'u' ? str_ato64u(field) : str_ato64x(field);
    } else if (strcmp(type, "u32") == 0 || strcmp(type, "x32") == 0) {
        if (sizes)
            PL_CHK_ASSERT(vlen==sizeof(uint32_t), -1);
        *(uint32_t *)out = type[0] == 'u' ? str_ato32u(field) : str_ato32x(field);
    } else if (strcmp(type, "int") == 0) {
        if (sizes)
            PL_CHK_ASSERT(vlen==sizeof(int), -1);
        *(int *)out = str_atoi(field);
    } else if (strcmp(type, "str") == 0) {
        // In copy mode the caller gets its own string, since the field vector is released after
        // the scan. In place, the pointer refers to the field itself.
        char *s = copy ? os_strdup(field) : field;
        if (s == NULL)
            return -1;
        *(char **)out = s;
    } else if (strcmp(type, "estr") == 0) {
        char *s = copy ? str_unescape_cstr(field, NULL) : str_unescape_cstr_inplace(field, NULL);
        if (s == NULL)
            return -1;
        *(char **)out = s;
    } else {
        log_err("pal", "invalid param [%s]", type);
        return scan_bad_param();
    }
    return 0;
}

int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int sizes, const char *types,
                          va_list ap)
{
    if (text == NULL || seps == NULL || types == NULL)
        return scan_bad_param();
    str_vector fields, tv;
    // Both vectors are initialized before the first split, so the common exit below can release
    // them even when a split fails.
    str_vector_init(&fields, 0);
    str_vector_init(&tv, 0);
    int rc = copy ? str_split(text, seps, &fields) : str_split_inplace(text, seps, &fields);
    if (rc >= 0)
        rc = str_split(types, "|", &tv);
    if (rc >= 0) {
        // The shorter list decides: two fields with types "str|u32|int" give 2, and the third out
        // pointer is neither read nor written.
        int n = fields.count < tv.count ? fields.count : tv.count;
        rc = 0;
        for (int i = 0; i < n; i++) {
            void *out = va_arg(ap, void *);
            // The size follows its pointer in the argument list and is read as a size_t, so a
            // caller must pass that type; an int would not be converted.
            size_t vlen = sizes ? va_arg(ap, size_t) : 0;
            if (scan_one(tv.items[i], fields.items[i], out, sizes, vlen, copy) != 0) {
                rc = -1;
                break;
            }
            rc++;
        }
    }
    str_vector_exit(&fields);
    str_vector_exit(&tv);
    return rc;
}

int str_scanf_sep_val(const char *text, const char *seps, int sizes, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    // copy mode splits a private copy and leaves text alone
    int r = str_scanf_sep_val_imp((char *)text, 1, seps, sizes, types, ap);
    va_end(ap);
    return r;
}

int str_scanf_sep_val_inplace(char *text, const char *seps, int sizes, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    // In-place mode cuts up text itself, so it must be writable and outlive the str pointers
    // handed out.
    int r = str_scanf_sep_val_imp(text, 0, seps, sizes, types, ap);
    va_end(ap);
    return r;
}

int str_sprintf_sep_val_imp(char *buf, size_t size, const char *sep, const char *types, va_list ap)
{
    if (buf == NULL || size == 0 || sep == NULL || types == NULL)
        return scan_bad_param();
    // Emptied before any work, so the later failure paths need not touch buf again.
    buf[0] = '\0';
    str_vector tv;
    str_vector_init(&tv, 0);
    if (str_split(types, "|", &tv) < 0) {
        str_vector_exit(&tv);
        return -1;
    }
    int rc = 0;
    try {
        std::string out;
        // The longest number is a 64-bit decimal with 20 digits, so 32 bytes are enough for these
        // formats.
        char num[32];
        for (int i = 0; i < tv.count && rc >= 0; i++) {
            const char *t = tv.items[i];
            // Each type word fixes which argument type va_arg takes, so the words must match the
            // passed values in order and type. A mismatch would also misread the arguments that
            // follow.
            if (strcmp(t, "u64") == 0)
                snprintf(num, sizeof(num), "%llu", (unsigned long long)va_arg(ap, uint64_t));
            else if (strcmp(t, "x64") == 0)
                snprintf(num, sizeof(num), "%llx", (unsigned long long)va_arg(ap, uint64_t));
            else if (strcmp(t, "u32") == 0)
                snprintf(num, sizeof(num), "%u", va_arg(ap, uint32_t));
            else if (strcmp(t, "x32") == 0)
                snprintf(num, sizeof(num), "%x", va_arg(ap, uint32_t));
            else if (strcmp(t, "int") == 0)
                snprintf(num, sizeof(num), "%d", va_arg(ap, int));
            else if (strcmp(t, "str") == 0) {
                const char *s = va_arg(ap, const char *);
                out += s ? s : "(null)";
                out += sep;
                rc++;
                continue;
            } else {
                log_err("pal", "invalid param [%s]", t);
                // A negative rc also marks the output as unfinished, so the copy into buf below is
                // skipped.
                rc = scan_bad_param();
                break;
            }
            out += num;
            out += sep;
            rc++;
        }
        if (rc >= 0) {
            size_t sl = strlen(sep);
            // Drops the separator behind the last value. With rc 0 no value was added and there is
            // none to drop.
            if (rc > 0 && out.size() >= sl)
                out.resize(out.size() - sl);
            if (out.size() + 1 > size) {
                log_err("pal", "buf_size=%zu need_size=%zu types=[%s]\n", size, out.size() + 1,
                        types);
                rc = -1;
            } else {
                memcpy(buf, out.c_str(), out.size() + 1);
            }
        }
    } catch (const std::bad_alloc &) {
        rc = -1;
    }
    str_vector_exit(&tv);
    return rc;
}

int str_sprintf_sep_val(char *buf, size_t size, const char *sep, const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int r = str_sprintf_sep_val_imp(buf, size, sep, types, ap);
    va_end(ap);
    return r;
}
