#pragma once
// {id, value} tables with lookups by id, by name and by value.
#include <cstddef>
#include <cstdint>

typedef struct pl_id_val {
    int32_t id;
    const void *val;   // a text, or any pointer
} pl_id_val;

void pl_id_table_sort(pl_id_val *table, size_t count);
// A miss gives "unkown(%d)" in one static buffer shared by every lookup.
const void *pl_id_2_val_imp(int32_t id, const pl_id_val *table, size_t count, int sorted);
const void *pl_id_2_val(int32_t id, const pl_id_val *table, size_t count);
int pl_id_set_val(int32_t id, pl_id_val *table, size_t count, const void *val);
int32_t pl_name_2_id(const char *name, const pl_id_val *table, size_t count);
int32_t pl_val_2_id(const void *val, const pl_id_val *table, size_t count);
