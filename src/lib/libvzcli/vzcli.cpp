/*
 * Finds vz_client.ini, keeps its path and the proxy file's in process-wide buffers, and serves
 * settings and named sessions from it. A discovery call has to come first, since an empty path
 * means defaults for settings and failure for sessions. Lookups load through client_conf_load,
 * which refuses a file others can access, while setters go through conf_open_create, which makes a
 * missing one. No handle outlives a call, so each call sees the file as it then is. A
 * "///name/path" location is resolved by filling a conf_client from its section, building a URL
 * from that, and adding query and path.
 */
#include "libvzcli/vzcli.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "libconf/conf.h"
#include "liblog/log2.h"
#include "libpal/os/os_env.h"
#include "libpal/os/os_file_util.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_path.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libpal/string/url_parser.h"

#define TAG "pal"
#define SESSION_FMT "session/%s"
// Passed as the default to conf_get_str to tell an absent key from an empty value, so a key stored
// with exactly this text counts as absent.
#define MISSING_VAL "error_val!!!"

// Drives both the single lookup and the URL options: a key added here, with the array size raised
// in the header, gets a default and goes into URLs too.
const vz_timeout_def vz_timeout_defs[3] = {
    {6, "connect_timeout"},
    {15, "read_timeout"},
    {8, "write_timeout"},
};

// Held while the paths are discovered, replaced or cleared. It is not recursive, so nothing called
// from load_dir_locked may take it; vz_conf_get_str, which is called there, does not.
static std::mutex g_conf_lock;
// Empty means that no configuration was found. vz_conf_init and client_conf_load both test the
// first byte for that.
static char g_client_file[VZ_CONF_PATH_SIZE];
static char g_proxy_file[VZ_CONF_PATH_SIZE];
// The last file refused, so that a job that reads it several times says so
// once.
static std::mutex g_refused_lock;
static std::string g_refused_file;

const char *vz_conf_client_file(void)
{
    return g_client_file;
}

const char *vz_conf_proxy_file(void)
{
    return g_proxy_file;
}

// Clearing the path lets vz_conf_init search again, and clearing the refused name lets a refusal
// be logged again. The locks are taken in the order that load_dir_locked reaches them through
// client_conf_load; the opposite order could deadlock.
void vz_conf_exit(void)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    g_client_file[0] = '\0';
    g_proxy_file[0] = '\0';
    std::lock_guard<std::mutex> r(g_refused_lock);
    g_refused_file.clear();
}


// The client file as it may be read: it holds passwords, so it is refused
// when others can read or write it, and read only when it is a regular
// file (a FIFO in its place would hold the job up).
static conf_handle *client_conf_load(void)
{
    if (!g_client_file[0])
        return NULL;
    char why[512];
    int r = conf_file_check(g_client_file, CONF_CHECK_SECRET, why, sizeof(why));
    // Negative is a refusal, with its reason in why. A positive result also ends in NULL, but
    // without a log line; only 0 leads to a load.
    if (r < 0) {
        std::lock_guard<std::mutex> g(g_refused_lock);
        // Only one name is remembered: refusals of A, A, B, A are logged as A, B, A.
        if (g_refused_file != g_client_file) {
            g_refused_file = g_client_file;
            log_err(TAG, "%s [%s] refused: %s\n", VZ_CLIENT_INI, g_client_file, why);
        }
        return NULL;
    }
    return r == 0 ? conf_load(g_client_file) : NULL;
}

