#pragma once
// Binary attribute messages of the remote protocol: a tree of typed
// attributes, each a big-endian head word (bit 31 named, bits 24-30 id,
// bits 0-23 raw length) on a 4-byte boundary, built in place in a growable
// buffer and parsed in place against tables of expected fields.
//
// Parsing trusts nothing it receives: every length is bounded by what
// remains of its container at every level, so a malformed message is
// refused (-2, or false from the checks) and never read past.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum bmsg_type {
    BMSG_TYPE_UNSPEC = 0,
    BMSG_TYPE_ARRAY = 1,
    BMSG_TYPE_TABLE = 2,
    BMSG_TYPE_BINARY = 3,
    BMSG_TYPE_STRING = 4,
    BMSG_TYPE_INT64 = 5,
    BMSG_TYPE_INT32 = 6,
    BMSG_TYPE_INT16 = 7,
    BMSG_TYPE_INT8 = 8,
    BMSG_TYPE_LAST = 8,
};

enum bmsg_class {
    BMSG_CLASS_NONE = 0,
    BMSG_CLASS_NESTED = 1,
    BMSG_CLASS_BINARY = 2,
    BMSG_CLASS_STRING = 3,
    BMSG_CLASS_INT8 = 4,
    BMSG_CLASS_INT16 = 5,
    BMSG_CLASS_INT32 = 6,
    BMSG_CLASS_INT64 = 7,
    BMSG_CLASS_COUNT = 8,
};

#define BMSG_F_NAMED 0x80000000u
#define BMSG_ID_MASK 0x7f000000u
#define BMSG_ID_SHIFT 24
#define BMSG_LEN_MASK 0x00ffffffu
#define BMSG_LEN_MAX 0x00ffffff
#define BMSG_NEST_COOKIE 0x01234567
// The result of a parse over input whose lengths do not fit.
#define BMSG_MALFORMED (-2)

// An attribute as it lies in a buffer; only ever addressed in place.
typedef struct bmsg_attr {
    uint8_t head[4];
} bmsg_attr;

struct bmsg_buf;
typedef bool (*bmsg_grow_fn)(struct bmsg_buf *buf, int32_t missing);

typedef struct bmsg_buf {
    bmsg_attr *head;     // current container
    bmsg_grow_fn grow;   // null until bmsg_buf_start
    int32_t buflen;      // bytes allocated
    void *buf;           // os_realloc / os_free
} bmsg_buf;

typedef struct bmsg_policy {
    const char *name;  // null: entry ignored
    int type;          // bmsg_type; 0 takes any
} bmsg_policy;

struct bmsg_raw_info;
typedef bool (*bmsg_validate_fn)(const struct bmsg_raw_info *info, const bmsg_attr *attr);
typedef struct bmsg_raw_info {
    int cls;           // bmsg_class; 8 or more: no class check
    uint32_t min_len;  // 0: none
    uint32_t max_len;  // 0: none
    bmsg_validate_fn validate;
} bmsg_raw_info;

// ---- accessors (of an attribute already bounded by its container) ----
uint32_t bmsg_head_word(const bmsg_attr *attr);
uint32_t bmsg_raw_len(const bmsg_attr *attr);
int bmsg_id(const bmsg_attr *attr);
bool bmsg_is_named(const bmsg_attr *attr);
uint32_t bmsg_pad_len(const bmsg_attr *attr);
uint32_t bmsg_pad(uint32_t len);
// Bytes of the name header for a name of n bytes: 2 + n + 1, rounded up to 4.
uint32_t bmsg_name_hdr_len(uint32_t n);
uint16_t bmsg_name_len(const bmsg_attr *attr);
const char *bmsg_name(const bmsg_attr *attr);
void *bmsg_data(const bmsg_attr *attr);
// Never negative: an attribute too short for its header has no data.
int32_t bmsg_data_len(const bmsg_attr *attr);
void bmsg_set_raw_len(bmsg_attr *attr, uint32_t len);

// Values of checked attributes (big-endian on the wire).
uint8_t bmsg_get_u8(const bmsg_attr *attr);
uint16_t bmsg_get_u16(const bmsg_attr *attr);
uint32_t bmsg_get_u32(const bmsg_attr *attr);
uint64_t bmsg_get_u64(const bmsg_attr *attr);
int32_t bmsg_get_i32(const bmsg_attr *attr);
int64_t bmsg_get_i64(const bmsg_attr *attr);
// A string attribute's text (its last data byte is the NUL).
const char *bmsg_get_str(const bmsg_attr *attr);

