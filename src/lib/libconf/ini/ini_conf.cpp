#include "libconf/ini/ini_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/hash/hash_nc.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/regex/pl_wildcard.h"
#include "libpal/string/dstr.h"
#include "libpal/string/url_parser.h"
#include "libpal/vfile/vfile.h"

#define INI_LINE_SIZE 1024
// Characters a line may hold before its LF and still load.
#define INI_LINE_MAX (INI_LINE_SIZE - 2)
#define INI_PROBE_LIST "*.ini|*.vzi|*.inf|*.cfg|*.dat"

// ---- dictionary ----

uint32_t dictionary_hash(const char *key) { return hash_oaat(key, strlen(key)); }

// ---- slot index ----

constexpr size_t k_dict_removed = SIZE_MAX;
constexpr size_t k_dict_index_min = 256;

// Builds the index anew for every slot in use; without memory there is no
// index and the slots are searched one by one.
static void dict_index_rebuild(dictionary *d)
{
    os_free(d->index);
    d->index = nullptr;
    d->index_size = d->index_used = 0;
    size_t cells = k_dict_index_min;
    while (cells < 4 * (d->n + 1)) cells *= 2;
    auto *ix = static_cast<size_t *>(os_calloc(cells, sizeof(size_t)));
    if (!ix) return;
    for (size_t i = 0; i < d->end; i++) {
        if (!d->key[i]) continue;
        size_t at = d->hash[i] & (cells - 1);
        while (ix[at]) at = (at + 1) & (cells - 1);
        ix[at] = i + 1;
    }
    d->index = ix;
    d->index_size = cells;
    d->index_used = d->n;
}

// The cell that holds the key, or nullptr.
static size_t *dict_index_cell(const dictionary *d, const char *key, uint32_t h)
{
    size_t mask = d->index_size - 1;
    for (size_t at = h & mask, tries = 0; tries < d->index_size; at = (at + 1) & mask, tries++) {
        size_t v = d->index[at];
        if (v == 0) return nullptr;
        if (v != k_dict_removed && d->hash[v - 1] == h && strcmp(d->key[v - 1], key) == 0) return &d->index[at];
    }
    return nullptr;
}

static void dict_index_add(dictionary *d, size_t slot)
{
    if (!d->index || 2 * (d->index_used + 1) > d->index_size) {
        dict_index_rebuild(d);  // (takes the new slot too)
        return;
    }
    size_t mask = d->index_size - 1;
    size_t at = d->hash[slot] & mask;
    while (d->index[at] != 0 && d->index[at] != k_dict_removed) at = (at + 1) & mask;
    if (d->index[at] == 0) d->index_used++;
    d->index[at] = slot + 1;
}

static void dict_index_del(dictionary *d, size_t slot)
{
    if (!d->index) return;
    size_t *cell = dict_index_cell(d, d->key[slot], d->hash[slot]);
    if (cell) *cell = k_dict_removed;
}

dictionary *dictionary_new(size_t size)
{
    if (size < DICT_MIN_SIZE) size = DICT_MIN_SIZE;
    auto *d = static_cast<dictionary *>(os_zalloc(sizeof(dictionary)));
    if (!d) return nullptr;
    d->size = size;
    d->val = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->key = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->comment = static_cast<char **>(os_calloc(size, sizeof(char *)));
    d->hash = static_cast<uint32_t *>(os_calloc(size, sizeof(uint32_t)));
    if (!d->val || !d->key || !d->comment || !d->hash) {
        dictionary_free(d);
        return nullptr;
    }
    return d;
}

void dictionary_free(dictionary *d)
{
    if (!d) return;
    for (size_t i = 0; i < d->size; i++) {
        if (d->key) os_free(d->key[i]);
        if (d->val) os_free(d->val[i]);
        if (d->comment) os_free(d->comment[i]);
    }
    os_free(d->key);
    os_free(d->val);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->tail_comment);
    os_free(d->index);
    os_free(d);
}

static int dict_grow(dictionary *d)
{
    size_t ns = d->size * 2;
    auto **v = static_cast<char **>(os_realloc_zero(d->val, d->size * sizeof(char *), ns * sizeof(char *)));
    if (!v) return -1;
    d->val = v;
    auto **k = static_cast<char **>(os_realloc_zero(d->key, d->size * sizeof(char *), ns * sizeof(char *)));
    if (!k) return -1;
    d->key = k;
    auto **c = static_cast<char **>(os_realloc_zero(d->comment, d->size * sizeof(char *), ns * sizeof(char *)));
    if (!c) return -1;
    d->comment = c;
    auto *h = static_cast<uint32_t *>(os_realloc_zero(d->hash, d->size * sizeof(uint32_t), ns * sizeof(uint32_t)));
    if (!h) return -1;
    d->hash = h;
    d->size = ns;
    return 0;
}

