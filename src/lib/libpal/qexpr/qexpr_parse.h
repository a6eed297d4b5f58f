#pragma once
// The rule text parser: one character at a time, with line and column in
// its error texts. Each complete rule is checked (operator known, value
// C-unescaped) and handed to the callback.
#include <stddef.h>

// expand: the value may hold $NAME references to replace (not for values
// written in single quotes, never for commands). 0 or more stores the
// rule; -2 an unknown name; other negatives a failure to store it.
typedef int (*qexpr_rule_fn)(void *arg, int enabled, const char *name, int opcode, const char *value,
                             int expand, int mark);

// 0, or -1 with the first error in err (QEXPR_ERR_SIZE bytes). fn may be
// null: a syntax check only.
int qexpr_parse(const char *text, qexpr_rule_fn fn, void *arg, char *err);
// Puts an error text into err (QEXPR_ERR_SIZE bytes) where there is one.
void qexpr_set_err(char *err, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
