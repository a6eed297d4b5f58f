#pragma once
// Option tables: key=value words collected as texts, then applied to the
// program's variables.
#include <cstdint>

#define OS_OPT_TYPE_INT 22   // target is an int; any other type: a char *

typedef struct os_opt_kv {
    const char *key;   // a null key ends the table
    void *target;
    int type;
    char *val;         // collected text, owned by the entry
} os_opt_kv;

// Collects one key=value word; "list" prints the keys and exits 0.
int os_opt_kv_get(os_opt_kv *table, const char *word);
int os_opt_kv_apply(os_opt_kv *table);
int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *val);
void os_opt_kv_free(os_opt_kv *table);
