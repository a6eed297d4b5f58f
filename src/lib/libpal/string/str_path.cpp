/*
 * Edits, compares and joins path text in which both slash styles may be mixed. Much of the work is
 * done in the caller's buffer, while copies and appends go through the bounded str_safe functions,
 * which empty the buffer on overflow. path_get_full ties the parts together: it completes a
 * relative or home path, rewrites it through path_normalize or path_to_posix, and lets
 * path_resolve_dots write the result. Comparisons run on normalised private copies, so their
 * arguments stay as they were.
 */
#include "libpal/string/str_path.h"

#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_priv.h"
#include "libpal/os/os_panic.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/utils/pl_rand.h"

static inline bool is_sep(char c) { return c == '/' || c == '\\'; }
static inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the later separator of either style, or NULL when there is none; in "a/b\c" that is the
// backslash.
static char *last_sep(const char *p)
{
    const char *a = strrchr(p, '/');
    const char *b = strrchr(p, '\\');
    return (char *)(a > b ? a : b);
}

// str_trim may hand back a pointer into the text; keep the text in place.
static char *trim_in_place(char *s)
{
    char *t = str_trim(s);
    if (t != s)
        memmove(s, t, strlen(t) + 1);
    return s;
}

// Collapses each run of c to one, so "a//b" becomes "a/b". The write cursor never passes the read
// cursor, which lets one buffer serve both, and w > s keeps w[-1] inside the text.
static void squeeze(char *s, char c)
{
    char *w = s;
    for (char *r = s; *r; r++)
        if (!(*r == c && w > s && w[-1] == c))
            *w++ = *r;
    *w = '\0';
}

int path_is_absolute(const char *path)
{
    PL_CHK_ASSERT(path, 0);
    if (is_sep(path[0]))
        return 1;
    // A drive letter and colon are enough, so "C:x" counts as absolute even without a separator
    // after the colon.
    if (is_letter(path[0]) && path[1] == ':')
        return 1;
    return strstr(path, "://") != NULL || strstr(path, ":\\") != NULL;
}

int path_is_win_abs(const char *path)
{
    if (path == NULL)
        return 0;
    // A single leading backslash is enough here, but a leading forward slash is not.
    return pl_glob_match_list_icase(path, "?:*") || path[0] == '\\';
}

int path_is_root_only(const char *path)
{
    if (path == NULL)
        return 0;
    // Slashes are turned on a copy, so "//./" and "/" match the backslash spellings below. A drive
    // root such as "C:\" is not in the list and gives 0.
    std::string p(path);
    for (char &c : p)
        if (c == '/')
            c = '\\';
    for (const char *r : {"\\\\.\\", "\\\\?\\", "\\\\\\", "\\\\", "\\"})
        if (p == r)
            return 1;
    return 0;
}

// Empty text has no separator and therefore gives 1; NULL gives 0.
int path_is_bare_name(const char *path)
{
    return path != NULL && strpbrk(path, "/\\") == NULL;
}

int path_has_tail_sep(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    return n > 0 && is_sep(path[n - 1]);
}

int path_has_head_sep(const char *path)
{
    return path != NULL && is_sep(path[0]);
}

// Builds the comparison key of a path. NULL becomes empty text, and dir_only drops the last name
// before normalising.
static std::string normalized(const char *p, bool dir_only)
{
    std::string s(p ? p : "");
    s.push_back('\0');
    if (dir_only)
        path_cut_name(s.data());
    path_normalize(s.data());
    // The edits above shorten the text but not the string's size. Without this resize, operator==
    // would also compare the stale bytes behind the terminator.
    s.resize(strlen(s.c_str()));
    return s;
}

// Compares what stands before the last name, with case: "a/x" and "a//y" both reduce to "a/" and
// match. Dots are not resolved, so "a/./x" differs from "a/x".
int path_same_dir(const char *a, const char *b)
{
    return normalized(a, true) == normalized(b, true);
}

int path_cmp(const char *a, const char *b)
{
    return strcmp(normalized(a, false).c_str(), normalized(b, false).c_str());
}

int path_icmp(const char *a, const char *b)
{
    return strcasecmp(normalized(a, false).c_str(), normalized(b, false).c_str());
}

char *path_normalize(char *path)
{
    if (path == NULL)
        return NULL;
    trim_in_place(path);
    for (char *c = path; *c; c++)
        if (*c == '\\')
            *c = '/';
    // Text made only of slashes is the root. The path[0] test keeps empty text out, where both
    // lengths are 0 and path[1] would lie behind the terminator.
    if (path[0] && strspn(path, "/") == strlen(path)) {
        path[1] = '\0';
        return path;
    }
    if (strncmp(path, "file://", 7) == 0)
        memmove(path, path + 7, strlen(path + 7) + 1);
    squeeze(path, '/');
    return path;
}

