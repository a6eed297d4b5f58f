#pragma once
// Login and server information. The client probes with a password login
// of the user ":" and an empty password: a server that takes it asks for
// no login; one that refuses it with errno 1 names its method in head
// byte 2 of that first reply (1 password, anything else key).
//
// On plain TCP anyone in the path can rewrite that byte or answer the
// probe, so the client accepts no method below its setting
// (ctx->login_min, vzsd_cli_login_conf): a server that asks for no login
// is refused unless the setting allows it, a password login is refused
// when the key login was asked for, and a reconnect never takes a method
// below the one the connection logged in with before. The method used is
// logged; the user, password, form, challenge and key never are.
#include <stddef.h>

#include "libvzsd/sd_client.h"

// 0 logged in; 4 refused by the server (errno and text kept); 11 the
// server's method is below the lowest accepted (reason in ctx->errp).
int cli_init(vzsd_cli_ctx *ctx, const char *user, const char *pwd);
// One password login exchange (command 1) with the password's form.
int cli_init1(vzsd_cli_ctx *ctx, const char *user, const char *pwd);
// The key login (commands 90 and 91); the key comes from the password's
// form and the server's challenge. An empty challenge, or one too long
// for its 256 digits, fails the login (2).
int cli_init2(vzsd_cli_ctx *ctx, const char *user, const char *pwd);
int cli_init3(vzsd_cli_ctx *ctx);
// The information text (command 4) into buf; a text that does not fit
// leaves buf empty.
int cli_info(vzsd_cli_ctx *ctx, char *buf, size_t size);
