// Login (probe, password login, key login) and server information.
#include "libvzsd/sd_login.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpwd/libpwd.h"
#include "libvzsd/sd_cmd.h"
#include "libvzsd/sd_proto.h"

// Logs a connection in and fetches the server's information text. cli_init drives the login: it
// probes with cli_init1, then uses the probe's status, the kept errno and the method byte in
// ctx->login_method to choose no login, a second cli_init1 with the real password, or cli_init2,
// which ends in cli_init3. A login step builds its request in ctx->msg, sends it through
// send_and_read and judges the reply with login_reply and then login_result. The method that
// succeeded stays in ctx->login_used and bounds later logins on the same context.
#define TAG "sdcli"

namespace {

#define POLICY_COUNT(p) ((int)(sizeof(p) / sizeof((p)[0])))

// The order fixes the slot numbers used below: the head takes slots 0 (errno) and 1 (error text),
// so os_type is slot 2 here, and in the key reply ver is 2 and cert is 3.
constexpr bmsg_policy k_login_reply[] = {VZSD_REPLY_HEAD, {"os_type", BMSG_TYPE_INT32}};
constexpr bmsg_policy k_key1_reply[] = {VZSD_REPLY_HEAD, {"ver", BMSG_TYPE_INT32}, {"cert", BMSG_TYPE_STRING}};
constexpr bmsg_policy k_head_only[] = {VZSD_REPLY_HEAD};
constexpr bmsg_policy k_info_reply[] = {VZSD_REPLY_HEAD, {"info", BMSG_TYPE_STRING}};

// Wipes a secret's bytes when it goes out of scope.
template <size_t N> struct secret_buf {
    char b[N] = {};
    ~secret_buf() { explicit_bzero(b, N); }
};

// The request that carried a credential does not linger in the buffer.
void wipe_request(vzsd_cli_ctx *ctx)
{
    uint32_t n = bmsg_msg_len(&ctx->msg);
    if (ctx->msg.buf && n > 0)
        explicit_bzero(ctx->msg.buf, n);
}

int send_and_read(vzsd_cli_ctx *ctx, int cmd)
{
    int r = cli_request(ctx, cmd);
    // Wiped after cli_request has returned, not before: its repair of a lost exchange copies
    // ctx->msg to send it again. This is done on failure too.
    wipe_request(ctx);
    if (r != VZSD_ST_OK)
        log_verb(TAG, "client_recv_response ret=%d error: %s\n", r, vzsd_status_str(r));
    return r;
}

// Parses the reply of a login step: 2 malformed, 4 refused, 0.
int login_reply(vzsd_cli_ctx *ctx, const bmsg_policy *policy, int count, const bmsg_attr **tb)
{
    // Leaves the server's errno to login_result, so that cli_init1 can take os_type from a refusal
    // in between.
    int32_t len = 0;
    const uint8_t *data = cli_reply_data(ctx, &len);
    if (cli_blobmsg_parse(policy, count, tb, data, len) < 0) {
        log_verb(TAG, "blobmsg_parse ret=%d\n", -1);
        return VZSD_ST_NET_DATA;
    }
    return VZSD_ST_OK;
}

int login_result(vzsd_cli_ctx *ctx, const bmsg_attr **tb)
{
    // Slots 0 and 1 are non-null once login_reply has succeeded. The errno kept here is what
    // cli_init compares with 1.
    if (bmsg_get_i32(tb[0]) != 0) {
        cli_keep_srv_error(ctx, tb[0], tb[1]);
        return VZSD_ST_SRV;
    }
    ctx->last_srv_errno = 0;
    return VZSD_ST_OK;
}

int refuse_method(vzsd_cli_ctx *ctx, int offered, int floor)
{
    log_err(TAG, "server asks for login method %s, below the lowest accepted (%s)\n", vzsd_login_str(offered),
            vzsd_login_str(floor));
    if (ctx->errp)
        ERRP_SET(ctx->errp, VERR_ACCESS_DENIED,
                 "server asks for login method %s, below the lowest accepted (%s); the login option sets it",
                 vzsd_login_str(offered), vzsd_login_str(floor));
    return VZSD_ST_LOGIN;
}

}  // namespace

int cli_init1(vzsd_cli_ctx *ctx, const char *user, const char *pwd)
{
    // Wiped by its destructor on each way out of the function, early returns included.
    secret_buf<4096> form;
    libpwd_pwd_sha(pwd, form.b, sizeof form.b);
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    // A message that failed halfway may already hold the user or the form, so it is wiped here as
    // well.
    if (bmsg_put_str(&ctx->msg, "user", user) != 0 || bmsg_put_str(&ctx->msg, "passwd", form.b) != 0) {
        wipe_request(ctx);
        return VZSD_ST_MEM;
    }
    r = send_and_read(ctx, VZSD_CMD_LOGIN);
    if (r != VZSD_ST_OK)
        return r;
    const bmsg_attr *tb[POLICY_COUNT(k_login_reply)];
    r = login_reply(ctx, k_login_reply, POLICY_COUNT(k_login_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    // Even a refused probe tells the server's OS type.
    if (tb[2] != nullptr)
        ctx->srv_os_type = bmsg_get_i32(tb[2]);
    return login_result(ctx, tb);
}

// Second half of the key login: sends the key that cli_init2 left in ctx->lkey. Nothing beyond the
// reply's head is needed.
int cli_init3(vzsd_cli_ctx *ctx)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "lkey", ctx->lkey) != 0) {
        wipe_request(ctx);
        return VZSD_ST_MEM;
    }
    r = send_and_read(ctx, VZSD_CMD_KEY_LOGIN2);
    if (r != VZSD_ST_OK)
        return r;
    const bmsg_attr *tb[POLICY_COUNT(k_head_only)];
    r = login_reply(ctx, k_head_only, POLICY_COUNT(k_head_only), tb);
    return r != VZSD_ST_OK ? r : login_result(ctx, tb);
}

