#pragma once
// Growable lists of text pointers, the checks applied to names, query keys
// and values, and sort shortcuts.
#include <cstddef>
#include <cstdint>

#define STR_ARGV_F_OWN  0x1   // items are owned copies, compared as texts
#define STR_ARGV_F_STR  0x2   // items compared as texts, not owned
#define STR_ARGV_F_PTR  0x4   // items compared by address (the default)
#define STR_ARGV_F_REC  0x8   // items are records compared by their first field's text

typedef struct str_argv {
    char **items;      // always a null entry after the last item
    size_t count;
    size_t capacity;
    uint32_t flags;
} str_argv;

str_argv *str_argv_new(size_t capacity, uint32_t flags);
// 0, or -1 when growing (or copying) fails.
int str_argv_push(str_argv *a, const char *text);
void str_argv_truncate(str_argv *a, size_t count);
void str_argv_free(str_argv *a);
// Removes adjacent repeats; 0.
int str_argv_unique(str_argv *a);
// Fields of text at every separator character (empty fields kept); owned copies.
str_argv *str_argv_split(const char *text, const char *seps);

// 1 when every character is a decimal digit (the empty text gives 1).
int str_is_digits(const char *s);
// 1 when the host holds at least two ":".
int str_is_ipv6_addr(const char *host);
// Characters that break names: ; / \ " ' ? : @ # and space.
#define STR_NAME_BAD_CHARS ";/\\\"'?:@# "
int str_name_is_valid(const char *name);   // a null name is valid
int str_key_is_valid(const char *key);     // also no "&" or "="
int str_val_is_valid(const char *val);     // no "&"

#define STR_CHECK_NOT_EMPTY  0x1
#define STR_CHECK_NAME       0x2
#define STR_CHECK_KEY        0x4   // no "&" or "="
#define STR_CHECK_VAL        0x8   // no "&"
#define STR_CHECK_BRACKET    0x10  // no "[" or "]"
// 1 when acceptable, else 0 with the reason in msg.
int str_check_value(const char *text, uint32_t flags, char *msg, size_t msg_size);

// Sorts; 0.
int str_sort_chars(char *bytes, size_t count);        // as signed 8-bit values
int str_sort_strs(char **strs, size_t count);         // byte-wise
int str_sort_recs(void **recs, size_t count);         // by each record's first field
int ptr_sort(void **ptrs, size_t count);              // by address
