/*
 * Keeps an array of string pointers, either owned copies or references, and fills it by cutting
 * separated text or walking zero-separated word lists. The copying splits write zero bytes into a
 * private copy in v->buf, so with STR_VECTOR_F_REF the items point into that buffer and last only
 * until the next split, clear or exit. A split first secures the new text, then drops the old
 * items, pushes the fields and ends with a null pointer behind the last one. The list functions at
 * the end work on plain memory without a vector.
 */
#include "libpal/string/str_vector.h"

#include <strings.h>

#include <climits>
#include <cstring>

#include "libpal/basic/pl_search.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"

void str_vector_init(str_vector *v, uint32_t flags)
{
    PL_CHK_ASSERT_V(v != NULL);
    memset(v, 0, sizeof(*v));
    // STR_VECTOR_F_UNIQUE alone (0x40) has no ownership bit, so it becomes 0x44.
    if ((flags & 0xf) == 0)
        flags |= STR_VECTOR_F_REF;
    v->flags = flags;
}

str_vector *str_vector_new(uint32_t flags)
{
    str_vector *v = static_cast<str_vector *>(os_zalloc(sizeof(str_vector)));
    if (v == NULL)
        return NULL;
    str_vector_init(v, flags);
    v->allocated = 1;
    return v;
}

static void str_vector_free_items(str_vector *v)
{
    if (v->flags & STR_VECTOR_F_OWN) {
        for (int i = 0; i < v->count; i++) {
            os_free(v->items[i]);
            v->items[i] = NULL;
        }
    }
}

// Leaves flags and allocated as they are: str_vector_free still reads allocated afterwards, and a
// later push starts again from capacity 0 with the same behaviour.
void str_vector_exit(str_vector *v)
{
    if (v == NULL)
        return;
    str_vector_free_items(v);
    os_free(v->items);
    v->items = NULL;
    os_free(v->buf);
    v->buf = NULL;
    v->buf_size = 0;
    v->count = 0;
    v->capacity = 0;
}

void str_vector_free(str_vector *v)
{
    if (v == NULL)
        return;
    str_vector_exit(v);
    if (v->allocated)
        os_free(v);
}

// Keeps the pointer array and its capacity for reuse, but frees the split buffer, so referenced
// items taken from an earlier split must no longer be used.
void str_vector_clear(str_vector *v)
{
    if (v == NULL)
        return;
    str_vector_free_items(v);
    os_free(v->buf);
    v->buf = NULL;
    v->buf_size = 0;
    v->count = 0;
    if (v->items != NULL)
        v->items[0] = NULL;
}

// Capacity goes 0, 16, 32, 64 and so on, and stops before doubling would overflow int. The fields
// change only after the reallocation succeeded, so on failure the vector still holds its old
// items.
static int str_vector_grow(str_vector *v)
{
    int cap;
    if (v->capacity == 0)
        cap = 16;
    else if (v->capacity > INT_MAX / 2)
        return -1;
    else
        cap = v->capacity * 2;
    char **p = static_cast<char **>(os_realloc(v->items, static_cast<size_t>(cap) * sizeof(char *)));
    if (p == NULL)
        return -1;
    for (int i = v->capacity; i < cap; i++)
        p[i] = NULL;
    v->items = p;
    v->capacity = cap;
    return 0;
}

// The null pointer is not counted, so a vector with 16 items in 16 slots grows to 32 here. A push
// overwrites it and may fill the last slot, so call this again after pushing if the array is read
// up to a null pointer.
int str_vector_terminate(str_vector *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    if (v->count >= v->capacity && str_vector_grow(v) != 0)
        return -1;
    v->items[v->count] = NULL;
    return 0;
}

static bool str_vector_eq(const str_vector *v, const char *a, const char *b)
{
    if (v->flags & STR_VECTOR_F_ICASE)
        return strcasecmp(a, b) == 0;
    return strcmp(a, b) == 0;
}

int str_vector_find(const str_vector *v, const char *s)
{
    if (v == NULL || s == NULL)
        return -1;
    for (int i = 0; i < v->count; i++) {
        if (v->items[i] != NULL && str_vector_eq(v, v->items[i], s))
            return i;
    }
    return -1;
}

