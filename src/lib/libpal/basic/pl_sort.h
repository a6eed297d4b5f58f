#pragma once
// In-place sort engines behind the sort front end (pl_search.h).
// Only timsort is stable and only timsort allocates.

#include <stddef.h>

// Context compare: its sign gives the order of the elements at a and b.
typedef int (*pl_cmp_r_fn)(const void *a, const void *b, void *ctx);

// Three-way quicksort; insertion sort below 10 elements.
void pl_qsort3_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);

// Quicksort with an explicit stack of partitions (always continuing with the
// smaller one) and a final insertion pass.
void pl_qsort_stack_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);

// Stable timsort: 0, or -1 when the merge buffer cannot be allocated or the
// compare is inconsistent (errno EINVAL); the array keeps all its elements.
int pl_timsort_r(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
int timsort_r_w4(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
int timsort_r_w8(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
int timsort_r_w16(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);
int timsort_r_any(void *base, size_t count, size_t size, pl_cmp_r_fn cmp, void *ctx);

// Exchanges n bytes between a and b.
void mem_swap(void *a, void *b, size_t n);
// Swaps the positions of the adjacent blocks [p, p+n1) and [p+n1, p+n1+n2)
// by exchanging min(n1, n2) bytes between the front and the back.
void mem_vecswap(void *p, size_t n1, size_t n2);
