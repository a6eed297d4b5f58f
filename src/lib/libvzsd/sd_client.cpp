// The connection context: allocation, release, server capabilities and the
// login settings.
#include "libvzsd/sd_client.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libpal/env/os_clock.h"
#include "libpal/os/os_panic.h"
#include "libpal/string/str_kv.h"
#include "libpal/string/str_num.h"
#include "libvzcli/vzcli.h"
#include "libvzsd/sd_cli_ctl.h"
#include "libvzsd/sd_cli_io.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_file.h"
#include "libvzsd/sd_login.h"
#include "libvzsd/sd_proto.h"

// Runs a client connection from its URL to its end and turns protocol statuses into error records.
// Connecting allocates the context, settles the login minimum and opens the socket, then logs in,
// names the codec, reads the server information and measures the round trip. The context is the
// shared state: credentials, codec, capabilities, open handles and a borrowed pointer to the
// caller's error record. Exchanges yield a status, which vzsd_cli_result records and reduces to 0
// or -1. Exit closes the handles before it frees the context, while a failed connect only frees.
#define TAG "sdcli"

namespace {

// Wipes the text up to its NUL first; a plain memset just before a free may be dropped by the
// compiler. Null is accepted because a connect can fail before the credentials were copied.
void free_secret(char *s)
{
    if (s == nullptr)
        return;
    explicit_bzero(s, strlen(s));
    os_free(s);
}

}  // namespace

// The zeroed memory matters as much as the defaults: a null connection handle and null copies let
// vzsd_cli_ctx_free take the context at any stage of the connect.
vzsd_cli_ctx *vzsd_cli_ctx_alloc(void)
{
    auto *ctx = static_cast<vzsd_cli_ctx *>(os_zalloc(sizeof(vzsd_cli_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->kind = VZSD_KIND_CONN;
    ctx->login_min = VZSD_LOGIN_MIN_DEFAULT;
    str_safecopy(ctx->codec.name, sizeof ctx->codec.name, "lz4");
    pl_vector_init(&ctx->files);
    pl_vector_init(&ctx->dirs);
    return ctx;
}

// Handles go first, while the lists that name them still exist. It works on a half-built context,
// which is how the failing paths of vzsd_cli_connect3_imp clean up. The error record belongs to
// the caller and is left alone.
void vzsd_cli_ctx_free(vzsd_cli_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    for (uint32_t i = 0; i < ctx->files.count; i++)
        cli_free_file_ctx(static_cast<cli_file_ctx *>(pl_vector_get(&ctx->files, i)));
    for (uint32_t i = 0; i < ctx->dirs.count; i++)
        cli_free_dir_ctx(static_cast<cli_dir_ctx *>(pl_vector_get(&ctx->dirs, i)));
    pl_vector_exit(&ctx->files);
    pl_vector_exit(&ctx->dirs);
    if (ctx->conn.handle.ptr != nullptr)
        net_close(&ctx->conn);
    zcomp_close_ex(&ctx->codec);
    bmsg_buf_release(&ctx->msg);
    os_free(ctx->rbuf);
    os_free(ctx->host);
    free_secret(ctx->user);
    free_secret(ctx->passwd);
    // The key is a fixed array of bytes, not a text, so it is wiped by its full size.
    explicit_bzero(ctx->lkey, sizeof ctx->lkey);
    os_free(ctx);
}

bool vzsd_cli_srv_at_least(const vzsd_cli_ctx *ctx, const char *ver)
{
    return str_ver_cmp(ctx->srv_ver, ver) >= 0;
}

void vzsd_cli_set_srv_ver(vzsd_cli_ctx *ctx, const char *ver)
{
    // A version that does not fit the field is dropped, not compared in a cut form; null counts as
    // empty.
    if (str_safecopy(ctx->srv_ver, sizeof ctx->srv_ver, ver ? ver : "") != 0)
        ctx->srv_ver[0] = '\0';
    // Each flag follows from the version alone: a server at 1.6.4 gets ns_times and pos_io, but
    // neither chain (1.8.2) nor dir_flag (1.8.5). The windows flag comes from the platform text in
    // connect_session instead.
    ctx->cap.ns_times = vzsd_cli_srv_at_least(ctx, VZSD_VER_NS_TIMES);
    ctx->cap.pos_io = vzsd_cli_srv_at_least(ctx, VZSD_VER_POS_IO);
    ctx->cap.chain = vzsd_cli_srv_at_least(ctx, VZSD_VER_CHAIN);
    ctx->cap.dir_flag = vzsd_cli_srv_at_least(ctx, VZSD_VER_DIR_FLAG);
}

// Case does not count, so "PWD" and "Password" both give 1. The result for unknown text is
// negative because 0 is VZSD_LOGIN_NONE, a valid choice.
int vzsd_login_from_str(const char *text)
{
    if (text == nullptr)
        return -1;
    if (strcasecmp(text, "none") == 0)
        return VZSD_LOGIN_NONE;
    if (strcasecmp(text, "pwd") == 0 || strcasecmp(text, "password") == 0)
        return VZSD_LOGIN_PWD;
    if (strcasecmp(text, "key") == 0)
        return VZSD_LOGIN_KEY;
    return -1;
}

const char *vzsd_login_str(int method)
{
    switch (method) {
    case VZSD_LOGIN_NONE: return "none";
    case VZSD_LOGIN_PWD: return "pwd";
    case VZSD_LOGIN_KEY: return "key";
    default: return "unknown";
    }
}

int vzsd_cli_login_conf(vzsd_cli_ctx *ctx, const char *url, errp_rec *errp)
{
    char v[32];
    v[0] = '\0';
    // A value that does not fit the 32 bytes fails the connect instead of falling back, so a
    // garbled demand is not quietly replaced by another minimum.
    if (url != nullptr && url_get_query_imp(url, "login", "", v, sizeof v) < 0) {
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "login option too long");
        return -1;
    }
    // An option left empty in the URL counts as not given, so the configuration still decides.
    if (v[0] == '\0')
        vz_conf_get_str("login", v, sizeof v);
    int m = v[0] ? vzsd_login_from_str(v) : VZSD_LOGIN_MIN_DEFAULT;
    if (m < 0) {
        log_err(TAG, "login=[%s] is none of none, pwd, key\n", v);
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "login=%s is none of none, pwd, key", v);
        return -1;
    }
    // Stored before the key word is checked, so a return of -1 can leave the new minimum in place;
    // vzsd_cli_connect3_imp frees the context in that case.
    ctx->login_min = (uint8_t)m;
    char w[32];
    w[0] = '\0';
    vz_conf_get_str("login_key_word", w, sizeof w);
    if (w[0] && !libpwd_key_word_valid(w)) {
        log_err(TAG, "login_key_word is not five upper-case letters\n");
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "login_key_word is not five upper-case letters");
        return -1;
    }
    str_safecopy(ctx->key_word, sizeof ctx->key_word, w);
    return 0;
}

