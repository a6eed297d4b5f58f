#include "libpal/string/url_parser.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "liblog/log2.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_map.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_size.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"

// Characters a query key may not hold.
#define URL_KEY_BAD_CHARS ";/\\\"'?:@# &="

namespace {

// Appends into a fixed buffer; once something does not fit, every later
// append fails too and the caller reports it.
struct fixed_buf {
    char *buf;
    size_t size;
    size_t len = 0;
    bool ok = true;
    fixed_buf(char *b, size_t s) : buf(b), size(s) { buf[0] = '\0'; }
    void add(const char *s, size_t n)
    {
        if (!ok || n >= size - len) {
            ok = false;
            return;
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void add(const char *s) { add(s, strlen(s)); }
    void add(char c) { add(&c, 1); }
};

// Option values are often keys: the copies on the stack go when done.
struct wipe_on_exit {
    void *p;
    size_t n;
    ~wipe_on_exit() { explicit_bzero(p, n); }
};

bool is_scheme_char(char c)
{
    return isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Position of the "://" that ends a scheme, or NULL. A "://" deeper in the
// text (a path or a query value) does not make it a URL.
static const char *url_scheme_end(const char *s)
{
    const char *e = strstr(s, "://");
    if (e == NULL || e == s)
        return NULL;
    for (const char *c = s; c < e; c++)
        if (!is_scheme_char(*c))
            return NULL;
    return e;
}

char *url_trim(char *url)
{
    if (url == NULL)
        return NULL;
    // A local path is used as given: blanks, quotes and backslashes are
    // part of a file's name.
    {
        const char *t = url;
        while (*t == ' ' || *t == '"' || *t == '\'' || (*t >= '\t' && *t <= '\r'))
            t++;
        if (strncmp(t, "///", 3) != 0 && url_scheme_end(t) == NULL)
            return url;
    }
    char *t = str_trim_quotes(url);
    if (t != url)
        memmove(url, t, strlen(t) + 1);
    for (char *c = url; *c; c++)
        if (*c == '\\')
            *c = '/';
    return url;
}

// Copies a location into an URL_BUF_SIZE buffer and trims it; -1 (logged
// without the text, which may hold secrets) when it is too long.
static int url_copy_trim(const char *url, char *buf)
{
    size_t n = strnlen(url, URL_BUF_SIZE);
    if (n >= URL_BUF_SIZE) {
        buf[0] = '\0';
        log_err("pal", "location too long: buf_size=%d need_size=%zu\n", URL_BUF_SIZE,
                strlen(url) + 1);
        return -1;
    }
    memcpy(buf, url, n + 1);
    url_trim(buf);
    return 0;
}

int url_parser(url_parser_t *u, char *storage, size_t storage_size, const char *url)
{
    PL_CHK_ASSERT(u != NULL && storage != NULL && storage_size > 0, VERR_INVALID_PARAMETER);
    memset(u, 0, sizeof(*u));
    memset(storage, 0, storage_size);
    u->storage = storage;
    u->storage_size = storage_size;
    return url_parser_imp(u, url);
}

namespace {

// Writes the fields one after the other into the record's storage.
struct field_writer {
    char *st;
    size_t size;
    size_t pos = 0;
    bool ok = true;
    char *put(const char *s, size_t n)
    {
        if (!ok || n >= size - pos) {
            ok = false;
            return NULL;
        }
        char *f = st + pos;
        memcpy(f, s, n);
        f[n] = '\0';
        pos += n + 1;
        return f;
    }
    char *put(const char *s) { return put(s, strlen(s)); }
    // User and password may be percent-encoded; they are kept decoded.
    // false for "%00", which no C text can carry.
    bool put_decoded(const char *s, size_t n, char **field)
    {
        char *f = *field = put(s, n);
        if (f == NULL)
            return true;
        char *o = f;
        for (const char *p = f; *p;) {
            int hi = p[0] == '%' ? str_hex_val((unsigned char)p[1]) : 255;
            int lo = hi != 255 ? str_hex_val((unsigned char)p[2]) : 255;
            // a "%" without two hex digits stays as typed
            if (lo == 255) {
                *o++ = *p++;
                continue;
            }
            if (hi == 0 && lo == 0)
                return false;
            *o++ = (char)(hi << 4 | lo);
            p += 3;
        }
        size_t m = (size_t)(o - f);
        memset(o, 0, n - m);
        pos -= n - m;
        return true;
    }
};

}  // namespace

// The "@" up to which a location must be hidden because its credentials
// cannot be told from the rest: a ":" in the authority (a password or a
// port) and an "@" behind the first "/", "?" or "#". "vzp://u:pa/ss@h/d"
// may be host "u" port "pa" or password "pa/ss" on host "h". NULL when the
// text is clear. rest is the text behind "://" or "///".
static const char *url_ambiguous_at(const char *rest)
{
    size_t auth = strcspn(rest, "/?#");
    if (rest[auth] == '\0')
        return NULL;
    const char *from = rest;
    // the colons of a bracketed address are no password
    if (rest[0] == '[') {
        const char *close = (const char *)memchr(rest, ']', auth);
        if (close)
            from = close + 1;
    }
    if (memchr(from, ':', auth - (size_t)(from - rest)) == NULL)
        return NULL;
    return strrchr(rest + auth, '@');
}

// Where the scheme form of a trimmed location continues, with its display
// head ("///" or "scheme://"); NULL for a plain path.
static const char *url_rest_of(const char *buf, std::string *head)
{
    if (strncmp(buf, "///", 3) == 0) {
        if (head)
            *head = "///";
        return buf + 3;
    }
    const char *se = url_scheme_end(buf);
    if (se == NULL)
        return NULL;
    if (head)
        head->assign(buf, (size_t)(se - buf + 3));
    return se + 3;
}

// Logs why a location was refused, once per text: every getter parses
// again, on any thread, and one line tells the user enough.
static void url_report_refusal(const char *buf, const std::string &why)
{
    static std::atomic<uint32_t> last{0};
    uint32_t h = 2166136261u;
    for (const char *c = buf; *c; c++)
        h = (h ^ (unsigned char)*c) * 16777619u;
    if (last.exchange(h) == h)
        return;
    log_err("pal", "%s\n", why.c_str());
}

static std::string url_why_ambiguous(const char *buf)
{
    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(buf, shown, sizeof(shown));
    return std::string("location [") + shown +
           "] is ambiguous: the text before its \"@\" holds \":\" and one of \"/\", \"?\", \"#\", so the "
           "password or the host cannot be told; write these characters in a user name or password as "
           "%2F, %3F, %23 and %40, and \"@\" in an option value as %40";
}

static inline bool url_is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The characters that end a port; anything else in it makes it no number.
#define URL_PORT_END "/?# \t\n\v\f\r"

// The port text at p (after the ":"): its length in *len, and false unless
// it is empty (no port given) or a number from 1 to 65535. A port taken
// modulo 65536, 0 or digits cut short at a letter would connect elsewhere.
static bool url_port_read(const char *p, uint16_t *port, size_t *len)
{
    size_t n = strcspn(p, URL_PORT_END);
    *len = n;
    *port = 0;
    if (n == 0)
        return true;
    if (n > 12 || strspn(p, "0123456789") != n)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; i++) {
        v = v * 10 + (uint32_t)(p[i] - '0');
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    *port = (uint16_t)v;
    return true;
}

// Names the refused port. Its text is shown only when the location's
// credentials ended at an "@" before the host: without one the text after
// the ":" may be a password whose "@host" was forgotten.
static std::string url_why_bad_port(const char *buf, const char *port, size_t n, bool had_at)
{
    std::string stand_in(buf, (size_t)(port - buf));
    stand_in += '1';
    stand_in += port + n;
    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(stand_in.c_str(), shown, sizeof(shown));
    std::string why = std::string("location [") + shown + "] is malformed: its port ";
    if (had_at) {
        why += '"';
        why.append(port, n < 32 ? n : 32);
        why += n < 32 ? "\" " : "...\" ";
    }
    why += "is not a number from 1 to 65535";
    if (!had_at)
        why += " (the text after \":\" is not shown: it may be a password; a password goes as "
               "user:password@host)";
    return why;
}

// The parse; a refusal for a reason the user must mend leaves its line in
// *why (without secrets).
static int url_parse_why(url_parser_t *u, const char *buf, std::string *why)
{
    field_writer w{u->storage, u->storage_size};
    std::string head;
    const char *rest = url_rest_of(buf, &head);
    if (rest != NULL && url_ambiguous_at(rest) != NULL) {
        if (why)
            *why = url_why_ambiguous(buf);
        return VERR_INVALID_PARAMETER;
    }
    if (rest == buf + 3 && head == "///") {
        u->protocol = w.put("name");
    } else if (rest != NULL) {
        u->protocol = w.put(buf, head.size() - 3);
    } else {
        u->protocol = w.put("file");
        u->user = u->passwd = w.put("");
        u->host = w.put("");
        u->port = 0;
        const char *q = strchr(buf, '?');
        if (q) {
            u->path = w.put(buf, (size_t)(q - buf));
            u->query = w.put(q + 1);
        } else {
            u->path = w.put(buf);
            u->query = w.put("");
        }
        u->hash = w.put("");
        if (!w.ok) {
            log_err("pal", "location does not fit its storage (%zu bytes)\n", u->storage_size);
            return VERR_BUFFER_OVERFLOW;
        }
        return 0;
    }

    // Credentials end at the last "@" of the authority; an "@" in the path,
    // query or hash never moves the host.
    size_t auth_len = strcspn(rest, "/?#");
    const char *at = NULL;
    for (const char *c = rest; c < rest + auth_len; c++)
        if (*c == '@')
            at = c;
    if (at) {
        const char *colon = (const char *)memchr(rest, ':', (size_t)(at - rest));
        size_t ulen = colon ? (size_t)(colon - rest) : (size_t)(at - rest);
        bool ok = w.put_decoded(rest, ulen, &u->user);
        if (colon)
            ok = w.put_decoded(colon + 1, (size_t)(at - colon - 1), &u->passwd) && ok;
        else
            u->passwd = w.put("");
        if (!ok) {
            if (why)
                *why = "location user name or password holds %00";
            return VERR_INVALID_PARAMETER;
        }
        rest = at + 1;
    } else {
        u->user = u->passwd = w.put("");
    }

    const char *p = rest;
    if (*p == '[') {
        const char *close = strchr(p + 1, ']');
        size_t n = close ? (size_t)(close - p - 1) : strlen(p + 1);
        u->host = w.put(p + 1, n);
        p += 1 + n + (close ? 1 : 0);
    } else {
        size_t n = strcspn(p, " \t\n\v\f\r\\&/:?");
        u->host = w.put(p, n);
        p += n;
    }

    if (*p == ':') {
        size_t n = 0;
        if (!url_port_read(p + 1, &u->port, &n)) {
            if (why)
                *why = url_why_bad_port(buf, p + 1, n, at != NULL);
            return VERR_INVALID_PARAMETER;
        }
        p += 1 + n;
    }

    while (url_is_space(*p))
        p++;
    size_t plen = strcspn(p, "?#");
    u->path = plen ? w.put(p, plen) : w.put("/");
    p += plen;

    if (*p == '?') {
        while (*p == '?' || url_is_space(*p))
            p++;
        size_t qlen = strcspn(p, "#");
        u->query = w.put(p, qlen);
        p += qlen;
    } else {
        u->query = w.put("");
    }
    u->hash = (*p == '#') ? w.put(p + 1) : w.put("");
    if (!w.ok) {
        log_err("pal", "location does not fit its storage (%zu bytes)\n", u->storage_size);
        return VERR_BUFFER_OVERFLOW;
    }
    return 0;
}

int url_parser_imp(url_parser_t *u, const char *url)
{
    PL_CHK_ASSERT(u != NULL && u->storage != NULL && u->storage_size > 0, VERR_INVALID_PARAMETER);
    PL_CHK_ASSERT(url != NULL, VERR_INVALID_PARAMETER);
    url_buf buf;
    if (url_copy_trim(url, buf) != 0)
        return VERR_BUFFER_OVERFLOW;
    std::string why;
    int rc = url_parse_why(u, buf, &why);
    if (rc != 0 && !why.empty())
        url_report_refusal(buf, why);
    return rc;
}

int url_check(const char *url, char *why, size_t size)
{
    PL_CHK_ASSERT(url != NULL && why != NULL && size > 0, VERR_INVALID_PARAMETER);
    why[0] = '\0';
    url_buf buf, st;
    wipe_on_exit wb{buf, url_buf::size}, ws{st, url_buf::size};
    if (url_copy_trim(url, buf) != 0) {
        snprintf(why, size, "location of %zu bytes is too long (at most %d)", strlen(url), URL_BUF_SIZE - 1);
        return VERR_BUFFER_OVERFLOW;
    }
    url_parser_t u;
    memset(&u, 0, sizeof(u));
    u.storage = st;
    u.storage_size = url_buf::size;
    std::string text;
    int rc = url_parse_why(&u, buf, &text);
    if (rc != 0) {
        if (text.empty())
            text = "location cannot be parsed";
        str_safecopy_trunc(why, size, text.c_str());
    }
    return rc;
}

// Parses into a record with its own storage.
namespace {
struct parsed_url {
    url_parser_t u;
    url_buf st;
    int rc;
    explicit parsed_url(const char *url)
    {
        rc = url ? url_parser(&u, st, st.size, url) : VERR_INVALID_PARAMETER;
    }
    bool ok() const { return rc == 0; }
};
}  // namespace

static int url_copy_field(const char *f, char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return -1;
    if (str_safecopy(buf, size, f) != 0)
        return -1;
    return 0;
}

int url_get_protocol(const char *url, char *buf, size_t size)
{
    parsed_url p(url);
    if (!p.ok()) {
        if (buf && size)
            buf[0] = '\0';
        return -1;
    }
    return url_copy_field(p.u.protocol, buf, size);
}

char *url_get_protocol_head(const char *url, char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return buf;
    parsed_url p(url);
    str_sprintf_s2(buf, size, "%s://...", p.ok() ? p.u.protocol : "file");
    return buf;
}

static int url_type_of(const char *proto)
{
    static const struct {
        const char *name;
        int type;
    } kinds[] = {
        {"file", URL_TYPE_FILE}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP},
        {"vzp", URL_TYPE_VZP},   {"vzps", URL_TYPE_VZP},  {"ftp", URL_TYPE_FTP},
        {"ftps", URL_TYPE_FTP},  {"dev", URL_TYPE_DEV},   {"net", URL_TYPE_NET},
        {"name", URL_TYPE_NAME},
    };
    for (const auto &k : kinds)
        if (strcasecmp(proto, k.name) == 0)
            return k.type;
    return URL_TYPE_UNKNOWN;
}

int url_get_type(const char *url)
{
    parsed_url p(url);
    return p.ok() ? url_type_of(p.u.protocol) : URL_TYPE_UNKNOWN;
}

int url_get_host(const char *url, char *buf, size_t size)
{
    parsed_url p(url);
    if (buf && size)
        buf[0] = '\0';
    if (!p.ok() || p.u.host[0] == '\0')
        return -1;
    return url_copy_field(p.u.host, buf, size);
}

int url_get_path(const char *url, char *buf, size_t size)
{
    parsed_url p(url);
    if (buf && size)
        buf[0] = '\0';
    if (!p.ok() || p.u.path[0] == '\0')
        return -1;
    return url_copy_field(p.u.path, buf, size);
}

char *url_get_path_name(const char *url, char *buf, size_t size)
{
    if (buf == NULL || size == 0)
        return buf;
    buf[0] = '\0';
    parsed_url p(url);
    if (p.ok() && p.u.path[0])
        str_safecopy(buf, size, path_get_name(p.u.path));
    return buf;
}

uint16_t url_get_port(const url_parser_t *u)
{
    if (u == NULL)
        return 0;
    if (u->port)
        return u->port;
    if (u->protocol && strcasecmp(u->protocol, "http") == 0)
        return 80;
    if (u->protocol && strcasecmp(u->protocol, "https") == 0)
        return 443;
    return 0;
}

static int url_proto_in(const url_parser_t *u, const char *list)
{
    if (u == NULL || u->protocol == NULL || u->protocol[0] == '\0')
        return 0;
    char p[32];
    if (strlen(u->protocol) >= sizeof(p))
        return 0;
    strcpy(p, u->protocol);
    str_tolower(p);
    return str_in_list(p, list, '|') == 0 ? 1 : 0;
}

int url_is_tcp_proto(const url_parser_t *u)
{
    return url_proto_in(u, "tcp|tcps|http|https|vzp|vzps");
}

int url_is_ssl_proto(const url_parser_t *u)
{
    return url_proto_in(u, "tcps|https|vzps");
}

int url_is_local_path(const char *url)
{
    char buf[URL_BUF_SIZE];
    if (url == NULL || url_copy_trim(url, buf) != 0)
        return 0;
    return url_scheme_end(buf) == NULL;
}

int url_is_abs_path(const char *url)
{
    char buf[URL_BUF_SIZE];
    if (url == NULL || url_copy_trim(url, buf) != 0)
        return 0;
    return url_scheme_end(buf) != NULL || buf[0] == '/' || (buf[0] && buf[1] == ':');
}

int path_is_vfs_volume(const char *path)
{
    return path && path[0] >= '0' && path[0] <= '9' && path[1] == ':';
}

int url_get_name_and_path(const char *url, char *name, char *rest, int keep_slash)
{
    char buf[URL_BUF_SIZE];
    if (name == NULL || rest == NULL)
        return -1;
    name[0] = rest[0] = '\0';
    if (url == NULL || url_copy_trim(url, buf) != 0)
        return -1;
    if (strncmp(buf, "///", 3) != 0) {
        memcpy(rest, buf, strlen(buf) + 1);
        return 0;
    }
    const char *s = buf + 3;
    const char *slash = strchr(s, '/');
    if (slash) {
        memcpy(name, s, (size_t)(slash - s));
        name[slash - s] = '\0';
        const char *r = keep_slash ? slash : slash + 1;
        memcpy(rest, r, strlen(r) + 1);
    } else {
        memcpy(name, s, strlen(s) + 1);
        strcpy(rest, keep_slash ? "" : "/");
    }
    return 0;
}

// Memory ranges named by mem_url_fmt. A range is only reachable by a name
// this process handed out, never by an address typed into a location.
static std::mutex &mem_url_lock()
{
    static std::mutex m;
    return m;
}

static std::set<std::pair<uintptr_t, size_t>> &mem_url_names()
{
    static std::set<std::pair<uintptr_t, size_t>> names;
    return names;
}

char *mem_url_fmt(char *buf, size_t size, const void *addr, size_t len)
{
    if (buf == NULL || size == 0)
        return NULL;
    if (str_sprintf_s(buf, size, "mem://%p_%zu", addr, len) >= (int)size)
        return NULL;
    try {
        std::lock_guard<std::mutex> g(mem_url_lock());
        mem_url_names().insert({(uintptr_t)addr, len});
    } catch (const std::bad_alloc &) {
        buf[0] = '\0';
        return NULL;
    }
    return buf;
}

void mem_url_forget(const void *addr, size_t len)
{
    std::lock_guard<std::mutex> g(mem_url_lock());
    mem_url_names().erase({(uintptr_t)addr, len});
}

int mem_url_scan(const char *text, void **addr, size_t *len)
{
    if (text == NULL || addr == NULL || len == NULL || strncmp(text, "mem://", 6) != 0)
        return -1;
    void *a = NULL;
    size_t l = 0;
    int end = 0;
    if (sscanf(text, "mem://%p_%zu%n", &a, &l, &end) != 2)
        return -1;
    if (text[end] != '\0' && text[end] != '?')
        return -1;
    {
        std::lock_guard<std::mutex> g(mem_url_lock());
        if (mem_url_names().count({(uintptr_t)a, l}) == 0) {
            log_err("pal", "memory location [%.*s] was not made by this process\n", end, text);
            return -1;
        }
    }
    *addr = a;
    *len = l;
    return 0;
}

// Host text for a rebuilt location: an IPv6 literal gets its brackets back.
static void url_add_host(fixed_buf &b, const char *host)
{
    if (strchr(host, ':')) {
        b.add('[');
        b.add(host);
        b.add(']');
    } else {
        b.add(host);
    }
}

// User and password as a location carries them: the parser reads back
// the same text and nothing in them ends the authority or starts an
// option ("&"; lookups read the whole text of a location without "?").
static std::string url_cred_encode(const char *s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char *c = (const unsigned char *)s; *c; c++) {
        if (isalnum(*c) || strchr("-._~!$'()*+,;=", *c) != NULL) {
            out += (char)*c;
        } else {
            out += '%';
            out += hex[*c >> 4];
            out += hex[*c & 15];
        }
    }
    return out;
}

int url_build(const url_parser_t *u, char *buf, size_t size)
{
    if (u == NULL || buf == NULL || size == 0 || u->protocol == NULL)
        return -1;
    fixed_buf b(buf, size);
    char num[16];
    // a named location keeps the form the session lookup understands
    if (strcmp(u->protocol, "name") == 0) {
        b.add("///");
    } else {
        b.add(u->protocol);
        b.add("://");
    }
    if (u->user && u->user[0]) {
        try {
            b.add(url_cred_encode(u->user).c_str());
            if (u->passwd && u->passwd[0]) {
                std::string pw = url_cred_encode(u->passwd);
                b.add(':');
                b.add(pw.c_str());
                explicit_bzero(pw.data(), pw.size());
            }
        } catch (const std::bad_alloc &) {
            b.ok = false;
        }
        b.add('@');
    }
    if (u->host)
        url_add_host(b, u->host);
    if (u->port) {
        snprintf(num, sizeof(num), ":%d", u->port);
        b.add(num);
    }
    if (u->path)
        b.add(u->path);
    // a plain path keeps its options too: dropping "key" would write clear text
    if (u->query && u->query[0]) {
        b.add('?');
        b.add(u->query);
    }
    if (u->hash && u->hash[0]) {
        b.add('#');
        b.add(u->hash);
    }
    if (!b.ok) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int url_query_key_is_secret(const char *key)
{
    if (key == NULL)
        return 0;
    std::string k;
    for (const char *c = key; *c; c++)
        if (!url_is_space(*c))
            k.push_back((char)tolower((unsigned char)*c));
    if (k == "alg" || k == "key")
        return 1;
    for (const char *w : {"key", "pass", "pwd", "secret", "token", "auth", "cred", "proxy_url", "cookie"})
        if (k.find(w) != std::string::npos)
            return 1;
    return 0;
}

// The spans of a location text that carry a secret: the password of its
// credentials and the values of secret options, where an option lookup
// would find them (after the first "?", else anywhere; a value runs to the
// next "&"). Overlapping spans are merged.
static std::vector<std::pair<size_t, size_t>> url_secret_spans(const char *text)
{
    std::vector<std::pair<size_t, size_t>> spans;
    const char *rest = strncmp(text, "///", 3) == 0 ? text + 3 : NULL;
    if (rest == NULL) {
        const char *se = url_scheme_end(text);
        rest = se ? se + 3 : NULL;
    }
    if (rest != NULL) {
        // an ambiguous text loses all between its first ":" and last "@"
        const char *at = url_ambiguous_at(rest);
        if (at == NULL) {
            size_t auth = strcspn(rest, "/?#");
            for (const char *c = rest; c < rest + auth; c++)
                if (*c == '@')
                    at = c;
        }
        const char *colon = at ? (const char *)memchr(rest, ':', (size_t)(at - rest)) : NULL;
        if (colon && colon + 1 < at)
            spans.emplace_back((size_t)(colon + 1 - text), (size_t)(at - text));
    }
    const char *q = strchr(text, '?');
    size_t len = strlen(text);
    for (size_t i = q ? (size_t)(q + 1 - text) : 0; i < len;) {
        size_t item = strcspn(text + i, "&?#");
        const char *eq = (const char *)memchr(text + i, '=', item);
        if (eq != NULL) {
            std::string key(text + i, (size_t)(eq - text - i));
            if (url_query_key_is_secret(key.c_str())) {
                size_t b = (size_t)(eq + 1 - text);
                size_t e = b + strcspn(eq + 1, "&");
                if (e > b)
                    spans.emplace_back(b, e);
            }
        }
        i += item + 1;
    }
    std::sort(spans.begin(), spans.end());
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto &sp : spans) {
        if (!merged.empty() && sp.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, sp.second);
        else
            merged.push_back(sp);
    }
    return merged;
}

size_t url_scrub_secrets(char *text)
{
    if (text == NULL)
        return 0;
    size_t len = strlen(text);
    std::vector<std::pair<size_t, size_t>> spans;
    try {
        spans = url_secret_spans(text);
    } catch (const std::bad_alloc &) {
        // nothing can be told apart: all goes
        memset(text, '*', len);
        return len;
    }
    // Each secret becomes "***" (fewer for a shorter one): the text never
    // grows, so it is rewritten front to back in its own bytes.
    size_t w = 0, r = 0, hidden = 0;
    for (const auto &sp : spans) {
        while (r < sp.first)
            text[w++] = text[r++];
        size_t stars = std::min<size_t>(3, sp.second - sp.first);
        for (size_t k = 0; k < stars; k++)
            text[w++] = '*';
        hidden += sp.second - sp.first;
        r = sp.second;
    }
    while (r < len)
        text[w++] = text[r++];
    memset(text + w, 0, len - w);
    return hidden;
}

// The safe form hides user names too, as it does in the user part.
static bool url_query_key_is_user(const std::string &key)
{
    std::string k;
    for (char c : key)
        if (!url_is_space(c))
            k.push_back((char)tolower((unsigned char)c));
    return k == "user" || k == "username";
}

// The query with the value of every secret option replaced by "_".
static std::string url_hide_query(const char *q, bool words = false)
{
    std::string out;
    const char *p = q;
    for (;;) {
        size_t n = strcspn(p, "&");
        std::string item(p, n);
        // lookups start after the first "?" of the whole text, which may sit
        // inside this item ("#frag?alg=..."): an option after any "?" counts
        for (size_t from = 0; from != std::string::npos;) {
            size_t eq = item.find('=', from);
            std::string key = eq != std::string::npos ? item.substr(from, eq - from) : std::string();
            if (eq != std::string::npos &&
                (url_query_key_is_secret(key.c_str()) || (words && url_query_key_is_user(key)))) {
                item = item.substr(0, eq + 1) + "_";
                break;
            }
            from = item.find('?', from);
            if (from != std::string::npos)
                from++;
        }
        out += item;
        if (p[n] == '\0')
            break;
        out += '&';
        p += n + 1;
    }
    return out;
}

// The display text of a location; false when it cannot be parsed.
// hide_all hides options in every part, for the tail of a location whose
// lookups may start anywhere before it.
static bool url_display_text(const char *url, bool words, bool hide_all, std::string &s)
{
    {
        char buf[URL_BUF_SIZE];
        wipe_on_exit wb{buf, sizeof(buf)};
        if (url_copy_trim(url, buf) != 0)
            return false;
        std::string head;
        const char *rest = url_rest_of(buf, &head);
        const char *at = rest ? url_ambiguous_at(rest) : NULL;
        if (at != NULL) {
            // no guess at where the password ends: all up to the "@" goes
            if (!url_display_text((head + (at + 1)).c_str(), words, true, s))
                return false;
            // the rest may not display with the same head (a scheme with
            // nothing after it): put the words in front then
            if (s.compare(0, head.size(), head) == 0)
                s.insert(head.size(), "user:pwd@");
            else
                s = head + "user:pwd@" + s;
            return true;
        }
    }
    parsed_url p(url);
    if (!p.ok())
        return false;
    const url_parser_t &u = p.u;
    // without a "?" option lookups read the whole text, so every part that
    // can hold "&key=..." goes through the same hiding
    const bool whole = hide_all || strchr(url, '?') == NULL;
    auto part = [&](const char *t) { return whole ? url_hide_query(t, words) : std::string(t); };
    {
        if (strcmp(u.protocol, "name") == 0)
            s = "///";
        else if (strcmp(u.protocol, "file") != 0)
            s = std::string(u.protocol) + "://";
        if (u.user[0])
            s += words ? (u.passwd[0] ? "user:pwd@" : "user@")
                       : part(url_cred_encode(u.user).c_str()) + "@";
        if (u.host[0]) {
            // a bracketed host may hold "&" and "?": lookups can read options there
            if (words)
                s += "host";
            else if (strchr(u.host, ':')) {
                s += '[';
                s += url_hide_query(u.host);
                s += ']';
            }
            else
                s += url_hide_query(u.host);
        }
        if (u.port) {
            s += ':';
            s += words ? std::string("port") : std::to_string(u.port);
        }
        s += part(u.path);
        if (u.query[0]) {
            s += '?';
            s += url_hide_query(u.query, words);
        }
        if (u.hash[0]) {
            // option lookups read past "#", so the hash can carry a key too
            s += '#';
            s += words ? std::string("hash") : url_hide_query(u.hash);
        }
    }
    return true;
}

static char *url_display(const char *url, char *out, size_t size, bool words)
{
    out[0] = '\0';
    if (url == NULL)
        return out;
    std::string s;
    try {
        if (!url_display_text(url, words, false, s))
            s = "url parser error";
    } catch (const std::bad_alloc &) {
        s.clear();
    }
    // display only: cutting is harmless, every secret is already gone
    str_safecopy_trunc(out, size, s.c_str());
    return out;
}

char *url_safe_hide_fmt(const char *url, char *out, size_t size)
{
    PL_ASSERT(out!=NULL);
    PL_ASSERT(size > 0);
    return url_display(url, out, size, true);
}

char *url_hide_key_fmt(const char *url, char *out, size_t size)
{
    PL_ASSERT(out!=NULL);
    PL_ASSERT(size > 0);
    return url_display(url, out, size, false);
}

void url_dump(const url_parser_t *u)
{
    if (u == NULL)
        return;
    auto line = [](const char *name, const char *v) {
        if (v && v[0])
            printf("%s=%s\n", name, v);
    };
    // with no query, lookups may read "&key=..." from any part
    const bool whole = !(u->query && u->query[0]);
    auto part = [&](const char *t) {
        return t && whole ? url_hide_query(t) : std::string(t ? t : "");
    };
    line("protocol", u->protocol);
    line("user", part(u->user).c_str());
    line("host", u->host ? url_hide_query(u->host).c_str() : NULL);
    if (u->port)
        printf("port=%d\n", u->port);
    line("path", part(u->path).c_str());
    if (u->query && u->query[0])
        line("query", url_hide_query(u->query).c_str());
    if (u->hash && u->hash[0])
        line("hash", url_hide_query(u->hash).c_str());
    fflush(stdout);
}

// Query options.

static const char *url_query_part(const char *url)
{
    const char *q = strchr(url, '?');
    return q ? q + 1 : url;
}

// Finds the raw value of name. 1 found (value in raw), 0 not found.
static int url_find_raw(const char *url, const char *name, char *raw, size_t raw_size)
{
    if (url == NULL || name == NULL)
        return 0;
    const char *p = url_query_part(url);
    url_buf tok;
    wipe_on_exit wt{tok, tok.size};
    while (*p) {
        size_t n = strcspn(p, "&");
        if (n >= tok.size)
            return 0;
        memcpy(tok, p, n);
        tok[n] = '\0';
        p += n;
        if (*p)
            p++;
        if (tok[0] == '\0')
            continue;
        char *eq = strchr(tok, '=');
        if (eq == NULL)
            return 0;
        *eq = '\0';
        if (strcmp(str_trim(tok), name) != 0)
            continue;
        const char *v = str_trim(eq + 1);
        size_t vl = strlen(v);
        if (vl >= raw_size)
            return 0;
        memcpy(raw, v, vl + 1);
        return 1;
    }
    return 0;
}

int url_get_query_imp(const char *url, const char *name, const char *def, char *buf, size_t size)
{
    PL_CHK_ASSERT(buf != NULL && size > 0, -1);
    url_buf raw;
    wipe_on_exit wr{raw, raw.size};
    if (url_find_raw(url, name, raw, raw.size)) {
        url_buf dec;
        wipe_on_exit wd{dec, dec.size};
        if (str_unescape_url_args(raw, dec, dec.size) != 0) {
            buf[0] = '\0';
            return -1;
        }
        size_t n = strlen(dec);
        if (n + 1 > size) {
            // the value may be a key: report its size, never its text
            buf[0] = '\0';
            log_err("pal", "option [%s]: buf_size=%zu need_size=%zu\n", name, size, n + 1);
            return -1;
        }
        memcpy(buf, dec, n + 1);
        return 0;
    }
    str_safecopy(buf, size, def);
    return 1;
}

char *url_get_query(const char *url, const char *name, const char *def, char *buf, size_t size)
{
    url_get_query_imp(url, name, def, buf, size);
    return buf;
}

int url_get_query_int(const char *url, const char *name, int def)
{
    char v[64];
    url_get_query_imp(url, name, "", v, sizeof(v));
    return v[0] ? str_atoi(v) : def;
}

int64_t url_get_query_i64(const char *url, const char *name, int64_t def)
{
    char v[64];
    url_get_query_imp(url, name, "", v, sizeof(v));
    return v[0] ? str_atoll(v) : def;
}

uint64_t url_get_query_size(const char *url, const char *name, uint64_t def)
{
    char v[64];
    url_get_query_imp(url, name, "", v, sizeof(v));
    return v[0] ? str_parse_size(v) : def;
}

char *url_get_query_dup(const char *url, const char *name, const char *def)
{
    char v[URL_FIELD_SIZE];
    int r = url_get_query_imp(url, name, def ? def : "", v, sizeof(v));
    if (r == 1 && def == NULL)
        return NULL;
    return os_strdup(v);
}

int url_has_query(const char *url, const char *name)
{
    url_buf raw;
    return url_find_raw(url, name, raw, raw.size);
}

int url_has_query_strict(const char *url, const char *name)
{
    if (url == NULL || strchr(url, '?') == NULL)
        return 0;
    return url_has_query(url, name);
}

str_map *url_get_query_map(const char *url)
{
    if (url == NULL)
        return NULL;
    parsed_url p(url);
    if (!p.ok() || p.u.query[0] == '\0')
        return NULL;
    str_map *m = str_map_new(STR_MAP_KEY_INLINE | STR_MAP_VAL_INLINE);
    if (m == NULL)
        return NULL;
    str_vector v;
    str_vector_init(&v, STR_VECTOR_F_UNIQUE);
    if (str_split(p.u.query, "&", &v) < 0) {
        str_vector_exit(&v);
        str_map_free(m);
        return NULL;
    }
    char key[URL_FIELD_SIZE], raw[URL_BUF_SIZE], dec[URL_BUF_SIZE];
    wipe_on_exit wr{raw, sizeof(raw)}, wd{dec, sizeof(dec)};
    for (int i = 0; i < v.count; i++) {
        const char *item = v.items[i];
        if (item[0] == '\0')
            continue;
        if (str_get_key_and_val(item, "=", key, sizeof(key), raw, sizeof(raw)) != 0) {
            // show the key only: the value may be a secret
            std::string shown(item);
            size_t eq = shown.find('=');
            if (eq != std::string::npos)
                shown = shown.substr(0, eq) + "=_";
            log_err("pal", "str_get_key_and_val [%s] failed\n", shown.c_str());
            break;
        }
        // the limit is on the decoded value, not on its encoded text
        if (str_unescape_url_args(str_trim(raw), dec, sizeof(dec)) != 0)
            continue;
        if (strlen(dec) >= URL_FIELD_SIZE) {
            log_err("pal", "option [%s]: buf_size=%d need_size=%zu\n", str_trim(key),
                    URL_FIELD_SIZE, strlen(dec) + 1);
            continue;
        }
        str_map_set(m, str_trim(key), dec);
    }
    str_vector_exit(&v);
    return m;
}

// An option value percent-encoded, "@" too: an "@" in the query of a
// location with a port would make the location ambiguous.
static int url_escape_value(const char *val, char *out, size_t size)
{
    if (str_escape_url_args(val, out, size) != 0)
        return -1;
    size_t ats = 0;
    for (const char *c = out; *c; c++)
        ats += *c == '@';
    size_t n = strlen(out);
    if (ats == 0)
        return 0;
    if (n + 2 * ats >= size) {
        out[0] = '\0';
        return -1;
    }
    for (size_t i = n + 1, j = n + 1 + 2 * ats; i-- > 0;) {
        if (out[i] == '@') {
            out[--j] = '0';
            out[--j] = '4';
            out[--j] = '%';
        } else {
            out[--j] = out[i];
        }
    }
    return 0;
}

int url_set_query(char *url, const char *key, const char *val, int escape, int mode)
{
    PL_CHK_ASSERT(url != NULL, -1);
    const char *reason = NULL;
    char reason_buf[64];
    url_buf v;
    url_buf out;
    if (key == NULL || val == NULL) {
        reason = "key or val cannot be null";
    } else if (key[0] == '\0') {
        reason = "key cannot be empty";
    } else if (strpbrk(key, URL_KEY_BAD_CHARS) != NULL) {
        snprintf(reason_buf, sizeof(reason_buf), "key cannot contain [%s]", URL_KEY_BAD_CHARS);
        reason = reason_buf;
    } else if (!escape && strchr(val, '&') != NULL) {
        reason = "escape_val cannot contain [&]";
    } else if (mode < STR_SET_ALWAYS || mode > STR_DEL_EXIST) {
        reason = "invalid mode";
    }
    if (reason == NULL) {
        if (escape ? url_escape_value(val, v, v.size) != 0 : strlen(val) >= v.size) {
            reason = "val too long";
        } else if (!escape) {
            strcpy(v, val);
        }
    }
    if (reason == NULL && v[0] == '\0' && mode != STR_DEL_EXIST)
        reason = "val cannot be empty";

    if (reason == NULL) {
        fixed_buf b(out, out.size);
        const char *q = strchr(url, '?');
        if (q && q[1]) {
            b.add(url, (size_t)(q - url));
            str_vector items;
            str_vector_init(&items, STR_VECTOR_F_UNIQUE);
            if (str_split(q + 1, "&", &items) < 0) {
                reason = "memory allocation failed";
            } else {
                size_t kl = strlen(key);
                bool matched = false;
                bool first = true;
                auto lead = [&]() {
                    b.add(first ? '?' : '&');
                    first = false;
                };
                for (int i = 0; i < items.count; i++) {
                    const char *it = items.items[i];
                    bool m = strncmp(it, key, kl) == 0 && it[kl] == '=';
                    if (m) {
                        matched = true;
                        if (mode == STR_DEL_EXIST)
                            continue;
                        if (mode == STR_SET_ALWAYS || mode == STR_SET_EXIST) {
                            lead();
                            b.add(key);
                            b.add('=');
                            b.add(v);
                            continue;
                        }
                    }
                    lead();
                    b.add(it);
                }
                if (!matched && (mode == STR_SET_ALWAYS || mode == STR_SET_NOT_EXIST)) {
                    lead();
                    b.add(key);
                    b.add('=');
                    b.add(v);
                }
            }
            str_vector_exit(&items);
        } else {
            size_t n = strlen(url);
            if (q)
                n = (size_t)(q - url);  // a lone trailing "?" goes
            b.add(url, n);
            if (mode == STR_SET_ALWAYS || mode == STR_SET_NOT_EXIST) {
                b.add('?');
                b.add(key);
                b.add('=');
                b.add(v);
            }
        }
        if (reason == NULL && !b.ok)
            reason = "url too long";
        if (reason == NULL) {
            memcpy(url, out, b.len + 1);
            return 0;
        }
    }

    // never log a secret: the location in its display form, a secret value hidden
    char shown[URL_BUF_SIZE];
    url_safe_hide_fmt(url, shown, sizeof(shown));
    // without a key nothing tells whether the value is a secret
    const char *shown_val =
        val == NULL ? "(null)" : (key == NULL || url_query_key_is_secret(key) ? "_" : val);
    log_err("pal", "url=[%s] key=[%s] val=[%s] escape=[%d] mode=[%s] error: %s\n", shown,
            key ? key : "(null)", shown_val, escape, str_set_mode_name(mode), reason);
    return -1;
}

int url_set_query_str_mode(char *url, const char *key, const char *val, int mode)
{
    return url_set_query(url, key, val, 1, mode);
}

int url_set_query_str(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 1, STR_SET_ALWAYS);
}

int url_set_query_s(char *url, const char *key, const char *val)
{
    return url_set_query_str(url, key, val);
}

int url_set_query_raw(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 0, STR_SET_ALWAYS);
}

