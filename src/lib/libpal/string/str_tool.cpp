/*
 * Edits, searches, copies, quotes and compares C strings byte by byte. The in-place editors work
 * inside the memory of s and mostly hand s back, so calls can be chained, while functions that
 * build a new string allocate it and leave freeing to the caller. Many public names are thin
 * wrappers that fix the arguments of one worker, such as str_trim_by, str_replace_imp,
 * str_find_word_imp or str_quote_imp. Case folding covers ASCII letters alone, so the bytes of
 * UTF-8 characters pass unchanged. NULL strings mostly yield NULL or 0, but a few functions assert
 * instead.
 */
#include "libpal/string/str_tool.h"

#include <cstring>

#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_vector.h"

// Plain char may be signed; without this step a byte such as 0xE9 would be negative in comparisons
// and when widened to int.
static inline unsigned char uc(char c)
{
    return static_cast<unsigned char>(c);
}

static inline int ascii_lower(int c)
{
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

static inline int ascii_upper(int c)
{
    return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
}

// Bytes from 0x80 up are not word characters, so a UTF-8 letter next to a word counts as a
// boundary.
static inline bool is_word_chr(char c)
{
    unsigned char u = uc(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

int str_is_space(int c)
{
    // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= 9 && c <= 13);
}

int str_is_quote(int c)
{
    return c == '\'' || c == '"';
}

// ---- in-place editing ----

char *str_trim_by(char *s, int (*pred)(int), char c)
{
    if (s == NULL)
        return NULL;
    auto hit = [&](char ch) {
        // Bytes from 0x80 up are kept whatever pred or c say, so trimming cannot cut into a UTF-8
        // character.
        if (uc(ch) >= 0x80)
            return false;
        return (pred != NULL && pred(uc(ch))) || (c != 0 && ch == c);
    };
    size_t len = strlen(s);
    // The tail goes first. A string made up wholly of trimmed characters is empty after this loop,
    // and the scan from the front then has nothing to do.
    while (len > 0 && hit(s[len - 1]))
        s[--len] = 0;
    size_t start = 0;
    while (start < len && hit(s[start]))
        start++;
    // The extra byte carries the terminator along.
    if (start > 0)
        memmove(s, s + start, len - start + 1);
    return s;
}

char *str_trim(char *s)
{
    return str_trim_by(s, str_is_space, 0);
}

char *str_trim_quote_chars(char *s)
{
    return str_trim_by(s, str_is_quote, 0);
}

char *str_trim_chr(char *s, char c)
{
    return str_trim_by(s, NULL, c);
}

char *str_rtrim_set(char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return s;
    size_t len = strlen(s);
    while (len > 0 && uc(s[len - 1]) < 0x80 && strchr(set, s[len - 1]) != NULL)
        s[--len] = 0;
    return s;
}

// Line feed and carriage return are not in the set, so "a \n" keeps its space as well as its line
// end.
char *str_rtrim_space(char *s)
{
    return str_rtrim_set(s, " \t\v\f");
}

// Compares plain bytes, so unlike str_rtrim_set it also removes a c of 0x80 or above.
char *str_rtrim_chr(char *s, char c)
{
    if (s == NULL || c == 0)
        return s;
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == c)
        s[--len] = 0;
    return s;
}

// Peels nested quotes and the blanks between them: " 'a' " in double quotes loses the outer pair,
// then the blanks, then the single quotes, leaving a.
char *str_trim_quotes(char *s)
{
    if (s == NULL)
        return NULL;
    size_t before;
    do {
        before = strlen(s);
        str_trim(s);
        str_strip_pair(s, '"', '"');
        str_strip_pair(s, '\'', '\'');
        str_trim(s);
        str_strip_pair(s, '"', '"');
        str_strip_pair(s, '\'', '\'');
    } while (strlen(s) != before);
    // Every step can only shorten the text, so an unchanged length means nothing was left to peel
    // and the loop is sure to end.
    return s;
}

char *str_del_chars(char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return s;
    // The write pointer never passes the read pointer, so the text can be compacted without a
    // second buffer.
    char *w = s;
    for (char *r = s; *r; r++) {
        if (strchr(set, *r) == NULL)
            *w++ = *r;
    }
    *w = 0;
    return s;
}

char *str_del_chr(char *s, char c)
{
    if (s == NULL || c == 0)
        return s;
    char *w = s;
    for (char *r = s; *r; r++) {
        if (*r != c)
            *w++ = *r;
    }
    *w = 0;
    return s;
}

// Makes one pass over s for each character of set. set must not lie inside s, which changes during
// the loop.
char *str_del_each_chr(char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return s;
    for (const char *c = set; *c; c++)
        str_del_chr(s, *c);
    return s;
}

// Removes just the last occurrence: "a.b.c" with '.' becomes "a.bc".
char *str_rdelchar(char *str, char c)
{
    PL_ASSERT(str!=NULL);
    if (c == 0)
        return str;
    char *p = strrchr(str, c);
    if (p != NULL)
        memmove(p, p + 1, strlen(p + 1) + 1);
    return str;
}

char *str_squeeze_chr(char *s, char c)
{
    if (s == NULL || c == 0)
        return s;
    char *w = s;
    for (char *r = s; *r; r++) {
        // Compares with the last byte written, not the last one read, so a run of any length
        // shrinks to one: "a///b" with '/' becomes "a/b".
        if (*r == c && w > s && w[-1] == c)
            continue;
        *w++ = *r;
    }
    *w = 0;
    return s;
}

// Drops the first and last byte whatever they are.
char *str_strip_ends(char *s)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s);
    // With two bytes or fewer nothing remains; this also keeps len - 2 below from wrapping.
    if (len <= 2) {
        s[0] = 0;
        return s;
    }
    memmove(s, s + 1, len - 2);
    s[len - 2] = 0;
    return s;
}