// ---- process set-up ----

namespace {

bool g_cli_inited = false;

}  // namespace

int vzsd_cli_init(void)
{
    if (g_cli_inited)
        return 0;
    log_verb(TAG, "==>\n");
    zcomp_env_init();
    g_cli_inited = true;
    return 0;
}

void vzsd_cli_env_exit(void)
{
    if (!g_cli_inited)
        return;
    // Cleared here, so a second call returns at the check above and a later vzsd_cli_init sets up
    // the codec layer again.
    g_cli_inited = false;
    net_exit();
}

// ---- errors ----

namespace {

// Codes of the connection layer that say something about the network; a
// code of anything else (a stale errno: "file not found") must not reach
// the copy engine, which would take the remote file for missing.
bool net_code(int code)
{
    return (code <= VERR_NET_IO_ERROR && code >= -499) || code == VERR_TIMEOUT || code == VERR_USER_CANCELLED ||
           code == VERR_CANCELLED || code == VERR_BROKEN_PIPE;
}

// Looks for the cause in three places, best first: the connection's own record, then errno, then a
// general text under VERR_NET_IO_ERROR. The first two must pass net_code, so an ENOENT left over
// from a file call ends as the general error.
void set_net_error(vzsd_cli_ctx *ctx)
{
    const errp_rec *ne = &ctx->conn.errp;
    if (ne->code != 0 && net_code(ne->code)) {
        ERRP_SET(ctx->errp, ne->code, "%s", errp_msg(ne));
        return;
    }
    // Read once into a local, because the calls that follow may change errno.
    int eno = errno;
    int code = eno ? os_verr_get(eno) : 0;
    if (code != 0 && net_code(code)) {
        char b[256];
        ERRP_SET(ctx->errp, code, "%s", os_errno_str_r(eno, b, sizeof b));
        return;
    }
    ERRP_SET(ctx->errp, VERR_NET_IO_ERROR, "read data net error");
}

}  // namespace

