// Files over HTTP, HTTPS, FTP, FTPS, SCP and SFTP as read-only devices,
// through libcurl. A transfer streams from where a read asked; it is driven
// only while a read waits for it, so between reads it stands still and the
// server's bytes wait in the socket. Nothing reaches a reader before the
// answer was checked to start at the asked offset: a server that ignores
// ranges, and SCP, which has none, are read from the start with the bytes
// before the offset dropped.
#include "libblock/bd_curl.h"

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "liblog/log2.h"
#include "libnet/net_abort.h"
#include "libnet/proxy_conf.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_parser.h"

#define TAG "block2"

namespace {

// libcurl hands over this much per write at most.
constexpr long k_recv_buffer = 128 * 1024;
// A forward jump this small is read through rather than asked for anew.
constexpr int64_t k_read_through = 1 << 20;
// Slices of the waits, so a stop request is seen soon.
constexpr int k_poll_ms = 100;
constexpr int k_probe_tries = 5;

struct proto_name {
    const char *prefix;
    int bit;
};

constexpr proto_name k_protos[] = {
    {"ftp://", CURL_PROTO_FTP},   {"ftps://", CURL_PROTO_FTPS}, {"http://", CURL_PROTO_HTTP},
    {"https://", CURL_PROTO_HTTPS}, {"scp://", CURL_PROTO_SCP},  {"sftp://", CURL_PROTO_SFTP},
};

// The system's own options: read here or by the block layer, never sent.
constexpr const char *k_own_options[] = {
    "connect_timeout", "read_timeout", "write_timeout", "proxy_url", "proxy", "username", "password",
    "cookie", "ftpport", "debug", "alg", "key", "flags", "sector_size", "sector_off", "vol_idx",
    "wcache", "wcache_read", "wcache_max_size",
};

bool is_http(int proto) { return proto == CURL_PROTO_HTTP || proto == CURL_PROTO_HTTPS; }
bool is_ftp(int proto) { return proto == CURL_PROTO_FTP || proto == CURL_PROTO_FTPS; }
bool is_ssh(int proto) { return proto == CURL_PROTO_SCP || proto == CURL_PROTO_SFTP; }

// Text that holds a secret: wiped before its memory goes back.
struct secret_text {
    std::string s;
    secret_text() = default;
    secret_text(const secret_text &) = delete;
    secret_text &operator=(const secret_text &) = delete;
    ~secret_text() { wipe(); }
    void wipe()
    {
        if (!s.empty())
            explicit_bzero(s.data(), s.size());
        s.clear();
    }
    void set(const char *v)
    {
        wipe();
        s.reserve(strlen(v) + 1);
        s = v;
    }
    bool empty() const { return s.empty(); }
    const char *c_str() const { return s.c_str(); }
};

struct curl_dev {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    bd_dev *dev = nullptr;
    net_abort *abort = nullptr;
    std::mutex mu;

    int proto = 0;
    int connect_timeout = CURL_CONNECT_TIMEOUT_DEF;  // seconds
    int read_timeout = CURL_READ_TIMEOUT_DEF;
    int debug = 0;
    proxy_conf proxy{};
    bool has_proxy = false;
    secret_text user, passwd, cookie, ftpport;
    std::vector<std::string> secrets;  // what the log must never show
    std::string url;                   // as libcurl gets it
    std::string show;                  // for the log
    std::string known_hosts;
    int64_t size = -1;

    // The transfer.
    bool active = false;   // in the multi handle
    bool done = false;     // ended, with done_res
    CURLcode done_res = CURLE_OK;
    bool paused = false;   // a write was refused for want of room
    bool started = false;  // its first byte came and the answer was checked
    bool dropping = false; // being taken down: whatever comes is dropped
    bool probing = false;  // the open's probe: the size is not known yet
    bool seq_only = false; // ranges are not honoured: every transfer starts at 0
    int64_t asked = 0;     // the first byte the transfer asked for
    int64_t next = 0;      // file offset of the next byte a reader gets
    int64_t skip = 0;      // bytes after next to drop
    uint64_t arrived = 0;  // bytes libcurl handed over, for the stall check
    std::vector<uint8_t> spill;  // a write's part that did not fit the reader
    size_t spill_off = 0;
    uint8_t *rd_buf = nullptr;
    uint32_t rd_cap = 0, rd_got = 0;

    // The answer's headers (the last response of a redirect chain).
    bool have_range = false;
    int64_t cr_first = -1, cr_last = -1, cr_total = -1;
    bool encoded = false;

    bool fatal = false;   // a failure that asking again cannot mend
    std::string cb_err;   // why a callback stopped the transfer
    std::string key_err;  // why the SSH host key was refused
    char errbuf[CURL_ERROR_SIZE] = "";

