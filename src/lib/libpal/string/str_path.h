#pragma once
// Path text: tests, normalisation and joining, in either separator style.
// No file-system access except the working and home directories and
// path_realpath.
#include <cstddef>
#include <cstdint>

#define PATH_BUF_SIZE 4096

// Tests.
int path_is_absolute(const char *path);
int path_is_win_abs(const char *path);
int path_is_root_only(const char *path);
int path_is_bare_name(const char *path);
int path_has_tail_sep(const char *path);
int path_has_head_sep(const char *path);
int path_same_dir(const char *a, const char *b);
int path_cmp(const char *a, const char *b);
int path_icmp(const char *a, const char *b);

// In-place editing; each returns the path.
char *path_normalize(char *path);
char *path_normalize_buf(const char *path, char *buf, size_t size);  // NULL when it does not fit
char *path_set_sep(char *path, char sep);
char *path_to_slash(char *path);
uint32_t *wpath_to_backslash(uint32_t *path);
// "C:\x" becomes "/C_/x", one character longer: size is the buffer's size;
// NULL (path unchanged) when the longer form does not fit.
char *path_to_posix(char *path, size_t size);
char *path_to_posix_buf(const char *path, char *buf, size_t size);
char *path_cut_name(char *path);
char *path_cut_at_last_sep(char *path);
char *path_cut_ext(char *path);
char *path_del_tail_sep(char *path);
char *path_add_sep_not_exist_tail2(char *path, size_t size, char sep);
char *path_add_sep_not_exist_tail(char *path, size_t size);
// Double quotes only, no escaping: never for shell text (see str_quote_sh).
char *path_quote_inplace(char *path);
char *path_quote(const char *path, char *buf, size_t size);

// Results in other buffers.
const char *path_get_name(const char *path);
// One process-wide buffer, overwritten by every call.
const char *path_dir_static(const char *path);
char *path_cat(char *dir, size_t size, const char *name);
char *path_join(char *out, size_t size, const char *dir, const char *name);
char *path_build_unescape_name(char *out, size_t size, const char *dir, const char *ename);
int path_count_seps(const char *path);
char *path_expand_home(const char *path, char *out, size_t size);
// base NULL: the working directory. NULL when the result does not fit.
char *path_get_full(int posix, const char *path, const char *base, char *out, size_t size);
char *path_get_full_native(const char *path, const char *base, char *out, size_t size);
char *path_get_full_posix(const char *path, const char *base, char *out, size_t size);
char *path_resolve_dots(char *out, size_t size, const char *path);
char *path_realpath(const char *path, char *out, size_t size);
char *path_tmp_name(const char *path, char *buf, size_t size);
