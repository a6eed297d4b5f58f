#pragma once
// lbuf: a named, mutex-guarded list of individually allocated items, counted
// and released as a whole; and the allocator managers built on it (fixed-size
// "slab" items and a variable-size "pool").

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "libpal/basic/pl_list.h"

typedef struct lbuf lbuf;

// Called with (item, user data): init before an item is linked, free before
// it is released; both outside the list's mutex.
typedef void (*lbuf_item_fn)(void *item, void *user_data);

typedef struct lbuf_param {
    const char *name;       // copied; may be NULL
    lbuf_item_fn init_cb;   // may be NULL
    lbuf_item_fn free_cb;   // may be NULL
    void *user_data;
    size_t item_size;       // for the slab forms; 0 = none
} lbuf_param;

// Caller-held iteration record; the item just returned may be released
// before the next call.
typedef struct lbuf_iter {
    list_node *next;
    lbuf *list;
} lbuf_iter;

lbuf *lbuf_new(const lbuf_param *param);
void *lbuf_malloc(lbuf *B, size_t size);
void *lbuf_malloc0(lbuf *B, size_t size);
// Items of the list's item_size; a list without one gives NULL.
void *lbuf_slab_malloc(lbuf *B);
void *lbuf_slab_malloc0(lbuf *B);
char *lbuf_strdup(lbuf *B, const char *s);
char *lbuf_strndup(lbuf *B, const char *s, size_t n);
char *lbuf_asprintf(lbuf *B, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int lbuf_vasprintf(lbuf *B, char **strp, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Grows into a new item (old bytes copied, old item released); never shrinks;
// size 0 releases the item and gives NULL. On failure the old item stays.
void *lbuf_realloc(lbuf *B, void *item, size_t size);
void lbuf_free_item(lbuf *B, void *item);
// Releases every item. Owner only: takes no mutex.
void lbuf_clear(lbuf *B);
void lbuf_free(lbuf *B);
uint64_t lbuf_get_count(const lbuf *B);
int lbuf_contains(lbuf *B, const void *addr);
// Holds the mutex across several releases and an iteration: the holder may
// call lbuf_free_item (it skips the mutex) but nothing else that locks.
int lbuf_lock(lbuf *B);
void lbuf_unlock(lbuf *B);
void lbuf_iter_init(lbuf *B, lbuf_iter *iter);
void *lbuf_iter_next(lbuf_iter *iter);

// Allocator managers. kind must be 0 (any other value stops the process);
// the allocator argument is not examined.
typedef struct mem_alloc_mgr {
    int kind;
    lbuf *list;
    size_t item_size;                      // slab managers; 0 for pools
    void *(*alloc_item)(lbuf *B);          // slab managers
    void *(*alloc_size)(lbuf *B, size_t);  // pool managers
    void (*free_item)(lbuf *B, void *item);
    void (*clear)(lbuf *B);
    void (*destroy)(lbuf *B);
} mem_alloc_mgr;

mem_alloc_mgr *mem_slab_mgr_init(int kind, void *arg, size_t item_size);
void *mem_slab_mgr_alloc(mem_alloc_mgr *m);
void *mem_slab_mgr_calloc(mem_alloc_mgr *m);
void mem_slab_mgr_free(mem_alloc_mgr *m, void *item);
void mem_slab_mgr_clear(mem_alloc_mgr *m);
void mem_slab_mgr_exit(mem_alloc_mgr *m);

mem_alloc_mgr *mem_pool_mgr_init(int kind, void *arg);
void *mem_pool_mgr_alloc(mem_alloc_mgr *m, size_t size);
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s);
void mem_pool_mgr_free(mem_alloc_mgr *m, void *block);
void mem_pool_mgr_clear(mem_alloc_mgr *m);
void mem_pool_mgr_exit(mem_alloc_mgr *m);