int str_is_enclosed(const char *s, char open, char close)
{
    if (s == NULL)
        return 0;
    size_t len = strlen(s);
    // The length test stops a lone quote from serving as both the opening and the closing one.
    return len >= 2 && s[0] == open && s[len - 1] == close;
}

char *str_strip_pair(char *s, char open, char close)
{
    if (str_is_enclosed(s, open, close))
        str_strip_ends(s);
    return s;
}

char *str_cut_suffix(char *s, const char *suffix)
{
    // str_ends_with returns 0 for a NULL on either side, so both strlen calls run on real strings.
    // One suffix is cut, not a repeated run.
    if (str_ends_with(s, suffix))
        s[strlen(s) - strlen(suffix)] = 0;
    return s;
}

char *str_delete_range(char *s, size_t off, size_t n)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s);
    if (off >= len)
        return s;
    // Comparing with len - off instead of adding off + n keeps a huge n from overflowing; it then
    // means "to the end".
    if (n > len - off)
        n = len - off;
    // For "abcdef" with off 2 and n 3 this moves 6 - 2 - 3 + 1 = 2 bytes, the "f" and the
    // terminator, giving "abf".
    memmove(s + off, s + off + n, len - off - n + 1);
    return s;
}

// Copies the part before the range, then appends the part after it. src is still read after dst
// has been written, so the two must not overlap. On NULL, dst may already hold the first part.
char *str_copy_delete_range(char *dst, size_t size, const char *src, size_t off, size_t n)
{
    if (dst == NULL || size == 0 || src == NULL)
        return NULL;
    size_t len = strlen(src);
    if (off > len)
        off = len;
    if (n > len - off)
        n = len - off;
    if (str_safencopy(dst, size, src, static_cast<ssize_t>(off)) != 0)
        return NULL;
    if (str_safecat(dst, size, src + off + n) != 0)
        return NULL;
    return dst;
}

int str_del_substr(char *s, const char *sub)
{
    if (s == NULL || sub == NULL)
        return 0;
    // An empty sub counts as found, with nothing to remove.
    if (sub[0] == 0)
        return 1;
    char *p = strstr(s, sub);
    if (p == NULL)
        return 0;
    size_t n = strlen(sub);
    memmove(p, p + n, strlen(p + n) + 1);
    return 1;
}

