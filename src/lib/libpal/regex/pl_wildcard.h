#pragma once
// Shell-style wildcard patterns: "*", "?", "[...]" / "[!...]" classes and
// "\" escapes, always matched against the whole text.
#include <cstddef>

// 1 when the whole text matches the pattern, else 0.
int pl_glob_match(const char *pattern, const char *text, int icase, int dbg);

// A list is patterns separated by "|" (empty patterns kept, so "a||b"
// matches the empty text); 1 when any pattern matches.
int pl_glob_match_list_imp(const char *text, const char *list, int icase, int dbg);
int pl_glob_match_list(const char *text, const char *list);
int pl_glob_match_list_icase(const char *text, const char *list);
int pl_glob_match_list_dbg(const char *text, const char *list);
int pl_glob_match_list_icase_dbg(const char *text, const char *list);