// ---- building ----
bool bmsg_grow_default(bmsg_buf *buf, int32_t missing);
bool bmsg_buf_grow(bmsg_buf *buf, int32_t missing);
int bmsg_buf_start(bmsg_buf *buf, int id);
void bmsg_buf_release(bmsg_buf *buf);
// The whole message (the outer attribute) and its padded length.
bmsg_attr *bmsg_msg(const bmsg_buf *buf);
uint32_t bmsg_msg_len(const bmsg_buf *buf);

bmsg_attr *bmsg_raw_new(bmsg_buf *buf, int id, int32_t payload_len);
bmsg_attr *bmsg_raw_put(bmsg_buf *buf, int id, const void *data, int32_t len);
bmsg_attr *bmsg_raw_put_whole(bmsg_buf *buf, const void *attr_bytes, int32_t len);
bmsg_attr *bmsg_new_attr(bmsg_buf *buf, int type, const char *name, int32_t payload_len, void **data);
int bmsg_put(bmsg_buf *buf, int type, const char *name, const void *data, int32_t len);
int bmsg_put_u8(bmsg_buf *buf, const char *name, uint8_t v);
int bmsg_put_u16(bmsg_buf *buf, const char *name, uint16_t v);
int bmsg_put_u32(bmsg_buf *buf, const char *name, uint32_t v);
int bmsg_put_u64(bmsg_buf *buf, const char *name, uint64_t v);
int bmsg_put_i32(bmsg_buf *buf, const char *name, int32_t v);
int bmsg_put_i64(bmsg_buf *buf, const char *name, int64_t v);
// The text with its NUL; null puts the empty text.
int bmsg_put_str(bmsg_buf *buf, const char *name, const char *text);

bmsg_attr *bmsg_put_bin_begin(bmsg_buf *buf, const char *name, int32_t max_len, void **data);
// 0, or -1 when used is negative or above what was reserved.
int bmsg_put_bin_end(bmsg_buf *buf, bmsg_attr *attr, int32_t used);
void *bmsg_bin_reserve(bmsg_buf *buf, const char *name, int32_t len);

char *bmsg_str_reserve(bmsg_buf *buf, const char *name, int32_t max_len);
char *bmsg_str_reserve_more(bmsg_buf *buf, int32_t max_len);
// 0, or -1 when the text has no NUL inside the buffer or cannot be padded.
int bmsg_str_commit(bmsg_buf *buf);
int bmsg_vprintf(bmsg_buf *buf, const char *name, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
int bmsg_printf(bmsg_buf *buf, const char *name, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Nest cookies are offsets (plus BMSG_NEST_COOKIE): they survive growth.
// -1 when the container cannot be appended.
int32_t bmsg_open_nested(bmsg_buf *buf, const char *name, bool is_array);
int32_t bmsg_nest_start(bmsg_buf *buf, int id);
int bmsg_nest_end(bmsg_buf *buf, int32_t cookie);

// ---- checking and parsing ----
bool bmsg_check_class(const void *data, int32_t len, int cls);
// A named attribute whose head, name header and data fit its raw length.
bool bmsg_check_attr(const bmsg_attr *attr, bool name_required);
// attr must lie within avail bytes; every child is bounded by attr.
bool bmsg_check_array(const bmsg_attr *attr, int type);
// 0; -1 when a candidate attribute fails its check; -2 when a length does
// not fit what remains.
int bmsg_parse_fields(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data,
                      int32_t len);
int bmsg_parse_fields_all(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data,
                          int32_t len);
int bmsg_parse_array(const bmsg_policy *policy, int count, const bmsg_attr **slots, const void *data,
                     int32_t len);
// Children of a container (an unnamed one: its data starts at 4) by id;
// the number of ids found, or -2 when a length does not fit.
int bmsg_raw_parse(const bmsg_attr *container, const bmsg_attr **slots, const bmsg_raw_info *info, int max);

bool bmsg_attr_equal(const bmsg_attr *a, const bmsg_attr *b);
bmsg_attr *bmsg_attr_dup(const bmsg_attr *attr);
