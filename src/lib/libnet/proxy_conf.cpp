/*
 * Finds the proxy for a connection and keeps the named entries of the proxy file. conf_proxy_get
 * picks one source and brings it into a proxy_conf, either from a parsed URL or, for a name,
 * through conf_proxy_load. Passwords are stored as hexadecimal text and decoded on loading, and
 * buffers that held one are wiped after use. Loading refuses a file open to other users, while
 * saving first closes the file to them. The functions at the end do the same work on the file that
 * the environment names.
 */
#include "libnet/proxy_conf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_enc.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url_parser.h"

#define TAG "net"
#define PROXY_FILE_ENV "VZ_PROXY_FILE"

// Copies without the bounded-copy helpers, whose overflow report would
// quote the text: user names and passwords must never reach a log line.
static int proxy_copy(char *dst, size_t size, const char *src)
{
    // A null source counts as empty. The length must stay below size to leave room for the
    // terminator: 32 bytes hold at most 31 characters. On -1 the destination is untouched.
    size_t n = src ? strlen(src) : 0;
    if (n >= size)
        return -1;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
    return 0;
}

// explicit_bzero rather than memset, since a compiler may drop a memset on memory that is not read
// again.
static void proxy_wipe(void *p, size_t n)
{
    explicit_bzero(p, n);
}

int conf_proxy_2_id(const char *proto, errp_rec *errp)
{
    static constexpr struct {
        const char *name;
        int id;
    } k_protos[] = {{"http", PROXY_HTTP}, {"socks4", PROXY_SOCKS4}, {"socks5", PROXY_SOCKS5}};
    // The match is exact and case-sensitive, so "HTTP" is refused; a null name is reported as an
    // empty one.
    for (const auto &p : k_protos)
        if (proto && strcmp(proto, p.name) == 0)
            return p.id;
    ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy protocol [%s] Unsupported\n", proto ? proto : "");
    return -1;
}

const char *conf_proxy_id_2_name(int id)
{
    // The three names are the ones conf_proxy_2_id accepts, so a protocol written by
    // conf_proxy_save can be read back.
    switch (id) {
    case PROXY_HTTP: return "http";
    case PROXY_SOCKS4: return "socks4";
    case PROXY_SOCKS5: return "socks5";
    default: return "unkown";
    }
}

int conf_proxy_file_check(const char *file, errp_rec *errp)
{
    struct stat st;
    if (file == nullptr || stat(file, &st) != 0)
        return 0; // a missing file is reported by the load
    if (!S_ISREG(st.st_mode)) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy file [%s] is not a regular file", file);
        return -1;
    }
    // The mask comes to 066: read and write for group and others, with their execute bits ignored.
    // Mode 0711 passes, while 0640 leaves 040 and is refused.
    if (st.st_mode & (S_IRWXG | S_IRWXO) & ~(S_IXGRP | S_IXOTH)) {
        ERRP_SET(errp, VERR_PERMISSION_DENIED,
                 "proxy file [%s] can be read or written by other users (mode %03o)", file,
                 (unsigned)(st.st_mode & 0777));
        return -1;
    }
    // Root is accepted beside the effective user, so an entry file set up by the administrator can
    // be used.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        ERRP_SET(errp, VERR_PERMISSION_DENIED, "proxy file [%s] belongs to another user", file);
        return -1;
    }
    return 0;
}

static conf_handle *proxy_file_load(const char *file, errp_rec *errp)
{
    if (conf_proxy_file_check(file, errp) != 0)
        return nullptr;
    conf_handle *c = conf_load(file);
    if (c == nullptr)
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "conf_load [%s] failed", file);
    return c;
}