char *str_reverse(char *s)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s);
    // j is one past the right-hand byte, so an empty string needs no special case with unsigned
    // indexes. Bytes are swapped, not characters, so a multi-byte UTF-8 character does not
    // survive.
    for (size_t i = 0, j = len; i + 1 < j; i++, j--) {
        char t = s[i];
        s[i] = s[j - 1];
        s[j - 1] = t;
    }
    return s;
}

char *str_tolower(char *s)
{
    if (s == NULL)
        return NULL;
    for (char *p = s; *p; p++)
        *p = static_cast<char>(ascii_lower(uc(*p)));
    return s;
}

char *str_toupper(char *s)
{
    if (s == NULL)
        return NULL;
    for (char *p = s; *p; p++)
        *p = static_cast<char>(ascii_upper(uc(*p)));
    return s;
}

void str_wipe(char *s)
{
    if (s == NULL)
        return;
    // explicit_bzero is not dropped by the optimizer as a plain memset before a free may be. Just
    // the bytes up to the terminator are cleared; the rest of the buffer keeps its content.
    explicit_bzero(s, strlen(s));
}

// An n of 0 or less means no limit.
char *str_replace_chr_n(char *s, char from, char to, int n)
{
    if (s == NULL || from == 0)
        return s;
    int done = 0;
    // The step to the next byte comes after the write, so a to of 0 does not stop the scan:
    // "a,b,c" becomes three terminated strings in a row.
    for (char *p = s; *p && (n <= 0 || done < n); p++) {
        if (*p == from) {
            *p = to;
            done++;
        }
    }
    return s;
}

char *str_replace_chr(char *s, char from, char to)
{
    return str_replace_chr_n(s, from, to, 0);
}

uint32_t *wstr_replace_chr(uint32_t *s, uint32_t from, uint32_t to)
{
    if (s == NULL || from == 0)
        return s;
    for (uint32_t *p = s; *p; p++) {
        if (*p == from)
            *p = to;
    }
    return s;
}

char *str_set_last_chr(char *s, char c)
{
    if (s == NULL)
        return NULL;
    size_t len = strlen(s);
    if (len > 0)
        s[len - 1] = c;
    return s;
}

// Makes s end in c without ever writing past slen. With "abc" and '/', a buffer of 5 gives "abc/",
// while a buffer of 4 has no spare byte and gives "ab/".
int str_add_chr_not_exist_tail(char *s, size_t slen, char c)
{
    PL_CHK_ASSERT(s != NULL && slen > 0, -1);
    size_t len = strnlen(s, slen);
    // Fails just for a one-byte buffer without a terminator. Past this check an unterminated s has
    // at least two bytes, so len - 1 below stays valid.
    PL_CHK_ASSERT(len+1 <= slen || slen >= 2, -1);
    if (len == 0) {
        if (slen < 2)
            return -1;  // no room for the character and its terminator
        s[0] = c;
        s[1] = 0;
        return 0;
    }
    if (len + 1 > slen) {
        // not terminated inside the buffer: end it in its last byte
        len = slen - 1;
        s[len] = 0;
    }
    if (s[len - 1] == c)
        return 0;
    if (len + 2 <= slen) {
        s[len] = c;
        s[len + 1] = 0;
    } else {
        // The buffer is full, so the last character gives way to c.
        s[len - 1] = c;
    }
    return 0;
}

int str_prepend(char *s, size_t size, const char *prefix)
{
    PL_CHK_ASSERT(s != NULL && size > 0 && prefix != NULL, -1);
    // the prefix may point into s itself
    char *rest = os_strndup(s, size);
    if (rest == NULL)
        return -1;
    char *pre = os_strdup(prefix);
    if (pre == NULL) {
        os_free(rest);
        return -1;
    }
    // rest is appended after the prefix went in without error. On a nonzero result s may already
    // have changed.
    int ret = str_safecopy(s, size, pre);
    if (ret == 0)
        ret = str_safecat(s, size, rest);
    os_free(pre);
    os_free(rest);
    return ret;
}