// The code and the fallback text of a status.
static void cli_status_error(vzsd_cli_ctx *ctx, int status)
{
    errp_rec *e = ctx->errp;
    switch (status) {
    case VZSD_ST_OK:
        // Success overwrites the record too, so no reason from an earlier failure survives it.
        ERRP_SET(e, 0, "%s", "");
        return;
    case VZSD_ST_NET:
        return set_net_error(ctx);
    case VZSD_ST_NET_DATA:
    case VZSD_ST_DATA_LEN:
        ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "read data content error");
        return;
    case VZSD_ST_TIMEOUT:
        ERRP_SET(e, VERR_TIMEOUT, "read data timeout");
        return;
    case VZSD_ST_SRV:
        ERRP_SET(e, ctx->last_srv_errno, "%s", ctx->last_srv_errstr);
        return;
    case VZSD_ST_MEM:
        ERRP_SET(e, VERR_NO_MEMORY, "memory allocation failed");
        return;
    case VZSD_ST_UNPACK:
        // Data that does not unpack is a damaged transfer, never taken.
        ERRP_SET(e, VERR_NET_PROTOCOL_ERROR, "unpack data error");
        return;
    case VZSD_ST_PARAM:
        ERRP_SET(e, VERR_INVALID_PARAMETER, "param error");
        return;
    case VZSD_ST_NOT_SUPPORT:
        ERRP_SET(e, VERR_NOT_SUPPORTED, NULL);
        return;
    case VZSD_ST_LOGIN:
        // The login wrote which method was refused.
        if (e->code != VERR_ACCESS_DENIED)
            ERRP_SET(e, VERR_ACCESS_DENIED, "login method error");
        return;
    default:
        ERRP_SET(e, VERR_GENERAL_FAILURE, "unkown error=%d", status);
        return;
    }
}

// The statuses of a reply that could not be read: their code stays, the
// text says what happened when the reading noted it.
static bool cli_has_why(const vzsd_cli_ctx *ctx, int status)
{
    // A refusal by the server (VZSD_ST_SRV) came in a readable reply, so a fail_why kept from
    // earlier must not hide its text.
    return ctx->fail_why[0] != '\0' && (status == VZSD_ST_NET || status == VZSD_ST_NET_DATA ||
                                        status == VZSD_ST_DATA_LEN || status == VZSD_ST_TIMEOUT);
}

void vzsd_cli_set_last_error(vzsd_cli_ctx *ctx, int status)
{
    if (ctx == nullptr || ctx->errp == nullptr)
        return;
    errp_rec *e = ctx->errp;
    if (cli_has_why(ctx, status)) {
        // Runs first for its code; the next line keeps that code and replaces the text. With a
        // fail_why of "connection closed by the server", a time-out stays VERR_TIMEOUT but reads
        // as that reason.
        cli_status_error(ctx, status);
        ERRP_SET(e, e->code, "%s", ctx->fail_why);
        return;
    }
    cli_status_error(ctx, status);
}

// Success clears the record and failure fills it. A context without an error record still gets the
// right return value.
int vzsd_cli_result(vzsd_cli_ctx *ctx, int status)
{
    vzsd_cli_set_last_error(ctx, status);
    return status == VZSD_ST_OK ? 0 : -1;
}

bool vzsd_cli_gate(vzsd_cli_ctx *ctx, const char *ver)
{
    if (vzsd_cli_srv_at_least(ctx, ver))
        return true;
    if (ctx->errp)
        ERRP_SET(ctx->errp, VERR_NOT_IMPLEMENTED, VZSD_UPGRADE_TEXT);
    return false;
}

// Each handle structure begins with its kind as an int, which is read here before the real type is
// known. A new handle structure has to keep that word first and needs a case of its own. On a bad
// handle fd is left unwritten.
vzsd_cli_ctx *cli_get_ctx(const void *handle, uint64_t *fd)
{
    if (handle == nullptr) {
        log_err(TAG, "invalid handle\n");
        return nullptr;
    }
    switch (*static_cast<const int *>(handle)) {
    case VZSD_KIND_CONN:
        if (fd)
            *fd = 0;
        return const_cast<vzsd_cli_ctx *>(static_cast<const vzsd_cli_ctx *>(handle));
    case VZSD_KIND_FILE: {
        const auto *h = static_cast<const cli_file_ctx *>(handle);
        if (fd)
            *fd = h->fd;
        return h->ctx;
    }
    case VZSD_KIND_DIR: {
        const auto *d = static_cast<const cli_dir_ctx *>(handle);
        if (fd)
            *fd = d->fd;
        return d->ctx;
    }
    default:
        log_err(TAG, "invalid handle\n");
        return nullptr;
    }
}

