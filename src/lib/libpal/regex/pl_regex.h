#pragma once
// POSIX extended regular expressions.

// 1 when the pattern matches anywhere in the text (newline-sensitive);
// a pattern that does not compile logs "regcomp" and gives 0.
int regmatch_imp(const char *pattern, const char *text, int icase);
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);

// New text with every match of pattern replaced literally by repl (os_free
// it); NULL on a pattern or matching error.
char *cns_reg(const char *text, const char *pattern, const char *repl);
