/*
 * Gives one interface to configuration stores whose formats are implemented by conf_ops backends.
 * Opening registers the ini backend on first use, picks a backend from g_conf_ops by probing the
 * name or by type id, and wraps its handle together with its ops in a conf_handle. The dispatchers
 * pass each call to that backend, and the typed, path, array and whole-file calls are built on the
 * dispatchers. conf_file_check stands apart: it judges a file's owner and mode, and the load calls
 * do not run it. Edits are written out by conf_save, which of the calls here only conf_file_merge
 * makes itself.
 */
#include "libconf/conf.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libconf/ini/ini_conf.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"

// Searched in slot order with empty slots skipped, so an earlier backend wins over a later one
// that would accept the same name.
static const conf_ops *g_conf_ops[CONF_OPS_MAX];
static bool g_conf_registered;

// The first open happens during start-up, before any other thread runs.
static void conf_register(void)
{
    if (g_conf_registered) return;
    // Without this flag each open would put the ini backend into one more free slot.
    g_conf_registered = true;
    for (auto &slot : g_conf_ops) {
        if (!slot) {
            slot = ini_conf_get_ops();
            break;
        }
    }
}

static conf_handle *conf_make(uintptr_t h, const conf_ops *ops)
{
    auto *c = static_cast<conf_handle *>(safe_calloc(1, sizeof(conf_handle)));
    c->h = h;
    c->ops = ops;
    return c;
}

static conf_handle *conf_open_imp(const char *name, int create)
{
    PL_CHK_ASSERT_TAG("conf", name != NULL, nullptr);
    conf_register();
    for (const conf_ops *ops : g_conf_ops) {
        if (!ops || !ops->probe || ops->probe(name) != 0) continue;
        // The first backend whose probe returns 0 decides alone: if its open then fails, no later
        // backend is tried and the result is null. A handle of 0 means failure.
        uintptr_t h = ops->open ? ops->open(name, create) : 0;
        return h ? conf_make(h, ops) : nullptr;
    }
    return nullptr;
}

// ---- checks before a file is read ----

static bool conf_owner_ok(uid_t uid) { return uid == 0 || uid == geteuid(); }

// One folder above the file: a trusted owner, and nobody else may write it
// unless it is sticky (like /tmp) and not the one that holds the file.
static bool conf_folder_ok(const std::string &dir, bool nearest, std::string &why)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        why = "cannot examine folder [" + dir + "]: " + strerror(errno);
        return false;
    }
    char mode[16];
    // The mask leaves out the sticky bit, so a folder of mode 1777 is reported as 777.
    snprintf(mode, sizeof mode, "%03o", (unsigned)(st.st_mode & 0777));
    if (!conf_owner_ok(st.st_uid)) {
        why = "folder [" + dir + "] belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // Sticky keeps other users from renaming or removing entries they do not own, but not from
    // adding new ones. With /tmp at mode 1777, /tmp/app/x.conf passes at /tmp provided /tmp/app is
    // itself in order, while /tmp/x.conf is refused because /tmp holds the file.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (nearest || !(st.st_mode & S_ISVTX))) {
        why = "folder [" + dir + "] can be written by other users (mode " + mode + ")";
        return false;
    }
    return true;
}

static bool conf_folders_ok(const char *path, std::string &why)
{
    char real[PATH_MAX];
    // Links are resolved first, so the walk climbs through the folders that really hold the file.
    if (!realpath(path, real)) {
        why = std::string("cannot resolve the path: ") + strerror(errno);
        return false;
    }
    std::string p = real;
    for (bool nearest = true; p.size() > 1; nearest = false) {
        size_t cut = p.rfind('/');
        // For /etc/app/x.conf this yields /etc/app, /etc and then "/", whose length of 1 ends the
        // loop. Without the special case the last step would give an empty path, and stat would
        // fail on it.
        p = cut == 0 ? "/" : p.substr(0, cut);
        if (!conf_folder_ok(p, nearest, why))
            return false;
    }
    return true;
}