// The file may hold passwords: a new one is readable by its owner only.
static void conf_file_create_private(const char *path)
{
    if (path == NULL || path[0] == '\0')
        return;
    // O_EXCL makes this fail on a file that exists, so its content and mode stay untouched. The
    // failure is not reported here, because conf_create_load follows and its result is what
    // callers check.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

// The private creation has to come first, so that conf_create_load finds a file with mode 0600
// already in place and does not have to make one itself.
static conf_handle *conf_open_create(const char *path)
{
    conf_file_create_private(path);
    return conf_create_load(path);
}

// The caller holds g_conf_lock. When the directory has no client file the path is emptied again,
// so a failed try leaves nothing behind for the next one. The proxy file is exported without a
// test that it exists.
static int load_dir_locked(const char *dir)
{
    if (dir == NULL || dir[0] == '\0')
        return -1;
    if (path_join(g_client_file, sizeof(g_client_file), dir, VZ_CLIENT_INI) == NULL ||
        os_file_exist(g_client_file) != 1) {
        g_client_file[0] = '\0';
        return -1;
    }
    if (path_join(g_proxy_file, sizeof(g_proxy_file), dir, VZ_PROXY_INI) != NULL)
        os_setenv("VZ_PROXY_FILE", g_proxy_file, 1);
    char cache[VZ_CONF_PATH_SIZE];
    // Reads through g_client_file, so the path must be set by now. A VZ_CACHE already in the
    // environment is returned before the file is looked at, and so wins over its cache_dir.
    vz_conf_get_str("cache_dir", cache, sizeof(cache));
    // An empty value is not exported: vz_conf_get_str tests VZ_CACHE for presence, not content,
    // and an empty one would hide the file's cache_dir.
    if (cache[0])
        os_setenv("VZ_CACHE", cache, 1);
    log_verb(TAG, "conf_client=[%s] conf_proxy=[%s]\n", g_client_file, g_proxy_file);
    return 0;
}

int vz_conf_load_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    return load_dir_locked(dir);
}

int vz_conf_init(void)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    // A path found earlier is kept and the search skipped. After a failed search the path is
    // empty, so the next call searches again.
    if (g_client_file[0])
        return 0;
    const char *env = os_getenv("VZ_ENV_CONF_DIR");
    if (env && env[0] && load_dir_locked(env) == 0)
        return 0;
    char dir[VZ_CONF_PATH_SIZE];
    if (os_getcwd(dir, sizeof(dir)) && load_dir_locked(dir) == 0)
        return 0;
    if (os_exe_get_dir(dir, sizeof(dir)) == 0 && load_dir_locked(dir) == 0)
        return 0;
    g_client_file[0] = '\0';
    log_dbg(TAG, "no %s found, using defaults\n", VZ_CLIENT_INI);
    return -1;
}

// Unlike vz_conf_init, this replaces a path already set and returns 0 even when no client file
// exists there, so a later setter can create it. VZ_ENV_CONF_DIR, when not empty, wins over dir.
int vz_conf_set_path(const char *dir)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    const char *env = os_getenv("VZ_ENV_CONF_DIR");
    const char *epath = dir ? dir : "";
    if (env && env[0]) {
        log_dbg(TAG, "use env_conf_dir=[%s]\n", env);
        epath = env;
    }
    log_verb(TAG, "path=[%s] epath=[%s]\n", dir ? dir : "", epath);
    str_sprintf_s(g_client_file, sizeof(g_client_file), "%s\\%s", epath, "vzkit-gui-user.ini");
    path_normalize(g_client_file);
    // The first file name is used only if it exists. Otherwise the path falls back to
    // VZ_CLIENT_INI, which need not exist yet.
    if (os_file_exist(g_client_file) != 1) {
        str_sprintf_s(g_client_file, sizeof(g_client_file), "%s\\%s", epath, VZ_CLIENT_INI);
        path_normalize(g_client_file);
    }
    str_sprintf_s(g_proxy_file, sizeof(g_proxy_file), "%s\\%s", epath, VZ_PROXY_INI);
    path_normalize(g_proxy_file);
    os_setenv("VZ_PROXY_FILE", g_proxy_file, 1);
    char cache[VZ_CONF_PATH_SIZE];
    vz_conf_get_str("cache_dir", cache, sizeof(cache));
    os_setenv("VZ_CACHE", cache, 1);
    log_verb(TAG, "conf_client=[%s] conf_proxy=[%s]\n", g_client_file, g_proxy_file);
    return 0;
}

