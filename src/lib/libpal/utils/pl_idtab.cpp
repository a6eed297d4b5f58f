/*
 * Searches {id, value} arrays in either direction. Lookups by id first try the row whose index
 * equals the id, then fall back to a binary or linear search; lookups by name or pointer scan from
 * the front and return the first match.
 */
#include "libpal/utils/pl_idtab.h"

#include <cstdio>
#include <cstring>

#include "libpal/basic/pl_search.h"

// Shared by every miss, as callers print it at once.
static char g_id_miss[32];

static int id_row_cmp(const void *a, const void *b)
{
    int32_t x = ((const pl_id_val *)a)->id;
    int32_t y = ((const pl_id_val *)b)->id;
    // Compared, not subtracted: INT32_MIN - 1 would overflow.
    return x < y ? -1 : (x > y ? 1 : 0);
}

void pl_id_table_sort(pl_id_val *table, size_t count)
{
    if (table && count > 1)
        pl_qsort(table, count, sizeof(*table), id_row_cmp);
}

const void *pl_id_2_val_imp(int32_t id, const pl_id_val *table, size_t count, int sorted)
{
    if (table) {
        if (id >= 0 && (size_t)id < count && table[id].id == id)
            return table[id].val;
        // sorted promises ascending ids; on an unsorted table the binary search can miss a row
        // that exists.
        if (sorted) {
            size_t lo = 0, hi = count;
            while (lo < hi) {
                // With ids 10, 20, 30, 40 and a search for 40, mid 2 holds 30, lo becomes 3, and
                // mid 3 hits.
                size_t mid = lo + (hi - lo) / 2;
                if (table[mid].id == id)
                    return table[mid].val;
                if (table[mid].id < id)
                    lo = mid + 1;
                else
                    hi = mid;
            }
        } else {
            for (size_t i = 0; i < count; i++)
                if (table[i].id == id)
                    return table[i].val;
        }
    }
    snprintf(g_id_miss, sizeof(g_id_miss), "unkown(%d)", id);
    return g_id_miss;
}

const void *pl_id_2_val(int32_t id, const pl_id_val *table, size_t count)
{
    return pl_id_2_val_imp(id, table, count, 0);
}

// Replaces the pointer in an existing row without copying what val points to; an unknown id gives
// -1 and adds nothing.
int pl_id_set_val(int32_t id, pl_id_val *table, size_t count, const void *val)
{
    if (table == NULL)
        return -1;
    if (id >= 0 && (size_t)id < count && table[id].id == id) {
        table[id].val = val;
        return 0;
    }
    for (size_t i = 0; i < count; i++) {
        if (table[i].id == id) {
            table[i].val = val;
            return 0;
        }
    }
    return -1;
}

// Reads each val as C text, so it does not suit tables of other pointers.
int32_t pl_name_2_id(const char *name, const pl_id_val *table, size_t count)
{
    if (name == NULL || table == NULL)
        return -1;
    for (size_t i = 0; i < count; i++)
        if (table[i].val && strcmp((const char *)table[i].val, name) == 0)
            return table[i].id;
    return -1;
}

int32_t pl_val_2_id(const void *val, const pl_id_val *table, size_t count)
{
    if (table == NULL)
        return -1;
    // Compares addresses, so equal text stored elsewhere does not match.
    for (size_t i = 0; i < count; i++)
        if (table[i].val == val)
            return table[i].id;
    return -1;
}