// Without STR_VECTOR_F_OWN the pointer itself is stored, so the text must outlive the item. A
// return of 0 does not prove that count went up, because skipped strings return 0 too.
int str_vector_push_back(str_vector *v, const char *str)
{
    PL_CHK_ASSERT(v != NULL, -1);
    PL_CHK_ASSERT(str!=NULL, -1);
    if ((v->flags & STR_VECTOR_F_SKIP_EMPTY) && str[0] == 0)
        return 0;
    if (v->count >= v->capacity && str_vector_grow(v) != 0)
        return -1;
    // The lookup follows STR_VECTOR_F_ICASE, so with both flags "Key" is skipped when "key" is
    // present. It scans the whole array, which makes many unique pushes quadratic.
    if ((v->flags & STR_VECTOR_F_UNIQUE) && str_vector_find(v, str) >= 0)
        return 0;
    char *item = const_cast<char *>(str);
    if (v->flags & STR_VECTOR_F_OWN) {
        item = os_strdup(str);
        if (item == NULL)
            return -1;
    }
    v->items[v->count++] = item;
    return 0;
}

// Closes the gaps in one pass and keeps the order: removing "a" from a, b, a, c moves b and c to
// slots 0 and 1, clears slots 2 and 3 and sets count to 2.
int str_vector_del(str_vector *v, const char *s)
{
    if (v == NULL || s == NULL)
        return -1;
    int kept = 0;
    int removed = 0;
    for (int i = 0; i < v->count; i++) {
        char *it = v->items[i];
        if (it != NULL && str_vector_eq(v, it, s)) {
            if (v->flags & STR_VECTOR_F_OWN)
                os_free(it);
            removed++;
            continue;
        }
        v->items[kept++] = it;
    }
    for (int i = kept; i < v->count; i++)
        v->items[i] = NULL;
    v->count = kept;
    return removed > 0 ? 0 : -1;
}

int str_vector_sort(str_vector *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    pl_cmp_fn cmp = cmp_array_get_proc(v->flags, NULL, 0);
    if (cmp == NULL)
        return -1;
    if (v->count > 1)
        pl_qsort(v->items, static_cast<size_t>(v->count), sizeof(char *), cmp);
    return 0;
}

// Only neighbours are compared, so equal items that are apart survive unless str_vector_sort ran
// first. The count comes back unchanged when no comparison function is available.
int str_vector_uniq(str_vector *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    if (v->count < 2)
        return v->count;
    pl_cmp_fn cmp = cmp_array_get_proc(v->flags, NULL, 0);
    if (cmp == NULL)
        return v->count;
    int n = static_cast<int>(pl_unique(v->items, static_cast<size_t>(v->count), sizeof(char *), cmp));
    // the dropped duplicates sit behind the kept ones
    for (int i = n; i < v->count; i++) {
        if (v->flags & STR_VECTOR_F_OWN)
            os_free(v->items[i]);
        v->items[i] = NULL;
    }
    v->count = n;
    return n;
}

// Empties the vector before a split. An owned item that holds the text
// being split is handed back in *defer to be freed after the split.
static void str_split_reset(str_vector *v, const char *text, char **defer)
{
    *defer = NULL;
    // An in-place split may cut text that lives in one of the owned items; freeing that item now
    // would destroy the text before its fields are copied.
    if (v->flags & STR_VECTOR_F_OWN) {
        for (int i = 0; i < v->count; i++) {
            char *it = v->items[i];
            if (it != NULL && text >= it && text <= it + strlen(it))
                *defer = it;
            else
                os_free(it);
            v->items[i] = NULL;
        }
    }
    v->count = 0;
}

// Copies the text into the vector's private buffer (reused when big
// enough); text may point into that buffer or into an item.
static char *str_split_copy(str_vector *v, const char *text)
{
    size_t n = strlen(text) + 1;
    // Text inside this buffer always fits it, so it takes this branch and is never freed while
    // being read. The ranges may overlap, hence memmove. buf_size stays at the allocated size, not
    // the length of the current text.
    if (v->buf != NULL && v->buf_size >= n) {
        memmove(v->buf, text, n);
        return v->buf;
    }
    char *p = static_cast<char *>(os_malloc(n));
    if (p == NULL)
        return NULL;
    memcpy(p, text, n);
    os_free(v->buf);
    v->buf = p;
    v->buf_size = n;
    return p;
}