    ~curl_dev()
    {
        if (multi && easy && active)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        explicit_bzero(&proxy, sizeof proxy);
        for (std::string &s : secrets)
            explicit_bzero(s.data(), s.size());
    }
    size_t spill_left() const { return spill.size() - spill_off; }
    // The file offset the stream hands out next.
    int64_t want() const { return next + skip; }
};

std::mutex g_init_mu;
bool g_inited;

int curl_global_once()
{
    std::lock_guard<std::mutex> g(g_init_mu);
    if (g_inited)
        return 0;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return -1;
    g_inited = true;
    return 0;
}

bd_drv g_curl_drv = {
    BD_DRV_CURL, NULL, "curl", NULL, 0, bdrv_curl_probe, bdrv_curl_open, bdrv_curl_close,
    url_read_file, NULL, bdrv_curl_write, NULL, bdrv_curl_size, bdrv_curl_ioctl,
};

// ---- text helpers ----

bool starts_nocase(std::string_view s, std::string_view p)
{
    return s.size() >= p.size() && strncasecmp(s.data(), p.data(), p.size()) == 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool parse_i64(std::string_view s, int64_t *v)
{
    if (s.empty() || s.size() > 18)
        return false;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + (c - '0');
    }
    *v = n;
    return true;
}

void replace_all(std::string &s, const std::string &what, const char *with)
{
    if (what.empty())
        return;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + strlen(with)))
        s.replace(at, what.size(), with);
}

// One line of verbose output with its credentials taken out.
std::string scrub_line(std::string_view line, const char *const *secrets)
{
    static constexpr const char *k_headers[] = {"authorization:", "proxy-authorization:", "cookie:",
                                                "set-cookie:"};
    static constexpr const char *k_ftp[] = {"user ", "pass ", "acct "};
    std::string out(line);
    std::string_view t = trim(line);
    std::string_view cr = !line.empty() && line.back() == '\r' ? "\r" : "";
    for (const char *h : k_headers)
        if (starts_nocase(t, h))
            out = std::string(t.substr(0, strlen(h))) + " ***" + std::string(cr);
    for (const char *c : k_ftp)
        if (starts_nocase(t, c))
            out = std::string(t.substr(0, strlen(c))) + "***" + std::string(cr);
    for (; secrets && *secrets; secrets++)
        replace_all(out, *secrets, "***");
    return out;
}

// ---- settings ----

