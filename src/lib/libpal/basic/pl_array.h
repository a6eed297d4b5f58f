/*
 * Declares six growable array types that share one struct layout and one set of operations and
 * differ only in element type: signed 8-bit, unsigned 16-bit, signed and unsigned 32-bit, unsigned
 * 64-bit and pointer. Operations address elements either by position (idx, signed) or by value
 * (v), and those that return a position use ssize_t. Code that reads items directly must stay
 * below count. The structs hold no mutex, so an array shared between threads needs a lock of the
 * caller's own.
 */
#pragma once
// Growable arrays of fixed-width elements. Storage holds capacity + 1 slots
// and every slot from count up to capacity is zero, so a ptr_array is always
// NULL-terminated. Element addresses are valid until the next push or insert.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/basic/pl_search.h"

typedef struct i8_array {
    // The extra slot is not part of capacity: with capacity 8 there are 9 slots, and items[8] is
    // still zero when count is 8.
    int8_t *items;
    uint32_t count;
    uint32_t capacity;
} i8_array;

i8_array *i8_array_new(uint32_t capacity);
// v is wider than a slot. An int8_t holds -128 to 127, so no stored element can equal an argument
// of 200.
int i8_array_push(i8_array *a, int v);
int i8_array_insert(i8_array *a, ssize_t idx, int v);
// Takes a position, while i8_array_remove takes a value. Both are plain integers, so mixing them
// up compiles: 3 means the fourth element here and an element equal to 3 there.
int i8_array_erase(i8_array *a, ssize_t idx);
int i8_array_erase_range(i8_array *a, ssize_t idx, ssize_t n);
ssize_t i8_array_remove(i8_array *a, int v);
ssize_t i8_array_index(const i8_array *a, int v);
size_t i8_array_count(const i8_array *a, int v);
void i8_array_free(i8_array *a);
void i8_array_clear(i8_array *a);
int i8_array_sort(i8_array *a, int desc);
int i8_array_is_sorted(const i8_array *a);
void i8_array_reverse(i8_array *a);
uint32_t i8_array_unique(i8_array *a);
ssize_t i8_array_bsearch(const i8_array *a, int v);
// The element travels through out and the int result stays separate, so a stored 0 or -1 cannot be
// mistaken for a status.
int i8_array_get(const i8_array *a, ssize_t idx, int8_t *out);

// Zero is an ordinary element value in the numeric arrays, so the zeroed tail cannot mark their
// end; walk them by count.
typedef struct u16_array {
    uint16_t *items;
    uint32_t count;
    uint32_t capacity;
} u16_array;

u16_array *u16_array_new(uint32_t capacity);
// Slots hold 0 to 65535 and read back as non-negative ints, so a stored 65535 equals 65535 and not
// -1.
int u16_array_push(u16_array *a, int v);
int u16_array_insert(u16_array *a, ssize_t idx, int v);
int u16_array_erase(u16_array *a, ssize_t idx);
int u16_array_erase_range(u16_array *a, ssize_t idx, ssize_t n);
ssize_t u16_array_remove(u16_array *a, int v);
ssize_t u16_array_index(const u16_array *a, int v);
size_t u16_array_count(const u16_array *a, int v);
void u16_array_free(u16_array *a);
void u16_array_clear(u16_array *a);
int u16_array_sort(u16_array *a, int desc);
int u16_array_is_sorted(const u16_array *a);
void u16_array_reverse(u16_array *a);
uint32_t u16_array_unique(u16_array *a);
ssize_t u16_array_bsearch(const u16_array *a, int v);
int u16_array_get(const u16_array *a, ssize_t idx, uint16_t *out);

typedef struct i32_array {
    int32_t *items;
    uint32_t count;
    uint32_t capacity;
} i32_array;

i32_array *i32_array_new(uint32_t capacity);
int i32_array_push(i32_array *a, int32_t v);
int i32_array_insert(i32_array *a, ssize_t idx, int32_t v);
int i32_array_erase(i32_array *a, ssize_t idx);
int i32_array_erase_range(i32_array *a, ssize_t idx, ssize_t n);
ssize_t i32_array_remove(i32_array *a, int32_t v);
ssize_t i32_array_index(const i32_array *a, int32_t v);
// Takes a value to look for; the number of elements in use is the count field.
size_t i32_array_count(const i32_array *a, int32_t v);
void i32_array_free(i32_array *a);
void i32_array_clear(i32_array *a);
int i32_array_sort(i32_array *a, int desc);
int i32_array_is_sorted(const i32_array *a);
void i32_array_reverse(i32_array *a);
uint32_t i32_array_unique(i32_array *a);
ssize_t i32_array_bsearch(const i32_array *a, int32_t v);
int i32_array_get(const i32_array *a, ssize_t idx, int32_t *out);

