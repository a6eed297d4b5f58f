#pragma once
// Open-addressing hash table with perturbed probing (the pl_map hash table).
// Slots hold key, value and the key's MurmurHash2; NULL keys mark empty
// slots and the all-ones word deleted ones. Grows when two thirds of the
// slots have been used since the last rebuild; never shrinks.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "libpal/basic/pl_map.h"

#define DICT_MIN_SIZE 8
#define DICT_DELETED ((void *)(intptr_t)-1)

typedef struct dict_slot {
    void *key;
    void *value;
    uint32_t hash;
} dict_slot;

typedef struct dict {
    uint32_t flags;
    size_t filled;  // slots given a key since the last rebuild
    size_t used;    // live entries
    size_t size;    // slot count, a power of two
    dict_slot *slots;
    pl_map_key_fn key_bytes;
    pl_cmp_fn compare;
    pl_map_val_free_fn value_free;
    void *user_arg;
} dict;

// Node of dict_get_key_list; the caller frees each key and node with os_free.
typedef struct dict_key_node {
    char *key;
    struct dict_key_node *next;
} dict_key_node;

dict *dict_new(const pl_map_conf *conf);
dict *dict_new_flags(uint32_t flags);
// The slot holding key, or where it would go; NULL when the probe found
// neither. Valid until the next insertion.
dict_slot *dict_lookup(dict *d, const void *key, uint32_t *hash);
// 0 stored, -1 when it could not be (NULL or reserved key, no memory).
int dict_set(dict *d, const void *key, void *value);
int dict_del(dict *d, const void *key);
size_t dict_count(const dict *d);
// Next live slot from pos: its index + 1, or -1 at the end (outputs NULL).
ssize_t dict_next(const dict *d, ssize_t pos, void **key, void **value);
int dict_resize(dict *d);
void dict_exit(dict *d);
// Copies of the text keys in slot order; opaque keys give an empty list.
// Result -1 (the end of the walk).
int dict_get_key_list(const dict *d, dict_key_node **head);
void dict_dump(const dict *d, int flag);

const void *dict_key_str(const void *key, size_t *len);
void dict_value_free_default(void *user, void *value);
char *dict_key_dup(const char *s);
void dict_key_free(void *p);