std::string home_file(const char *rel)
{
    char buf[4096];
    return path_expand_home(rel, buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string curl_known_hosts_file()
{
    const char *v = os_getenv(CURL_KNOWN_HOSTS_ENV);
    return v && v[0] ? std::string(v) : home_file("~/.ssh/known_hosts");
}

// The user's own key, as ssh would pick it; none found leaves libcurl's choice.
std::string curl_ssh_key_file()
{
    for (const char *k : {"~/.ssh/id_ed25519", "~/.ssh/id_ecdsa", "~/.ssh/id_rsa"}) {
        std::string p = home_file(k);
        if (!p.empty() && access(p.c_str(), R_OK) == 0)
            return p;
    }
    return std::string();
}

// ---- opening: the URL's options ----

void curl_set_err(curl_dev *st, int code, const std::string &text)
{
    ERRP_SET(&st->dev->last_err, code, "%s", text.c_str());
}

// Only the Base64 alphabets: a stray character of a secret-bearing text
// must not reach the decoder's log line.
bool b64_clean(const char *s)
{
    for (; *s; s++) {
        char c = *s;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '-' || c == '_' || c == '=' || c == ',';
        if (!ok)
            return false;
    }
    return true;
}

int curl_open_proxy(curl_dev *st, const char *url)
{
    char name[PROXY_NAME_SIZE];
    std::vector<char> b64(URL_BUF_SIZE), plain(URL_BUF_SIZE);
    if (url_get_query_imp(url, "proxy", "", name, sizeof name) < 0) {
        curl_set_err(st, VERR_INVALID_PARAMETER, "proxy name too long");
        return -1;
    }
    if (url_get_query_imp(url, "proxy_url", "", b64.data(), b64.size()) < 0) {
        curl_set_err(st, VERR_INVALID_PARAMETER, "proxy_url too long");
        return -1;
    }
    int r = 0;
    if (b64[0]) {
        ssize_t n = b64_clean(b64.data()) ? str_base64_decode(b64.data(), plain.data(), plain.size() - 1) : -1;
        if (n < 0) {
            curl_set_err(st, VERR_INVALID_PARAMETER, "proxy_url is not Base64");
            r = -1;
        } else {
            plain[(size_t)n] = '\0';
        }
    }
    if (r == 0) {
        r = conf_proxy_get(plain.data(), name, &st->proxy, &st->dev->last_err);
        st->has_proxy = r == 0 && st->proxy.host[0] != '\0';
        r = r < 0 ? -1 : 0;
    }
    explicit_bzero(b64.data(), b64.size());
    explicit_bzero(plain.data(), plain.size());
    return r;
}

// A copy of option key, or of the URL's own field; the option wins when set.
int curl_open_text(curl_dev *st, const char *url, const char *key, secret_text *out)
{
    std::vector<char> v(URL_BUF_SIZE);
    int r = url_get_query_imp(url, key, "", v.data(), v.size());
    if (r < 0) {
        curl_set_err(st, VERR_INVALID_PARAMETER, std::string(key) + " too long");
        return -1;
    }
    if (v[0])
        out->set(v.data());
    explicit_bzero(v.data(), v.size());
    return 0;
}

int curl_open_options(curl_dev *st, const char *url)
{
    st->proto = curl_url_proto(url);
    {
        url_parser_t u;
        std::vector<char> storage(URL_BUF_SIZE * 2);
        if (url_parser(&u, storage.data(), storage.size(), url) != 0) {
            curl_set_err(st, VERR_INVALID_PARAMETER, "invalid URL");
            return -1;
        }
        if (u.user && u.user[0])
            st->user.set(u.user);
        if (u.passwd && u.passwd[0])
            st->passwd.set(u.passwd);
        explicit_bzero(storage.data(), storage.size());
    }
    int ct = url_get_query_int(url, "connect_timeout", CURL_CONNECT_TIMEOUT_DEF);
    int rt = url_get_query_int(url, "read_timeout", CURL_READ_TIMEOUT_DEF);
    st->connect_timeout = ct > 0 ? ct : CURL_CONNECT_TIMEOUT_DEF;
    st->read_timeout = rt > 0 ? rt : CURL_READ_TIMEOUT_DEF;
    st->debug = url_get_query_int(url, "debug", 0);
    if (curl_open_proxy(st, url) != 0 || curl_open_text(st, url, "username", &st->user) != 0 ||
        curl_open_text(st, url, "password", &st->passwd) != 0 ||
        curl_open_text(st, url, "cookie", &st->cookie) != 0 || curl_open_text(st, url, "ftpport", &st->ftpport) != 0)
        return -1;

    std::vector<char> t(URL_BUF_SIZE);
    if (curl_url_for_transfer(url, t.data(), t.size()) != 0) {
        curl_set_err(st, VERR_INVALID_PARAMETER, "invalid URL");
        return -1;
    }
    st->url = t.data();
    // The server's own query values may be tokens: the log gets their keys.
    std::string bare = st->url.substr(0, st->url.find('?'));
    size_t q = st->url.find('?');
    if (q != std::string::npos) {
        std::string_view rest = std::string_view(st->url).substr(q + 1);
        char sep = '?';
        while (!rest.empty()) {
            size_t amp = rest.find('&');
            std::string_view item = rest.substr(0, amp);
            bare += sep;
            bare += std::string(item.substr(0, item.find('='))) + "=_";
            sep = '&';
            rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        }
    }
    url_safe_hide_fmt(bare.c_str(), t.data(), t.size());
    st->show = t.data();

    // The forms credentials take on the wire and in libcurl's own words.
    auto add = [st](const std::string &s) {
        if (!s.empty())
            st->secrets.push_back(s);
    };
    auto add_pair = [&add](const char *u, const char *p) {
        add(u);
        add(p);
        if (u[0] || p[0]) {
            std::string up = std::string(u) + ":" + p;
            std::vector<char> enc(up.size() * 2 + 8);
            if (str_base64_encode(up.data(), up.size(), enc.data(), enc.size()) > 0)
                add(enc.data());
            explicit_bzero(up.data(), up.size());
        }
    };
    add_pair(st->user.c_str(), st->passwd.c_str());
    add_pair(st->proxy.user, st->proxy.passwd);
    add(st->cookie.s);
    return 0;
}

// ---- callbacks ----

// Why an answer cannot be used from the asked offset; empty when it can.
// Sets the stream's position when the server sent the file from its start.
std::string curl_check_start(curl_dev *st)
{
    curl_off_t cl = -1;
    curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    char why[512] = "";
    if (is_http(st->proto)) {
        long code = 0;
        curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
        if (st->encoded)
            return "the server sends the file encoded (Content-Encoding), not its bytes";
        if (st->probing) {
            if (code != 200)
                snprintf(why, sizeof why, "unexpected HTTP status %ld to a request for the whole file", code);
            return why;
        }
        if (code == 206) {
            if (!st->have_range)
                return "HTTP 206 without a Content-Range";
            if (st->cr_first != st->asked || st->cr_last != st->size - 1 ||
                (st->cr_total != -1 && st->cr_total != st->size))
                snprintf(why, sizeof why, "the server answered bytes %lld-%lld/%lld to a request for bytes %lld-%lld",
                         (long long)st->cr_first, (long long)st->cr_last, (long long)st->cr_total,
                         (long long)st->asked, (long long)(st->size - 1));
            return why;
        }
        if (code != 200) {
            snprintf(why, sizeof why, "unexpected HTTP status %ld", code);
            return why;
        }
        if (cl != st->size) {
            snprintf(why, sizeof why, "the file is now %lld bytes, not %lld", (long long)cl, (long long)st->size);
            return why;
        }
        if (st->asked != 0) {
            // The whole file: read from its start up to the offset.
            log_dbg(TAG, "[%s] ignores ranges: reading from the start to offset %lld\n", st->show.c_str(),
                    (long long)st->asked);
            st->seq_only = true;
            st->skip += st->next;
            st->next = 0;
            st->asked = 0;
        }
        return why;
    }
    if (st->probing)
        return why;
    // FTP, SFTP: libcurl starts the transfer at the offset or fails it;
    // SCP always starts at 0. What is announced must be what is left.
    int64_t left = st->size - st->asked;
    if (cl >= 0 && cl != left)
        snprintf(why, sizeof why, "the server announced %lld bytes from offset %lld, not %lld", (long long)cl,
                 (long long)st->asked, (long long)left);
    return why;
}

size_t curl_write_cb(char *data, size_t size, size_t count, void *arg)
{
    auto *st = static_cast<curl_dev *>(arg);
    size_t n = size * count;
    if (st->dropping)
        return n;
    if (!st->started) {
        st->cb_err = curl_check_start(st);
        if (!st->cb_err.empty())
            return 0;
        st->started = true;
    }
    if (st->skip == 0 && st->rd_got >= st->rd_cap) {
        st->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    st->arrived += n;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
    size_t left = n;
    size_t d = (size_t)std::min<int64_t>(st->skip, (int64_t)left);
    st->skip -= (int64_t)d;
    st->next += (int64_t)d;
    p += d;
    left -= d;
    size_t c = std::min<size_t>(left, st->rd_cap - st->rd_got);
    if (c > 0) {
        memcpy(st->rd_buf + st->rd_got, p, c);
        st->rd_got += (uint32_t)c;
        st->next += (int64_t)c;
        p += c;
        left -= c;
    }
    if (left > 0) {
        // Only what did not fit this one write; the next one pauses.
        st->spill.assign(p, p + left);
        st->spill_off = 0;
    }
    return n;
}

size_t curl_header_cb(char *data, size_t size, size_t count, void *arg)
{
    auto *st = static_cast<curl_dev *>(arg);
    size_t n = size * count;
    if (!is_http(st->proto))
        return n;
    std::string_view line(data, n);
    if (starts_nocase(line, "HTTP/")) {
        // A new answer (after a redirect or a 100): forget the last one's.
        st->have_range = false;
        st->encoded = false;
        st->cr_first = st->cr_last = st->cr_total = -1;
    } else if (starts_nocase(line, "content-range:")) {
        std::string_view v = trim(line.substr(strlen("content-range:")));
        st->have_range = curl_content_range_parse(v.data(), v.size(), &st->cr_first, &st->cr_last, &st->cr_total) == 0;
    } else if (starts_nocase(line, "content-encoding:")) {
        std::string_view v = trim(line.substr(strlen("content-encoding:")));
        st->encoded = !v.empty() && !(v.size() == 8 && strncasecmp(v.data(), "identity", 8) == 0);
    }
    return n;
}

int curl_debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *arg)
{
    auto *st = static_cast<curl_dev *>(arg);
    const char *mark = type == CURLINFO_TEXT ? "*" : type == CURLINFO_HEADER_IN ? "<" : type == CURLINFO_HEADER_OUT ? ">" : NULL;
    if (mark == NULL)
        return 0;  // data is never logged
    std::vector<const char *> sec;
    for (const std::string &s : st->secrets)
        sec.push_back(s.c_str());
    sec.push_back(NULL);
    std::vector<char> out(size * 3 + 64);
    curl_debug_scrub(data, size, sec.data(), out.data(), out.size());
    std::string_view rest(out.data());
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        if (!line.empty())
            log_info(TAG, "%s %.*s\n", mark, (int)line.size(), line.data());
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    return 0;
}

int curl_ssh_key_cb(CURL *, const struct curl_khkey *, const struct curl_khkey *, enum curl_khmatch match, void *arg)
{
    auto *st = static_cast<curl_dev *>(arg);
    if (match == CURLKHMATCH_OK)
        return CURLKHSTAT_FINE;
    st->key_err = match == CURLKHMATCH_MISMATCH ? "the server's host key differs from the one in " + st->known_hosts
                                                : "the server's host key is not in " + st->known_hosts;
    log_err(TAG, "[%s] %s\n", st->show.c_str(), st->key_err.c_str());
    return CURLKHSTAT_REJECT;
}

// ---- transfer options ----

#define SETOPT(h, opt, val)                                  \
    do {                                                     \
        if (curl_easy_setopt((h), (opt), (val)) != CURLE_OK) \
            return -1;                                       \
    } while (0)

int curl_init_tls(curl_dev *st)
{
    CURL *h = st->easy;
    SETOPT(h, CURLOPT_SSL_VERIFYPEER, 1L);
    SETOPT(h, CURLOPT_SSL_VERIFYHOST, 2L);
    const char *ca = os_getenv(CURL_CA_FILE_ENV);
    if (ca && ca[0]) {
        CURLcode r = curl_easy_setopt(h, CURLOPT_CAINFO, ca);
        log_dbg(TAG, "CURLOPT_CAINFO ret=%d\n", (int)r);
        if (r != CURLE_OK)
            return -1;
    }
    if (st->proto == CURL_PROTO_FTPS)
        SETOPT(h, CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    if (is_ssh(st->proto)) {
        st->known_hosts = curl_known_hosts_file();
        SETOPT(h, CURLOPT_SSH_KNOWNHOSTS, st->known_hosts.c_str());
        SETOPT(h, CURLOPT_SSH_KEYFUNCTION, curl_ssh_key_cb);
        SETOPT(h, CURLOPT_SSH_KEYDATA, st);
        std::string key = curl_ssh_key_file();
        if (!key.empty())
            SETOPT(h, CURLOPT_SSH_PRIVATE_KEYFILE, key.c_str());
    }
    return 0;
}

int curl_init_auth(curl_dev *st)
{
    CURL *h = st->easy;
    // FTP logs in anonymously unless both are given.
    bool ftp = is_ftp(st->proto);
    if (!ftp || (!st->user.empty() && !st->passwd.empty())) {
        if (!st->user.empty())
            SETOPT(h, CURLOPT_USERNAME, st->user.c_str());
        if (!st->passwd.empty())
            SETOPT(h, CURLOPT_PASSWORD, st->passwd.c_str());
    }
    if (ftp && !st->ftpport.empty())
        SETOPT(h, CURLOPT_FTPPORT, st->ftpport.c_str());
    return 0;
}

int curl_init_proxy(curl_dev *st)
{
    CURL *h = st->easy;
    if (!st->has_proxy) {
        // Only the system's own proxy settings: not libcurl's reading of
        // the environment.
        SETOPT(h, CURLOPT_PROXY, "");
        return 0;
    }
    char hp[PROXY_HOST_SIZE + 16];
    bool v6 = strchr(st->proxy.host, ':') != NULL;
    snprintf(hp, sizeof hp, v6 ? "[%s]:%d" : "%s:%d", st->proxy.host, (int)st->proxy.port);
    SETOPT(h, CURLOPT_PROXY, hp);
    long type = st->proxy.protocol == PROXY_SOCKS4 ? (long)CURLPROXY_SOCKS4
                : st->proxy.protocol == PROXY_SOCKS5 ? (long)CURLPROXY_SOCKS5 : (long)CURLPROXY_HTTP;
    SETOPT(h, CURLOPT_PROXYTYPE, type);
    if (st->proxy.user[0])
        SETOPT(h, CURLOPT_PROXYUSERNAME, st->proxy.user);
    if (st->proxy.passwd[0])
        SETOPT(h, CURLOPT_PROXYPASSWORD, st->proxy.passwd);
    // Only plain HTTP may be handed to an HTTP proxy as a request; the rest
    // needs a tunnel (TLS end to end, and FTP or SSH the proxy cannot speak).
    if (st->proto != CURL_PROTO_HTTP)
        SETOPT(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    return 0;
}

int curl_init_state(curl_dev *st)
{
    CURL *h = st->easy;
    SETOPT(h, CURLOPT_URL, st->url.c_str());
    if (curl_init_tls(st) != 0)
        return -1;
    if (!st->cookie.empty())
        SETOPT(h, CURLOPT_COOKIE, st->cookie.c_str());
    SETOPT(h, CURLOPT_CONNECTTIMEOUT, (long)st->connect_timeout);
    SETOPT(h, CURLOPT_AUTOREFERER, 1L);
    SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
    SETOPT(h, CURLOPT_MAXREDIRS, (long)CURL_MAX_REDIRS);
    SETOPT(h, CURLOPT_NOSIGNAL, 1L);
    SETOPT(h, CURLOPT_FAILONERROR, 1L);
    SETOPT(h, CURLOPT_BUFFERSIZE, k_recv_buffer);
    SETOPT(h, CURLOPT_WRITEFUNCTION, curl_write_cb);
    SETOPT(h, CURLOPT_WRITEDATA, st);
    SETOPT(h, CURLOPT_HEADERFUNCTION, curl_header_cb);
    SETOPT(h, CURLOPT_HEADERDATA, st);
    SETOPT(h, CURLOPT_PRIVATE, st);
    SETOPT(h, CURLOPT_ERRORBUFFER, st->errbuf);
    if (curl_init_auth(st) != 0 || curl_init_proxy(st) != 0)
        return -1;
    // Redirects keep the scheme's security: HTTPS only to HTTPS.
    const char *own = st->proto == CURL_PROTO_HTTP ? "http" : st->proto == CURL_PROTO_HTTPS ? "https"
                      : st->proto == CURL_PROTO_SCP ? "scp" : st->proto == CURL_PROTO_SFTP ? "sftp"
                      : strncmp(st->url.c_str(), "ftps:", 5) == 0 ? "ftps" : "ftp";
    const char *allowed = st->proto == CURL_PROTO_HTTP ? "http,https" : own;
    SETOPT(h, CURLOPT_PROTOCOLS_STR, allowed);
    SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, allowed);
    if (st->debug) {
        SETOPT(h, CURLOPT_DEBUGFUNCTION, curl_debug_cb);
        SETOPT(h, CURLOPT_DEBUGDATA, st);
        SETOPT(h, CURLOPT_VERBOSE, 1L);
    }
    return 0;
}

// ---- transfers ----

std::string curl_scrub(const curl_dev *st, const std::string &text)
{
    std::string out = text;
    for (const std::string &s : st->secrets)
        replace_all(out, s, "***");
    return out;
}

// The reason of a failed transfer, in libcurl's words and ours.
std::string curl_failure_text(curl_dev *st, CURLcode res)
{
    if (!st->cb_err.empty())
        return st->cb_err;
    // Only libcurl's own words can hold what it was given.
    std::string t = curl_easy_strerror(res);
    std::string detail = !st->key_err.empty() ? st->key_err : curl_scrub(st, st->errbuf);
    if (!detail.empty() && detail != t)
        t += " (" + detail + ")";
    return t;
}

void curl_stop_transfer(curl_dev *st)
{
    if (!st->active)
        return;
    if (st->paused) {
        // Unpaused so nothing stays held; what it still delivers is dropped.
        st->dropping = true;
        curl_easy_pause(st->easy, CURLPAUSE_CONT);
        st->dropping = false;
    }
    curl_multi_remove_handle(st->multi, st->easy);
    st->active = st->paused = false;
}

// A transfer that hands out the file from offset off.
int curl_start_transfer(curl_dev *st, int64_t off)
{
    curl_stop_transfer(st);
    int64_t from = st->seq_only || st->probing ? 0 : off;
    char range[64];
    snprintf(range, sizeof range, "%lld-", (long long)from);
    if (curl_easy_setopt(st->easy, CURLOPT_RANGE, from > 0 ? range : NULL) != CURLE_OK)
        return -1;
    st->done = st->started = st->paused = false;
    st->done_res = CURLE_OK;
    st->asked = st->next = from;
    st->skip = off - from;
    st->spill.clear();
    st->spill_off = 0;
    st->have_range = st->encoded = false;
    st->cr_first = st->cr_last = st->cr_total = -1;
    st->cb_err.clear();
    st->key_err.clear();
    st->fatal = false;
    st->errbuf[0] = '\0';
    if (curl_multi_add_handle(st->multi, st->easy) != CURLM_OK)
        return -1;
    st->active = true;
    log_dbg(TAG, "[%s] transfer from %lld for offset %lld\n", st->show.c_str(), (long long)from, (long long)off);
    return 0;
}

void curl_collect(curl_dev *st)
{
    int left = 0;
    while (CURLMsg *m = curl_multi_info_read(st->multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == st->easy) {
            st->done = true;
            st->done_res = m->data.result;
        }
    }
}

enum drive_goal { DRIVE_FILL, DRIVE_START };

// Runs the transfer until the reader's buffer is full (or its first byte
// came), it ends, or it stalls. 0, or -1 with text.
int curl_drive(curl_dev *st, drive_goal goal, std::string *text)
{
    auto reached = [st, goal] {
        return goal == DRIVE_START ? st->started : st->rd_got >= st->rd_cap;
    };
    uint64_t t0 = os_monotonic_ms(), last = t0;
    uint64_t seen = st->arrived;
    for (;;) {
        if (reached() || st->done)
            return 0;
        int running = 0;
        CURLMcode mc = curl_multi_perform(st->multi, &running);
        if (mc != CURLM_OK) {
            *text = curl_multi_strerror(mc);
            return -1;
        }
        curl_collect(st);
        if (reached() || st->done)
            return 0;
        uint64_t now = os_monotonic_ms();
        if (st->arrived != seen) {
            seen = st->arrived;
            last = now;
        }
        // The probe has the connect time-out; a read may wait for its first
        // byte as long as a connect and a read together, then for each next
        // one as long as a read.
        uint64_t limit = goal == DRIVE_START ? (uint64_t)st->connect_timeout * 1000
                         : st->started ? (uint64_t)st->read_timeout * 1000
                                       : (uint64_t)(st->connect_timeout + st->read_timeout) * 1000;
        uint64_t since = goal == DRIVE_START ? t0 : last;
        if (now - since >= limit) {
            *text = verr2str(VERR_TIMEOUT);
            st->fatal = true;
            return -1;
        }
        if (net_abort_is_set(st->abort, 0)) {
            *text = "stopped";
            st->fatal = true;
            return -1;
        }
        curl_multi_poll(st->multi, NULL, 0, k_poll_ms, NULL);
    }
}

// ---- the size ----

int curl_get_len(curl_dev *st)
{
    for (int i = 0; i < k_probe_tries; i++) {
        st->probing = true;
        std::string text;
        int r = curl_start_transfer(st, 0) == 0 ? curl_drive(st, DRIVE_START, &text) : -1;
        st->probing = false;
        if (r == 0 && st->done && st->done_res != CURLE_OK) {
            text = curl_failure_text(st, st->done_res);
            r = -1;
        }
        if (r == 0 && !st->started) {
            // Over without a byte: an empty file, or the answer to check now.
            st->probing = true;
            std::string why = curl_check_start(st);
            st->probing = false;
            if (!why.empty()) {
                text = why;
                r = -1;
            }
        }
        if (r != 0) {
            if (text.empty())
                text = "transfer set-up failed";
            log_dbg(TAG, "error: %s\n", text.c_str());
            curl_set_err(st, VERR_GENERAL_FAILURE, text);
            return -1;
        }
        curl_off_t cl = -1;
        CURLcode gr = curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
        log_dbg(TAG, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%lld\n", (int)gr, (long long)cl);
        if (gr == CURLE_OK && cl != -1) {
            st->size = cl;
            break;
        }
        curl_stop_transfer(st);
    }
    if (st->size <= 0) {
        curl_stop_transfer(st);
        curl_set_err(st, VERR_GENERAL_FAILURE, "Unknown file size or zero-length file");
        return -1;
    }
    // The probe's transfer is the stream from 0, its first bytes held.
    if (st->done)
        curl_stop_transfer(st);
    return 0;
}

// ---- reading ----

// The stream hands out off next (reading through a small gap, or any gap
// when ranges are not honoured).
bool curl_positioned(curl_dev *st, int64_t off)
{
    if (!st->active || (st->done && (st->done_res != CURLE_OK || st->spill_left() == 0)))
        return false;
    int64_t w = st->want();
    if (off == w)
        return true;
    if (off < w || (!st->seq_only && off - w > k_read_through))
        return false;
    st->skip += off - w;
    return true;
}

// Into the reader's buffer: held bytes first, then the transfer. 0 when
// the buffer is full, else -1 with text; *got: the bytes stored either way.
int curl_pull(curl_dev *st, uint8_t *buf, uint32_t len, uint32_t *got, std::string *text)
{
    st->rd_buf = buf;
    st->rd_cap = len;
    st->rd_got = 0;
    size_t d = (size_t)std::min<int64_t>(st->skip, (int64_t)st->spill_left());
    st->spill_off += d;
    st->skip -= (int64_t)d;
    st->next += (int64_t)d;
    size_t c = std::min<size_t>(st->spill_left(), len);
    if (c > 0) {
        memcpy(buf, st->spill.data() + st->spill_off, c);
        st->spill_off += c;
        st->rd_got = (uint32_t)c;
        st->next += (int64_t)c;
    }
    if (st->spill_left() == 0) {
        st->spill.clear();
        st->spill_off = 0;
    }
    int r = 0;
    if (st->rd_got < st->rd_cap) {
        if (st->paused) {
            st->paused = false;
            curl_easy_pause(st->easy, CURLPAUSE_CONT);
        }
        r = curl_drive(st, DRIVE_FILL, text);
        if (r == 0 && st->rd_got < st->rd_cap) {
            // Over before the bytes asked for; an answer without a body is
            // still checked, for the better reason.
            if (!st->started && st->done_res == CURLE_OK)
                st->cb_err = curl_check_start(st);
            if (st->done_res != CURLE_OK || !st->cb_err.empty()) {
                *text = curl_failure_text(st, st->done_res);
            } else {
                char t[160];
                snprintf(t, sizeof t, "the transfer ended at offset %lld, before the file's end at %lld",
                         (long long)st->want(), (long long)st->size);
                *text = t;
            }
            r = -1;
        }
    }
    if (!st->cb_err.empty())
        st->fatal = true;
    *got = st->rd_got;
    st->rd_buf = nullptr;
    st->rd_cap = st->rd_got = 0;
    return r;
}

}  // namespace

// ---- interface ----

bd_drv *bdrv_curl_get(void) { return &g_curl_drv; }

void bdrv_curl_exit(void)
{
    std::lock_guard<std::mutex> g(g_init_mu);
    if (g_inited) {
        curl_global_cleanup();
        g_inited = false;
    }
}

int curl_url_proto(const char *url)
{
    if (url == NULL)
        return -1;
    for (const proto_name &p : k_protos)
        if (strncasecmp(url, p.prefix, strlen(p.prefix)) == 0)
            return p.bit;
    return -1;
}

int bdrv_curl_probe(const char *url, uint32_t, void *) { return curl_url_proto(url) > 0 ? 0 : -1; }

void *bdrv_curl_open(const char *url, bd_open_args *args)
{
    bd_dev *dev = args->dev;
    if ((args->flags & 7) != OS_O_RDONLY) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "Only read-only operations are supported");
        return NULL;
    }
    if (curl_global_once() != 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "curl_global_init failed");
        return NULL;
    }
    curl_dev *raw = new (std::nothrow) curl_dev();
    if (raw == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    std::unique_ptr<curl_dev> st(raw);
    st->dev = dev;
    st->abort = args->abort;
    if (curl_open_options(st.get(), url) != 0)
        return NULL;
    st->easy = curl_easy_init();
    st->multi = curl_multi_init();
    if (st->easy == NULL || st->multi == NULL) {
        ERRP_SET(&dev->last_err, VERR_NO_MEMORY, NULL);
        return NULL;
    }
    if (curl_init_state(st.get()) != 0) {
        ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "setting the transfer options failed");
        return NULL;
    }
    log_dbg(TAG, "url=[%s]\n", st->show.c_str());
    // SCP has no ranges.
    st->seq_only = st->proto == CURL_PROTO_SCP;
    if (curl_get_len(st.get()) != 0)
        return NULL;
    dev->size = st->size;
    return st.release();
}