char *path_normalize_buf(const char *path, char *buf, size_t size)
{
    if (path == NULL || str_safecopy(buf, size, path) != 0)
        return NULL;
    return path_normalize(buf);
}

char *path_set_sep(char *path, char sep)
{
    if (path == NULL)
        return NULL;
    // Any sep other than '/' makes '/' the character to replace.
    char other = sep == '/' ? '\\' : '/';
    for (char *c = path; *c; c++)
        if (*c == other)
            *c = sep;
    squeeze(path, sep);
    return path;
}

char *path_to_slash(char *path)
{
    return path_set_sep(path, '/');
}

// Converts and collapses in a single pass over 32-bit characters. The duplicate test looks at the
// converted character, so a mixed pair such as "/\" also becomes one backslash.
uint32_t *wpath_to_backslash(uint32_t *path)
{
    if (path == NULL)
        return NULL;
    uint32_t *w = path;
    for (uint32_t *r = path; *r; r++) {
        uint32_t c = *r == '/' ? (uint32_t)'\\' : *r;
        if (!(c == '\\' && w > path && w[-1] == '\\'))
            *w++ = c;
    }
    *w = 0;
    return path;
}

char *path_to_posix(char *path, size_t size)
{
    if (path == NULL || size == 0)
        return NULL;
    trim_in_place(path);
    for (char *c = path; *c; c++)
        if (*c == '\\')
            *c = '/';
    squeeze(path, '/');
    // Text that already has the leading slash, "/C:/x", only needs its colon replaced and keeps
    // its length.
    if (pl_glob_match("/?:*", path, 0, 0)) {
        path[2] = '_';
    } else if (pl_glob_match("?:*", path, 0, 0)) {
        size_t n = strlen(path);
        // The new text needs n + 1 characters and a terminator: "C:/x" has n = 4 and needs 6
        // bytes.
        if (n + 2 > size)
            return NULL;
        memmove(path + 1, path, n + 1);
        path[0] = '/';
        path[2] = '_';
    }
    return path;
}

char *path_to_posix_buf(const char *path, char *buf, size_t size)
{
    if (path == NULL || str_safecopy(buf, size, path) != 0)
        return NULL;
    return path_to_posix(buf, size);
}

// Keeps the separator: "a/b" becomes "a/". A path without a separator is all name and becomes
// empty.
char *path_cut_name(char *path)
{
    if (path == NULL)
        return NULL;
    char *s = last_sep(path);
    if (s)
        s[1] = '\0';
    else
        path[0] = '\0';
    return path;
}

// Drops the separator too: "a/b" becomes "a" and "/b" becomes empty. Unlike path_cut_name, it
// leaves text without a separator alone.
char *path_cut_at_last_sep(char *path)
{
    if (path == NULL)
        return NULL;
    char *s = last_sep(path);
    if (s)
        *s = '\0';
    return path;
}

char *path_cut_ext(char *path)
{
    if (path == NULL)
        return NULL;
    // The dot is searched for only in the last name, so "a.d/b" stays whole. Only the last
    // extension goes, "x.tar.gz" giving "x.tar", and a name like ".rc" becomes empty.
    char *name = last_sep(path);
    name = name ? name + 1 : path;
    char *dot = strrchr(name, '.');
    if (dot)
        *dot = '\0';
    return path;
}

char *path_del_tail_sep(char *path)
{
    if (path == NULL)
        return NULL;
    size_t n = strlen(path);
    // n > 1 preserves a lone root separator. One separator is removed per call, so "a//" becomes
    // "a/".
    if (n > 1 && is_sep(path[n - 1]))
        path[n - 1] = '\0';
    return path;
}

// Ensures a separator at the end, accepting one of either style that is already there. Empty text
// becomes just sep, or stays empty when the buffer holds only the terminator.
char *path_add_sep_not_exist_tail2(char *path, size_t olen, char sep)
{
    if (path == NULL || olen == 0)
        return path;
    size_t len = strlen(path);
    if (len == 0) {
        if (olen >= 2) {
            path[0] = sep;
            path[1] = '\0';
        }
        return path;
    }
    if (is_sep(path[len - 1]))
        return path;
    // The separator and the terminator follow the text, so a length of 3 needs a buffer of 5.
    PL_ASSERT(len+2<=olen);
    path[len] = sep;
    path[len + 1] = '\0';
    return path;
}

char *path_add_sep_not_exist_tail(char *path, size_t size)
{
    return path_add_sep_not_exist_tail2(path, size, '/');
}

char *path_quote_inplace(char *path)
{
    char work[PATH_BUF_SIZE];
    if (path == NULL || str_quote(path, work, sizeof(work)) == NULL || work[0] == '\0')
        return path;
    // the caller's buffer is PATH_BUF_SIZE bytes, as the work buffer
    str_safecopy(path, PATH_BUF_SIZE, work);
    return path;
}