// A new file is made readable by its owner only; an existing one that
// others may read is closed to them before a password goes in.
static int proxy_file_make_private(const char *file)
{
    // O_EXCL makes this succeed only for a file that did not exist, so the 0600 mode applies from
    // its first moment and no window is left in which others could open it.
    int fd = open(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EEXIST)
        return -1;
    struct stat st;
    if (stat(file, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return -1;
    // Only the owner's bits are kept: 0644 becomes 0600 and 0755 becomes 0700. A mode without
    // group or other bits is left alone.
    if ((st.st_mode & 077) != 0 && chmod(file, st.st_mode & 0700) != 0)
        return -1;
    return 0;
}

static int proxy_get_field(conf_handle *c, const char *name, const char *key, char *out, size_t size,
                           errp_rec *errp)
{
    // A missing key reads as an empty string and is no error here; proxy_from_entry is where an
    // empty host is refused. The message for a long value names the key and not the value, which
    // may be a password.
    const char *v = conf_get_str(c, name, key, "");
    if (proxy_copy(out, size, v) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy [%s] %s too long", name, key);
        return -1;
    }
    return 0;
}

// 0, or -1 when the URL would not fit its 8192 bytes.
static int proxy_build_url(const proxy_conf *pc, char *url)
{
    std::string u = std::string(pc->proto_text) + "://";
    // The credentials go in only when both are present; a user without a password is left out of
    // the URL.
    if (pc->user[0] && pc->passwd[0])
        u += std::string(pc->user) + ":" + pc->passwd + "@";
    u += std::string(pc->host) + ":" + std::to_string(pc->port);
    int r = proxy_copy(url, URL_BUF_SIZE, u.c_str());
    // The string held the password, so it is wiped before its memory is given back.
    proxy_wipe(u.data(), u.size());
    return r;
}

int conf_proxy_load(const char *file, const char *name, proxy_conf *pc, char *url, errp_rec *errp)
{
    PL_CHK_ASSERT_TAG(TAG, file != nullptr && name != nullptr && pc != nullptr, -1);
    conf_handle *c = proxy_file_load(file, errp);
    if (c == nullptr)
        return -1;
    if (!conf_section_exists(c, name)) {
        conf_close(c);
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy name [%s] does not exist", name);
        return -1;
    }
    // Holds the 255 digits a stored value may have, plus the terminator.
    char hex[PROXY_PWD_HEX_MAX + 1];
    // The chain stops at the first field that fails, so errp keeps the reason for that one. The
    // protocol test is "> 0" because conf_proxy_2_id gives -1 for an unknown name.
    int ok = proxy_get_field(c, name, "proto", pc->proto_text, sizeof(pc->proto_text), errp) == 0 &&
             (pc->protocol = conf_proxy_2_id(pc->proto_text, errp)) > 0 &&
             proxy_get_field(c, name, "ip", pc->host, sizeof(pc->host), errp) == 0 &&
             proxy_get_field(c, name, "user", pc->user, sizeof(pc->user), errp) == 0 &&
             proxy_get_field(c, name, "pwd", hex, sizeof(hex), errp) == 0;
    if (ok)
        pc->port = conf_get_int(c, name, "port", 0);
    // All values have been copied out by now, so the handle can be closed before the outcome is
    // looked at.
    conf_close(c);
    if (!ok) {
        proxy_wipe(hex, sizeof(hex));
        return -1;
    }
    ssize_t n = str_hex_decode_bin(hex, 1, pc->passwd, sizeof(pc->passwd));
    proxy_wipe(hex, sizeof(hex));
    // A zero byte inside the decoded password would end it early as a C string, so such an entry
    // is refused instead of being used with a shortened password.
    if (n < 0 || memchr(pc->passwd, 0, (size_t)n) != nullptr) {
        pc->passwd[0] = '\0';
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy pwd [%s] invalid", name);
        return -1;
    }
    // The URL is optional: a null url skips this step and leaves only the record filled.
    if (url && proxy_build_url(pc, url) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy [%s] too long for a URL", name);
        return -1;
    }
    return 0;
}

int conf_proxy_save(const char *file, const char *name, const proxy_conf *pc)
{
    PL_CHK_ASSERT_TAG(TAG, file != nullptr && name != nullptr && pc != nullptr, -1);
    // Must come before anything is written, so that the password never lands in a file that others
    // can still read.
    if (proxy_file_make_private(file) != 0) {
        log_lvl(LOG_L_ERR | LOG_F_ERRNO, TAG, "proxy file %s cannot be made private: ", file);
        return -1;
    }
    conf_handle *c = conf_create_load(file);
    if (c == nullptr) {
        log_err(TAG, "conf_create_load %s failed\n", file);
        return -1;
    }
    char hex[PROXY_PWD_HEX_MAX + 1];
    size_t plen = strlen(pc->passwd);
    // Each byte takes two digits, so 127 bytes (254 digits) is the longest password that fits; 128
    // would need 256 and is refused before encoding.
    if (plen * 2 > PROXY_PWD_HEX_MAX || str_bin_encode_hex(pc->passwd, (ssize_t)plen, hex, sizeof(hex)) < 0) {
        conf_close(c);
        log_err(TAG, "encode data failed\n");
        return -1;
    }
    conf_set_str(c, name, "proto", conf_proxy_id_2_name(pc->protocol));
    conf_set_str(c, name, "ip", pc->host);
    conf_set_int(c, name, "port", pc->port);
    conf_set_str(c, name, "user", pc->user);
    conf_set_str(c, name, "pwd", hex);
    proxy_wipe(hex, sizeof(hex));
    int r = conf_save(c);
    conf_close(c);
    return r;
}

// Fills the record from a parsed proxy URL.
static int proxy_from_url(const url_parser_t *u, proxy_conf *pc, errp_rec *errp)
{
    int id = conf_proxy_2_id(u->protocol, errp);
    if (id < 0)
        return -1;
    if (u->host == nullptr || u->host[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
        return -1;
    }
    // A port of 0 is taken as one the URL did not give; no default is put in its place.
    if (u->port == 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
        return -1;
    }
    // The copies go straight into the record, so after a failure it may be partly filled and must
    // not be used.
    if (proxy_copy(pc->host, sizeof(pc->host), u->host) != 0 ||
        proxy_copy(pc->user, sizeof(pc->user), u->user) != 0 ||
        proxy_copy(pc->passwd, sizeof(pc->passwd), u->passwd) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url field too long");
        return -1;
    }
    pc->protocol = id;
    pc->port = u->port;
    return 0;
}

// The loaded entry, checked like a URL's fields.
static int proxy_from_entry(const proxy_conf *e, proxy_conf *pc, errp_rec *errp)
{
    if (e->host[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy ip is empty");
        return -1;
    }
    // conf_proxy_load takes the port as stored, with 0 for a missing one, so its range of 1 to
    // 65535 is enforced here.
    if (e->port <= 0 || e->port > 65535) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy port is empty");
        return -1;
    }
    pc->protocol = e->protocol;
    pc->port = e->port;
    // Source and target are the same type, so whole arrays are copied, terminators included.
    // proto_text is not carried over.
    memcpy(pc->host, e->host, sizeof(pc->host));
    memcpy(pc->user, e->user, sizeof(pc->user));
    memcpy(pc->passwd, e->passwd, sizeof(pc->passwd));
    return 0;
}

static int proxy_get_named(const char *name, proxy_conf *pc, errp_rec *errp)
{
    const char *file = os_getenv(PROXY_FILE_ENV);
    if (file == nullptr || file[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "%%VZ_ENV_PROXY_FILE%% Is NULL");
        return -1;
    }
    // The record is over 9 KB and the URL another 8 KB, so both live on the heap. They are wiped
    // and freed on success and failure alike, each on its own in case just one was allocated.
    proxy_conf *e = static_cast<proxy_conf *>(os_zalloc(sizeof(proxy_conf)));
    char *built = static_cast<char *>(os_zalloc(URL_BUF_SIZE));
    int r = -1;
    if (e && built && conf_proxy_load(file, name, e, built, errp) == 0) {
        url_buf show;
        log_dbg(TAG, "use proxy=%s [%s]\n", name, url_safe_hide_fmt(built, show, show.size));
        r = proxy_from_entry(e, pc, errp);
    }
    if (e) {
        proxy_wipe(e, sizeof(*e));
        os_free(e);
    }
    if (built) {
        proxy_wipe(built, URL_BUF_SIZE);
        os_free(built);
    }
    return r;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, proxy_conf *pc, errp_rec *errp)
{
    PL_CHK_ASSERT_TAG(TAG, pc != nullptr, -1);
    url_buf storage;
    char show[URL_BUF_SIZE];
    url_parser_t u;
    int r;
    // An explicit URL wins over a name, and a name over $http_proxy. A source that is given but
    // wrong ends in -1; the next one is not tried in its place.
    if (proxy_url && proxy_url[0]) {
        if (url_parser(&u, storage, storage.size, proxy_url) != 0) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "proxy url [%s] invalid",
                     url_safe_hide_fmt(proxy_url, show, sizeof(show)));
            return -1;
        }
        r = proxy_from_url(&u, pc, errp);
    } else if (proxy_name && proxy_name[0]) {
        return proxy_get_named(proxy_name, pc, errp);
    } else {
        const char *env = os_getenv("http_proxy");
        if (env == nullptr || env[0] == '\0')
            return 1;
        if (url_parser(&u, storage, storage.size, env) != 0) {
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "env url [%s] invalid",
                     url_safe_hide_fmt(env, show, sizeof(show)));
            return -1;
        }
        log_dbg(TAG, "use http_proxy=%s\n", url_safe_hide_fmt(env, show, sizeof(show)));
        r = proxy_from_url(&u, pc, errp);
    }
    // The parser was handed this buffer for the URL's parts, password included, so it is wiped
    // only after proxy_from_url has copied them.
    proxy_wipe(storage, storage.size);
    return r;
}