// A missing file or key is not an error: the result is 0 with empty text, so callers test out[0].
// Whatever comes from the file passes through path_normalize, which matters for a value that is
// not a path.
int vz_conf_get_str(const char *key, char *out, size_t size)
{
    PL_CHK_ASSERT(key != NULL && out != NULL && size > 0, -1);
    out[0] = '\0';
    if (strcmp(key, "cache_dir") == 0) {
        const char *env = os_getenv("VZ_CACHE");
        if (env) {
            str_safecopy(out, size, env);
            return 0;
        }
    }
    conf_handle *c = client_conf_load();
    if (c == NULL)
        return 0;
    str_safecopy(out, size, conf_get_str(c, "conf", key, ""));
    conf_close(c);
    path_normalize(out);
    return 0;
}

// sval is used when is_int is false and ival otherwise. The file is saved only after the value was
// set, and the handle is closed on both outcomes.
static int conf_set_common(const char *key, const char *sval, int ival, bool is_int)
{
    PL_CHK_ASSERT(key != NULL, -1);
    conf_handle *c = conf_open_create(g_client_file);
    if (c == NULL) {
        log_err(TAG, "conf_create_load [%s] fail\n", g_client_file);
        return -1;
    }
    int r = is_int ? conf_set_int(c, "conf", key, ival) : conf_set_str(c, "conf", key, sval);
    if (r == 0)
        r = conf_save(c);
    conf_close(c);
    if (r != 0)
        return -1;
    // vz_conf_get_str prefers VZ_CACHE to the file, so without this export the running process
    // would go on seeing the old directory.
    if (!is_int && strcmp(key, "cache_dir") == 0)
        os_setenv("VZ_CACHE", sval ? sval : "", 1);
    return 0;
}

int vz_conf_set_str(const char *key, const char *value)
{
    return conf_set_common(key, value ? value : "", 0, false);
}

int vz_conf_set_int(const char *key, int value)
{
    return conf_set_common(key, NULL, value, true);
}

// Returns -1 for a key outside the table, which cannot be mistaken for a default since those are
// all positive.
static int timeout_default(const char *key)
{
    for (const vz_timeout_def &d : vz_timeout_defs)
        if (strcmp(d.key, key) == 0)
            return d.def;
    return -1;
}

// Without a readable file "read_timeout" gives 15. An unknown key gives 0, and the file is not
// consulted for it.
int vz_conf_get_timeout(const char *key)
{
    PL_CHK_ASSERT(key != NULL, 0);
    int def = timeout_default(key);
    if (def < 0)
        return 0;
    conf_handle *c = client_conf_load();
    if (c == NULL)
        return def;
    int v = conf_get_int(c, "conf", key, def);
    conf_close(c);
    return v;
}

// The file is loaded once for all the keys, and without it the defaults are used. One option that
// does not fit makes the result -1, but the others are still tried.
int vz_conf_url_timeouts(char *url)
{
    PL_CHK_ASSERT(url != NULL, -1);
    conf_handle *c = client_conf_load();
    int r = 0;
    for (const vz_timeout_def &d : vz_timeout_defs) {
        int v = c ? conf_get_int(c, "conf", d.key, d.def) : d.def;
        // Options already in the URL win: one that has read_timeout=30 keeps 30 and still gets
        // connect_timeout and write_timeout.
        if (url_set_query_int_mode(url, d.key, v, STR_SET_NOT_EXIST) != 0)
            r = -1;
    }
    if (c)
        conf_close(c);
    return r;
}

// A value that does not fit its field is an error, not a cut or an empty
// value; the text itself is not logged (it may be the password).
static bool field_copy(char *dst, size_t size, const char *src)
{
    size_t n = strlen(src);
    // The terminator needs a byte as well: a 4-byte fmod takes "644" (3 < 4) but refuses "0644" (4
    // >= 4).
    if (n >= size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, src, n + 1);
    return true;
}