const char *vzsd_cli_last_error_str(const void *handle)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || ctx->errp == nullptr)
        return "invalid handle";
    return errp_msg(ctx->errp);
}

int vzsd_cli_last_errno(const void *handle)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    return ctx && ctx->errp ? ctx->errp->code : -1;
}

// The message is emptied along with the new code, so the text of an earlier error cannot be read
// beside it.
void vzsd_cli_set_last_errno(const void *handle, int code)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx && ctx->errp)
        ERRP_SET(ctx->errp, code, "%s", "");
}

int vzsd_cli_get_last_error(const void *handle, errp_rec *errp)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    if (ctx == nullptr || ctx->errp == nullptr || errp == nullptr)
        return -1;
    errp_assign(errp, ctx->errp);
    return 0;
}

// ---- capabilities ----

int vzsd_cli_can_chain(const void *handle)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    return ctx && ctx->cap.chain ? 1 : 0;
}

int vzsd_cli_pack_id(const void *handle)
{
    vzsd_cli_ctx *ctx = cli_get_ctx(handle, nullptr);
    return ctx ? ctx->codec.id : -1;
}

int vzsd_cli_is_windows(const vzsd_cli_ctx *ctx) { return ctx && ctx->cap.windows ? 1 : 0; }

int vzsd_cli_os_type(const vzsd_cli_ctx *ctx, int *type)
{
    if (ctx == nullptr || type == nullptr)
        return -1;
    *type = ctx->srv_os_type;
    return 0;
}

// The pointer leads into the context and ends with it. The text is empty when log_file could not
// be read from the server information.
const char *vzsd_cli_log_path(vzsd_cli_ctx *ctx)
{
    if (ctx == nullptr || !vzsd_cli_gate(ctx, VZSD_VER_CHAIN))
        return nullptr;
    return ctx->srv_log_path;
}

// ---- information ----

int vzsd_cli_info(vzsd_cli_ctx *ctx, char *buf, size_t size)
{
    return vzsd_cli_result(ctx, cli_info(ctx, buf, size));
}

int vzsd_cli_lsblk(vzsd_cli_ctx *ctx, char *buf, size_t size)
{
    return vzsd_cli_result(ctx, cli_lsblk(ctx, buf, size));
}

int vzsd_cli_statfs(vzsd_cli_ctx *ctx, const char *path, os_vol_info *info)
{
    return vzsd_cli_result(ctx, cli_statfs(ctx, path, info));
}

int vzsd_cli_ping(vzsd_cli_ctx *ctx)
{
    int r = vzsd_cli_result(ctx, cli_file_ioctl(ctx, 0, VZSD_IOCTL_PING, nullptr, 0));
    // An older server that does not know the code still answered.
    if (r != 0 && ctx->errp && strstr(errp_msg(ctx->errp), "unsupported") != nullptr)
        return 0;
    return r;
}

// ---- connect ----