int bdrv_curl_close(void *state)
{
    auto *st = static_cast<curl_dev *>(state);
    if (st == NULL)
        return 0;
    {
        std::lock_guard<std::mutex> g(st->mu);
        curl_stop_transfer(st);
    }
    delete st;
    return 0;
}

int url_read_file(bd_dev *dev, void *state, int64_t off, void *buf, uint32_t len)
{
    auto *st = static_cast<curl_dev *>(state);
    if (off < 0) {
        ERRP_SET(&dev->last_err, VERR_INVALID_PARAMETER, "offset=%lld", (long long)off);
        return -1;
    }
    std::lock_guard<std::mutex> g(st->mu);
    if (off >= st->size || len == 0)
        return 0;
    uint32_t n = (uint32_t)std::min<int64_t>(len, st->size - off);
    auto *p = static_cast<uint8_t *>(buf);
    uint32_t got = 0;
    std::string text;
    // A stream that breaks while it stood between reads (the server gave
    // up on it) is asked for once more, with every check again.
    for (int attempt = 0; attempt < 2; attempt++) {
        bool fresh = !curl_positioned(st, off + got);
        if (fresh && curl_start_transfer(st, off + got) != 0) {
            text = "transfer set-up failed";
            break;
        }
        text.clear();
        uint32_t part = 0;
        int r = curl_pull(st, p + got, n - got, &part, &text);
        got += part;
        if (r == 0)
            return (int)n;
        bool again = !fresh && !st->fatal;
        curl_stop_transfer(st);
        if (!again)
            break;
        log_dbg(TAG, "[%s] transfer broke at %lld (%s): asking again\n", st->show.c_str(), (long long)(off + got),
                text.c_str());
    }
    curl_stop_transfer(st);
    if (net_abort_is_set(st->abort, 0))
        log_dbg(TAG, "error=%s\n", text.c_str());
    else
        log_err(TAG, "error=%s\n", text.c_str());
    ERRP_SET(&dev->last_err, VERR_GENERAL_FAILURE, "%s", text.c_str());
    return -1;
}