// Moves the entries to the front, keeping their order.
static void dict_compact(dictionary *d)
{
    size_t j = 0;
    for (size_t i = 0; i < d->size; i++) {
        if (!d->key[i]) continue;
        if (i != j) {
            d->key[j] = d->key[i];
            d->val[j] = d->val[i];
            d->comment[j] = d->comment[i];
            d->hash[j] = d->hash[i];
            d->key[i] = d->val[i] = d->comment[i] = nullptr;
            d->hash[i] = 0;
        }
        j++;
    }
    d->end = j;
    dict_index_rebuild(d);
}

long dictionary_find(const dictionary *d, const char *key)
{
    if (!d || !key) return -1;
    uint32_t h = dictionary_hash(key);
    if (d->index) {
        const size_t *cell = dict_index_cell(d, key, h);
        return cell ? static_cast<long>(*cell - 1) : -1;
    }
    for (size_t i = 0; i < d->end; i++) {
        if (d->key[i] && d->hash[i] == h && strcmp(d->key[i], key) == 0) return static_cast<long>(i);
    }
    return -1;
}

static int dup_or_null(const char *s, char **out)
{
    *out = nullptr;
    if (!s) return 0;
    *out = os_strdup(s);
    return *out ? 0 : -1;
}

int dictionary_put(dictionary *d, const char *key, const char *val, const char *comment)
{
    if (!d || !key) return -1;
    long i = dictionary_find(d, key);
    if (i >= 0) {
        char *nv;
        if (dup_or_null(val, &nv) != 0) return -1;
        os_free(d->val[i]);
        d->val[i] = nv;
        return 0;
    }
    // New entries go behind every existing one: slot order is the order
    // of sections, keys and array items in the file.
    size_t slot = d->end;
    if (slot == d->size) {
        if (d->n < d->size)
            dict_compact(d);
        else if (dict_grow(d) != 0)
            return -1;
        slot = d->n;
    }
    char *nk = os_strdup(key), *nv = nullptr, *nc = nullptr;
    if (!nk || dup_or_null(val, &nv) != 0 || dup_or_null(comment, &nc) != 0) {
        os_free(nk);
        os_free(nv);
        return -1;
    }
    d->key[slot] = nk;
    d->val[slot] = nv;
    d->comment[slot] = nc;
    d->hash[slot] = dictionary_hash(key);
    d->n++;
    d->end = slot + 1;
    dict_index_add(d, slot);
    return 0;
}

const char *dictionary_get(const dictionary *d, const char *key, const char *def)
{
    long i = dictionary_find(d, key);
    return i >= 0 ? d->val[i] : def;
}

const char *dictionary_get_comment(const dictionary *d, const char *key)
{
    long i = dictionary_find(d, key);
    return i >= 0 ? d->comment[i] : nullptr;
}

static void dict_free_slot(dictionary *d, size_t i)
{
    dict_index_del(d, i);
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = d->val[i] = d->comment[i] = nullptr;
    d->hash[i] = 0;
    d->n--;
    while (d->end > 0 && !d->key[d->end - 1]) d->end--;
}

int dictionary_del(dictionary *d, const char *key)
{
    long i = dictionary_find(d, key);
    if (i < 0) return -1;
    dict_free_slot(d, static_cast<size_t>(i));
    return 0;
}

// The entry itself or one of its keys.
static bool in_section(const char *key, std::string_view sec)
{
    size_t n = strlen(key);
    if (n < sec.size() || memcmp(key, sec.data(), sec.size()) != 0) return false;
    return key[sec.size()] == '\0' || key[sec.size()] == '\t';
}

int dictionary_del_section(dictionary *d, const char *section)
{
    if (!d || !section) return -2;
    int found = 0;
    for (size_t i = 0; i < d->size; i++) {
        if (d->key[i] && in_section(d->key[i], section)) {
            dict_free_slot(d, i);
            found = 1;
        }
    }
    return found ? 0 : -2;
}

int dictionary_secrename(dictionary *d, const char *old_name, const char *new_name)
{
    if (!d || !old_name || !new_name) return -2;
    if (dictionary_find(d, new_name) >= 0) {
        log_err("conf", "nsec=%s exist error\n", new_name);
        return -1;
    }
    // Build every new key first so that a failed allocation changes nothing.
    size_t ol = strlen(old_name);
    size_t cnt = 0;
    for (size_t i = 0; i < d->size; i++)
        if (d->key[i] && in_section(d->key[i], old_name)) cnt++;
    if (cnt == 0) return -2;
    auto **nk = static_cast<char **>(os_calloc(cnt, sizeof(char *)));
    if (!nk) return -1;
    size_t j = 0;
    for (size_t i = 0; i < d->size && j < cnt; i++) {
        if (!d->key[i] || !in_section(d->key[i], old_name)) continue;
        if (os_asprintf(&nk[j], "%s%s", new_name, d->key[i] + ol) < 0) nk[j] = nullptr;
        if (!nk[j]) {
            for (size_t k = 0; k < j; k++) os_free(nk[k]);
            os_free(nk);
            return -1;
        }
        j++;
    }
    j = 0;
    for (size_t i = 0; i < d->size && j < cnt; i++) {
        if (!d->key[i] || !in_section(d->key[i], old_name)) continue;
        os_free(d->key[i]);
        d->key[i] = nk[j++];
        d->hash[i] = dictionary_hash(d->key[i]);
    }
    os_free(nk);
    dict_index_rebuild(d);
    return 0;
}