// The bits 0xFFFFFFFF are the largest value here but -1 in an i32_array, so the two types order
// the same bytes differently.
typedef struct u32_array {
    uint32_t *items;
    uint32_t count;
    uint32_t capacity;
} u32_array;

u32_array *u32_array_new(uint32_t capacity);
int u32_array_push(u32_array *a, uint32_t v);
int u32_array_insert(u32_array *a, ssize_t idx, uint32_t v);
int u32_array_erase(u32_array *a, ssize_t idx);
int u32_array_erase_range(u32_array *a, ssize_t idx, ssize_t n);
ssize_t u32_array_remove(u32_array *a, uint32_t v);
ssize_t u32_array_index(const u32_array *a, uint32_t v);
size_t u32_array_count(const u32_array *a, uint32_t v);
void u32_array_free(u32_array *a);
void u32_array_clear(u32_array *a);
int u32_array_sort(u32_array *a, int desc);
int u32_array_is_sorted(const u32_array *a);
void u32_array_reverse(u32_array *a);
uint32_t u32_array_unique(u32_array *a);
ssize_t u32_array_bsearch(const u32_array *a, uint32_t v);
int u32_array_get(const u32_array *a, ssize_t idx, uint32_t *out);

typedef struct u64_array {
    uint64_t *items;
    uint32_t count;
    uint32_t capacity;
} u64_array;

u64_array *u64_array_new(uint32_t capacity);
int u64_array_push(u64_array *a, uint64_t v);
int u64_array_insert(u64_array *a, ssize_t idx, uint64_t v);
int u64_array_erase(u64_array *a, ssize_t idx);
int u64_array_erase_range(u64_array *a, ssize_t idx, ssize_t n);
ssize_t u64_array_remove(u64_array *a, uint64_t v);
// Positions are signed while the count field is unsigned; test the result for a negative value
// before comparing it with count.
ssize_t u64_array_index(const u64_array *a, uint64_t v);
size_t u64_array_count(const u64_array *a, uint64_t v);
void u64_array_free(u64_array *a);
void u64_array_clear(u64_array *a);
int u64_array_sort(u64_array *a, int desc);
int u64_array_is_sorted(const u64_array *a);
void u64_array_reverse(u64_array *a);
uint32_t u64_array_unique(u64_array *a);
ssize_t u64_array_bsearch(const u64_array *a, uint64_t v);
int u64_array_get(const u64_array *a, ssize_t idx, uint64_t *out);

// A stored NULL looks the same as the terminator. Code that walks items until NULL stops early at
// such an element, so arrays that may hold NULL must be walked by count.
typedef struct ptr_array {
    void **items;
    uint32_t count;
    uint32_t capacity;
} ptr_array;

ptr_array *ptr_array_new(uint32_t capacity);
int ptr_array_push(ptr_array *a, void *v);
int ptr_array_insert(ptr_array *a, ssize_t idx, void *v);
int ptr_array_erase(ptr_array *a, ssize_t idx);
int ptr_array_erase_range(ptr_array *a, ssize_t idx, ssize_t n);
ssize_t ptr_array_remove(ptr_array *a, void *v);
ssize_t ptr_array_index(const ptr_array *a, void *v);
size_t ptr_array_count(const ptr_array *a, void *v);
void ptr_array_free(ptr_array *a);
void ptr_array_clear(ptr_array *a);
int ptr_array_sort(ptr_array *a, int desc);
int ptr_array_is_sorted(const ptr_array *a);
void ptr_array_reverse(ptr_array *a);
uint32_t ptr_array_unique(ptr_array *a);
ssize_t ptr_array_bsearch(const ptr_array *a, void *v);
int ptr_array_get(const ptr_array *a, ssize_t idx, void **out);

// Sorts the pointers with a plain compare that gets the addresses of two slots.
int ptr_array_sort_by(ptr_array *a, pl_cmp_fn cmp);

// Index of the first element equal to v, or -1.
ssize_t pl_lfind_int(const int *base, size_t count, int v);
