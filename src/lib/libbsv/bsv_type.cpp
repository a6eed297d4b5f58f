/*
 * Turns a record type number into the schema text and byte order from which bsv_value builds a
 * layout, and translates between ids and names of operating systems, architectures and
 * applications. Lookups by id go through bt_lookup, which sorts the three shared tables once per
 * process before it searches one. The lookup by name scans the application table directly. Unknown
 * types and names give null or 0.
 */
#include "libbsv/bsv_type.h"

#include <pthread.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/string/str_num.h"
#include "libpal/utils/pl_idtab.h"

#define BT_TAG "bsv"

namespace {

pl_id_val g_os_ids[] = {
    {1, "windows"}, {2, "linux"}, {3, "macosx"}, {4, "iphone"}, {5, "freebsd"},
};

pl_id_val g_arch_ids[] = {
    {1, "x86"}, {2, "x64"}, {10, "arm64"}, {12, "armv4tl"}, {20, "mips"}, {24, "loongarch32"}, {25, "loongarch64"},
};

pl_id_val g_app_ids[] = {
    {1, "vzsd"},  {2, "vzpwd"}, {3, "vzsh"},   {4, "vzcp"},   {5, "vzmon"}, {6, "vzlog"},
    {7, "vzagent"}, {8, "vzfs"}, {9, "vzsync"}, {10, "vzview"}, {11, "vzdd"},
};

// The first lookup sorts all three tables, and threads that look up at the same moment wait until
// that is done.
pthread_once_t g_sorted = PTHREAD_ONCE_INIT;

void bt_sort(void)
{
    pl_id_table_sort(g_os_ids, sizeof(g_os_ids) / sizeof(g_os_ids[0]));
    pl_id_table_sort(g_arch_ids, sizeof(g_arch_ids) / sizeof(g_arch_ids[0]));
    pl_id_table_sort(g_app_ids, sizeof(g_app_ids) / sizeof(g_app_ids[0]));
}

const char *bt_lookup(const char *id, const pl_id_val *table, size_t n)
{
    pthread_once(&g_sorted, bt_sort);
    // A null id is looked up as 0, which none of the three tables holds.
    return (const char *)pl_id_2_val_imp(str_atoi(id ? id : "0"), table, n, 1);
}

}  // namespace

const char *bsv_type_schema(int type)
{
    switch (type) {
    case BSV_TYPE_LOG_LE:
    case BSV_TYPE_LOG_BE: return BSV_SCHEMA_LOG;
    case BSV_TYPE_LOG_EX: return BSV_SCHEMA_LOG_EX;
    case BSV_TYPE_SESSION_LE:
    case BSV_TYPE_SESSION_BE: return BSV_SCHEMA_SESSION;
    default: return nullptr;
    }
}

static int bt_endian(int type)
{
    // BSV_TYPE_LOG_EX has no big-endian twin and falls to 0, little-endian.
    return type == BSV_TYPE_LOG_BE || type == BSV_TYPE_SESSION_BE ? 1 : 0;
}

bsv_value *bsv_type_open_value(int type)
{
    const char *schema = bsv_type_schema(type);
    if (!schema) {
        log_err(BT_TAG, "type=%d error: not found\n", type);
        return nullptr;
    }
    return bsv_value_init(schema, bt_endian(type));
}

int bsv_type_get_os_endian(int type)
{
    switch (type) {
    case BSV_TYPE_LOG_LE:
    case BSV_TYPE_LOG_EX: return 0;
    case BSV_TYPE_LOG_BE: return 1;
    default:
        log_err(BT_TAG, "type=%d error: not found\n", type);
        return 0;
    }
}

uint16_t bsv_app_name_2_id(const char *name)
{
    if (!name || !*name)
        return 0;
    // The match is exact and case-sensitive: "vzdd" gives 11, "VZDD" gives 0, an id no table entry
    // uses.
    for (const auto &r : g_app_ids)
        if (strcmp((const char *)r.val, name) == 0)
            return (uint16_t)r.id;
    return 0;
}

const char *bsv_app_id_2_name(const char *id)
{
    return bt_lookup(id, g_app_ids, sizeof(g_app_ids) / sizeof(g_app_ids[0]));
}

const char *bsv_os_id_2_name(const char *id)
{
    return bt_lookup(id, g_os_ids, sizeof(g_os_ids) / sizeof(g_os_ids[0]));
}

const char *bsv_arch_id_2_name(const char *id)
{
    return bt_lookup(id, g_arch_ids, sizeof(g_arch_ids) / sizeof(g_arch_ids[0]));
}
