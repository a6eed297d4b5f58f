#pragma once
// Sort front end, searching and ready-made comparators over plain arrays
// (base address, element count, element size in bytes).

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/basic/pl_sort.h"

// Plain compare of two element addresses (or, for the by-value procedures of
// the tables, of two values passed as words).
typedef int (*pl_cmp_fn)(const void *a, const void *b);
// Find procedure: key as it is (a value or an address, by type), element address.
typedef int (*pl_find_fn)(const void *key, const void *elem);
// Search compare with context: key, element address, context.
typedef int (*pl_find_r_fn)(const void *key, const void *elem, void *ctx);

// Sort algorithms of pl_qsort_r.
enum {
    PL_SORT_NONE = 0,
    PL_SORT_QSORT3 = 1,
    PL_SORT_QSORT_STACK = 2,
    PL_SORT_TIMSORT = 3,
};

// Results of pl_is_sorted.
enum {
    PL_SORTED_NO = 0,
    PL_SORTED_EQUAL = 1,
    PL_SORTED_ASC = 2,
    PL_SORTED_DESC = 3,
};

// Context compare that calls the plain compare given as its context.
int pl_cmp_plain(const void *a, const void *b, void *plain_cmp);

// Sorts with the chosen engine; an unknown algorithm is a critical error that
// ends the process. Result: the timsort result for algorithm 3, else 0.
int pl_qsort_r(int algorithm, void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
void pl_qsort_r1(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp);

int pl_is_sorted(const void *base, size_t count, size_t size, pl_cmp_fn cmp);
// Drops adjacent duplicates keeping the first of each group; the dropped
// elements are moved behind the kept ones. Result: the new count.
size_t pl_unique(void *base, size_t count, size_t size, pl_cmp_fn cmp);
int pl_is_unique(const void *base, size_t count, size_t size, pl_cmp_fn cmp);

// Searches: the compare gets the key first and the element address second.
ssize_t pl_bsearch_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx);
ssize_t pl_bsearch(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp);
ssize_t pl_lfind_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx);
ssize_t pl_lfind(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp);
size_t pl_lcount_r(const void *key, const void *base, size_t count, size_t size, pl_find_r_fn cmp, void *ctx);
size_t pl_lcount(const void *key, const void *base, size_t count, size_t size, pl_find_fn cmp);

// Compare procedure for a value type code (14..29), ascending or descending.
// The by-value codes (14, 16, 22, 24, 28) give procedures of the by-value forms
// below, stored as pl_cmp_fn: cast back to the form of the code before calling.
// NULL (after an error line) for a code without a row.
pl_cmp_fn cmp_val_get_proc(int val_type, int desc);
// Find procedure for the codes 29, 17, 23, 15, 25; NULL for others.
pl_find_fn cmp2_val_get_find_proc(int val_type);
// The given compare, else one chosen by the mode bits 0x1/0x2 (text
// pointers), 0x4 (pointers), 0x8 (pointers to records led by a text pointer).
pl_cmp_fn cmp_array_get_proc(unsigned mode, pl_cmp_fn cmp, int desc);
// The given compare, else strcmp of two texts (flags & 0x3) or the unsigned
// order of two words.
pl_cmp_fn cmp_default_proc(unsigned flags, pl_cmp_fn cmp);

int cmp_sign(int v);
unsigned pl_log2_u32(uint32_t v);
unsigned pl_log2_u64(uint64_t v);

// The key word of the 64-bit find procedures: the value itself where a word
// holds 64 bits, else the value's address.
#if UINTPTR_MAX >= UINT64_MAX
static inline const void *pl_find_key_u64(const uint64_t *v) { return (const void *)(uintptr_t)*v; }
static inline const void *pl_find_key_i64(const int64_t *v) { return (const void *)(uintptr_t)(uint64_t)*v; }
#else
static inline const void *pl_find_key_u64(const uint64_t *v) { return v; }
static inline const void *pl_find_key_i64(const int64_t *v) { return v; }
#endif

// By-value compares (-1, 0, 1 unless noted).
int cmp_u64(uint64_t a, uint64_t b);
int cmp_u64_desc(uint64_t a, uint64_t b);
int cmp_char(int a, int b);
int cmp_char_desc(int a, int b);
int cmp_int(int a, int b);
int cmp_int_desc(int a, int b);
int cmp_i64(int64_t a, int64_t b);
int cmp_i64_desc(int64_t a, int64_t b);
int cmp_double(double a, double b);  // 0 equal, 1 a > b, else -1
int cmp_ptr(const void *a, const void *b);
int cmp_ptr_desc(const void *a, const void *b);
int cmp_str(const void *a, const void *b);  // strcmp's own result
int cmp_str_desc(const void *a, const void *b);

// By-address compares of two elements.
int cmp_u64_p(const void *a, const void *b);
int cmp_u64_p_desc(const void *a, const void *b);
int cmp_char_p(const void *a, const void *b);
int cmp_char_p_desc(const void *a, const void *b);
int cmp_int_p(const void *a, const void *b);
int cmp_int_p_desc(const void *a, const void *b);
int cmp_i64_p(const void *a, const void *b);
int cmp_i64_p_desc(const void *a, const void *b);
int cmp_ptr_p(const void *a, const void *b);
int cmp_ptr_p_desc(const void *a, const void *b);
int cmp_str_p(const void *a, const void *b);  // strcmp's own result
int cmp_str_p_desc(const void *a, const void *b);
int cmp_rec_str_p(const void *a, const void *b);  // records led by a text pointer
int cmp_rec_str_p_desc(const void *a, const void *b);

// Find procedures: key, element address.
int find_str_p(const void *key, const void *elem);
int find_char_p(const void *key, const void *elem);
int find_int_p(const void *key, const void *elem);
int find_u64_p(const void *key, const void *elem);  // key from pl_find_key_u64
int find_i64_p(const void *key, const void *elem);  // key from pl_find_key_i64
int find_ptr_p(const void *key, const void *elem);
int find_rec_str_p(const void *key, const void *elem);  // element points to a record led by a text pointer