int bdrv_curl_write(bd_dev *dev, void *, int64_t, const void *, uint32_t)
{
    ERRP_SET(&dev->last_err, VERR_NOT_SUPPORTED, NULL);
    return -1;
}

int64_t bdrv_curl_size(bd_dev *dev, void *) { return dev->size; }

int bdrv_curl_ioctl(bd_dev *dev, void *, int cmd, void *buf, uint32_t len)
{
    return bd_drv_plain_ioctl(dev, cmd, buf, len, BD_KIND_FIXED, (uint64_t)dev->size, "bd_type=curl");
}

// ---- pieces with outside input ----

int curl_is_own_option(const char *key, size_t len)
{
    for (const char *k : k_own_options)
        if (strlen(k) == len && strncmp(k, key, len) == 0)
            return 1;
    return 0;
}

int curl_url_for_transfer(const char *url, char *out, size_t size)
{
    int proto = curl_url_proto(url);
    if (proto < 0 || out == NULL || size == 0)
        return -1;
    url_parser_t u;
    std::vector<char> storage(URL_BUF_SIZE * 2);
    int pr = url_parser(&u, storage.data(), storage.size(), url);
    std::string t;
    if (pr == 0 && u.host && u.host[0]) {
        const char *scheme = proto == CURL_PROTO_HTTP ? "http" : proto == CURL_PROTO_HTTPS ? "https"
                             : proto == CURL_PROTO_SCP ? "scp" : proto == CURL_PROTO_SFTP ? "sftp"
                             : proto == CURL_PROTO_FTPS && u.port == 990 ? "ftps" : "ftp";
        t = std::string(scheme) + "://";
        t += strchr(u.host, ':') ? "[" + std::string(u.host) + "]" : std::string(u.host);
        if (u.port)
            t += ":" + std::to_string(u.port);
        t += u.path && u.path[0] ? u.path : "/";
        if (is_http(proto) && u.query && u.query[0]) {
            std::string_view rest(u.query);
            char sep = '?';
            while (!rest.empty()) {
                size_t amp = rest.find('&');
                std::string_view item = rest.substr(0, amp);
                size_t eq = item.find('=');
                std::string_view key = item.substr(0, eq);
                if (!item.empty() && !curl_is_own_option(key.data(), key.size())) {
                    t += sep;
                    t += item;
                    sep = '&';
                }
                rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
            }
        }
    }
    explicit_bzero(storage.data(), storage.size());
    if (t.empty() || t.size() + 1 > size)
        return -1;
    memcpy(out, t.c_str(), t.size() + 1);
    return 0;
}