// A value as the printing functions show it: secrets as "_".
static const char *dictionary_shown_value(const char *key, const char *val)
{
    if (!val) return "UNDEF";
    const char *tab = strchr(key, '\t');
    return url_query_key_is_secret(tab ? tab + 1 : key) ? "_" : val;
}

void dictionary_print(const dictionary *d, FILE *out)
{
    if (!d || !out) return;
    if (d->n == 0) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (size_t i = 0; i < d->size; i++) {
        if (d->key[i]) fprintf(out, "%20s\t[%s]\n", d->key[i], dictionary_shown_value(d->key[i], d->val[i]));
    }
}

// ---- parser ----

static int ini_err_default(const char *msg)
{
    return fprintf(stderr, "%s", msg);
}

static iniparser_err_hook g_err_hook = ini_err_default;
static iniparser_dat_hook g_dat_hook = nullptr;

void iniparser_set_err_hook(iniparser_err_hook hook)
{
    g_err_hook = hook ? hook : ini_err_default;
}

void iniparser_set_dat_hook(iniparser_dat_hook hook)
{
    g_dat_hook = hook;
}

static bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// One key line: key up to "=", then a double-quoted, a single-quoted or a
// bare value (cut at ";" or "#"). false when the line is no key line.
static bool ini_parse_kv(std::string_view line, std::string &key, std::string &val)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    key = std::string(trim(line.substr(0, eq)));
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
    for (char q : {'"', '\''}) {
        if (!rest.empty() && rest.front() == q) {
            size_t end = rest.find(q, 1);
            if (end != std::string_view::npos && end > 1) {
                val = std::string(rest.substr(1, end - 1));
                return true;
            }
        }
    }
    if (!rest.empty() && rest.front() != ';' && rest.front() != '#') {
        std::string_view v = trim(rest.substr(0, rest.find_first_of(";#")));
        val = (v == "\"\"" || v == "''") ? std::string() : std::string(v);
        return true;
    }
    val.clear();
    return true;
}

namespace {
struct dstr_guard {
    dstr *d;
    ~dstr_guard() { dstr_free(d); }
};
}  // namespace

// Takes one line (trailing white space removed) into the dictionary.
// 0, or -1 when an insert failed.
static int ini_take_line(dictionary *d, dstr *pending, std::string &section, const char *line, int lineno)
{
    std::string_view t = trim(line);
    if (t.empty()) return dstr_append_chr(pending, '\n');
    if (t.front() == '#' || t.front() == ';') {
        if (dstr_append(pending, line) != 0 || dstr_append_chr(pending, '\n') != 0) return -1;
        return 0;
    }
    int r;
    bool again;
    std::string key, val;
    std::string_view name;
    if (t.front() == '[' && t.back() == ']') {
        name = t.substr(1);
        name = trim(name.substr(0, name.find(']')));
    }
    // a TAB is what parts section and key in an entry: no section name
    // holds one
    if (t.front() == '[' && t.back() == ']' && name.find('\t') == std::string_view::npos) {
        section = std::string(name);
        again = dictionary_find(d, section.c_str()) >= 0;
        r = dictionary_put(d, section.c_str(), nullptr, dstr_get(pending));
    } else if (ini_parse_kv(t, key, val)) {
        std::string full = section + '\t' + key;
        again = dictionary_find(d, full.c_str()) >= 0;
        r = dictionary_put(d, full.c_str(), val.c_str(), dstr_get(pending));
    } else {
        // Only the number: a mistyped "password hunter2" must not reach the
        // log. The line stays with the comments, so a save keeps it.
        log_dbg("conf", "syntax error in (%d)\n", lineno);
        return dstr_append(pending, line) != 0 || dstr_append_chr(pending, '\n') != 0 ? -1 : 0;
    }
    if (r != 0) {
        log_err("conf", "memory allocation failure\n");
        return -1;
    }
    // A repeated entry keeps its first comment: the new one stays pending
    // for the next entry rather than being dropped.
    if (!again) dstr_clear(pending);
    return 0;
}

// Continuation applies to key lines only: "# dir C:\tmp\" must not swallow
// the key line after it.
static bool ini_is_key_line(const char *line)
{
    std::string_view t = trim(line);
    size_t eq = t.find('=');
    return !t.empty() && t.front() != '#' && t.front() != ';' && eq != std::string_view::npos && eq > 0;
}