int cli_init2(vzsd_cli_ctx *ctx, const char *user, const char *pwd)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "user", user) != 0 || bmsg_put_i32(&ctx->msg, "ver", 1) != 0)
        return VZSD_ST_MEM;
    r = send_and_read(ctx, VZSD_CMD_KEY_LOGIN1);
    if (r != VZSD_ST_OK)
        return r;
    const bmsg_attr *tb[POLICY_COUNT(k_key1_reply)];
    r = login_reply(ctx, k_key1_reply, POLICY_COUNT(k_key1_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    // Must come before slot 3 is used: the parse insists on ver and cert only when errno is 0, so
    // a refusal may leave them null.
    r = login_result(ctx, tb);
    if (r != VZSD_ST_OK)
        return r;
    secret_buf<LIBPWD_CERT_SIZE> cert;
    const char *c = bmsg_get_str(tb[3]);
    // A result equal to the buffer size means no NUL was found within it; the longest challenge
    // taken is one byte shorter than the buffer.
    size_t n = strnlen(c, sizeof cert.b);
    // A key over an empty or cut challenge proves nothing the server asked.
    if (n == 0 || n >= sizeof cert.b) {
        log_err(TAG, "key login: the server's challenge is empty or too long\n");
        return VZSD_ST_NET_DATA;
    }
    memcpy(cert.b, c, n + 1);
    // The challenge is copied out first, because this erases the whole capacity of the reply
    // buffer.
    explicit_bzero(ctx->rbuf, ctx->rbuf_cap);
    secret_buf<LIBPWD_FORM_SIZE> form;
    libpwd_pwd_sha(pwd, form.b, sizeof form.b);
    // A key word set on the context goes before the library's own.
    libpwd_build_key_word(ctx->key_word[0] ? ctx->key_word : libpwd_key_word(), user, form.b, cert.b, ctx->lkey,
                          sizeof ctx->lkey);
    return cli_init3(ctx);
}

int cli_init(vzsd_cli_ctx *ctx, const char *user, const char *pwd)
{
    if (user == nullptr)
        user = "";
    if (pwd == nullptr)
        pwd = "";
    // Each connection's first reply names its method.
    ctx->login_method = 0;
    ctx->lkey[0] = '\0';
    // With login_min at none and an earlier login by key, the floor is key, and a server that now
    // names the password method gets status 11.
    int floor = ctx->login_min;
    if (ctx->logged_in && ctx->login_used > floor)
        floor = ctx->login_used;
    int r = cli_init1(ctx, LIBPWD_PROBE_USER, "");
    if (r == VZSD_ST_OK) {
        if (floor > VZSD_LOGIN_NONE)
            return refuse_method(ctx, VZSD_LOGIN_NONE, floor);
        log_info(TAG, "login method none: the server asks for no login\n");
        ctx->login_used = VZSD_LOGIN_NONE;
        ctx->logged_in = 1;
        return VZSD_ST_OK;
    }
    // Without a readable refusal there is no method to go by; a refusal with an errno other than 1
    // also ends here, before the real user or password is used.
    if (r != VZSD_ST_SRV)
        return r;
    if (ctx->last_srv_errno != 1)
        return VZSD_ST_SRV;
    int method = ctx->login_method == 1 ? VZSD_LOGIN_PWD : VZSD_LOGIN_KEY;
    // Checked before the second exchange, so a refused method never gets the password's form.
    if (method < floor)
        return refuse_method(ctx, method, floor);
    r = method == VZSD_LOGIN_PWD ? cli_init1(ctx, user, pwd) : cli_init2(ctx, user, pwd);
    if (r != VZSD_ST_OK)
        return r;
    log_info(TAG, "login method %s\n", vzsd_login_str(method));
    // Recorded after success, so a failed login does not raise the floor.
    ctx->login_used = (uint8_t)method;
    ctx->logged_in = 1;
    return VZSD_ST_OK;
}

int cli_info(vzsd_cli_ctx *ctx, char *buf, size_t size)
{
    int r = cli_msg_start(ctx);
    if (r != VZSD_ST_OK)
        return r;
    if (bmsg_put_str(&ctx->msg, "param", "") != 0)
        return VZSD_ST_MEM;
    r = cli_request(ctx, VZSD_CMD_INFO);
    if (r != VZSD_ST_OK) {
        log_dbg(TAG, "client_recv_response ret=%d\n", r);
        return r;
    }
    const bmsg_attr *tb[POLICY_COUNT(k_info_reply)];
    r = cli_reply(ctx, k_info_reply, POLICY_COUNT(k_info_reply), tb);
    if (r != VZSD_ST_OK)
        return r;
    // The exchange runs even without a buffer. A size of 16 takes a text of up to 15 characters;
    // one of 16 gives an empty string, not a cut one.
    if (buf && size > 0) {
        const char *s = bmsg_get_str(tb[2]);
        size_t n = strlen(s);
        if (n < size)
            memcpy(buf, s, n + 1);
        else
            buf[0] = '\0';
    }
    return VZSD_ST_OK;
}
