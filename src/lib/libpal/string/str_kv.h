#pragma once
// Lists of key/value items ("a=1&b=2", "k: v" lines), numbered fields,
// typed field lists and boolean words.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The mode word of the option setters.
typedef enum str_set_mode {
    STR_SET_ALWAYS = 1,     // "set_always": replace or add
    STR_SET_NOT_EXIST = 2,  // "set_not_exist": add only when absent
    STR_SET_EXIST = 3,      // "set_exist": replace only when present
    STR_DEL_EXIST = 4,      // "del_exist": remove when present
} str_set_mode;

// Lookups: 0 when found, -1 otherwise. An item without the key separator
// ends the search. A value that does not fit out is a failure (out emptied).
int str_kv_get_val(const char *text, const char *seps, char kv_sep, const char *key,
                   char *out, size_t size);
int str_kv_get_key(const char *text, const char *seps, char kv_sep, const char *val,
                   char *out, size_t size);
int str_kv_get(const char *text, const char *seps, const char *key, char *out, size_t size);
int str_kv_get_line(const char *text, const char *key, char *out, size_t size);
// query: the text after "?"; the value comes back percent-decoded.
int str_kv_get_query(const char *query, const char *key, char *out, size_t size);
// key=[value] lines: the part between the first "[" and the last "]".
int str_kv_get_bracket(const char *text, const char *key, char *out, size_t size);
int str_kv_get_val_unquote(const char *text, const char *seps, char kv_sep, const char *key,
                           char *out, size_t size);
int str_kv_get_unquote(const char *text, const char *key, char *out, size_t size);
// 0 when one trimmed non-empty item equals word, else -1.
int str_list_has_word(const char *text, const char *seps, const char *word);

// Rewrites the list in buf (items separated by sep) by mode; 0, or -1 when
// memory runs out or the result does not fit (buf then unchanged).
int str_kv_set(char *buf, size_t size, const char *sep, int mode, const char *key,
               const char *val);
// Appends key=percent-encoded(val), "&"-separated; buf, or NULL when it
// does not fit (buf then unchanged).
char *str_kv_add_query(char *buf, size_t size, const char *key, const char *val);
const char *str_set_mode_name(int mode);

// Field n (from 0), every separator ending a field; NULL when missing or
// too big for buf.
char *str_get_field_buf(const char *text, const char *seps, int n, char *buf, size_t size);
// Fields 0 and 1; 0, or -1 when either is missing or does not fit.
int str_get_key_and_val(const char *text, const char *seps, char *key, size_t key_size,
                        char *val, size_t val_size);
// Field n where runs of separators count as one (leading ones skipped); the
// field is terminated in place. NULL when there are fewer fields.
char *str_get_field_n(char *text, const char *seps, int n);
char *str_get_field_n_dup(const char *text, const char *seps, int n);
// Per line: when field a equals match, field b trimmed (allocated copy).
char *str_lines_find_field(const char *text, const char *seps, const char *match, int a, int b);
// The first line holding sub that has a field n: that field trimmed (allocated).
char *str_lines_find_substr_field(const char *text, const char *sub, const char *seps, int n);
// The first size - 1 characters cut at their last sep (removed).
char *str_get_sep_max_substr_buf(const char *text, char sep, char *buf, size_t size);
char *str_substr_buf(const char *text, size_t off, size_t len, char *buf, size_t size);
char *str_substr(const char *text, size_t off, size_t len);

// 1 for true words, 0 for false words, -1 otherwise.
int str_to_bool(const char *text);

// Typed field lists. types: words "u64|x64|u32|x32|int|str|estr" joined by
// "|". Each field takes an out pointer, followed (with sizes set) by its
// size as a size_t. Strings come back allocated in copy mode (os_free them)
// and point into the text in place. Number of fields converted, or -1.
int str_scanf_sep_val_imp(char *text, int copy, const char *seps, int sizes,
                          const char *types, va_list ap);
int str_scanf_sep_val(const char *text, const char *seps, int sizes, const char *types, ...);
int str_scanf_sep_val_inplace(char *text, const char *seps, int sizes, const char *types, ...);
// Values: u64/x64 uint64_t, u32/x32 uint32_t, int int, str const char *.
// Number of values written, or -1 (buf emptied).
int str_sprintf_sep_val_imp(char *buf, size_t size, const char *sep, const char *types,
                            va_list ap);
int str_sprintf_sep_val(char *buf, size_t size, const char *sep, const char *types, ...);
