#pragma once
// Expansion of $NAME, ${NAME} and %NAME% references in texts.
#include <stddef.h>

struct dstr;

// Returns a new value (freed by the caller with os_free) or NULL when unknown.
typedef char *(*str_var_getter)(const char *name, void *user);

// Results are never NULL; the caller frees them with os_free.
char *str_expand_vars_imp(const char *s, str_var_getter get, void *user);
char *str_expand_vars(const char *s);
char *str_expand_vars_buf(const char *s, char *buf, size_t size);
// Every variable becomes "?*".
char *str_expand_vars_glob(const char *s);
char *str_expand_vars_glob_buf(const char *s, char *buf, size_t size);
// Appends one variable's value, or "${name}" when unknown.
int str_var_get(const char *s, struct dstr *out, str_var_getter get, const char *name, void *user);
char *str_expand_pct_vars_imp(const char *s, str_var_getter get, void *user);
char *str_expand_pct_vars(const char *s);
char *str_expand_pct_vars_buf(const char *s, char *buf, size_t size);
// The environment getter.
char *str_env_var_dup(const char *name, void *user);
