/*
 * Turns key=value words into settings through a caller's table. os_opt_kv_get keeps each value as
 * text in its entry, and os_opt_kv_apply later writes the kept texts to the targets;
 * os_opt_kv_set2 writes to a target at once and leaves the kept text alone. String targets receive
 * their own copies, so they outlive os_opt_kv_free.
 */
#include "libpal/os/os_opt.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"

// Case is ignored and the first matching entry wins; a null table finds nothing.
static os_opt_kv *os_opt_find(os_opt_kv *table, const char *key)
{
    for (os_opt_kv *e = table; e && e->key; e++)
        if (strcasecmp(e->key, key) == 0)
            return e;
    return NULL;
}

static int os_opt_store(os_opt_kv *e, const char *text)
{
    // An entry without a target accepts any value and drops it.
    if (e->target == NULL)
        return 0;
    if (e->type == OS_OPT_TYPE_INT) {
        *(int *)e->target = str_atoi(text);
        return 0;
    }
    char *copy = os_strdup(text);
    if (copy == NULL)
        return -1;
    *(char **)e->target = copy;  // the old value may be a constant default
    return 0;
}

int os_opt_kv_get(os_opt_kv *table, const char *word)
{
    if (table == NULL || word == NULL)
        return -1;
    if (strcmp(word, "list") == 0) {
        fprintf(stderr, "support the following key settings\n");
        for (os_opt_kv *e = table; e->key; e++)
            fprintf(stderr, "%s\n", e->key);
        fflush(stderr);
        exit(0);
    }
    char key[256], val[256];
    if (str_get_key_and_val(word, "=", key, sizeof(key), val, sizeof(val)) != 0) {
        log_err("pal", "%s syntax error Example: k=v\n", word);
        return -1;
    }
    os_opt_kv *e = os_opt_find(table, key);
    if (e == NULL) {
        log_err("pal", "unsupported key [%s]\n", key);
        return -1;
    }
    // A repeated key keeps its last value. Because the old text is freed here, val must start as
    // null or as text that os_free may release.
    os_free(e->val);
    e->val = safe_strdup(val);
    return 0;
}

int os_opt_kv_apply(os_opt_kv *table)
{
    for (os_opt_kv *e = table; e && e->key; e++)
        if (e->val)
            os_opt_store(e, e->val);
    return 0;
}

int os_opt_kv_set2(os_opt_kv *table, const char *key, const char *val)
{
    if (key == NULL || val == NULL)
        return -1;
    os_opt_kv *e = os_opt_find(table, key);
    if (e == NULL) {
        log_dbg("pal", "unsupported key=[%s] val=[%s]\n", key, val);
        return -1;
    }
    return os_opt_store(e, val);
}

void os_opt_kv_free(os_opt_kv *table)
{
    for (os_opt_kv *e = table; e && e->key; e++) {
        os_free(e->val);
        e->val = NULL;
    }
}