// ---- searching and testing ----

int str_starts_with(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL)
        return 0;
    // An empty prefix matches every string.
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

int str_istarts_with(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL)
        return 0;
    for (; *prefix; s++, prefix++) {
        if (*s == 0 || ascii_lower(uc(*s)) != ascii_lower(uc(*prefix)))
            return 0;
    }
    return 1;
}

int str_ends_with(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return 0;
    size_t a = strlen(s), b = strlen(suffix);
    return a >= b && memcmp(s + a - b, suffix, b) == 0;
}

int str_iends_with(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL)
        return 0;
    size_t a = strlen(s), b = strlen(suffix);
    if (a < b)
        return 0;
    // The tail has exactly the length of suffix, so the prefix test compares it in full.
    return str_istarts_with(s + a - b, suffix);
}

int str_is_all_chr(const char *s, char c)
{
    // An empty string does not count as "all c".
    if (s == NULL || s[0] == 0)
        return 0;
    for (; *s; s++) {
        if (*s != c)
            return 0;
    }
    return 1;
}

char *str_istr(const char *pstr, const char *psubstr)
{
    PL_ASSERT(pstr!=NULL);
    PL_ASSERT(psubstr!=NULL);
    size_t n = strlen(psubstr);
    if (n == 0)
        return const_cast<char *>(pstr);
    size_t len = strlen(pstr);
    if (len < n)
        return NULL;
    // i + n <= len keeps the inner loop inside pstr, so it needs no test for the terminator.
    for (size_t i = 0; i + n <= len; i++) {
        size_t k = 0;
        while (k < n && ascii_lower(uc(pstr[i + k])) == ascii_lower(uc(psubstr[k])))
            k++;
        if (k == n)
            return const_cast<char *>(pstr + i);
    }
    return NULL;
}

// Returns the rightmost match. An empty src matches at the very end, on the terminator of dst.
char *str_rstr(const char *dst, const char *src)
{
    PL_ASSERT(dst);
    PL_ASSERT(src);
    size_t n = strlen(src);
    size_t len = strlen(dst);
    if (n > len)
        return NULL;
    // The test comes before the decrement, so i runs from len - n down to 0 without the unsigned
    // value wrapping into the body.
    for (size_t i = len - n + 1; i-- > 0;) {
        if (memcmp(dst + i, src, n) == 0)
            return const_cast<char *>(dst + i);
    }
    return NULL;
}

// Looks at the first occurrence of word in from; whole-word tests see the
// text before from (base is where the whole text starts).
static char *str_find_word_imp(const char *base, const char *from, const char *word,
                               const char **next, int icase)
{
    if (next != NULL)
        *next = NULL;
    if (from == NULL || word == NULL || word[0] == 0)
        return NULL;
    const char *p = icase ? str_istr(from, word) : strstr(from, word);
    if (p == NULL)
        return NULL;
    // Set before the word tests, so a rejected hit still tells the caller where to go on. It is
    // one byte past the start of the hit, not past the word, so overlapping hits are seen too.
    if (next != NULL)
        *next = p + 1;
    if (p > base && is_word_chr(p[-1]))
        return NULL;
    // At the latest this reads the terminator, which is not a word character.
    if (is_word_chr(p[strlen(word)]))
        return NULL;
    return const_cast<char *>(p);
}

// Tests the first occurrence alone. NULL with a non-NULL *next means the text was there but not as
// a whole word.
char *str_find_word(const char *s, const char *word, const char **next, int icase)
{
    return str_find_word_imp(s, s, word, next, icase);
}

static char *str_word_search(const char *s, const char *word, int icase)
{
    const char *from = s;
    while (from != NULL) {
        const char *next = NULL;
        // s stays the base in each round so the byte before a hit remains visible. Looking for
        // "aa" in "aaa", the hit at 0 is followed by a letter and the hit at 1 is preceded by one;
        // with from as base the second would wrongly pass.
        char *p = str_find_word_imp(s, from, word, &next, icase);
        if (p != NULL)
            return p;
        from = next;
    }
    return NULL;
}