int curl_content_range_parse(const char *value, size_t len, int64_t *first, int64_t *last, int64_t *total)
{
    if (value == NULL)
        return -1;
    std::string_view v = trim(std::string_view(value, len));
    if (!starts_nocase(v, "bytes "))
        return -1;
    v = trim(v.substr(6));
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash)
        return -1;
    int64_t a, b, t = -1;
    std::string_view ts = v.substr(slash + 1);
    if (!parse_i64(v.substr(0, dash), &a) || !parse_i64(v.substr(dash + 1, slash - dash - 1), &b) || b < a ||
        (ts != "*" && (!parse_i64(ts, &t) || b >= t)))
        return -1;
    *first = a;
    *last = b;
    *total = t;
    return 0;
}

void curl_debug_scrub(const char *in, size_t len, const char *const *secrets, char *out, size_t size)
{
    if (out == NULL || size == 0)
        return;
    out[0] = '\0';
    if (in == NULL)
        return;
    std::string all;
    std::string_view rest(in, len);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        all += scrub_line(rest.substr(0, nl), secrets);
        if (nl == std::string_view::npos)
            break;
        all += '\n';
        rest = rest.substr(nl + 1);
    }
    // A secret split over two lines is still one secret.
    for (const char *const *s = secrets; s && *s; s++)
        if ((*s)[0])
            replace_all(all, *s, "***");
    size_t n = std::min(all.size(), size - 1);
    memcpy(out, all.data(), n);
    out[n] = '\0';
    explicit_bzero(all.data(), all.size());
}
