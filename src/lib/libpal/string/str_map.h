#pragma once
// Small table of string keys and values: rows in insertion order, or in
// key order with binary search once sorted.
#include <stddef.h>
#include <stdint.h>

#define STR_MAP_KEY_INLINE 0x1
#define STR_MAP_KEY_PTR 0x8
#define STR_MAP_SORTED 0x80
#define STR_MAP_VAL_INLINE 0x100
#define STR_MAP_VAL_OWNED 0x200   // by-pointer values are os_free'd

typedef struct str_map {
    void **rows;       // one allocation per row: key, then value
    uint32_t count;
    uint32_t capacity;
    uint32_t flags;
} str_map;

int str_map_init(str_map *m, uint32_t flags);
str_map *str_map_new(uint32_t flags);
void str_map_clear(str_map *m);
void str_map_exit(str_map *m);
void str_map_free(str_map *m);
// Inline values are copied as text; by-pointer values are stored as given.
int str_map_add(str_map *m, const char *key, const void *val);
int str_map_set(str_map *m, const char *key, const void *val);
void str_map_sort(str_map *m);
int64_t str_map_find(const str_map *m, const char *key);
// For inline values: the address of the text inside the row.
void *str_map_get(const str_map *m, const char *key);
int str_map_del(str_map *m, const char *key);
const char *str_map_key_at(const str_map *m, uint32_t row);
void *str_map_val_at(const str_map *m, uint32_t row);
