#pragma once
// Small text operations on NUL-terminated byte text. White space is space
// and 9..13; bytes >= 0x80 are ordinary characters; case rules are ASCII.

#include <cstddef>
#include <cstdint>

// In-place editing: the text is changed where it is and returned.
char *str_trim(char *s);
char *str_trim_quote_chars(char *s);
char *str_trim_chr(char *s, char c);
// Removes from the end, then the start, characters for which pred is true
// (pred may be NULL) or that equal c; a byte >= 0x80 stops either side.
char *str_trim_by(char *s, int (*pred)(int), char c);
char *str_rtrim_set(char *s, const char *set);
char *str_rtrim_space(char *s);  // keeps '\r' and '\n'
char *str_rtrim_chr(char *s, char c);
char *str_trim_quotes(char *s);
char *str_del_chars(char *s, const char *set);
char *str_del_chr(char *s, char c);
char *str_del_each_chr(char *s, const char *set);
char *str_rdelchar(char *s, char c);
char *str_squeeze_chr(char *s, char c);
char *str_strip_ends(char *s);
char *str_strip_pair(char *s, char open, char close);
char *str_cut_suffix(char *s, const char *suffix);
char *str_delete_range(char *s, size_t off, size_t n);
// dst (size bytes) receives src without n characters at off; NULL (dst
// emptied) when it does not fit.
char *str_copy_delete_range(char *dst, size_t size, const char *src, size_t off, size_t n);
// 1 when one occurrence was removed (also for an empty sub), 0 when absent.
int str_del_substr(char *s, const char *sub);
char *str_reverse(char *s);
char *str_tolower(char *s);
char *str_toupper(char *s);
void str_wipe(char *s);
char *str_replace_chr(char *s, char from, char to);
char *str_replace_chr_n(char *s, char from, char to, int n);
uint32_t *wstr_replace_chr(uint32_t *s, uint32_t from, uint32_t to);
char *str_set_last_chr(char *s, char c);
// Appends c unless the text ends with it; a full buffer gets its last
// character replaced. 0, or -1 when the buffer cannot hold it.
int str_add_chr_not_exist_tail(char *s, size_t size, char c);
int str_prepend(char *s, size_t size, const char *prefix);

// Searching and testing.
int str_starts_with(const char *s, const char *prefix);
int str_istarts_with(const char *s, const char *prefix);
int str_ends_with(const char *s, const char *suffix);
int str_iends_with(const char *s, const char *suffix);
int str_is_enclosed(const char *s, char open, char close);
int str_is_all_chr(const char *s, char c);
int str_is_space(int c);
int str_is_quote(int c);
char *str_istr(const char *s, const char *sub);
char *str_rstr(const char *s, const char *sub);
// First occurrence of word not touching a letter, digit or '_' on either
// side; *next (optional) is set past the occurrence's first character, or
// NULL when there is none.
char *str_find_word(const char *s, const char *word, const char **next, int icase);
char *str_str_word(const char *s, const char *word);
char *str_istr_word(const char *s, const char *word);
// The first character of set (in set order) that occurs wins.
char *str_find_any_chr(const char *s, const char *set);
char *str_find_last_any_chr(const char *s, const char *set);
char *str_find_nth_chr(const char *s, char c, int n);
int str_count_chr(const char *s, char c);
int str_count_any_chr(const char *s, const char *set);
char *str_skip_nonspace(const char *s);
const char *str_skip_utf8_bom(const char *s);
int str_cmp_show_dbg(const char *a, const char *b);

// Copying, tokens and new strings (new strings are freed with os_free).
// Copies the token up to the first separator into buf; returns the
// separator's (or the end's) position, NULL when the token does not fit.
const char *str_ctok(const char *s, const char *seps, char *buf, size_t size);
char *str_sep_str(char **pos, const char *sep);
char *str_copy_from_mem(char *buf, size_t size, const void *p, size_t n);
char *str_concat_dup(const char *a, const char *b);
char *str_dup_add_chr(const char *s, char c);
char *str_replace(const char *s, const char *from, const char *to);
char *str_replace_buf(const char *s, const char *from, const char *to, char *buf, size_t size);
// max 0 replaces all; with buf the result goes there (NULL when it does
// not fit), else into a new string.
char *str_replace_imp(const char *s, const char *from, const char *to, int max, char *buf, size_t size);
char *str_to_crlf(const char *s);
char *str_rejoin(char *s, const char *seps, const char *joiner);

// Quoting for command lines, shell text and ini values.
char *str_quote_imp(const char *s, const char *specials, char quote, char *buf, size_t size);
char *str_quote(const char *s, char *buf, size_t size);
char *str_squote(const char *s, char *buf, size_t size);
char *str_squote_var(const char *s, char *buf, size_t size);
char *str_quote_var(const char *s, char *buf, size_t size);
char *str_quote_ini(const char *s, char *buf, size_t size);
// In place in an 8192-byte buffer.
char *str_quote_inplace(char *s);
char *str_squote_inplace(char *s);
// Shell form; NULL when it does not fit, else a non-null pointer.
const char *str_quote_sh(const char *s, char *buf, size_t size);

// Dotted versions a.b.c.d as 16-bit fields, first part highest.
uint64_t str_ver_to_u64(const char *ver);
int str_ver_cmp(const char *a, const char *b);