// Returns 0 when the file passes, 1 when it does not exist and -1 when it is refused. why is
// written only on refusal, cut to why_size, and may be null.
int conf_file_check(const char *path, uint32_t flags, char *why, size_t why_size)
{
    std::string reason;
    auto refuse = [&](const std::string &r) {
        if (why && why_size)
            str_safecopy_trunc(why, why_size, r.c_str());
        return -1;
    };
    if (!path || !*path)
        return refuse("no path");
    struct stat st;
    // Only ENOENT counts as a missing file. Other errors, such as a folder that may not be
    // searched, are refusals, so that a caller does not take an unreadable file for an absent one.
    if (stat(path, &st) != 0)
        return errno == ENOENT ? 1 : refuse(std::string("cannot examine it: ") + strerror(errno));
    char mode[16];
    snprintf(mode, sizeof mode, "%03o", (unsigned)(st.st_mode & 0777));
    if (!S_ISREG(st.st_mode))
        return refuse("not a regular file");
    if (!conf_owner_ok(st.st_uid))
        return refuse("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return refuse(std::string("can be written by other users (mode ") + mode + ")");
    // Mode 0644 passes without CONF_CHECK_SECRET and is refused with it; 0600 passes both ways.
    if ((flags & CONF_CHECK_SECRET) && (st.st_mode & (S_IRGRP | S_IROTH)))
        return refuse(std::string("holds passwords and can be read by other users (mode ") + mode + ")");
    if ((flags & CONF_CHECK_FOLDERS) && !conf_folders_ok(path, reason))
        return refuse(reason);
    return 0;
}

conf_handle *conf_load(const char *name)
{
    return conf_open_imp(name, 0);
}

conf_handle *conf_create_load(const char *name)
{
    return conf_open_imp(name, 1);
}

conf_handle *conf_load_str(const char *text, int type_id)
{
    PL_CHK_ASSERT_TAG("conf", text != NULL, nullptr);
    conf_register();
    for (const conf_ops *ops : g_conf_ops) {
        // Bare text has no name to probe, so the caller names the format by its type id.
        if (!ops || ops->type_id != type_id) continue;
        uintptr_t h = ops->open_str ? ops->open_str(text) : 0;
        return h ? conf_make(h, ops) : nullptr;
    }
    return nullptr;
}

void conf_close(conf_handle *c)
{
    if (!c) return;
    // The backend handle is closed first, while c still holds it. A null c is accepted, so cleanup
    // code can call this without a test.
    if (c->ops && c->ops->close) c->ops->close(c->h);
    os_free(c);
}

// ---- dispatchers ----

const char *conf_get_str(conf_handle *c, const char *section, const char *key, const char *def)
{
    // The dispatchers check only the conf_handle. The ops entries they call are not tested for
    // null, unlike probe, open, open_str and close, so a backend must supply each of them.
    PL_CHK_ASSERT_TAG("conf", c != NULL, def);
    return c->ops->get(c->h, section, key, def);
}

int conf_set_str(conf_handle *c, const char *section, const char *key, const char *val)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->set(c->h, section, key, val);
}

str_vector *conf_get_sections(conf_handle *c)
{
    // The caller owns the returned vector and releases it with str_vector_free; the same holds for
    // conf_get_keys.
    PL_CHK_ASSERT_TAG("conf", c != NULL, nullptr);
    return c->ops->get_sections(c->h);
}

str_vector *conf_get_keys(conf_handle *c, const char *section)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, nullptr);
    return c->ops->get_keys(c->h, section);
}

int conf_del_section(conf_handle *c, const char *section)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->del_section(c->h, section);
}

int conf_del_key(conf_handle *c, const char *section, const char *key)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->del_key(c->h, section, key);
}

int conf_rename_section(conf_handle *c, const char *old_name, const char *new_name)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->rename_section(c->h, old_name, new_name);
}

int conf_rename_key(conf_handle *c, const char *section, const char *old_key, const char *new_key)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->rename_key(c->h, section, old_key, new_key);
}

int conf_dump(conf_handle *c)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->dump(c->h);
}

int conf_save(conf_handle *c)
{
    PL_CHK_ASSERT_TAG("conf", c != NULL, -1);
    return c->ops->save(c->h);
}

// ---- derived calls ----

str_vector *conf_get_sections_match(conf_handle *c, const char *pattern)
{
    str_vector *v = conf_get_sections(c);
    // A null pattern keeps all sections.
    if (!v || !pattern) return v;
    for (int i = 0; i < v->count;) {
        if (pl_glob_match_list(v->items[i], pattern)) {
            i++;
        } else {
            // The name is copied because the item belongs to the vector that is being changed. i
            // stays put, since the next item moves into this slot.
            std::string name = v->items[i];
            str_vector_del(v, name.c_str());
        }
    }
    return v;
}

static const char *conf_get_raw(conf_handle *c, const char *section, const char *key)
{
    // The marker is passed as the default, so getting it back means that the key is missing. It is
    // compared by content, so a stored value with the same text reads as missing too.
    const char *v = conf_get_str(c, section, key, CONF_NOT_EXIST_VAL);
    return (!v || strcmp(v, CONF_NOT_EXIST_VAL) == 0) ? nullptr : v;
}