// ---- the file named by $VZ_PROXY_FILE ----

static const char *proxy_file(void)
{
    // An unset variable becomes an empty path, because conf_proxy_load and conf_proxy_save assert
    // that the file name is not null.
    const char *f = os_getenv(PROXY_FILE_ENV);
    return f ? f : "";
}

str_vector *conf_proxy_list(void)
{
    conf_handle *c = proxy_file_load(proxy_file(), nullptr);
    if (c == nullptr)
        return nullptr;
    // The caller owns the returned list and frees it with str_vector_free.
    str_vector *v = conf_get_sections(c);
    conf_close(c);
    return v;
}

int conf_proxy_name_at(int index, char *name)
{
    PL_CHK_ASSERT_TAG(TAG, name != nullptr, -1);
    name[0] = '\0';
    // Indexes count from 1: with three entries, 3 reads items[2], while 0 and 4 leave the name
    // empty. Callers must look at the name, since "no such entry" also returns 0.
    if (index < 1)
        return 0;
    str_vector *v = conf_proxy_list();
    if (v == nullptr)
        return 0;
    if (index <= v->count && proxy_copy(name, PROXY_NAME_SIZE, v->items[index - 1]) != 0)
        name[0] = '\0';
    str_vector_free(v);
    return 0;
}

int conf_proxy_url(const char *name, char *url)
{
    proxy_conf *pc = static_cast<proxy_conf *>(os_zalloc(sizeof(proxy_conf)));
    if (pc == nullptr)
        return -1;
    // The record serves only as working space for building the URL. It receives the password too,
    // hence the wipe before it is freed.
    int r = conf_proxy_load(proxy_file(), name, pc, url, nullptr);
    proxy_wipe(pc, sizeof(*pc));
    os_free(pc);
    return r;
}

int conf_proxy_load_at(int index, char *name, proxy_conf *pc, char *url)
{
    conf_proxy_name_at(index, name);
    if (name[0] == '\0')
        return -1;
    return conf_proxy_load(proxy_file(), name, pc, url, nullptr);
}

int conf_proxy_rename_save(const char *old_name, const char *new_name, const proxy_conf *pc)
{
    const char *file = proxy_file();
    // The section is renamed first so that the save below updates it under its new name instead of
    // adding a second entry.
    if (old_name && old_name[0] && strcmp(old_name, new_name) != 0) {
        conf_handle *c = proxy_file_load(file, nullptr);
        if (c != nullptr) {
            conf_rename_section(c, old_name, new_name);
            // conf_proxy_save loads the file afresh, so the rename has to be on disk before it is
            // called.
            conf_save(c);
            conf_close(c);
        }
    }
    return conf_proxy_save(file, new_name, pc);
}