// Cuts fields at any character of seps; with max >= 2 the rest after
// max - 1 fields is the last field.
static int str_split_fields(char *text, const char *seps, int max, str_vector *v)
{
    if (max == 1)
        return str_vector_push_back(v, text);
    int fields = 0;
    char *p = text;
    for (;;) {
        // Empty fields count: "a,,b" gives "a", "" and "b", and an empty text gives one empty
        // item, unless a vector flag skips them.
        char *q = strpbrk(p, seps);
        if (q == NULL)
            return str_vector_push_back(v, p);
        *q = 0;
        if (str_vector_push_back(v, p) != 0)
            return -1;
        p = q + 1;
        fields++;
        // Fields are counted as they are cut, even if a flag kept them out of the vector. With max
        // 3, "a,b,c,d" gives "a", "b" and "c,d".
        if (max >= 2 && fields == max - 1)
            return str_vector_push_back(v, p);
    }
}

// Common end of the splits. It returns the vector's count, not the number of fields cut, since
// flags may have skipped some. On failure the items pushed so far stay in the vector.
static int str_split_finish(str_vector *v, int ret, char *defer)
{
    os_free(defer);
    if (str_vector_terminate(v) != 0)
        ret = -1;
    return ret == 0 ? v->count : -1;
}

static int str_split_imp(const char *text, const char *seps, int max, str_vector *v, bool copy)
{
    PL_CHK_ASSERT(v != NULL, -1);
    PL_CHK_ASSERT(text != NULL && seps != NULL, -1);
    char *work = const_cast<char *>(text);
    // The copy must come before the reset, because text may lie in an old item that the reset
    // frees. If the copy fails, the old items are still intact.
    if (copy) {
        work = str_split_copy(v, text);
        if (work == NULL)
            return -1;
    }
    char *defer;
    str_split_reset(v, text, &defer);
    int ret = str_split_fields(work, seps, max, v);
    return str_split_finish(v, ret, defer);
}

int str_split(const char *text, const char *seps, str_vector *v)
{
    return str_split_imp(text, seps, 0, v, true);
}

int str_split_n(const char *text, const char *seps, int max, str_vector *v)
{
    return str_split_imp(text, seps, max, v, true);
}

// Writes zero bytes into the caller's text; with STR_VECTOR_F_REF the items point into it, so it
// must outlive them.
int str_split_inplace(char *text, const char *seps, str_vector *v)
{
    return str_split_imp(text, seps, 0, v, false);
}

int str_split_inplace_n(char *text, const char *seps, int max, str_vector *v)
{
    return str_split_imp(text, seps, max, v, false);
}

int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    PL_CHK_ASSERT(text != NULL && seps != NULL, -1);
    char *work = str_split_copy(v, text);
    if (work == NULL)
        return -1;
    int nq = 0;
    if (quotes != NULL && quotes[0] != 0) {
        // Quotes are counted before anything is cut, so an unclosed one yields no partial result.
        for (const char *p = work; *p; p++)
            if (strchr(quotes, *p) != NULL)
                nq++;
    }
    char *defer;
    str_split_reset(v, text, &defer);
    if (nq % 2 != 0) {
        // the old items may point into the overwritten copy: drop them
        log_err("pal", "syntax error\n");
        str_split_finish(v, -1, defer);
        return -1;
    }
    if (nq == 0)
        return str_split_finish(v, str_split_fields(work, seps, 0, v), defer);

    bool inq = false;
    char *field = work;
    int ret = 0;
    for (char *p = work; *p; p++) {
        // Any character of quotes toggles the state, so one kind can close another. The quote
        // characters stay in the field: a,"b,c",d gives a, "b,c" and d.
        if (strchr(quotes, *p) != NULL) {
            inq = !inq;
        } else if (!inq && strchr(seps, *p) != NULL) {
            *p = 0;
            if (str_vector_push_back(v, field) != 0) {
                ret = -1;
                break;
            }
            field = p + 1;
        }
    }
    // On this path an empty last field is not stored, while text without quotes goes through
    // str_split_fields, which does store it.
    if (ret == 0 && field[0] != 0)
        ret = str_vector_push_back(v, field);
    return str_split_finish(v, ret, defer);
}