// The structure is zeroed first, then filled according to "prot"; a net or loc session gets just
// its name and kind. After success cc may hold the password, and the caller has to wipe it.
int conf_client_get_info(const char *name, conf_client *cc, errp_rec *errp)
{
    PL_CHK_ASSERT(name != NULL && cc != NULL, -1);
    memset(cc, 0, sizeof(*cc));
    conf_handle *c = client_conf_load();
    if (c == NULL) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "conf_load [%s] failed", g_client_file);
        return -1;
    }
    int r = -1;
    char sec[512];
    // Declared before the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope.
    const char *prot = NULL;
    if (!field_copy(cc->name, sizeof(cc->name), name) ||
        snprintf(sec, sizeof(sec), SESSION_FMT, name) >= (int)sizeof(sec)) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "session name too long");
        goto out;
    }
    prot = conf_get_str(c, sec, "prot", MISSING_VAL);
    // "prot" doubles as the existence test: a section without it is reported as a session that
    // does not exist.
    if (strcmp(prot, MISSING_VAL) == 0) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "'%s' does not exist", name);
        goto out;
    }
    if (strcmp(prot, "vzp") == 0) {
        cc->prot = CONF_CLIENT_VZP;
        const char *ip = conf_get_str(c, sec, "ip", MISSING_VAL);
        // The key has to be present, but an empty ip passes this test.
        if (strcmp(ip, MISSING_VAL) == 0) {
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "Failed to get ip");
            goto out;
        }
        // A wide value must not wrap to 0 and silently drop TLS.
        int ssl = conf_get_int(c, sec, "use_ssl", 0);
        // use_ssl has 8 bits. 0 stays 0 and 2 stays 2, while 256, whose low byte is 0, becomes 1.
        cc->use_ssl = ssl == 0 ? 0 : ((ssl & 0xff) ? (uint8_t)ssl : 1);
        struct {
            const char *key, *def;
            char *dst;
            size_t size;
        } f[] = {
            {"ip", "", cc->ip, sizeof(cc->ip)},
            {"port", "", cc->port, sizeof(cc->port)},
            {"user", "", cc->user, sizeof(cc->user)},
            {"pwd", "", cc->pwd, sizeof(cc->pwd)},
            {"bs", "2M", cc->bs, sizeof(cc->bs)},
            {"fmod", "644", cc->fmod, sizeof(cc->fmod)},
            {"dmod", "755", cc->dmod, sizeof(cc->dmod)},
            {"proxy", "", cc->proxy, sizeof(cc->proxy)},
        };
        for (auto &e : f) {
            if (!field_copy(e.dst, e.size, conf_get_str(c, sec, e.key, e.def))) {
                ERRP_SET(errp, VERR_GENERAL_FAILURE, "session '%s': %s too long", name, e.key);
                goto out;
            }
        }
    } else if (strcmp(prot, "net") == 0) {
        cc->prot = CONF_CLIENT_NET;
    } else if (strcmp(prot, "loc") == 0) {
        cc->prot = CONF_CLIENT_LOC;
    } else {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "Unsupported protocol [%s]", prot);
        goto out;
    }
    r = 0;
out:
    conf_close(c);
    // pwd is copied before bs, fmod, dmod and proxy, so a later field that is too long would
    // otherwise leave the password with a caller that was told of a failure.
    if (r != 0)
        memset(cc->pwd, 0, sizeof(cc->pwd));
    return r;
}