char *path_quote(const char *path, char *buf, size_t size)
{
    return str_quote(path, buf, size);
}

// The result points into path and lives as long as it does. After a trailing separator it is the
// empty text at the end.
const char *path_get_name(const char *path)
{
    if (path == NULL)
        return NULL;
    const char *s = last_sep(path);
    return s ? s + 1 : path;
}

// The result is valid until the same thread calls again. It is empty for NULL, for a path that
// does not fit and for one without a separator.
const char *path_dir_static(const char *path)
{
    // one buffer per thread, so concurrent callers do not see each other's text
    static thread_local char dir[PATH_BUF_SIZE];
    dir[0] = '\0';
    if (path && str_safecopy(dir, sizeof(dir), path) == 0)
        path_cut_name(dir);
    return dir;
}

// Joins with one separator between the parts: "a/" and "/b" give "a/b". An empty dir also receives
// the separator, so the result starts at the root. On overflow dir is emptied, not restored.
char *path_cat(char *dir, size_t size, const char *name)
{
    if (dir == NULL || size == 0 || name == NULL)
        return NULL;
    if (!path_has_tail_sep(dir) && str_safecat(dir, size, "/") != 0)
        return NULL;
    while (is_sep(*name))
        name++;
    if (str_safecat(dir, size, name) != 0)
        return NULL;
    return dir;
}

char *path_join(char *out, size_t size, const char *dir, const char *name)
{
    if (out == NULL || size == 0 || str_safecopy(out, size, dir ? dir : "") != 0)
        return NULL;
    return path_cat(out, size, name);
}

// Returns out in every case, so callers must look at the text: it is empty when the name does not
// fit or unescapes to nothing. An empty ename gives dir alone.
char *path_build_unescape_name(char *out, size_t size, const char *dir, const char *ename)
{
    if (out == NULL || size == 0 || dir == NULL || ename == NULL)
        return out;
    str_safecopy(out, size, dir);
    // An empty out after a non-empty dir means that the copy overflowed.
    if ((dir[0] && out[0] == '\0') || ename[0] == '\0')
        return out;
    char name[PATH_BUF_SIZE];
    str_unescape_cstr_buf(ename, name, sizeof(name), NULL);
    if (name[0] == '\0') {
        out[0] = '\0';
        return out;
    }
    const char *n = name;
    while (is_sep(*n))
        n++;
    size_t len = strlen(out);
    bool need_sep = !path_has_tail_sep(out);
    // Covers both strcat calls below. name is counted with the leading separators that n skips, so
    // the sum is never less than what gets written: "/a" and "b" need 2 + 1 + 1 + 1 = 5 bytes.
    if (len + (need_sep ? 1 : 0) + strlen(name) + 1 > size) {
        log_err("pal", "path=[%s] escape_name=[%s] error: too long!!", dir, ename);
        pl_dump_stack();
        out[0] = '\0';
        return out;
    }
    if (need_sep)
        strcat(out, "/");
    strcat(out, n);
    return out;
}

int path_count_seps(const char *path)
{
    int n = 0;
    for (const char *c = path; c && *c; c++)
        n += is_sep(*c);
    return n;
}

// Replaces the first character of path with the home directory, taken from HOME or, when that is
// unset or empty, from the user's password entry. With HOME=/home/u, "~/x" gives "/home/u/x". The
// first character is not checked here; path_get_full tests for '~' before calling.
char *path_expand_home(const char *path, char *out, size_t size)
{
    if (path == NULL || out == NULL || size == 0)
        return NULL;
    std::string home;
    const char *h = getenv("HOME");
    if (h && *h) {
        home = h;
    } else {
        struct passwd pw, *res = NULL;
        // pw's strings point into this buffer, so the directory is copied to home before the block
        // ends.
        std::vector<char> buf(16384);
#ifdef VZ_STATIC
        if (os_passwd_from_file("/etc/passwd", NULL, getuid(), &pw, buf.data(), buf.size()) == 0)
            res = &pw;
#else
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0)
            res = NULL;
#endif
        if (res && pw.pw_dir)
            home = pw.pw_dir;
    }
    if (str_safecopy(out, size, home.c_str()) != 0 ||
        str_safecat(out, size, path[0] ? path + 1 : path) != 0)
        return NULL;
    return out;
}