// Nothing is copied into v->buf, so with STR_VECTOR_F_REF the items point straight into zz. The
// list a, b takes 5 bytes with its zeros; limit 5 succeeds, while limit 4 returns -1 with both
// words already stored.
int str_vector_load_zz(const char *zz, int limit, str_vector *v)
{
    PL_CHK_ASSERT(v != NULL, -1);
    PL_CHK_ASSERT(zz != NULL, -1);
    char *defer;
    str_split_reset(v, zz, &defer);
    size_t lim = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
    size_t off = 0;
    int ret = 0;
    for (;;) {
        if (off >= lim) {
            ret = -1;  // no closing empty word within the limit
            break;
        }
        if (zz[off] == 0)
            break;
        size_t n = strnlen(zz + off, lim - off);
        // strnlen stopped at the limit, so this word has no zero byte within it and must not be
        // read as a string.
        if (off + n >= lim) {
            ret = -1;
            break;
        }
        if (str_vector_push_back(v, zz + off) != 0) {
            ret = -1;
            break;
        }
        off += n + 1;
    }
    return str_split_finish(v, ret, defer);
}

static void str_zz_too_many(const char *str, int max)
{
    // The %s ends at the first zero byte, so only the first word of the list is logged.
    log_err("pal", "[%s] error: more '0' sep, max_sep=%d\n", str, max);
    pl_dump_stack();
}

int str_split_zz(const char *str, const char **array, int max, size_t *total)
{
    PL_ASSERT(str!=NULL);
    PL_ASSERT(array!=NULL);
    int n = 0;
    const char *p = str;
    while (*p) {
        if (n >= max) {
            str_zz_too_many(str, max);
            return -1;
        }
        array[n++] = p;
        p += strlen(p) + 1;
    }
    // p stands on the closing empty word: for a, b that is offset 4, so the total is 5. An empty
    // list gives 1, and total is not written on failure.
    if (total != NULL)
        *total = static_cast<size_t>(p - str) + 1;
    return n;
}

// For a, b the result is 3, the zero byte after b, so a non-empty list occupies the result plus 2
// bytes. An empty list gives 0.
int str_zz_len(const char *zz, int limit)
{
    PL_CHK_ASSERT(zz != NULL, -1);
    size_t lim = limit <= 0 ? 65536 : static_cast<size_t>(limit);
    if (zz[0] == 0)
        return 0;
    size_t off = 0;
    for (;;) {
        size_t n = strnlen(zz + off, lim - off);
        size_t end = off + n;  // this word's zero byte
        // The byte after the word's zero is read next, so it has to lie within the limit as well.
        if (end + 1 >= lim)
            return -1;
        if (zz[end + 1] == 0)
            return end > INT_MAX ? -1 : static_cast<int>(end);
        off = end + 1;
    }
}

char *str_zz_dup(const char *str, int max)
{
    PL_CHK_ASSERT(str != NULL, NULL);
    int n = 0;
    const char *p = str;
    while (*p) {
        // Checked only when another word begins, so a list of exactly max words is accepted.
        if (n >= max) {
            str_zz_too_many(str, max);
            return NULL;
        }
        n++;
        p += strlen(p) + 1;
    }
    return static_cast<char *>(os_memdup(str, static_cast<size_t>(p - str) + 1));
}

// An empty word is never found, because the empty word is what ends the list.
int str_zz_find(const char *zz, const char *word)
{
    if (zz == NULL || word == NULL)
        return -1;
    int i = 0;
    for (const char *p = zz; *p; p += strlen(p) + 1, i++) {
        if (strcmp(p, word) == 0)
            return i;
    }
    return -1;
}

int str_in_list(const char *word, const char *list, char sep)
{
    if (word == NULL || list == NULL)
        return -1;
    size_t wlen = strlen(word);
    const char *p = list;
    for (;;) {
        const char *e = strchr(p, sep);
        size_t n = e != NULL ? static_cast<size_t>(e - p) : strlen(p);
        // Comparing lengths first makes the match exact: "tcp" does not match the item "tcps". An
        // empty word matches an empty item, as in "a||b" with '|'.
        if (n == wlen && memcmp(p, word, n) == 0)
            return 0;
        if (e == NULL)
            return -1;
        p = e + 1;
    }
}