// A line longer than the loader takes is skipped with one line that names
// it; the lines around it still count. Its text stays with the comments,
// so a save refuses to write the file rather than lose the line. head is
// what was read of it; the rest is read up to its LF. 0, or -1 when the
// stream or memory fails.
static int ini_skip_long_line(VFILE *in, dstr *pending, const char *head, bool rest, int lineno)
{
    log_err("conf", "line %d is longer than %d characters: skipped\n", lineno, INI_LINE_MAX);
    if (dstr_append(pending, head) != 0) return -1;
    char buf[INI_LINE_SIZE];
    while (rest && vzgets(buf, sizeof buf, in)) {
        if (dstr_append(pending, buf) != 0) return -1;
        size_t n = strlen(buf);
        if (n && buf[n - 1] == '\n') return 0;
    }
    if (vzerror(in)) return -1;
    return dstr_append_chr(pending, '\n');
}

dictionary *iniparser_load_all(VFILE *in)
{
    if (!in) return nullptr;
    dictionary *d = dictionary_new(0);
    dstr_guard pending{dstr_new()};
    if (!d || !pending.d) {
        dictionary_free(d);
        return nullptr;
    }
    std::string section;
    char line[INI_LINE_SIZE];
    size_t cont = 0;
    int lineno = 0;
    for (;;) {
        if (INI_LINE_SIZE - cont <= 1) {
            // lines joined by backslashes grew past the limit
            line[cont] = '\0';
            cont = 0;
            if (ini_skip_long_line(in, pending.d, line, false, lineno) != 0) {
                dictionary_free(d);
                return nullptr;
            }
            continue;
        }
        if (!vzgets(line + cont, static_cast<int>(INI_LINE_SIZE - cont), in)) {
            if (vzerror(in)) {
                // A half-read file must not pass for the whole one: a later
                // save would drop the rest.
                log_err("conf", "read error after line (%d)\n", lineno);
                dictionary_free(d);
                return nullptr;
            }
            if (cont == 0) break;
            // The last line ended with a backslash: take what was joined.
            line[cont] = '\0';
            cont = 0;
            if (ini_take_line(d, pending.d, section, line, lineno) != 0) {
                // Half a configuration saved back would lose the rest.
                dictionary_free(d);
                return nullptr;
            }
            break;
        }
        // (the stream has taken the byte-order mark: a second one at the
        // start belongs to the first line)
        lineno++;
        size_t len = strlen(line);
        if (len <= 1 && cont == 0) {
            if (dstr_append_chr(pending.d, '\n') != 0) {
                dictionary_free(d);
                return nullptr;
            }
            continue;
        }
        if ((len == 0 || line[len - 1] != '\n') && !vzeof(in)) {
            cont = 0;
            if (ini_skip_long_line(in, pending.d, line, true, lineno) != 0) {
                dictionary_free(d);
                return nullptr;
            }
            continue;
        }
        while (len && is_ws(line[len - 1])) line[--len] = '\0';
        if (len && line[len - 1] == '\\' && ini_is_key_line(line)) {
            log_dbg("conf", "null_line_3\n");
            cont = len - 1;
            continue;
        }
        cont = 0;
        if (ini_take_line(d, pending.d, section, line, lineno) != 0) {
            dictionary_free(d);
            return nullptr;
        }
    }
    if (pending.d->len) {
        d->tail_comment = os_strdup(pending.d->data);
        if (!d->tail_comment) {
            log_err("conf", "memory allocation failure\n");
            dictionary_free(d);
            return nullptr;
        }
    }
    return d;
}

static void ini_err(const char *fmt, const char *arg)
{
    char msg[4352];
    snprintf(msg, sizeof(msg), fmt, arg);
    g_err_hook(msg);
}

dictionary *iniparser_load_str(const char *text)
{
    VFILE *f = text ? vzopen_str(text) : nullptr;
    if (!f) {
        ini_err("iniparser: cannot open %s\n", "[str]");
        return nullptr;
    }
    dictionary *d = iniparser_load_all(f);
    vzclose(f);
    return d;
}

