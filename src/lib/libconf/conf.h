#pragma once
// Configuration files and texts behind one set of calls; the back end is
// chosen by the file name (or by type id for texts).
#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_map.h"
#include "libpal/string/str_vector.h"

// Default the typed getters pass down, so a missing key is told apart from
// an empty value.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

#define CONF_TYPE_INI 0
#define CONF_OPS_MAX 4

typedef struct conf_ops {
    int type_id;
    int (*probe)(const char *name);  // 0 when the back end takes the name
    uintptr_t (*open)(const char *name, int create);
    uintptr_t (*open_str)(const char *text);
    void (*close)(uintptr_t h);
    const char *(*get)(uintptr_t h, const char *section, const char *key, const char *def);
    int (*set)(uintptr_t h, const char *section, const char *key, const char *val);
    str_vector *(*get_sections)(uintptr_t h);
    str_vector *(*get_keys)(uintptr_t h, const char *section);
    int (*del_section)(uintptr_t h, const char *section);
    int (*del_key)(uintptr_t h, const char *section, const char *key);
    int (*rename_section)(uintptr_t h, const char *old_name, const char *new_name);
    int (*rename_key)(uintptr_t h, const char *section, const char *old_key, const char *new_key);
    int (*dump)(uintptr_t h);
    int (*save)(uintptr_t h);
} conf_ops;

typedef struct conf_handle {
    uintptr_t h;
    const conf_ops *ops;
} conf_handle;

// Checks of a configuration file before it is read: refused (-1, with the
// reason in why) when it is no regular file, belongs to another user than
// root or us, or others can write it; with CONF_CHECK_SECRET also when
// others can read it (it holds passwords); with CONF_CHECK_FOLDERS also
// when a folder above it is another user's or others can write it (a
// folder above the nearest may be world-writable when sticky). 1 when the
// file is missing, 0 when it may be read.
#define CONF_CHECK_SECRET 1u
#define CONF_CHECK_FOLDERS 2u
int conf_file_check(const char *path, uint32_t flags, char *why, size_t why_size);

conf_handle *conf_load(const char *name);
conf_handle *conf_create_load(const char *name);
conf_handle *conf_load_str(const char *text, int type_id);
void conf_close(conf_handle *c);

// The value stays owned by the configuration until that key changes or the
// configuration closes.
const char *conf_get_str(conf_handle *c, const char *section, const char *key, const char *def);
int conf_set_str(conf_handle *c, const char *section, const char *key, const char *val);
// Vectors returned are the caller's (str_vector_free).
str_vector *conf_get_sections(conf_handle *c);
str_vector *conf_get_keys(conf_handle *c, const char *section);
int conf_del_section(conf_handle *c, const char *section);
int conf_del_key(conf_handle *c, const char *section, const char *key);
int conf_rename_section(conf_handle *c, const char *old_name, const char *new_name);
int conf_rename_key(conf_handle *c, const char *section, const char *old_key, const char *new_key);
int conf_dump(conf_handle *c);
int conf_save(conf_handle *c);

// Patterns are glob patterns separated by "|".
str_vector *conf_get_sections_match(conf_handle *c, const char *pattern);
int conf_get_int(conf_handle *c, const char *section, const char *key, int def);
uint64_t conf_get_size(conf_handle *c, const char *section, const char *key, uint64_t def);
int conf_set_int(conf_handle *c, const char *section, const char *key, int val);

// A path is section, TAB, key; without a TAB the first ":" separates.
const char *conf_get_path_str(conf_handle *c, const char *path, const char *def);
int conf_get_path_int(conf_handle *c, const char *path, int def);
uint64_t conf_get_path_size(conf_handle *c, const char *path, uint64_t def);
int conf_set_path_str(conf_handle *c, const char *path, const char *val);
int conf_set_path_int(conf_handle *c, const char *path, int val);

int conf_section_exists(conf_handle *c, const char *section);
int conf_key_exists(conf_handle *c, const char *section, const char *key);

// Array sections: the keys "0", "1", ... in key-list order.
str_vector *conf_get_array(conf_handle *c, const char *section);
int conf_array_add(conf_handle *c, const char *section, const char *val);
int conf_array_del(conf_handle *c, const char *section, const char *val);
int conf_array_clear(conf_handle *c, const char *section);
// Caller frees with str_map_free.
str_map *conf_get_section_map(conf_handle *c, const char *section);

char *conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t size);
int conf_file_get_int(const char *file, const char *path, int def);
int conf_file_merge(const char *file_a, const char *file_b);
