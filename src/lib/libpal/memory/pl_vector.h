#pragma once
// pl_vector: ordered array of pointers; pl_handle_table: slots whose index is
// a small integer handle. Neither owns what its pointers point to. Set
// `locked` before init to make every later operation run under a mutex.

#include <stdint.h>
#include <sys/types.h>

#include "libpal/basic/pl_array.h"
#include "libpal/env/os_mutex.h"

#define PL_VECTOR_F_UNIQUE 0x40  // push only pointers not yet present

typedef struct pl_vector {
    // the first three fields are a ptr_array, so its operations apply
    void **items;
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
    int32_t locked;
    os_mutex_t *mutex;
} pl_vector;

int pl_vector_init_cap(pl_vector *v, uint32_t capacity);  // 0 = 16
int pl_vector_init(pl_vector *v);
int pl_vector_exit(pl_vector *v);
int pl_vector_reset(pl_vector *v);
int pl_vector_push_back_idx(pl_vector *v, void *p, uint32_t *out_idx);
int pl_vector_push_back(pl_vector *v, void *p);
int pl_vector_erase_get(pl_vector *v, ssize_t idx, void **out);  // idx -1 = the last
int pl_vector_erase(pl_vector *v, ssize_t idx);
ssize_t pl_vector_remove(pl_vector *v, void *p);
int pl_vector_erase_front(pl_vector *v, ssize_t n);  // n -1 = all
void *pl_vector_get(pl_vector *v, ssize_t idx);
int pl_vector_set(pl_vector *v, ssize_t idx, void *p);
ssize_t pl_vector_find(pl_vector *v, void *p);
int pl_vector_reserve(pl_vector *v, uint32_t n);
int pl_vector_clear(pl_vector *v);

typedef struct pl_handle_table {
    void **slots;  // a null slot is free
    uint32_t len;  // one past the highest slot ever filled
    uint32_t capacity;
    int32_t locked;
    os_mutex_t *mutex;
} pl_handle_table;

int pl_handle_table_init(pl_handle_table *t);
int pl_handle_table_exit(pl_handle_table *t);
// Stores p (not null) in the lowest free slot.
int pl_handle_table_add_idx(pl_handle_table *t, void *p, int *out_idx);
int pl_handle_table_add(pl_handle_table *t, void *p);
int pl_handle_table_take(pl_handle_table *t, int idx, void **out);
int pl_handle_table_erase(pl_handle_table *t, int idx);
int pl_handle_table_remove(pl_handle_table *t, void *p);
void *pl_handle_table_get(pl_handle_table *t, int idx);
int pl_handle_table_set(pl_handle_table *t, int idx, void *p);
int pl_handle_table_find(pl_handle_table *t, void *p);
int pl_handle_table_reserve(pl_handle_table *t, uint32_t n);