// Configuration comes from regular files only, opened without blocking: a
// FIFO or device in the file's place must not hold the tool up (nor be
// opened at all, where stat tells first). -1 with errno, else the
// descriptor, reads blocking again.
static int ini_open_regular(const char *name)
{
    struct stat st;
    if (stat(name, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    int fl = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// One line for a file that is there but is no regular file.
static void ini_refuse_irregular(const char *name)
{
    if (errno == EINVAL) ini_err("iniparser: [%s] is not a regular file: not read\n", name);
}

dictionary *iniparser_load_file(const char *name)
{
    if (!name) return nullptr;
    int fd = ini_open_regular(name);
    if (fd < 0) {
        if (errno == EINVAL)
            ini_refuse_irregular(name);
        else
            ini_err("iniparser: cannot open %s\n", name);
        return nullptr;
    }
    if (pl_glob_match_list_icase(name, "*.dat")) {
        close(fd);
        size_t len = 0;
        char *buf = os_file_read_all(name, &len);
        if (!buf) return nullptr;
        if (len <= 1 || !g_dat_hook || g_dat_hook(buf, len) != 0) {
            os_free(buf);
            return nullptr;
        }
        buf[len - 1] = '\0';
        dictionary *d = iniparser_load_str(buf);
        os_free(buf);
        return d;
    }
    VFILE *f = vzfdopen(fd, "r");
    if (!f) {
        close(fd);
        ini_err("iniparser: cannot open %s\n", name);
        return nullptr;
    }
    dictionary *d = iniparser_load_all(f);
    vzclose(f);
    return d;
}

int ini_get_int(const dictionary *d, const char *key, int def)
{
    const char *v = dictionary_get(d, key, nullptr);
    return v ? static_cast<int>(strtol(v, nullptr, 0)) : def;
}

double ini_get_double(const dictionary *d, const char *key, double def)
{
    const char *v = dictionary_get(d, key, nullptr);
    return v ? atof(v) : def;
}

int ini_get_bool(const dictionary *d, const char *key, int def)
{
    const char *v = dictionary_get(d, key, nullptr);
    if (!v) return def;
    if (strchr("yYtT1", v[0]) && v[0]) return 1;
    if (strchr("nNfF0", v[0]) && v[0]) return 0;
    return def;
}

void ini_print_entries(const dictionary *d, FILE *out)
{
    if (!d || !out) return;
    for (size_t i = 0; i < d->size; i++) {
        if (!d->key[i]) continue;
        if (d->val[i])
            fprintf(out, "[%s]=[%s]\n", d->key[i], dictionary_shown_value(d->key[i], d->val[i]));
        else
            fprintf(out, "[%s]=UNDEF\n", d->key[i]);
    }
}

// ---- writing ----

// true when the loader reads the line as this key and value.
static bool ini_line_reads_as(const std::string &line, std::string_view key, std::string_view val)
{
    if (line.find_first_of("\r\n") != std::string::npos) return false;
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#' || t.front() == ';') return false;
    if (t.front() == '[' && t.back() == ']') return false;
    // a key line ending in a backslash is joined with the next one
    if (t.back() == '\\') return false;
    std::string k, v;
    return ini_parse_kv(t, k, v) && k == key && v == val;
}

// The line that carries key and value so that they read back unchanged:
// the value bare when that works, else quoted. false when no form does.
static bool ini_entry_line(std::string_view key, const char *sep, const char *val, std::string &line)
{
    std::string_view s = val;
    for (char q : {'\0', '"', '\''}) {
        if (q && s.find(q) != std::string_view::npos) continue;
        line = std::string(key) + sep;
        if (q) line += q;
        line += s;
        if (q) line += q;
        if (ini_line_reads_as(line, key, s)) return true;
    }
    return false;
}

namespace {
// Builds the file form. Every line it writes must load back as it was, or
// a save would lose what the file held: a failure names the entry.
struct ini_writer {
    dstr *o;
    bool hide;  // dump: secret values as "_"
    std::string bad;  // the entry that cannot be written

    bool line_fits(std::string_view l) { return l.size() <= INI_LINE_MAX; }
    bool comment(const char *c)
    {
        if (!c) return true;
        for (std::string_view v = c; !v.empty();) {
            size_t nl = v.find('\n');
            if (!line_fits(v.substr(0, nl))) {
                bad = "a comment line";
                return false;
            }
            v.remove_prefix(nl == std::string_view::npos ? v.size() : nl + 1);
        }
        return dstr_append(o, c) == 0;
    }
    bool section(const char *name)
    {
        std::string l = std::string("[") + name + "]";
        std::string_view n = name;
        if (!line_fits(l) || n.find_first_of("]\t\r\n") != std::string_view::npos || trim(n) != n) {
            bad = std::string("section [") + name + "]";
            return false;
        }
        return dstr_printf(o, "%s\n", l.c_str()) >= 0;
    }
    // sep " = " is taken only where the line still fits with it.
    bool entry(const char *comment_text, const char *full, const char *name, const char *sep, const char *val)
    {
        if (hide && val && url_query_key_is_secret(name)) val = "_";
        std::string l;
        bool ok = ini_entry_line(name, sep, val ? val : "", l);
        if (ok && !line_fits(l) && strcmp(sep, "=") != 0) ok = ini_entry_line(name, "=", val ? val : "", l);
        if (!ok || !line_fits(l)) {
            bad = std::string("key [") + full + "]";
            return false;
        }
        if (!comment(comment_text)) return false;
        return dstr_printf(o, "%s\n", l.c_str()) >= 0;
    }
};
}  // namespace

// The body as save writes it; NULL when memory runs out or an entry cannot
// be written back exactly (then logged with its name, never its value).
static char *ini_format(const dictionary *d, bool hide)
{
    if (!d) return nullptr;
    dstr *o = dstr_new();
    if (!o) return nullptr;
    ini_writer w{o, hide, {}};
    bool ok = true, any_sec = false, empty_sec = false;
    for (size_t i = 0; i < d->size; i++) {
        if (d->key[i] && !strchr(d->key[i], '\t')) {
            any_sec = true;
            if (!d->key[i][0]) empty_sec = true;
        }
    }
    if (!any_sec) {
        for (size_t i = 0; ok && i < d->size; i++) {
            if (!d->key[i]) continue;
            const char *tab = strchr(d->key[i], '\t');
            ok = w.entry(d->comment[i], d->key[i], tab ? tab + 1 : d->key[i], " = ", d->val[i]);
        }
        if (ok && d->tail_comment) ok = w.comment(d->tail_comment);
    } else {
        bool wrote = false;
        // Keys before the first section header; with an empty-named section
        // they are written under it instead.
        for (size_t i = 0; ok && !empty_sec && i < d->size; i++) {
            if (d->key[i] && d->key[i][0] == '\t') {
                ok = w.entry(d->comment[i], d->key[i], d->key[i] + 1, "=", d->val[i]);
                wrote = true;
            }
        }
        for (size_t i = 0; ok && i < d->size; i++) {
            const char *sec = d->key[i];
            if (!sec || strchr(sec, '\t')) continue;
            if (d->comment[i])
                ok = w.comment(d->comment[i]);
            else if (wrote)
                ok = dstr_append_chr(o, '\n') == 0;
            if (ok) ok = w.section(sec);
            wrote = true;
            size_t sl = strlen(sec);
            for (size_t j = 0; ok && j < d->size; j++) {
                const char *k = d->key[j];
                if (k && strncmp(k, sec, sl) == 0 && k[sl] == '\t')
                    ok = w.entry(d->comment[j], k, k + sl + 1, "=", d->val[j]);
            }
        }
        if (ok) ok = d->tail_comment ? w.comment(d->tail_comment) : dstr_append_chr(o, '\n') == 0;
    }
    if (!ok) {
        if (!w.bad.empty())
            log_err("conf", "%s cannot be written back as it is; nothing written\n", w.bad.c_str());
        else
            log_err("conf", "memory allocation failure\n");
        dstr_free(o);
        return nullptr;
    }
    return dstr_detach_or_empty(o);
}

char *ini_conf_format(const dictionary *d)
{
    return ini_format(d, false);
}

// ---- back-end operations ----

static ini_conf_handle *ih(uintptr_t h)
{
    return reinterpret_cast<ini_conf_handle *>(h);
}

static std::string full_key(const char *section, const char *key)
{
    return std::string(section) + '\t' + key;
}

// Names and values that could not be read back as written are refused:
// a line break in one would add keys of its own on the next load.
static bool name_ok(const char *s, bool is_key)
{
    std::string_view v = s;
    if (v.find_first_of("\r\n") != std::string_view::npos) return false;
    if (trim(v).size() != v.size()) return false;
    if (!is_key) return v.find_first_of("]\t") == std::string_view::npos;
    if (v.empty() || v.find('=') != std::string_view::npos) return false;
    return v.front() != '#' && v.front() != ';' && v.front() != '[';
}

int ini_conf_probe(const char *name)
{
    if (!name) return -1;
    return pl_glob_match_list_icase(name, INI_PROBE_LIST) ? 0 : 1;
}

static uintptr_t ini_make(const char *name, dictionary *d)
{
    if (!d) return 0;
    auto *h = static_cast<ini_conf_handle *>(os_zalloc(sizeof(ini_conf_handle)));
    if (!h || (name && !(h->name = os_strdup(name)))) {
        os_free(h);
        dictionary_free(d);
        return 0;
    }
    h->dict = d;
    return reinterpret_cast<uintptr_t>(h);
}

uintptr_t ini_conf_open(const char *name, int create)
{
    if (!name) return 0;
    int fd = ini_open_regular(name);
    if (fd < 0 && errno == ENOENT && create) {
        // Exclusive, so a file made meanwhile by someone else is not emptied.
        fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) fd = ini_open_regular(name);
    }
    if (fd < 0) {
        ini_refuse_irregular(name);
        return 0;
    }
    close(fd);
    return ini_make(name, iniparser_load_file(name));
}

uintptr_t ini_conf_open_str(const char *text)
{
    if (!text) return 0;
    return ini_make(nullptr, iniparser_load_str(text));
}

void ini_conf_close(uintptr_t h)
{
    ini_conf_handle *c = ih(h);
    if (!c) return;
    os_free(c->name);
    dictionary_free(c->dict);
    os_free(c);
}

const char *ini_conf_get(uintptr_t h, const char *section, const char *key, const char *def)
{
    ini_conf_handle *c = ih(h);
    if (!c || !section || !key) return def;
    return dictionary_get(c->dict, full_key(section, key).c_str(), def);
}

int ini_conf_set(uintptr_t h, const char *section, const char *key, const char *val)
{
    ini_conf_handle *c = ih(h);
    if (!c || !section || !key) return -1;
    // What set takes, save must write so that it loads again; a line longer
    // than the loader reads would fail the whole next load.
    std::string line;
    bool fits = strlen(section) + 2 <= INI_LINE_MAX && ini_entry_line(key, "=", val ? val : "", line) &&
                line.size() <= INI_LINE_MAX;
    if (!name_ok(section, false) || !name_ok(key, true) || !fits) {
        log_err("conf", "set [%s] [%s]: the name or the value cannot be stored in an ini file\n", section, key);
        return -1;
    }
    // Keys of the empty section stand before the first header; they need
    // no section entry.
    if (section[0] && dictionary_find(c->dict, section) < 0 &&
        dictionary_put(c->dict, section, nullptr, nullptr) != 0)
        return -1;
    return dictionary_put(c->dict, full_key(section, key).c_str(), val ? val : "", nullptr);
}

str_vector *ini_conf_get_sections(uintptr_t h)
{
    ini_conf_handle *c = ih(h);
    if (!c) return nullptr;
    str_vector *v = str_vector_new(STR_VECTOR_F_OWN | STR_VECTOR_F_SKIP_EMPTY | STR_VECTOR_F_UNIQUE);
    if (!v) return nullptr;
    const dictionary *d = c->dict;
    for (size_t i = 0; i < d->size; i++) {
        if (d->key[i] && !strchr(d->key[i], '\t') && str_vector_push_back(v, d->key[i]) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

str_vector *ini_conf_get_keys(uintptr_t h, const char *section)
{
    ini_conf_handle *c = ih(h);
    if (!c || !section) return nullptr;
    str_vector *v = str_vector_new(STR_VECTOR_F_OWN | STR_VECTOR_F_SKIP_EMPTY | STR_VECTOR_F_UNIQUE);
    if (!v) return nullptr;
    const dictionary *d = c->dict;
    size_t sl = strlen(section);
    for (size_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        if (k && strncmp(k, section, sl) == 0 && k[sl] == '\t' && str_vector_push_back(v, k + sl + 1) != 0) {
            str_vector_free(v);
            return nullptr;
        }
    }
    return v;
}

int ini_conf_del_section(uintptr_t h, const char *section)
{
    ini_conf_handle *c = ih(h);
    if (!c) return -2;
    return dictionary_del_section(c->dict, section);
}

int ini_conf_del_key(uintptr_t h, const char *section, const char *key)
{
    ini_conf_handle *c = ih(h);
    if (!c || !section || !key) return -1;
    return dictionary_del(c->dict, full_key(section, key).c_str());
}

int ini_conf_rename_section(uintptr_t h, const char *old_name, const char *new_name)
{
    ini_conf_handle *c = ih(h);
    if (!c || !old_name || !new_name) return -2;
    if (!name_ok(new_name, false) || strlen(new_name) + 2 > INI_LINE_MAX) return -1;
    // The empty section's keys have no section entry of their own.
    if (!old_name[0] || !new_name[0]) return -1;
    return dictionary_secrename(c->dict, old_name, new_name);
}

// 0, -1 when the new key exists or cannot be stored, -2 when the old one
// is missing.
int ini_conf_rename_key(uintptr_t h, const char *section, const char *old_key, const char *new_key)
{
    ini_conf_handle *c = ih(h);
    if (!c || !section || !old_key || !new_key) return -2;
    dictionary *d = c->dict;
    long i = dictionary_find(d, full_key(section, old_key).c_str());
    if (i < 0) return -2;
    if (strcmp(old_key, new_key) == 0) return 0;
    std::string nk = full_key(section, new_key);
    if (!name_ok(new_key, true) || dictionary_find(d, nk.c_str()) >= 0) return -1;
    std::string line;
    if (!ini_entry_line(new_key, "=", d->val[i] ? d->val[i] : "", line) || line.size() > INI_LINE_MAX) return -1;
    char *k = os_strdup(nk.c_str());
    if (!k) return -1;
    dict_index_del(d, static_cast<size_t>(i));
    os_free(d->key[i]);
    d->key[i] = k;
    d->hash[i] = dictionary_hash(k);
    dict_index_add(d, static_cast<size_t>(i));
    return 0;
}

int ini_conf_dump(uintptr_t h)
{
    ini_conf_handle *c = ih(h);
    if (!c) return -1;
    char *text = ini_format(c->dict, true);
    if (!text) return -1;
    int r;
    size_t n = strlen(text);
    if (vz_stdout) {
        // The body as save writes it: vzputs would add a line of its own.
        r = n && vzwrite(text, 1, n, vz_stdout) != n ? -1 : 0;
        if (vzflush(vz_stdout) != 0) r = -1;
    } else {
        r = fputs(text, stdout) < 0 || fflush(stdout) != 0 ? -1 : 0;
    }
    os_free(text);
    return r;
}

// Writes all of data at off; 0 or -1 with errno.
static int ini_pwrite_all(int fd, const char *data, size_t n, off_t off)
{
    while (n) {
        ssize_t w = pwrite(fd, data, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return -1;
        }
        data += w;
        n -= static_cast<size_t>(w);
        off += w;
    }
    return 0;
}

// Rewrites the file itself, where a new file cannot be put in its place
// (the directory is not writable) or must not be (other hard links would
// keep the old text). The old bytes are put back when the write fails.
static int ini_save_in_place(const char *name, const char *target, const std::string &body)
{
    size_t old_len = 0;
    char *old = os_file_read_all(target, &old_len);
    int fd = old ? open(target, O_WRONLY | O_CLOEXEC) : -1;
    int r = fd < 0 ? -1 : 0;
    if (r == 0 && (ini_pwrite_all(fd, body.data(), body.size(), 0) != 0 ||
                   ftruncate(fd, static_cast<off_t>(body.size())) != 0 || fsync(fd) != 0))
        r = -1;
    int e = errno;
    if (r != 0 && fd >= 0) {
        if (ini_pwrite_all(fd, old, old_len, 0) != 0 || ftruncate(fd, static_cast<off_t>(old_len)) != 0 ||
            fsync(fd) != 0)
            log_lvl(LOG_L_ERR | LOG_F_ERRNO, "conf", "restore [%s] err: ", name);
    }
    if (fd >= 0 && close(fd) != 0 && r == 0) {
        r = -1;
        e = errno;
    }
    os_free(old);
    if (r != 0) {
        errno = e;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "conf", "save [%s] err: ", name);
    }
    return r;
}

// Writes the whole file beside the old one and renames it over, so a
// failed save leaves the old file as it was.
static int ini_save_file(const char *name, const char *text)
{
    char real[4096];
    const char *target = name;
    struct stat st;
    bool have_old = false;
    if (lstat(name, &st) == 0) {
        // Replace the file a link points to, not the link.
        if (S_ISLNK(st.st_mode)) {
            if (!realpath(name, real)) {
                log_lvl(LOG_L_ERR | LOG_F_ERRNO, "conf", "fopen [%s] err: ", name);
                return -1;
            }
            target = real;
        }
        have_old = stat(target, &st) == 0;
    }
    std::string body = std::string("\xEF\xBB\xBF") + text;
    if (have_old && S_ISREG(st.st_mode) && st.st_nlink > 1) return ini_save_in_place(name, target, body);
    std::string tmp(target);
    size_t slash = tmp.rfind('/');
    std::string dir = slash == std::string::npos ? std::string(".") : tmp.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? tmp : tmp.substr(slash + 1);
    tmp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        if (have_old && S_ISREG(st.st_mode) && (errno == EACCES || errno == EPERM))
            return ini_save_in_place(name, target, body);
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "conf", "fopen [%s] err: ", name);
        return -1;
    }
    mode_t mode = 0644;
    if (have_old) {
        mode = st.st_mode & 07777;
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Only root may hand a file to another owner; keep ours then.
        }
    } else {
        mode_t um = umask(0);
        umask(um);
        mode = 0666 & ~um;
    }
    int r = fchmod(fd, mode) == 0 ? 0 : -1;
    VFILE *f = r == 0 ? vzfdopen(fd, "wb") : nullptr;
    if (!f) {
        close(fd);
        r = -1;
    } else {
        if (vzwrite(body.data(), 1, body.size(), f) != body.size()) r = -1;
        if (vzflush(f) != 0 || vzerror(f)) r = -1;
        if (r == 0 && fsync(fd) != 0) r = -1;
        if (vzclose(f) != 0) r = -1;
    }
    if (r == 0 && rename(tmp.c_str(), target) != 0) r = -1;
    if (r != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, "conf", "save [%s] err: ", name);
        return -1;
    }
    return 0;
}

int ini_conf_save(uintptr_t h)
{
    ini_conf_handle *c = ih(h);
    if (!c || !c->name) return -1;
    char *text = ini_conf_format(c->dict);
    if (!text) return -1;
    int r = ini_save_file(c->name, text);
    os_free(text);
    return r;
}

const conf_ops *ini_conf_get_ops(void)
{
    static conf_ops ops;
    ops.type_id = CONF_TYPE_INI;
    ops.probe = ini_conf_probe;
    ops.open = ini_conf_open;
    ops.open_str = ini_conf_open_str;
    ops.close = ini_conf_close;
    ops.get = ini_conf_get;
    ops.set = ini_conf_set;
    ops.get_sections = ini_conf_get_sections;
    ops.get_keys = ini_conf_get_keys;
    ops.del_section = ini_conf_del_section;
    ops.del_key = ini_conf_del_key;
    ops.rename_section = ini_conf_rename_section;
    ops.rename_key = ini_conf_rename_key;
    ops.dump = ini_conf_dump;
    ops.save = ini_conf_save;
    return &ops;
}