int url_set_query_int_mode(char *url, const char *key, int val, int mode)
{
    char v[32];
    snprintf(v, sizeof(v), "%d", val);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_int(char *url, const char *key, int val)
{
    return url_set_query_int_mode(url, key, val, STR_SET_ALWAYS);
}

int url_set_query_d(char *url, const char *key, int val)
{
    return url_set_query_int(url, key, val);
}

int url_set_query_i64_mode(char *url, const char *key, int64_t val, int mode)
{
    char v[64];
    snprintf(v, sizeof(v), "%lli", (long long)val);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_i64(char *url, const char *key, int64_t val)
{
    return url_set_query_i64_mode(url, key, val, STR_SET_ALWAYS);
}

int url_set_query_lld(char *url, const char *key, int64_t val)
{
    return url_set_query_i64(url, key, val);
}

static int url_set_query_b64(char *url, const char *key, const char *text, int url_safe)
{
    if (text == NULL)
        return url_set_query_str(url, key, text);
    char enc[URL_BUF_SIZE];
    // the terminating zero byte is encoded too, as readers expect it
    if (str_base64_encode_imp(text, strlen(text) + 1, enc, sizeof(enc), url_safe) < 0) {
        log_err("pal", "key=[%s] error: base64 value does not fit %d bytes\n", key ? key : "",
                URL_BUF_SIZE);
        return -1;
    }
    return url_set_query_str(url, key, enc);
}

int url_set_query_base64(char *url, const char *key, const char *text)
{
    return url_set_query_b64(url, key, text, 1);
}

int url_set_query_base64_std(char *url, const char *key, const char *text)
{
    return url_set_query_b64(url, key, text, 0);
}

static int url_set_query_kv_imp(char *url, const char *item, int escape)
{
    char k[URL_BUF_SIZE], v[URL_BUF_SIZE];
    if (item == NULL || str_get_key_and_val(item, "=", k, sizeof(k), v, sizeof(v)) != 0)
        return -1;
    return escape ? url_set_query_str(url, k, v) : url_set_query_raw(url, k, v);
}

int url_set_query_kv(char *url, const char *item)
{
    return url_set_query_kv_imp(url, item, 1);
}

int url_set_query_kv_raw(char *url, const char *item)
{
    return url_set_query_kv_imp(url, item, 0);
}

int url_del_query(char *url, const char *key)
{
    return url_set_query(url, key, "", 1, STR_DEL_EXIST);
}

int url_add_query_str(char *url, const char *item)
{
    if (url == NULL || item == NULL)
        return -1;
    size_t n = strnlen(url, URL_BUF_SIZE);
    size_t il = strlen(item);
    if (n >= URL_BUF_SIZE || n + 1 + il + 1 > URL_BUF_SIZE) {
        log_err("pal", "location too long: buf_size=%d need_size=%zu\n", URL_BUF_SIZE,
                n + il + 2);
        return -1;
    }
    url[n] = strchr(url, '?') ? '&' : '?';
    memcpy(url + n + 1, item, il + 1);
    return 0;
}

int url_add_path(char *url, const char *path)
{
    if (url == NULL || path == NULL)
        return -1;
    char out[URL_BUF_SIZE];
    fixed_buf b(out, sizeof(out));
    const char *q = strchr(url, '?');
    if (q) {
        b.add(url, (size_t)(q - url));
        if (path[0] != '/' && path[0] != '\\')
            b.add('/');
        b.add(path);
        b.add(q);
    } else {
        b.add(url);
        b.add(path);
    }
    if (!b.ok) {
        log_err("pal", "location too long: buf_size=%d\n", URL_BUF_SIZE);
        return -1;
    }
    memcpy(url, out, b.len + 1);
    return 0;
}
