// The connection context: allocation, release, server capabilities and the
// login settings.
#include "libvzsd/sd_client.h"

#include <string.h>
#include <strings.h>

#include "liblog/log2.h"
#include "libpal/env/os_malloc.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/url_parser.h"
#include "libvzcli/vzcli.h"
#include "libvzsd/sd_cmd.h"

#define TAG "sdcli"

namespace {

void free_secret(char *s)
{
    if (s == nullptr)
        return;
    explicit_bzero(s, strlen(s));
    os_free(s);
}

}  // namespace

vzsd_cli_ctx *vzsd_cli_ctx_alloc(void)
{
    auto *ctx = static_cast<vzsd_cli_ctx *>(os_zalloc(sizeof(vzsd_cli_ctx)));
    if (ctx == nullptr)
        return nullptr;
    ctx->kind = VZSD_KIND_CONN;
    ctx->login_min = VZSD_LOGIN_MIN_DEFAULT;
    str_safecopy(ctx->codec.name, sizeof ctx->codec.name, "lz4");
    return ctx;
}

void vzsd_cli_ctx_free(vzsd_cli_ctx *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->conn.handle.ptr != nullptr)
        net_close(&ctx->conn);
    zcomp_close_ex(&ctx->codec);
    bmsg_buf_release(&ctx->msg);
    os_free(ctx->rbuf);
    os_free(ctx->host);
    free_secret(ctx->user);
    free_secret(ctx->passwd);
    explicit_bzero(ctx->lkey, sizeof ctx->lkey);
    os_free(ctx);
}

bool vzsd_cli_srv_at_least(const vzsd_cli_ctx *ctx, const char *ver)
{
    return str_ver_cmp(ctx->srv_ver, ver) >= 0;
}

void vzsd_cli_set_srv_ver(vzsd_cli_ctx *ctx, const char *ver)
{
    if (str_safecopy(ctx->srv_ver, sizeof ctx->srv_ver, ver ? ver : "") != 0)
        ctx->srv_ver[0] = '\0';
    ctx->cap.ns_times = vzsd_cli_srv_at_least(ctx, VZSD_VER_NS_TIMES);
    ctx->cap.pos_io = vzsd_cli_srv_at_least(ctx, VZSD_VER_POS_IO);
    ctx->cap.chain = vzsd_cli_srv_at_least(ctx, VZSD_VER_CHAIN);
    ctx->cap.dir_flag = vzsd_cli_srv_at_least(ctx, VZSD_VER_DIR_FLAG);
}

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
    if (url != nullptr && url_get_query_imp(url, "login", "", v, sizeof v) < 0) {
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "login option too long");
        return -1;
    }
    if (v[0] == '\0')
        vz_conf_get_str("login", v, sizeof v);
    int m = v[0] ? vzsd_login_from_str(v) : VZSD_LOGIN_MIN_DEFAULT;
    if (m < 0) {
        log_err(TAG, "login=[%s] is none of none, pwd, key\n", v);
        if (errp)
            ERRP_SET(errp, VERR_INVALID_PARAMETER, "login=%s is none of none, pwd, key", v);
        return -1;
    }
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