// Gives the whole URL or, when it does not fit, empty text; there is no other error result. An
// unknown prot leaves out as it was, so conf_client_get_url empties it beforehand.
void conf_client_build_url(const conf_client *cc, char *out, size_t size)
{
    PL_CHK_ASSERT_V(cc != NULL && out != NULL && size > 0);
    // Built in a string: the bounded helpers log a text that overflows, and
    // this one may hold the password.
    std::string url;
    switch (cc->prot) {
    case CONF_CLIENT_VZP: {
        url = cc->use_ssl ? "vzps://" : "vzp://";
        if (cc->user[0]) {
            // strnlen keeps the read inside the array when a caller filled the field without a
            // terminator.
            url.append(cc->user, strnlen(cc->user, sizeof(cc->user)));
            if (cc->pwd[0]) {
                url += ':';
                url.append(cc->pwd, strnlen(cc->pwd, sizeof(cc->pwd)));
            }
            url += '@';
        }
        std::string host(cc->ip, strnlen(cc->ip, sizeof(cc->ip)));
        for (char &ch : host)
            if (ch == '_')
                ch = ':';
        // A host with colons needs brackets, or its last part would read as the port: "a__1"
        // becomes "[a::1]".
        if (host.find(':') != std::string::npos)
            url += "[" + host + "]";
        else
            url += host;
        std::string port(cc->port, strnlen(cc->port, sizeof(cc->port)));
        // The port field may hold a marker text in place of a number. The marker belonging to the
        // scheme adds no port to the URL, and neither does an empty field.
        bool def_port = (cc->use_ssl == 0 && port == "VZP_DEF_PORT") ||
                        (cc->use_ssl == 1 && port == "VZPS_DEF_PORT");
        if (!port.empty() && !def_port)
            url += ":" + port;
        break;
    }
    case CONF_CLIENT_NET:
        url = "net://";
        url.append(cc->name, strnlen(cc->name, sizeof(cc->name)));
        break;
    case CONF_CLIENT_LOC:
        url = "loc://";
        break;
    default:
        return;
    }
    char buf[URL_BUF_SIZE];
    // Strictly less, to leave room for the terminator. The proxy option is added in buf afterwards
    // and can still fail for lack of space.
    bool ok = url.size() < sizeof(buf);
    if (ok) {
        memcpy(buf, url.c_str(), url.size() + 1);
        if (cc->prot == CONF_CLIENT_VZP && cc->proxy[0])
            ok = url_set_query_str(buf, "proxy", cc->proxy) == 0;
    }
    // ok has to be tested first: when the text was too long, buf was not filled and strlen would
    // read undefined bytes.
    if (ok && strlen(buf) < size)
        memcpy(out, buf, strlen(buf) + 1);
    else
        out[0] = '\0';
    explicit_bzero(buf, sizeof(buf));
    explicit_bzero(url.data(), url.size());
}

// Reads the session, refuses logins that would break the URL, then builds it. out is empty on each
// failure, and the local copy of the password is wiped on success and failure alike.
int conf_client_get_url(const char *name, char *out, errp_rec *errp)
{
    PL_CHK_ASSERT(name != NULL && out != NULL, -1);
    conf_client cc;
    out[0] = '\0';
    int r = conf_client_get_info(name, &cc, errp);
    // Credentials go into the location unencoded: one of these would end
    // the authority early, send the login to the wrong host and leave the
    // password in the path, where no log line hides it.
    if (r == 0 && cc.prot == CONF_CLIENT_VZP &&
        (strpbrk(cc.user, "/?#\\") != NULL || strpbrk(cc.pwd, "/?#\\") != NULL)) {
        ERRP_SET(errp, VERR_GENERAL_FAILURE, "session '%s': user or pwd holds one of / ? # \\", name);
        r = -1;
    }
    if (r == 0) {
        conf_client_build_url(&cc, out, URL_BUF_SIZE);
        // conf_client_build_url returns nothing, so empty text is the sign that the URL did not
        // fit.
        if (out[0] == '\0') {
            ERRP_SET(errp, VERR_GENERAL_FAILURE, "session '%s': location too long", name);
            r = -1;
        }
    }
    explicit_bzero(cc.pwd, sizeof(cc.pwd));
    return r;
}

// An empty name is no error: out comes back empty with 0, and conf_client_path_to_url then carries
// on with the path alone.
int conf_client_name_to_url(const char *name, char *out, errp_rec *errp)
{
    PL_CHK_ASSERT(out != NULL, -1);
    out[0] = '\0';
    if (name == NULL || name[0] == '\0')
        return 0;
    return conf_client_get_url(name, out, errp);
}