namespace {

int ping_cb(void *arg) { return vzsd_cli_ping(static_cast<vzsd_cli_ctx *>(arg)); }

// The time-out options in seconds, into milliseconds.
void connect_timeouts(const char *url, int *conn_ms, int *read_ms, int *write_ms)
{
    // An option of read_timeout=20 becomes 20000. The check against 1 to 600 comes before the
    // multiplication, which keeps the product at 600000 or less.
    int c = url_get_query_int(url, "connect_timeout", VZSD_CONNECT_TIMEOUT_DEF);
    int r = url_get_query_int(url, "read_timeout", VZSD_READ_TIMEOUT_DEF);
    int w = url_get_query_int(url, "write_timeout", VZSD_WRITE_TIMEOUT_DEF);
    *conn_ms = var_int_check(c, "conn_timeout", 1, 600, VZSD_CONNECT_TIMEOUT_DEF) * 1000;
    *read_ms = var_int_check(r, "read_timeout", 1, 600, VZSD_READ_TIMEOUT_DEF) * 1000;
    *write_ms = var_int_check(w, "write_timeout", 1, 600, VZSD_WRITE_TIMEOUT_DEF) * 1000;
}

// A missing part of the URL is stored as an empty text, so a null copy can only mean that memory
// ran out.
bool dup_field(char **dst, const char *src)
{
    *dst = os_strdup(src ? src : "");
    return *dst != nullptr;
}

// Steps after the connection: login, codec, information, capabilities,
// block size. A status, with the reason recorded.
int connect_session(vzsd_cli_ctx *ctx, int login)
{
    // Without login the codec, information and ping requests below still go out; only the
    // credentials exchange is left out.
    if (login) {
        int st = cli_init(ctx, ctx->user, ctx->passwd);
        if (st != VZSD_ST_OK) {
            log_verb(TAG, "cli_init ret=%d\n", st);
            vzsd_cli_set_last_error(ctx, st);
            return -1;
        }
    }
    // The server learns the codec before packed data is asked for; cli_readdir later unpacks with
    // ctx->codec, so both ends have to agree first.
    if (vzsd_cli_result(ctx, cli_file_ioctl(ctx, 0, VZSD_IOCTL_SET_PACK, ctx->codec.name, -1)) != 0)
        return -1;
    // Off the stack: the connect that this is inlined into runs deep in an open.
    std::vector<char> buf(VZSD_INFO_SIZE);
    char *info = buf.data();
    if (vzsd_cli_info(ctx, info, buf.size()) != 0)
        return -1;
    char ver[VZSD_VER_SIZE] = "", plat[64] = "";
    str_kv_get_bracket(info, "ver", ver, sizeof ver);
    str_kv_get_bracket(info, "plat", plat, sizeof plat);
    if (str_kv_get_bracket(info, "log_file", ctx->srv_log_path, sizeof ctx->srv_log_path) != 0)
        ctx->srv_log_path[0] = '\0';
    // The capabilities have to be known before the read-ahead depth is chosen below, which is 3
    // with pos_io and 0 without.
    vzsd_cli_set_srv_ver(ctx, ver);
    ctx->cap.windows = strcmp(plat, "windows") == 0;
    double rtt = 0.0;
    // The callback is vzsd_cli_ping, which records its own failure, so a negative size is only
    // passed on as -1.
    int bs = net_measure_rtt_bs(ping_cb, ctx, &rtt);
    if (bs < 0)
        return -1;
    ctx->block_size = bs;
    log_dbg(TAG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", bs, rtt);
    // Reading ahead needs requests that carry their offset.
    ctx->ra_depth = ctx->cap.pos_io ? VZSD_RA_DEPTH : 0;
    return 0;
}

}  // namespace

// Gives back either a fully set up context or null with its partial context freed. The error
// record must live as long as the context, which keeps the pointer and writes to it on later
// exchanges.
vzsd_cli_ctx *vzsd_cli_connect3_imp(const char *url, net_abort *abort, int login, char *scratch, errp_rec *errp)
{
    PL_ASSERT_IMP(TAG, errp != NULL, "errp!=NULL");
    url_parser_t u;
    if (url == nullptr || scratch == nullptr || url_parser(&u, scratch, VZSD_URL_SIZE, url) != 0) {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, NULL);
        return nullptr;
    }
    // A port in the URL wins; otherwise vzps, in upper or lower case, gets 6686 and any other
    // protocol 6688. This comes before url_build, so that the stored URL is built from the final
    // port.
    if (u.port == 0)
        u.port = strcasecmp(u.protocol, "vzps") == 0 ? VZSD_DEF_SSL_PORT : VZSD_DEF_PORT;
    int conn_ms = 0, read_ms = 0, write_ms = 0;
    connect_timeouts(url, &conn_ms, &read_ms, &write_ms);
    vzsd_cli_ctx *ctx = vzsd_cli_ctx_alloc();
    if (ctx == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return nullptr;
    }
    ctx->errp = errp;
    if (vzsd_cli_login_conf(ctx, url, errp) != 0) {
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    net_open_opts o = {};
    o.connect_timeout = conn_ms;
    o.sock_buf_size = 0x200000;
    o.abort = abort;
    ctx->conn.read_timeout = read_ms;
    ctx->conn.abort = abort;
    if (url_build(&u, ctx->url, sizeof ctx->url) != 0) {
        ERRP_SET(errp, VERR_BUFFER_OVERFLOW, "location too long");
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    if (net_open3(&ctx->conn, ctx->url, &o, errp) != 0) {
        log_verb(TAG, "connect ip=%s port=%d failed\n", u.host, (int)u.port);
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    char pack[ZCOMP_NAME_SIZE];
    // A URL without the option gets lz4, while "pack=" with nothing after it, or a name that does
    // not fit, is refused.
    if (url_get_query_imp(url, "pack", "lz4", pack, sizeof pack) < 0 || pack[0] == '\0') {
        ERRP_SET(errp, VERR_INVALID_PARAMETER, "pack option is not a codec name");
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    memcpy(ctx->codec.name, pack, sizeof pack);
    ctx->written = 0;
    ctx->port = u.port;
    ctx->read_timeout = read_ms;
    ctx->write_timeout = write_ms;
    // Set before connect_session starts the first exchange, since a null here means that a broken
    // exchange is not repaired.
    ctx->reconnect = vzsd_cli_reconnect;
    // The tests stop at the first failed copy; the later fields are then still null, which the
    // free accepts.
    if (!dup_field(&ctx->host, u.host) || !dup_field(&ctx->user, u.user) || !dup_field(&ctx->passwd, u.passwd)) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    if (connect_session(ctx, login) != 0) {
        vzsd_cli_ctx_free(ctx);
        return nullptr;
    }
    log_verb(TAG, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", ctx->host, ctx->port,
             ctx->read_timeout, ctx->write_timeout, ctx->block_size, ctx->codec.name);
    return ctx;
}

// The scratch buffer has the size that vzsd_cli_connect3_imp assumes without being told, and it is
// wiped on success and failure alike.
vzsd_cli_ctx *vzsd_cli_connect3(const char *url, net_abort *abort, int login, errp_rec *errp)
{
    auto *scratch = static_cast<char *>(os_malloc(VZSD_URL_SIZE));
    if (scratch == nullptr) {
        ERRP_SET(errp, VERR_NO_MEMORY, NULL);
        return nullptr;
    }
    vzsd_cli_ctx *ctx = vzsd_cli_connect3_imp(url, abort, login, scratch, errp);
    // It held the password.
    explicit_bzero(scratch, VZSD_URL_SIZE);
    os_free(scratch);
    return ctx;
}

vzsd_cli_ctx *vzsd_cli_connect(const char *url, net_abort *abort, errp_rec *errp)
{
    return vzsd_cli_connect3(url, abort, 1, errp);
}

vzsd_cli_ctx *vzsd_cli_connect_url(const char *url, errp_rec *errp) { return vzsd_cli_connect3(url, nullptr, 1, errp); }

vzsd_cli_ctx *vzsd_cli_connect_nologin(const char *url, errp_rec *errp)
{
    return vzsd_cli_connect3(url, nullptr, 0, errp);
}

// ---- exit ----

int vzsd_cli_exit_imp(vzsd_cli_ctx *ctx, int notify)
{
    if (ctx == nullptr)
        return -1;
    log_verb(TAG, "==>\n");
    // Handles are closed before the goodbye, because their close requests need the connection. The
    // results of these closes are dropped; only the goodbye decides the return value.
    for (uint32_t i = 0; i < ctx->files.count; i++)
        vzsd_cli_close_imp(static_cast<cli_file_ctx *>(pl_vector_get(&ctx->files, i)), nullptr, 0, notify);
    // Empties the list of contexts that were just closed, so that the loops in vzsd_cli_ctx_free
    // do not visit them a second time.
    pl_vector_reset(&ctx->files);
    for (uint32_t i = 0; i < ctx->dirs.count; i++)
        cli_dir_ctx_close(static_cast<cli_dir_ctx *>(pl_vector_get(&ctx->dirs, i)), 0, notify);
    pl_vector_reset(&ctx->dirs);
    int r = 0;
    // With notify off, or without a socket, nothing is sent here and the result is 0.
    if (notify && ctx->conn.handle.ptr != nullptr)
        r = cli_exit(ctx);
    vzsd_cli_ctx_free(ctx);
    log_verb(TAG, "<==\n");
    return r;
}

int vzsd_cli_exit(vzsd_cli_ctx *ctx) { return vzsd_cli_exit_imp(ctx, 1); }

int vzsd_cli_exit_quiet(vzsd_cli_ctx *ctx) { return vzsd_cli_exit_imp(ctx, 0); }