// Resolves "." and ".." by text alone, without following links. The stack holds the output offset
// where each kept name starts, and ".." moves pos back to the latest one. For "/a/b/../c", b
// starts at offset 3, ".." returns there and c overwrites it, giving "/a/c". out must not overlap
// path, because it is cleared before the walk.
char *path_resolve_dots(char *out, size_t size, const char *path)
{
    if (out == NULL || size == 0 || path == NULL)
        return NULL;
    std::vector<size_t> stack;
    size_t pos = 0;
    bool abs = path[0] == '/';
    auto put = [&](const char *s, size_t n) {
        // The extra byte is kept free for the terminator.
        if (pos + n + 1 > size)
            return false;
        memcpy(out + pos, s, n);
        pos += n;
        return true;
    };
    out[0] = '\0';
    if (abs && !put("/", 1))
        return NULL;
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        size_t n = strcspn(p, "/");
        bool slash = p[n] == '/';
        if (n == 1 && p[0] == '.') {
            // dropped
        } else if (n == 2 && p[0] == '.' && p[1] == '.') {
            if (!stack.empty()) {
                pos = stack.back();
                stack.pop_back();
            } else if (!abs && !put("../", 3)) {
                out[0] = '\0';
                return NULL;
            }
        } else {
            if (stack.size() + 1 >= size) {
                out[pos] = '\0';
                return NULL;
            }
            stack.push_back(pos);
            if (!put(p, n) || (slash && !put("/", 1))) {
                out[0] = '\0';
                return NULL;
            }
        }
        p += n;
    }
    out[pos] = '\0';
    // Only a relative path can end up empty, as "a/.." does; it becomes "./", which takes 3 bytes.
    if (pos == 0) {
        if (size < 3)
            return NULL;
        strcpy(out, "./");
    }
    return out;
}

// Leaves an absolute path where it is, expands '~', and puts any other path behind base or the
// working directory. A relative base is not completed, so the result is then relative too. out is
// cleared before path is read, so they must not share a buffer.
char *path_get_full(int posix, const char *path, const char *base, char *out, size_t size)
{
    if (path == NULL || out == NULL || size == 0)
        return NULL;
    out[0] = '\0';
    std::string full;
    if (path_is_absolute(path)) {
        full = path;
    } else if (path[0] == '~') {
        char tmp[PATH_BUF_SIZE];
        if (path_expand_home(path, tmp, sizeof(tmp)) == NULL)
            return NULL;
        full = tmp;
    } else {
        std::string dir;
        if (base) {
            dir = base;
        } else {
            char cwd[PATH_BUF_SIZE];
            if (getcwd(cwd, sizeof(cwd)) == NULL)
                return NULL;
            dir = cwd;
        }
        if (dir.empty())
            dir.assign(1, '/');
        const char *n = path;
        while (is_sep(*n))
            n++;
        full = dir;
        if (!is_sep(full.back()))
            full += '/';
        full += n;
    }
    full.resize(full.size() + 2, '\0');  // room for the posix drive form
    char *f = full.data();
    if (posix) {
        if (path_to_posix(f, full.size()) == NULL)
            return NULL;
    } else {
        path_normalize(f);
        // The drive is written first and only the rest is resolved, so ".." cannot remove it:
        // "C:\a\..\b" gives "C:/b".
        if (is_letter(f[0]) && f[1] == ':') {
            if (size < 3)
                return NULL;
            out[0] = f[0];
            out[1] = ':';
            if (path_resolve_dots(out + 2, size - 2, f + 2) == NULL) {
                out[0] = '\0';
                return NULL;
            }
            return out;
        }
    }
    return path_resolve_dots(out, size, f);
}

char *path_get_full_native(const char *path, const char *base, char *out, size_t size)
{
    return path_get_full(0, path, base, out, size);
}

char *path_get_full_posix(const char *path, const char *base, char *out, size_t size)
{
    return path_get_full(1, path, base, out, size);
}

char *path_realpath(const char *path, char *out, size_t size)
{
    if (path == NULL || out == NULL || size == 0)
        return NULL;
    // With a NULL buffer realpath allocates the result, which is freed here after the copy. It
    // fails for a path that does not exist.
    char *r = realpath(path, NULL);
    if (r == NULL)
        return NULL;
    int rc = str_safecopy(out, size, r);
    free(r);
    return rc == 0 ? out : NULL;
}

// Puts a GUID in place of the extension, with no dot between them. Only the name is made; no file
// is created.
char *path_tmp_name(const char *path, char *buf, size_t size)
{
    if (path == NULL || buf == NULL || size == 0 || str_safecopy(buf, size, path) != 0)
        return NULL;
    path_cut_ext(buf);
    // fresh random bytes: two temporary files made within one second must
    // not share a name
    uint8_t g[PL_GUID_LEN];
    if (getrandom(g, sizeof(g), 0) != (ssize_t)sizeof(g))
        guid_get_buf(g, sizeof(g));
    char gs[PL_GUID_MAX_STR];
    guid_fmt_str(g, gs, sizeof(gs));
    if (str_safecat(buf, size, gs) != 0)
        return NULL;
    return buf;
}