// out is emptied before path is read, so the two must not be the same buffer;
// conf_client_path_to_url_inplace exists for that case. out receives a result only on success.
int conf_client_path_to_url(const char *path, char *out, errp_rec *errp)
{
    PL_CHK_ASSERT(path != NULL && out != NULL, -1);
    char buf[URL_BUF_SIZE];
    out[0] = '\0';
    if (strnlen(path, URL_BUF_SIZE) >= URL_BUF_SIZE) {
        ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "location too long");
        return -1;
    }
    memcpy(buf, path, strlen(path) + 1);
    url_trim(buf);
    if (strncmp(buf, "///", 3) != 0) {
        memcpy(out, buf, strlen(buf) + 1);
        return 0;
    }
    char name[URL_BUF_SIZE], rest[URL_BUF_SIZE], url[URL_BUF_SIZE];
    int r = -1;
    if (url_get_name_and_path(buf, name, rest, 1) != 0) {
        ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "location too long");
        return -1;
    }
    if (conf_client_name_to_url(name, url, errp) != 0)
        goto out;
    // A local session adds no scheme: with url emptied, the result is just the path and its query.
    if (str_istarts_with(url, "loc://"))
        url[0] = '\0';
    // The query is cut off before the path is added, or its '?' would end up inside the path. A
    // lone '?' at the end adds nothing.
    if (char *q = strchr(rest, '?')) {
        *q = '\0';
        if (q[1] && url_add_query_str(url, q + 1) != 0) {
            ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "location too long");
            goto out;
        }
    }
    if (url_add_path(url, rest) != 0) {
        ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "location too long");
        goto out;
    }
    url_trim(url);
    memcpy(out, url, strlen(url) + 1);
    r = 0;
out:
    // url may hold the session's password. The returns above the first goto leave before anything
    // was put into it.
    explicit_bzero(url, sizeof(url));
    return r;
}

// text has to be a URL_BUF_SIZE buffer, since the resolved location can be longer than what came
// in. On failure it keeps its old content.
int conf_client_path_to_url_inplace(char *text, errp_rec *errp)
{
    PL_CHK_ASSERT(text != NULL, -1);
    char out[URL_BUF_SIZE];
    int r = conf_client_path_to_url(text, out, errp);
    if (r == 0)
        memcpy(text, out, strlen(out) + 1);
    explicit_bzero(out, sizeof(out));
    return r;
}

// Session names become ini section names; keep them to one plain word.
static bool session_name_ok(const char *name)
{
    // A slash would split the name in "///name/path", a bracket would break the section header,
    // and a line break would start another line in the ini file.
    return name && name[0] && strpbrk(name, "/\\[]\r\n") == NULL;
}

// Also false when the section name does not fit: with 512 bytes and the 8 of "session/", a name
// may have up to 503 characters.
static bool session_section(char *sec, size_t size, const char *name)
{
    if (!session_name_ok(name)) {
        log_err(TAG, "invalid session name\n");
        return false;
    }
    return snprintf(sec, size, SESSION_FMT, name) < (int)size;
}

// Group and others lose access to a file that now holds a password.
static void conf_file_make_private(const char *path)
{
    struct stat st;
    // Mode 0644 has bits under 077 and becomes 0600. The mask 07700 keeps the owner's and the
    // special bits.
    if (stat(path, &st) == 0 && (st.st_mode & 077))
        chmod(path, st.st_mode & 07700);
}

// Stores a vzp or net session, making the file if needed. Local sessions are refused here;
// conf_walk_item writes the one for localhost itself.
int conf_client_set_info(void *unused, const conf_client *cc)
{
    (void)unused;
    PL_CHK_ASSERT(cc != NULL, -1);
    char sec[512];
    if (!session_section(sec, sizeof(sec), cc->name))
        return -1;
    if (cc->prot != CONF_CLIENT_VZP && cc->prot != CONF_CLIENT_NET) {
        log_err(TAG, "cc->prot=%d error\n", cc->prot);
        return -1;
    }
    conf_handle *c = conf_open_create(g_client_file);
    if (c == NULL) {
        log_err(TAG, "conf_load %s failed\n", g_client_file);
        return -1;
    }
    // Results are or-ed together, so a single failure stays visible and prevents the save. The
    // session reaches the file complete or not at all.
    int r = 0;
    if (cc->prot == CONF_CLIENT_VZP) {
        r |= conf_set_str(c, sec, "prot", "vzp");
        r |= conf_set_int(c, sec, "use_ssl", cc->use_ssl);
        const struct {
            const char *key;
            const char *val;
            size_t size;
        } f[] = {
            {"ip", cc->ip, sizeof(cc->ip)},       {"port", cc->port, sizeof(cc->port)},
            {"user", cc->user, sizeof(cc->user)}, {"pwd", cc->pwd, sizeof(cc->pwd)},
            {"bs", cc->bs, sizeof(cc->bs)},       {"fmod", cc->fmod, sizeof(cc->fmod)},
            {"dmod", cc->dmod, sizeof(cc->dmod)}, {"proxy", cc->proxy, sizeof(cc->proxy)},
        };
        for (auto &e : f) {
            // Fields are fixed arrays; one without its end is not written.
            if (strnlen(e.val, e.size) >= e.size) {
                r = -1;
                break;
            }
            r |= conf_set_str(c, sec, e.key, e.val);
        }
    } else {
        r |= conf_set_str(c, sec, "prot", "net");
    }
    if (r == 0)
        r = conf_save(c);
    conf_close(c);
    // Not only for privacy: client_conf_load refuses a file that others can access, so the session
    // just saved could not be read back.
    if (r == 0 && cc->prot == CONF_CLIENT_VZP && cc->pwd[0])
        conf_file_make_private(g_client_file);
    return r == 0 ? 0 : -1;
}