int conf_get_int(conf_handle *c, const char *section, const char *key, int def)
{
    const char *v = conf_get_raw(c, section, key);
    // def stands in for a missing key only; a value that is present goes to str_atoi even if it is
    // not a number.
    return v ? str_atoi(v) : def;
}

uint64_t conf_get_size(conf_handle *c, const char *section, const char *key, uint64_t def)
{
    const char *v = conf_get_raw(c, section, key);
    return v ? str_parse_size(v) : def;
}

int conf_set_int(conf_handle *c, const char *section, const char *key, int val)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", val);
    return conf_set_str(c, section, key, buf);
}

// Section and key of a path; false when it holds no separator.
static bool conf_split_path(const char *path, std::string &section, const char **key)
{
    if (!path) return false;
    // A tab is preferred so that a section name may contain colons: "a:b", tab, "k" gives section
    // "a:b" and key "k", while "net:port" gives "net" and "port". The key points into path and
    // lives only as long as path does.
    const char *sep = strchr(path, '\t');
    if (!sep) sep = strchr(path, ':');
    if (!sep) return false;
    section.assign(path, static_cast<size_t>(sep - path));
    *key = sep + 1;
    return true;
}

const char *conf_get_path_str(conf_handle *c, const char *path, const char *def)
{
    std::string sec;
    const char *key;
    // key is set only when the split succeeds, so it must not be used before this test.
    if (!conf_split_path(path, sec, &key)) return def;
    return conf_get_str(c, sec.c_str(), key, def);
}

int conf_get_path_int(conf_handle *c, const char *path, int def)
{
    std::string sec;
    const char *key;
    if (!conf_split_path(path, sec, &key)) return def;
    return conf_get_int(c, sec.c_str(), key, def);
}

uint64_t conf_get_path_size(conf_handle *c, const char *path, uint64_t def)
{
    std::string sec;
    const char *key;
    if (!conf_split_path(path, sec, &key)) return def;
    return conf_get_size(c, sec.c_str(), key, def);
}

int conf_set_path_str(conf_handle *c, const char *path, const char *val)
{
    std::string sec;
    const char *key;
    if (!conf_split_path(path, sec, &key)) return -1;
    return conf_set_str(c, sec.c_str(), key, val);
}

int conf_set_path_int(conf_handle *c, const char *path, int val)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", val);
    return conf_set_path_str(c, path, buf);
}

int conf_section_exists(conf_handle *c, const char *section)
{
    str_vector *v = section ? conf_get_sections(c) : nullptr;
    int r = v && str_vector_find(v, section) >= 0;
    str_vector_free(v);
    return r;
}

int conf_key_exists(conf_handle *c, const char *section, const char *key)
{
    // Looks in the list of keys and not at the value, so a key with an empty value exists as well.
    str_vector *v = key ? conf_get_keys(c, section) : nullptr;
    int r = v && str_vector_find(v, key) >= 0;
    str_vector_free(v);
    return r;
}

static bool all_digits(const char *s)
{
    // Without this test an empty key would pass as a number. "007" counts as one, "-1" does not.
    if (!*s) return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9') return false;
    return true;
}

str_vector *conf_get_array(conf_handle *c, const char *section)
{
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return nullptr;
    str_vector *v = str_vector_new(STR_VECTOR_F_OWN);
    // Values come in the order of the key list, not sorted by number, and keys that are not
    // numbers are left out.
    for (int i = 0; v && i < keys->count; i++) {
        if (!all_digits(keys->items[i])) continue;
        const char *val = conf_get_str(c, section, keys->items[i], "");
        if (str_vector_push_back(v, val ? val : "") != 0) {
            str_vector_free(v);
            // A partial list is dropped whole: conf_array_add and conf_array_del write the list
            // back, and the values missing from it would be deleted.
            v = nullptr;
        }
    }
    str_vector_free(keys);
    return v;
}

// Writes the values as keys 0..n-1 and removes every other numbered key,
// so no removed or moved value is left behind under an old number.
static int conf_array_write(conf_handle *c, const char *section, const str_vector *vals)
{
    char num[4096];
    // Writing comes before deleting. With 0=a, 1=b, 2=c and b removed, this sets 0=a and 1=c, and
    // the loop below then deletes key 2.
    for (int i = 0; i < vals->count; i++) {
        snprintf(num, sizeof(num), "%d", i);
        if (conf_set_str(c, section, num, vals->items[i]) != 0) return -1;
    }
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return -1;
    int r = 0;
    for (int i = 0; i < keys->count; i++) {
        const char *k = keys->items[i];
        if (!all_digits(k)) continue;
        // "0" and "10" are spelled as the loop above writes them, "01" is not. It would survive
        // beside "1" as a second copy, so it is deleted whatever its number.
        bool canon = k[0] != '0' || k[1] == '\0';
        // An int index has at most 10 digits, so a longer key cannot be one just written, and
        // strtoll cannot overflow on what is left.
        if (canon && strlen(k) <= 10) {
            long long n = strtoll(k, nullptr, 10);
            if (n < vals->count) continue;
        }
        if (conf_del_key(c, section, k) != 0) r = -1;
    }
    str_vector_free(keys);
    return r;
}

