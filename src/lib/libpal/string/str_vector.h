#pragma once
// Growable array of strings with its split operations, and the
// zero-separated word lists (words each ended by a zero byte, the list
// ended by an empty word).

#include <cstddef>
#include <cstdint>

#define STR_VECTOR_F_OWN        0x1   // items are owned copies
#define STR_VECTOR_F_REF        0x4   // items reference text owned elsewhere
#define STR_VECTOR_F_ICASE      0x10  // find ignores ASCII case
#define STR_VECTOR_F_SKIP_EMPTY 0x20  // push_back skips empty strings
#define STR_VECTOR_F_UNIQUE     0x40  // push_back skips strings present

typedef struct str_vector {
    char **items;     // null pointer after the last item after every split
    int count;
    int capacity;
    uint32_t flags;
    int allocated;    // 1 when made by str_vector_new
    char *buf;        // private copy of the last split text
    size_t buf_size;
} str_vector;

// Flags with low four bits 0 get STR_VECTOR_F_REF.
void str_vector_init(str_vector *v, uint32_t flags);
str_vector *str_vector_new(uint32_t flags);
void str_vector_exit(str_vector *v);
void str_vector_free(str_vector *v);
void str_vector_clear(str_vector *v);
// Stores a null pointer after the last item; 0 or -1.
int str_vector_terminate(str_vector *v);
// Index of the first equal item, -1 when none.
int str_vector_find(const str_vector *v, const char *s);
// 0 (also when skipped by a flag) or -1.
int str_vector_push_back(str_vector *v, const char *s);
// Removes every equal item; 0 when one or more were removed, -1 when none.
int str_vector_del(str_vector *v, const char *s);
// With STR_VECTOR_F_OWN by text, else by item address; 0 or -1.
int str_vector_sort(str_vector *v);
// Reduces adjacent equal items to one; the new count.
int str_vector_uniq(str_vector *v);

// Splits return the number of items, or -1 on failure.
int str_split(const char *text, const char *seps, str_vector *v);
// max fields; the last field holds the rest of the text.
int str_split_n(const char *text, const char *seps, int max, str_vector *v);
int str_split_inplace(char *text, const char *seps, str_vector *v);
int str_split_inplace_n(char *text, const char *seps, int max, str_vector *v);
// Separators inside quotes (any character of quotes) do not split.
int str_split_escape(const char *text, const char *seps, const char *quotes, str_vector *v);
// The list's words as items, in order; limit -1 means no byte limit.
int str_vector_load_zz(const char *zz, int limit, str_vector *v);

// Word pointers into array; number of words, -1 when more than max.
// total (optional) receives the list's size with the final zero byte.
int str_split_zz(const char *zz, const char **array, int max, size_t *total);
// Offset of the first of the two final zero bytes; -1 when none within
// limit bytes (0 means 65536).
int str_zz_len(const char *zz, int limit);
// Allocated copy of the whole list; NULL when too many words or no memory.
char *str_zz_dup(const char *zz, int max);
// Position of the word (exact), -1 when absent.
int str_zz_find(const char *zz, const char *word);
// 0 when word equals one item of a list separated by sep, -1 otherwise.
int str_in_list(const char *word, const char *list, char sep);