// Returns 1 or 0, and -1 when the file cannot be loaded, so a plain truth test would take that
// failure for a yes. An invalid name counts as not existing.
int conf_client_is_exist(const char *name)
{
    char sec[512];
    if (!session_section(sec, sizeof(sec), name))
        return 0;
    conf_handle *c = client_conf_load();
    if (c == NULL) {
        log_err(TAG, "conf_load [%s] failed\n", g_client_file);
        return -1;
    }
    int r = conf_section_exists(c, sec) ? 1 : 0;
    conf_close(c);
    return r;
}

// Loads through client_conf_load, so a missing file is a failure and is not created just to delete
// from it.
int conf_client_delete(const char *name)
{
    char sec[512];
    if (!session_section(sec, sizeof(sec), name))
        return -1;
    conf_handle *c = client_conf_load();
    if (c == NULL)
        return -1;
    int r = conf_del_section(c, sec);
    if (r == 0)
        r = conf_save(c);
    conf_close(c);
    return r == 0 ? 0 : -1;
}

// Both names are checked before the file is loaded, and a failed rename skips the save, so the
// file then stays as it was.
int conf_client_copy_move(const char *name, const char *new_name)
{
    char sec[512], nsec[512];
    if (!session_section(sec, sizeof(sec), name) || !session_section(nsec, sizeof(nsec), new_name))
        return -1;
    conf_handle *c = client_conf_load();
    if (c == NULL) {
        log_err(TAG, "conf_load %s failed\n", g_client_file);
        return -1;
    }
    int r = conf_rename_section(c, sec, nsec);
    if (r == 0)
        r = conf_save(c);
    conf_close(c);
    return r == 0 ? 0 : -1;
}

// Not a pure read: it creates the file if needed and writes the localhost and network entries
// before listing. fn may be NULL, and its result is ignored, so a callback cannot stop the walk.
int conf_walk_item(conf_walk_fn fn, void *user)
{
    conf_handle *c = conf_open_create(g_client_file);
    if (c == NULL) {
        log_err(TAG, "conf_load %s failed\n", g_client_file);
        return -1;
    }
    conf_set_str(c, "session/localhost", "prot", "loc");
    conf_set_str(c, "session/network", "prot", "net");
    conf_save(c);
    str_vector *secs = conf_get_sections_match(c, "session/*");
    // Closed before the walk starts: the loop works on the collected names, and
    // conf_client_get_info loads the file afresh for each of them.
    conf_close(c);
    if (secs == NULL)
        return 0;
    for (int i = 0; i < secs->count; i++) {
        const char *name = secs->items[i] + strlen("session/");
        if (strcmp(name, "network") == 0 || strcmp(name, "_Quick_Connection") == 0)
            continue;
        conf_client cc;
        // A session that cannot be read is passed over and the walk goes on.
        if (conf_client_get_info(name, &cc, NULL) == 0 && fn)
            fn(user, name, cc.prot);
        // fn gets just the name and kind, but the lookup also filled in the password, so it is
        // wiped on every round.
        explicit_bzero(cc.pwd, sizeof(cc.pwd));
    }
    str_vector_free(secs);
    return 0;
}