int conf_array_add(conf_handle *c, const char *section, const char *val)
{
    if (!val) return -1;
    str_vector *a = conf_get_array(c, section);
    if (!a) return -1;
    int r = 0;
    // A value already in the array is not added again and counts as success, with nothing written.
    if (str_vector_find(a, val) < 0) {
        r = str_vector_push_back(a, val) == 0 ? conf_array_write(c, section, a) : -1;
    }
    str_vector_free(a);
    return r;
}

int conf_array_del(conf_handle *c, const char *section, const char *val)
{
    if (!val) return -1;
    str_vector *a = conf_get_array(c, section);
    if (!a) return -1;
    int r = 0;
    // If the value is not found, the section stays untouched and the result is still 0.
    if (str_vector_del(a, val) == 0) r = conf_array_write(c, section, a);
    str_vector_free(a);
    return r;
}

int conf_array_clear(conf_handle *c, const char *section)
{
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return -1;
    int r = 0;
    for (int i = 0; i < keys->count; i++) {
        // Keys that are not numbers stay, and a failed deletion does not stop the rest.
        if (all_digits(keys->items[i]) && conf_del_key(c, section, keys->items[i]) != 0) r = -1;
    }
    str_vector_free(keys);
    return r;
}

str_map *conf_get_section_map(conf_handle *c, const char *section)
{
    str_vector *keys = conf_get_keys(c, section);
    if (!keys) return nullptr;
    str_map *m = str_map_new(353);
    for (int i = 0; m && i < keys->count; i++) {
        const char *v = conf_get_str(c, section, keys->items[i], "");
        if (str_map_add(m, keys->items[i], v ? v : "") < 0) {
            str_map_free(m);
            // A null m also ends the loop, so the caller gets a full map or none.
            m = nullptr;
        }
    }
    str_vector_free(keys);
    return m;
}

// ---- whole-file conveniences ----

char *conf_file_get_str(const char *file, const char *path, const char *def, char *out, size_t size)
{
    PL_CHK_ASSERT_TAG("conf", out != NULL && size > 0, out);
    conf_handle *c = file ? conf_load(file) : nullptr;
    const char *v = c ? conf_get_path_str(c, path, def) : def;
    // The copy is made while the handle is open, so the result does not depend on the value
    // outliving conf_close. A null default becomes an empty string.
    str_safecopy(out, size, v ? v : "");
    conf_close(c);
    return out;
}

int conf_file_get_int(const char *file, const char *path, int def)
{
    conf_handle *c = file ? conf_load(file) : nullptr;
    if (!c) return def;
    int r = conf_get_path_int(c, path, def);
    conf_close(c);
    return r;
}

int conf_file_merge(const char *file_a, const char *file_b)
{
    conf_handle *a = file_a ? conf_load(file_a) : nullptr;
    conf_handle *b = file_b ? conf_load(file_b) : nullptr;
    str_vector *secs = a && b ? conf_get_sections(a) : nullptr;
    // Both files must open; a missing one is an error, not an empty set of values.
    int r = secs ? 0 : -1;
    int changed = 0;
    for (int i = 0; secs && r == 0 && i < secs->count; i++) {
        const char *sec = secs->items[i];
        str_vector *keys = conf_get_keys(a, sec);
        if (!keys) {
            r = -1;
            break;
        }
        for (int j = 0; j < keys->count; j++) {
            // Only keys found in both files change. If a has port=1 and host=x and b has port=2
            // and user=y, a ends with port=2 and host=x, and user is not added.
            if (!conf_key_exists(b, sec, keys->items[j])) continue;
            const char *v = conf_get_str(b, sec, keys->items[j], "");
            if (conf_set_str(a, sec, keys->items[j], v ? v : "") != 0) {
                r = -1;
                // Leaves only the inner loop so that keys is still freed; r then ends the outer
                // loop and keeps conf_save from running.
                break;
            }
            // Counts values set, even to the same text. With no common key it stays 0 and file_a
            // is not saved.
            changed++;
        }
        str_vector_free(keys);
    }
    // A failed save must not pass for a merge.
    if (r == 0 && changed && conf_save(a) != 0) r = -1;
    str_vector_free(secs);
    conf_close(a);
    conf_close(b);
    return r;
}
