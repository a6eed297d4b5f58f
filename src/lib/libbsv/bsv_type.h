#pragma once
// The predefined record schemas chosen by record type id, and the id
// tables of operating systems, architectures and applications that
// session headers name.
#include <stdint.h>

#include "libbsv/bsv_value.h"

#define BSV_TYPE_LOG_LE 1
#define BSV_TYPE_LOG_BE 2
#define BSV_TYPE_LOG_EX 3
#define BSV_TYPE_SESSION_LE 5
#define BSV_TYPE_SESSION_BE 6

#define BSV_SCHEMA_LOG "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_SCHEMA_LOG_EX \
    "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str"
#define BSV_SCHEMA_SESSION \
    "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"

#define BSV_APP_ID_VZDD 11

// A new layout (bsv_value_exit it), or NULL for an unknown type.
bsv_value *bsv_type_open_value(int type);
// The schema text and byte order of a type; NULL / 0 for an unknown one.
const char *bsv_type_schema(int type);
int bsv_type_get_os_endian(int type);

uint16_t bsv_app_name_2_id(const char *name);
const char *bsv_app_id_2_name(const char *id);
const char *bsv_os_id_2_name(const char *id);
const char *bsv_arch_id_2_name(const char *id);