char *str_str_word(const char *s, const char *word)
{
    return str_word_search(s, word, 0);
}

char *str_istr_word(const char *s, const char *word)
{
    return str_word_search(s, word, 1);
}

// Priority follows the order of set, not the position in s: in "a;b,c" the set ",;" finds the
// comma, although the semicolon comes first.
char *str_find_any_chr(const char *s, const char *set)
{
    if (s == NULL || set == NULL)
        return NULL;
    for (const char *c = set; *c; c++) {
        const char *p = strchr(s, *c);
        if (p != NULL)
            return const_cast<char *>(p);
    }
    return NULL;
}

// Here position decides: the result is the rightmost byte of s that is in set.
char *str_find_last_any_chr(const char *s, const char *set)
{
    if (s == NULL || set == NULL || set[0] == 0)
        return NULL;
    const char *last = NULL;
    for (const char *p = s; *p; p++) {
        if (strchr(set, *p) != NULL)
            last = p;
    }
    return const_cast<char *>(last);
}

char *str_find_nth_chr(const char *s, char c, int n)
{
    if (s == NULL || n <= 0 || c == 0)
        return NULL;
    for (const char *p = s; *p; p++) {
        // n counts from 1 and drops just on a match.
        if (*p == c && --n == 0)
            return const_cast<char *>(p);
    }
    return NULL;
}

int str_count_chr(const char *s, char c)
{
    if (s == NULL || c == 0)
        return 0;
    int n = 0;
    for (; *s; s++)
        n += *s == c;
    return n;
}

int str_count_any_chr(const char *s, const char *set)
{
    if (s == NULL || set == NULL || set[0] == 0)
        return 0;
    int n = 0;
    for (; *s; s++)
        n += strchr(set, *s) != NULL;
    return n;
}

char *str_skip_nonspace(const char *s)
{
    if (s == NULL)
        return NULL;
    while (*s && !str_is_space(uc(*s)))
        s++;
    return const_cast<char *>(s);
}

const char *str_skip_utf8_bom(const char *s)
{
    // The tests run left to right and stop at a mismatch, so a string shorter than three bytes is
    // not read past its terminator.
    if (s != NULL && uc(s[0]) == 0xEF && uc(s[1]) == 0xBB && uc(s[2]) == 0xBF)
        return s + 3;
    return s;
}

// Logs each position where b differs from a. The result is 0 in every case and says nothing about
// equality.
int str_cmp_show_dbg(const char *a, const char *b)
{
    if (a == NULL || b == NULL)
        return 0;
    bool b_ended = false;
    for (size_t off = 0; a[off]; off++) {
        char cb = 0;
        // Once b has ended it is not read again; the remaining bytes of a are compared with 0 and
        // logged. Bytes of b beyond the end of a are not looked at.
        if (!b_ended) {
            cb = b[off];
            if (cb == 0)
                b_ended = true;
        }
        if (a[off] != cb)
            log_err("pal", "off=%u %c=%c\n", static_cast<unsigned>(off), a[off], cb);
    }
    return 0;
}

// ---- copying, tokens and new strings ----

const char *str_ctok(const char *s, const char *seps, char *buf, size_t size)
{
    if (s == NULL || seps == NULL || buf == NULL)
        return NULL;
    size_t n = strcspn(s, seps);
    // A token that does not fit is refused rather than cut, and buf is left untouched.
    if (n + 1 > size) {
        char head[32];
        log_err("pal", "need_len=%d req_len=%d head=[%s]\n", static_cast<int>(n + 1),
                static_cast<int>(size), str_get_head(s, head, sizeof(head)));
        pl_dump_stack();
        return NULL;
    }
    memcpy(buf, s, n);
    buf[n] = 0;
    return s + n;
}

