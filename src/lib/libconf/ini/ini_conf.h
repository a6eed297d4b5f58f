#pragma once
// Ini back end of the configuration library: the dictionary that holds a
// parsed ini file with its comments, the parser, and the fifteen back-end
// operations.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "libconf/conf.h"

// Entries are "section" (no value) and "section<TAB>key"; keys that stand
// before the first section header have the empty section.
typedef struct dictionary {
    size_t n;          // entries in use
    size_t size;       // slots
    char **val;        // per slot: value, NULL for a section entry
    char **key;        // per slot: key, NULL for a free slot
    char **comment;    // per slot: comment and blank lines before it
    uint32_t *hash;
    char *tail_comment;  // comment and blank lines after the last entry
    size_t end;          // one past the last slot in use
    // Open-addressed index of the slots by key hash (cell: slot + 1, 0 free,
    // SIZE_MAX removed), so that a load is linear; NULL: slots are searched.
    size_t *index;
    size_t index_size;   // cells, a power of two
    size_t index_used;   // cells not free
} dictionary;

#define DICT_MIN_SIZE 128

uint32_t dictionary_hash(const char *key);
dictionary *dictionary_new(size_t size);
void dictionary_free(dictionary *d);
// Replaces the value of an existing key (slot and comment stay); 0 or -1.
int dictionary_put(dictionary *d, const char *key, const char *val, const char *comment);
const char *dictionary_get(const dictionary *d, const char *key, const char *def);
const char *dictionary_get_comment(const dictionary *d, const char *key);
// Slot of the key, -1 when absent.
long dictionary_find(const dictionary *d, const char *key);
int dictionary_del(dictionary *d, const char *key);
int dictionary_del_section(dictionary *d, const char *section);
// 0, -1 when new exists, -2 when nothing was renamed.
int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name);
// Values of secret-looking keys print as "_" (also in ini_print_entries
// and ini_conf_dump).
void dictionary_print(const dictionary *d, FILE *out);

// Parser.
typedef int (*iniparser_err_hook)(const char *msg);
// Turns the bytes of a ".dat" file into ini text in place; 0 or nonzero.
typedef int (*iniparser_dat_hook)(char *bytes, size_t len);
void iniparser_set_err_hook(iniparser_err_hook hook);
void iniparser_set_dat_hook(iniparser_dat_hook hook);
struct VFILE;
dictionary *iniparser_load_all(struct VFILE *in);
dictionary *iniparser_load_file(const char *name);
dictionary *iniparser_load_str(const char *text);

int ini_get_int(const dictionary *d, const char *key, int def);
double ini_get_double(const dictionary *d, const char *key, double def);
int ini_get_bool(const dictionary *d, const char *key, int def);
void ini_print_entries(const dictionary *d, FILE *out);

// The file form of the dictionary (without byte-order mark); NULL when
// memory runs out or an entry would not load back as it is (logged by
// name). The caller frees it with os_free.
char *ini_conf_format(const dictionary *d);

// Back-end operations; the handle is an ini_conf_handle.
typedef struct ini_conf_handle {
    char *name;  // NULL for a configuration made from text
    dictionary *dict;
} ini_conf_handle;

const conf_ops *ini_conf_get_ops(void);
int ini_conf_probe(const char *name);
uintptr_t ini_conf_open(const char *name, int create);
uintptr_t ini_conf_open_str(const char *text);
void ini_conf_close(uintptr_t h);
const char *ini_conf_get(uintptr_t h, const char *section, const char *key, const char *def);
int ini_conf_set(uintptr_t h, const char *section, const char *key, const char *val);
str_vector *ini_conf_get_sections(uintptr_t h);
str_vector *ini_conf_get_keys(uintptr_t h, const char *section);
int ini_conf_del_section(uintptr_t h, const char *section);
int ini_conf_del_key(uintptr_t h, const char *section, const char *key);
int ini_conf_rename_section(uintptr_t h, const char *old_name, const char *new_name);
int ini_conf_rename_key(uintptr_t h, const char *section, const char *old_key, const char *new_key);
int ini_conf_dump(uintptr_t h);
// Writes a new file and renames it over the old one; a hard-linked file,
// or one whose directory is not writable, is rewritten in place instead.
int ini_conf_save(uintptr_t h);