// Cuts s apart in place. "a::b" with "::" yields "a", then "b" with *pos set to NULL, and the next
// call returns NULL. Separators side by side give empty tokens.
char *str_sep_str(char **pos, const char *sep)
{
    if (pos == NULL || *pos == NULL || sep == NULL || sep[0] == 0)
        return NULL;
    char *tok = *pos;
    char *p = strstr(tok, sep);
    if (p == NULL) {
        *pos = NULL;
    } else {
        *p = 0;
        *pos = p + strlen(sep);
    }
    return tok;
}

// Bytes are copied as they are, zeros included. Oversized input is logged and cut to size - 1 so
// the terminator fits, and memmove allows p to lie inside buf.
char *str_copy_from_mem(char *buf, size_t size, const void *p, size_t n)
{
    PL_CHK_ASSERT(buf != NULL && size > 0, NULL);
    if (p == NULL)
        n = 0;
    if (n >= size) {
        log_err("pal", "len >= bsize len=%u bsize=%u", static_cast<unsigned>(n),
                static_cast<unsigned>(size));
        pl_dump_stack();
        n = size - 1;
    }
    if (n > 0)
        memmove(buf, p, n);
    buf[n] = 0;
    return buf;
}

// A NULL a gives NULL, while a NULL b gives a plain copy of a. The caller owns the result.
char *str_concat_dup(const char *a, const char *b)
{
    if (a == NULL)
        return NULL;
    if (b == NULL)
        return os_strdup(a);
    size_t la = strlen(a), lb = strlen(b);
    char *r = static_cast<char *>(os_malloc(la + lb + 1));
    if (r == NULL)
        return NULL;
    memcpy(r, a, la);
    memcpy(r + la, b, lb + 1);
    return r;
}

char *str_dup_add_chr(const char *s, char c)
{
    if (s == NULL || c == 0)
        return NULL;
    size_t len = strlen(s);
    char *r = static_cast<char *>(os_malloc(len + 2));
    if (r == NULL)
        return NULL;
    memcpy(r, s, len);
    r[len] = c;
    r[len + 1] = 0;
    return r;
}

// Counts the matches first to get the exact output length, then builds the text in one pass.
// "a-b-c" with "-" to "::" has 2 matches and grows 5 to 7 bytes. max of 0 or less replaces all.
// With a NULL buf the result is a new block for the caller to free; otherwise it is buf.
char *str_replace_imp(const char *s, const char *from, const char *to, int max, char *buf, size_t size)
{
    if (s == NULL || from == NULL || to == NULL)
        return NULL;
    size_t len = strlen(s);
    size_t nf = strlen(from), nt = strlen(to);
    size_t count = 0;
    // An empty from would match everywhere without moving on, so it counts as no match and s is
    // copied as is.
    if (nf > 0) {
        for (const char *p = strstr(s, from); p != NULL && (max <= 0 || count < static_cast<size_t>(max));
             p = strstr(p + nf, from))
            count++;
    }
    size_t out_len = len;
    if (nt >= nf) {
        size_t grow = nt - nf;
        // Makes sure len + count * grow + 1 cannot wrap, as a wrapped sum would allocate too
        // little.
        if (grow != 0 && count > (SIZE_MAX - len - 1) / grow)
            return NULL;
        out_len += count * grow;
    } else {
        // Cannot go below zero, because the matches do not overlap and together fit in len.
        out_len -= count * (nf - nt);
    }
    // Checked before anything is written, so buf is intact when the text does not fit.
    if (buf != NULL && out_len + 1 > size)
        return NULL;

    // build aside when the caller's buffer overlaps the source
    bool overlap = buf != NULL && buf < s + len + 1 && s < buf + size;
    char *out = buf;
    if (buf == NULL || overlap) {
        out = static_cast<char *>(os_malloc(out_len + 1));
        if (out == NULL)
            return NULL;
    }
    char *w = out;
    const char *r = s;
    for (size_t i = 0; i < count; i++) {
        // Repeats the search of the counting loop over the same text, so it finds a hit in each of
        // the count rounds.
        const char *p = strstr(r, from);
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, to, nt);
        w += nt;
        r = p + nf;
    }
    memcpy(w, r, strlen(r) + 1);
    if (overlap) {
        memcpy(buf, out, out_len + 1);
        os_free(out);
        out = buf;
    }
    return out;
}

char *str_replace(const char *s, const char *from, const char *to)
{
    return str_replace_imp(s, from, to, 0, NULL, 0);
}

char *str_replace_buf(const char *s, const char *from, const char *to, char *buf, size_t size)
{
    // A NULL buf would make the worker allocate, and the caller would not expect to free that.
    if (buf == NULL || size == 0)
        return NULL;
    return str_replace_imp(s, from, to, 0, buf, size);
}

// An existing "\r\n" stays one line end, while a lone '\r' or '\n' becomes "\r\n". "a\nb\r\n"
// needs 1 + 2 + 1 + 2 = 6 bytes. The counting loop and the writing loop must treat each case
// alike, or the buffer size is wrong.
char *str_to_crlf(const char *s)
{
    if (s == NULL)
        return NULL;
    size_t n = 0;
    for (const char *p = s; *p; p++) {
        if (*p == '\r' && p[1] == '\n') {
            n += 2;
            p++;
        } else if (*p == '\r' || *p == '\n') {
            n += 2;
        } else {
            n++;
        }
    }
    char *r = static_cast<char *>(os_malloc(n + 1));
    if (r == NULL)
        return NULL;
    char *w = r;
    for (const char *p = s; *p; p++) {
        if (*p == '\r' || *p == '\n') {
            if (*p == '\r' && p[1] == '\n')
                p++;
            *w++ = '\r';
            *w++ = '\n';
        } else {
            *w++ = *p;
        }
    }
    *w = 0;
    return r;
}

// Splits s and writes the fields back with joiner between them. The result is held to the original
// length because the room behind s is unknown; what goes beyond it is cut.
char *str_rejoin(char *s, const char *seps, const char *joiner)
{
    if (s == NULL || seps == NULL || joiner == NULL)
        return s;
    size_t limit = strlen(s);
    str_vector v;
    str_vector_init(&v, 0);
    int n = str_split(s, seps, &v);
    // If the split yields no fields, s keeps its text.
    if (n > 0) {
        size_t jl = strlen(joiner);
        size_t w = 0;
        for (int i = 0; i < n && w < limit; i++) {
            if (i > 0) {
                // Both the joiner and the field are clipped to the room left, so w never exceeds
                // limit and s[w] lands at most on the old terminator.
                size_t k = jl < limit - w ? jl : limit - w;
                memcpy(s + w, joiner, k);
                w += k;
            }
            size_t fl = strlen(v.items[i]);
            size_t k = fl < limit - w ? fl : limit - w;
            memcpy(s + w, v.items[i], k);
            w += k;
        }
        s[w] = 0;
    }
    str_vector_exit(&v);
    return s;
}

// ---- quoting ----

char *str_quote_imp(const char *s, const char *specials, char quote, char *buf, size_t size)
{
    if (s == NULL || s[0] == 0) {
        str_sprintf_s(buf, size, "%c%c", quote, quote);
        return buf;
    }
    // A leading quote is taken to mean the text is already quoted, which stops a second call from
    // adding another pair.
    if (s[0] != quote && specials != NULL && strpbrk(s, specials) != NULL) {
        str_sprintf_s(buf, size, "%c%s%c", quote, s, quote);
        return buf;
    }
    str_safecopy(buf, size, s);
    return buf;
}

char *str_quote(const char *s, char *buf, size_t size)
{
    return str_quote_imp(s, " \t;", '"', buf, size);
}

char *str_squote(const char *s, char *buf, size_t size)
{
    return str_quote_imp(s, " \t;", '\'', buf, size);
}

char *str_squote_var(const char *s, char *buf, size_t size)
{
    return str_quote_imp(s, " \t$%;", '\'', buf, size);
}

char *str_quote_var(const char *s, char *buf, size_t size)
{
    return str_quote_imp(s, " \t$%;", '"', buf, size);
}

// '#' and ';' trigger quoting here, but a tab does not.
char *str_quote_ini(const char *s, char *buf, size_t size)
{
    return str_quote_imp(s, " #;", '"', buf, size);
}

// s must sit in a buffer of at least 8192 bytes: that size is passed on as its capacity, whatever
// the text length.
static char *str_quote_inplace_imp(char *s, char quote)
{
    enum { INPLACE_SIZE = 8192 };
    if (s == NULL)
        return NULL;
    // The worker reads its source while writing s, so it needs a separate copy. Text beyond 8191
    // bytes is not taken over.
    char *copy = os_strndup(s, INPLACE_SIZE - 1);
    if (copy == NULL)
        return NULL;
    str_quote_imp(copy, " \t;", quote, s, INPLACE_SIZE);
    os_free(copy);
    return s;
}

char *str_quote_inplace(char *s)
{
    return str_quote_inplace_imp(s, '"');
}

char *str_squote_inplace(char *s)
{
    return str_quote_inplace_imp(s, '\'');
}

// Writes runs without a single quote inside single quotes, one lone quote as \' and longer runs of
// them inside double quotes. it's becomes 'it'\''s'. Returns the end of the input, or NULL when
// the output does not fit; buf may then be unterminated and must not be used.
const char *str_quote_sh(const char *s, char *buf, size_t size)
{
    if (s == NULL || buf == NULL || size == 0)
        return NULL;
    size_t w = 0;
    auto put = [&](char c) {
        // Keeps one byte back for the terminator.
        if (w + 1 >= size)
            return false;
        buf[w++] = c;
        return true;
    };
    // an empty word must stay a word on the command line
    if (s[0] == 0) {
        if (!put('\'') || !put('\''))
            return NULL;
        buf[w] = 0;
        return s;
    }
    const char *p = s;
    while (*p) {
        size_t run = 0;
        if (*p == '\'') {
            while (p[run] == '\'')
                run++;
            if (run == 1) {
                if (!put('\\') || !put('\''))
                    return NULL;
            } else {
                if (!put('"'))
                    return NULL;
                for (size_t i = 0; i < run; i++)
                    if (!put('\''))
                        return NULL;
                if (!put('"'))
                    return NULL;
            }
        } else {
            while (p[run] && p[run] != '\'')
                run++;
            if (!put('\''))
                return NULL;
            for (size_t i = 0; i < run; i++)
                if (!put(p[i]))
                    return NULL;
            if (!put('\''))
                return NULL;
        }
        p += run;
    }
    buf[w] = 0;
    return p;
}

// ---- versions ----

uint64_t str_ver_to_u64(const char *ver)
{
    if (ver == NULL)
        return 0;
    str_vector v;
    str_vector_init(&v, 0);
    int n = str_split(ver, ".", &v);
    uint64_t r = 0;
    // Any other number of parts, or a first part of 0, leaves the result at 0.
    if (n >= 1 && n <= 4) {
        int32_t a = str_atoi(v.items[0]);
        if (a != 0) {
            // out-of-range parts spill into the neighbouring fields
            r = static_cast<uint64_t>(static_cast<int64_t>(a)) << 48;
            for (int i = 1; i < n; i++) {
                uint64_t part = static_cast<uint64_t>(static_cast<int64_t>(str_atoi(v.items[i])));
                // Parts 1, 2 and 3 shift by 32, 16 and 0. Adding lets an oversized part carry
                // upward: "1.65536" gives the same value as "2.0".
                r += part << (16 * (3 - i));
            }
        }
    }
    str_vector_exit(&v);
    return r;
}

// Compares the packed numbers, so "1.10" ranks above "1.9". Texts that both convert to 0 compare
// as equal.
int str_ver_cmp(const char *a, const char *b)
{
    uint64_t x = str_ver_to_u64(a), y = str_ver_to_u64(b);
    return x > y ? 1 : (x == y ? 0 : -1);
}
